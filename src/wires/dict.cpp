#include "wires/dict.h"

#include "platform/unicode.h"
#include "wires/wire.h"

namespace qb::dict {

namespace {

// Length of the character at pos (the text is not empty there) and whether
// it is white space. Ill-formed bytes count as one non-blank character each.
bool blank_at(std::string_view text, std::size_t pos, std::size_t& len) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    len = 1;
    return byte == ' ' || (byte >= 0x09 && byte <= 0x0d);
  }
  const char32_t c = unicode::decode(text, pos, len);
  if (len == 0) len = 1;
  return unicode::is_white_space(c);
}

// Calls f(run) for every maximal run of blanks or non-blanks, in order; stops
// early when f returns false.
template <class F>
bool for_each_run(std::string_view text, F&& f) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    std::size_t len = 0;
    const bool blank = blank_at(text, pos, len);
    pos += len;
    while (pos < text.size() && blank_at(text, pos, len) == blank) pos += len;
    if (!f(start, pos)) return false;
  }
  return true;
}

}  // namespace

std::optional<Dictionary> Dictionary::read(std::string_view section) {
  Dictionary dict;
  bool any = false;
  wire::LineCursor lines(section);
  while (auto line = lines.next()) {
    std::string_view text = *line;
    // A "\r" goes with the "\n" after it; the section's last line has none.
    if (!lines.done() && !text.empty() && text.back() == '\r') text.remove_suffix(1);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = text.substr(0, eq);
    dict.entries_.insert_or_assign(key, text.substr(eq + 1));
    dict.lengths_ |= std::uint64_t{1} << (key.size() < 63 ? key.size() : 63);
    any = true;
  }
  if (!any) return std::nullopt;
  return dict;
}

std::vector<std::string_view> runs(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_run(text, [&](std::size_t start, std::size_t end) {
    out.push_back(text.substr(start, end - start));
    return true;
  });
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  wire::CopyBudget budget;
  return decode_within(text, budget);
}

std::optional<std::string> decode_within(std::string_view text, wire::CopyBudget& budget) {
  constexpr std::string_view kHeader = "[dict]\n";
  if (text.substr(0, kHeader.size()) != kHeader || !wire::is_text(text)) return std::nullopt;
  const std::size_t sep = text.find("\n--\n", kHeader.size());
  if (sep == std::string_view::npos) return std::nullopt;
  auto dict = Dictionary::read(text.substr(kHeader.size(), sep - kHeader.size()));
  if (!dict) return std::nullopt;

  // Runs that are no key are copied in stretches, not one by one.
  const std::string_view body = text.substr(sep + 4);
  std::string out;
  out.reserve(body.size());  // what the body alone takes: bounded by the text
  std::size_t copied = 0;  // body bytes already in `out`
  const bool whole = for_each_run(body, [&](std::size_t start, std::size_t end) {
    const std::string_view* value = dict->find(body.substr(start, end - start));
    if (value == nullptr) return true;
    if (!budget.charge(value->size())) return false;
    out += body.substr(copied, start - copied);
    out += *value;
    copied = end;
    return true;
  });
  if (!whole) return std::nullopt;
  out += body.substr(copied);
  return out;
}

}  // namespace qb::dict
