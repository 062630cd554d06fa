#include "wires/frontlines.h"

#include <cstdint>

#include "wires/wire.h"

namespace qb::frontlines {

namespace {

// Bytes taken by the first `chars` characters of well-formed UTF-8 text (all
// of it when it has fewer). Walks only the bytes it keeps, so the cost is
// that of the copy.
std::size_t prefix_bytes(std::string_view text, std::uint64_t chars) {
  if (chars >= text.size()) return text.size();  // never more characters than bytes
  // Mostly the kept bytes are ASCII, one character each: a check that
  // vectorises instead of a walk that counts.
  unsigned char high = 0;
  for (std::size_t i = 0; i < chars; ++i) high |= static_cast<unsigned char>(text[i]);
  if (high < 0x80) return static_cast<std::size_t>(chars);
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {  // a character starts here
      if (seen == chars) break;
      ++seen;
    }
  }
  return i;
}

}  // namespace

std::optional<std::string> decode(std::string_view text) {
  wire::CopyBudget budget;
  return decode_within(text, budget);
}

std::optional<std::string> decode_within(std::string_view text, wire::CopyBudget& budget) {
  if (text.substr(0, 5) != "[fl]\n" || !wire::is_text(text)) return std::nullopt;
  wire::LineCursor lines(text.substr(5));
  std::string out;
  out.reserve(text.size());  // bounded by the text, not by what it claims
  // The previous line is the tail of `out`, from `prev` on.
  std::size_t prev = 0;
  bool first = true;
  while (auto line = lines.next()) {
    const std::size_t space = line->find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto shared = wire::parse_count(line->substr(0, space));
    if (!shared) return std::nullopt;
    const std::size_t keep = prefix_bytes(std::string_view(out).substr(prev), *shared);
    if (!budget.charge(keep)) return std::nullopt;
    if (!first) out.push_back('\n');
    first = false;
    const std::size_t start = out.size();
    out.append(out, prev, keep);  // append copes with a source inside the string itself
    out += line->substr(space + 1);
    prev = start;
  }
  return out;
}

}  // namespace qb::frontlines
