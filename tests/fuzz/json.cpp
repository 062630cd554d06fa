// The JSON reader's three modes agree on every input, the reader and the
// duplicate-key scan agree on repeated keys, and what the reader accepts
// survives a write/read round trip in both written forms.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/atom.h"
#include "platform/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  bool duplicate_keys = false;
  auto value = qb::json::parse(text, duplicate_keys);
  qb::json::Visitor visitor;
  if (value.has_value() != qb::json::is_valid(text) || value.has_value() != qb::json::visit(text, visitor))
    std::abort();
  const bool scanned = qb::atom::has_duplicate_keys(text);  // reads only the first value
  if (!value) return 0;
  if (scanned != duplicate_keys) std::abort();
  auto again = qb::json::parse(qb::json::to_string(*value));
  if (!again || !(*again == *value)) std::abort();
  const std::string canonical = qb::atom::canonicalize(*value);
  auto from_canonical = qb::json::parse(canonical);
  if (!from_canonical || qb::atom::canonicalize(*from_canonical) != canonical) std::abort();
  return 0;
}
