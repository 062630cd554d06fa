// Counting beside a base on arbitrary bytes: the count of a text beside a
// base is always the text's own count, and every place the cut rules accept
// splits the count. The first byte picks how the text is made from the rest:
// a tree or grouped wire of it, its lines with their leading blanks halved,
// or its second half beside its first.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "core/tokens.h"
#include "wires/grouped.h"
#include "wires/tree.h"

namespace {

std::string halve_indentation(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t at = 0;
  while (at < s.size()) {
    std::size_t blanks = at;
    while (blanks < s.size() && (s[blanks] == ' ' || s[blanks] == '\t')) ++blanks;
    out.append(s.substr(at, (blanks - at) / 2));
    const std::size_t nl = s.find('\n', blanks);
    const std::size_t end = nl == std::string_view::npos ? s.size() : nl + 1;
    out.append(s.substr(blanks, end - blanks));
    at = end;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const qb::Tiktoken counter = qb::Tiktoken::cl100k();
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string_view base = rest;
  std::optional<std::string> text;
  switch (data[0] % 4) {
    case 0: text = qb::tree::encode(rest); break;
    case 1: text = qb::grouped::encode(rest); break;
    case 2: text = halve_indentation(rest); break;
    default:
      base = rest.substr(0, rest.size() / 2);
      text = std::string(rest.substr(rest.size() / 2));
  }
  if (text && counter.count_beside(*text, base, counter.count(base)) != counter.count(*text)) std::abort();
  if (rest.size() <= 256) {
    const std::uint64_t whole = counter.count(rest);
    for (std::size_t i = 1; i < rest.size(); ++i) {
      if (qb::detail::splits_at(rest, 0, i) && counter.count(rest.substr(0, i)) + counter.count(rest.substr(i)) != whole) {
        std::abort();
      }
    }
  }
  return 0;
}
