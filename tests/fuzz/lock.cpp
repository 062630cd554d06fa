// The lock-file codec on arbitrary bytes: decoding never crashes or runs
// away, and whatever the encoder returns decodes back to its input. The
// first byte picks the road; the second road supplies a header and a
// preamble length so the fuzzer reaches the embedded table.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wires/lock.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      qb::lock::decode(rest);
      break;
    case 1: {
      const std::size_t preamble = (data[0] >> 2) % 8;
      qb::lock::decode(std::string("QBLOCK ") + (data[0] & 4 ? '1' : '0') + ' ' + std::to_string(preamble) +
                       '\n' + std::string(rest));
      break;
    }
    default:
      if (auto wire = qb::lock::encode(rest)) {
        if (qb::lock::decode(*wire) != rest) std::abort();
      }
  }
  return 0;
}
