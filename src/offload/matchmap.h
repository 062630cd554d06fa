// The match map: a preview of grep-style output (path, colon, line number,
// colon, matched text) that lists which files matched on which lines, so the
// model can ask the resolver for exactly the lines it needs. The QBGREP wire
// of the same module lives with the other wires.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb::search {

// One grep-style line split into views of it: the path, the line number as
// its digit text, and the matched text after the second colon (maybe empty).
struct MatchLine {
  std::string_view path;
  std::string_view line;
  std::string_view rest;
  friend bool operator==(const MatchLine&, const MatchLine&) = default;
};

// The text before the first colon when it looks like a path: not empty, no
// space (other white space is allowed), and at least one "/" or ".".
std::optional<std::string_view> grep_path(std::string_view line);

// A line of the form path ":" digits ":" rest.
std::optional<MatchLine> split_match(std::string_view line);

// "{m} matches in {f} files:" followed by one line per file in first-seen
// order with the line numbers that fit the budget. Nothing when fewer than
// two lines match.
std::optional<std::string> location_map(std::string_view text, std::uint64_t budget);

}  // namespace qb::search
