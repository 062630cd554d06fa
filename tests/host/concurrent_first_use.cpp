// A host whose very first calls into the library come from eight threads at
// once, as a proxy's worker pool may make them: in the ThreadSanitizer build
// this shows any lazily initialised global that the first calls race on. It
// links the shared library as a host does, so no test that ran before has
// warmed anything up.
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "quillbrook.h"

int main() {
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &ok] {
      // Escaped JSON records: a block that is parsed, compressed and hashed.
      std::string block = "[";
      for (int i = 0; i < 40; ++i) {
        if (i > 0) block += ',';
        block.append("{\\\"id\\\":").append(std::to_string(i + t)).append(",\\\"name\\\":\\\"user");
        block.append(std::to_string(i)).append("\\\"}");
      }
      block += ']';
      std::string request = "{\"block\":\"";
      request.append(block).append("\"}");
      std::size_t len = 0;
      std::uint8_t* reply = qb_compress(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), &len);
      ok[static_cast<std::size_t>(t)] = reply != nullptr && std::string(reinterpret_cast<char*>(reply), len)
                                                                    .find("\"kind\":\"compressed\"") != std::string::npos;
      qb_free(reply, len);
    });
  }
  for (auto& th : threads) th.join();
  for (int v : ok) {
    if (!v) {
      std::puts("a first call did not compress its block");
      return 1;
    }
  }
  std::puts("8 concurrent first calls compressed their blocks");
  return 0;
}
