// The JSON reader's three modes agree on every input, and what it accepts
// survives a write/read round trip in both written forms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "optimize/atom.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = qb::json::parse(text);
  qb::json::Visitor visitor;
  if (value.has_value() != qb::json::is_valid(text) || value.has_value() != qb::json::visit(text, visitor))
    std::abort();
  qb::atom::has_duplicate_keys(text);
  if (!value) return 0;
  auto again = qb::json::parse(qb::json::to_string(*value));
  if (!again || !(*again == *value)) std::abort();
  const std::string canonical = qb::atom::canonicalize(*value);
  auto from_canonical = qb::json::parse(canonical);
  if (!from_canonical || qb::atom::canonicalize(*from_canonical) != canonical) std::abort();
  return 0;
}
