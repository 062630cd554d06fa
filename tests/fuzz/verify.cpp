// Every wire decoder, through the verifier, on arbitrary bytes: no crash, no
// hang, bounded memory. Whatever a decoder accepts is hashed like any text.
#include <cstdint>
#include <string_view>

#include "optimize/certificate.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view wire(reinterpret_cast<const char*>(data), size);
  qb::certificate::verify(wire, "0000000000000000000000000000000000000000000000000000000000000000");
  return 0;
}
