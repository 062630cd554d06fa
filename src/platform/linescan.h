// Line iteration over a text held in memory, shared by the modules that
// read tool output line by line.
#pragma once

#include <cstddef>
#include <string_view>

namespace qb::linescan {

// Returns the line that begins at `start` and moves `start` past its line
// feed. Callers loop while `start < text.size()`, so a text ending in a line
// feed yields no empty last line. A carriage return belongs to the line feed
// after it and is dropped; a last line without a line feed keeps its own.
// Each call scans only its own line, so a whole pass is linear.
inline std::string_view next_line(std::string_view text, std::size_t& start) {
  std::size_t end = text.find('\n', start);
  if (end == std::string_view::npos) end = text.size();
  std::string_view line = text.substr(start, end - start);
  if (end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  start = end + 1;
  return line;
}

}  // namespace qb::linescan
