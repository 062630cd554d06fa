// The QBGREP decoder on arbitrary bytes: no crash, no hang, memory bounded by
// the copy budget, and whatever it accepts decodes to well-formed UTF-8.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/json.h"
#include "wires/search.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view wire(reinterpret_cast<const char*>(data), size);
  auto text = qb::search::decode(wire);
  if (text && !qb::json::is_utf8(*text)) std::abort();
  return 0;
}
