// The code outline: a preview of a source file that lists its declarations
// with their line numbers and nesting, so the model can ask the resolver for
// one body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::outline {

// Longest declaration text shown, in characters.
inline constexpr std::size_t kMaxDeclChars = 90;

// One declaration line.
struct Decl {
  std::string text;         // the line as shown, at most kMaxDeclChars characters
  std::uint64_t line = 0;   // 1-based line number
  std::uint64_t depth = 0;  // nesting, shown as two spaces per level
  friend bool operator==(const Decl&, const Decl&) = default;
};

// Every declaration line of the text, in text order. Depth follows the brace
// counter when the text has many braces for its lines (fewer than 8 lines per
// "{"), else the indentation (a tab or four spaces per level).
std::vector<Decl> declarations(std::string_view text);

// "{n} lines" followed by one line per declaration while the outline stays
// within `max` bytes (the first declaration always). Nothing when fewer than
// three declarations are found.
std::optional<std::string> outline(std::string_view text, std::uint64_t max);

}  // namespace qb::outline
