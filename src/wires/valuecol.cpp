#include "wires/valuecol.h"

#include <utility>

namespace qb::valuecol {

namespace {

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Bytes taken by the first `chars` characters of well-formed UTF-8 (all of
// it when it has fewer). A character is at least one byte, so a count at or
// past the size takes everything without a walk.
std::size_t prefix_bytes(std::string_view text, std::uint64_t chars) {
  if (chars >= text.size()) return text.size();
  std::size_t i = 0;
  for (std::uint64_t c = 0; c < chars; ++c) {
    ++i;
    while (i < text.size() && is_continuation(text[i])) ++i;
  }
  return i;
}

// A front-coded line: the prefix count and the rest after the first space.
std::optional<std::pair<std::uint64_t, std::string_view>> split_front_coded(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  auto count = wire::parse_count(line.substr(0, space));
  if (!count) return std::nullopt;
  return std::make_pair(*count, line.substr(space + 1));
}

}  // namespace

std::uint64_t char_count(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += is_continuation(c) ? 0 : 1;
  return n;
}

std::optional<Column> read(std::string_view header, wire::LineCursor& lines, std::uint64_t n) {
  Column column;
  column.size = n;
  if (header.size() >= 2 && header[0] == 'C' && header[1] == '\t') {
    column.mode = Mode::kConstant;
    column.text = header.substr(2);
    return column;
  }
  if (header.size() >= 3 && header[0] == 'D' && header[1] == '\t') {
    column.mode = Mode::kDictionary;
    auto k = wire::parse_count(header.substr(2));
    if (!k) return std::nullopt;
    // k is a claim: entries are taken while the wire has lines.
    for (std::uint64_t i = 0; i < *k; ++i) {
      auto entry = lines.next();
      if (!entry) return std::nullopt;
      column.entries.push_back(*entry);
    }
    auto index_line = lines.next();
    if (!index_line) return std::nullopt;
    std::uint64_t count = 0;
    wire::SplitCursor pieces(*index_line, ' ');
    while (auto piece = pieces.next()) {
      if (piece->empty()) continue;
      auto index = wire::parse_count(*piece);
      if (!index || *index >= *k) return std::nullopt;
      ++count;
    }
    if (count != n) return std::nullopt;
    column.text = *index_line;
    return column;
  }
  if (header == "R" || header == "F") {
    column.mode = header == "R" ? Mode::kRaw : Mode::kFrontCoded;
    column.lines = lines;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto line = lines.next();
      if (!line) return std::nullopt;
      if (column.mode == Mode::kFrontCoded && !split_front_coded(*line)) return std::nullopt;
    }
    return column;
  }
  return std::nullopt;
}

Reader::Reader(const Column& column)
    : column_(&column), lines_(column.lines), indexes_(column.text, ' ') {}

std::optional<std::string_view> Reader::next() {
  if (taken_ >= column_->size) return std::nullopt;
  ++taken_;
  // `read` checked every line and index, so what follows cannot fail on a
  // column it returned; the checks stay as a second line of defence.
  switch (column_->mode) {
    case Mode::kConstant:
      return column_->text;
    case Mode::kDictionary:
      while (auto piece = indexes_.next()) {
        if (piece->empty()) continue;
        auto index = wire::parse_count(*piece);
        if (!index || *index >= column_->entries.size()) return std::nullopt;
        return column_->entries[static_cast<std::size_t>(*index)];
      }
      return std::nullopt;
    case Mode::kRaw:
      return lines_.next();
    case Mode::kFrontCoded: {
      auto line = lines_.next();
      if (!line) return std::nullopt;
      auto coded = split_front_coded(*line);
      if (!coded) return std::nullopt;
      previous_.resize(prefix_bytes(previous_, coded->first));
      previous_.append(coded->second);
      return std::string_view(previous_);
    }
  }
  return std::nullopt;
}

std::optional<RunMap> parse_runs(std::string_view text, std::string_view letters, std::uint64_t n) {
  RunMap map;
  map.totals.assign(letters.size(), 0);
  std::uint64_t total = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char letter = text[pos];
    const std::size_t which = letters.find(letter);
    if (which == std::string_view::npos) return std::nullopt;
    const std::size_t digits = ++pos;
    std::uint64_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      const auto digit = static_cast<std::uint64_t>(text[pos] - '0');
      if (count > (UINT64_MAX - digit) / 10) return std::nullopt;
      count = count * 10 + digit;
      ++pos;
    }
    if (pos == digits) return std::nullopt;
    if (count > n - total) return std::nullopt;
    total += count;
    map.totals[which] += count;
    if (count != 0) map.runs.push_back(Run{letter, count});
  }
  if (total != n) return std::nullopt;
  return map;
}

}  // namespace qb::valuecol
