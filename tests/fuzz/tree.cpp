// The tree listing codec on arbitrary bytes: decoding never crashes or
// runs away, and whatever the encoder returns decodes back to its input.
// The first byte picks the road, so the fuzzer need not find the header.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wires/tree.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      qb::tree::decode(rest);
      break;
    case 1:
      qb::tree::decode(std::string("QBTREE") + (data[0] & 8 ? '1' : '0') + '\n' + std::string(rest));
      break;
    default:
      if (auto wire = qb::tree::encode(rest)) {
        if (qb::tree::decode(*wire) != rest) std::abort();
      }
  }
  return 0;
}
