// The QBSHR decoder on arbitrary bytes: no crash, no hang, bounded memory,
// and whatever it accepts is a value whose canonical text the JSON reader
// reads back to the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/atom.h"
#include "platform/json.h"
#include "wires/shred.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view wire(reinterpret_cast<const char*>(data), size);
  auto value = qb::shred::decode(wire);
  if (!value) return 0;
  const std::string canonical = qb::atom::canonicalize(*value);
  auto back = qb::json::parse(canonical);
  if (!back || qb::atom::canonicalize(*back) != canonical) std::abort();
  return 0;
}
