// The record-column wire (QBREC): the lines of a text dealt out in turn to K
// value columns, so that lines at the same place in a repeating record
// (every third line, say) share a column and its dictionary or prefixes.
//
//   QBREC<TAB>N<TAB>K       lines of the text, columns (at least 1)
//   K value columns         column i holds lines i, i + K, i + 2K, ...
//
// Column i holds floor(N / K) texts, one more when i < N mod K; every text is
// used. Nothing is read after the last column, so further lines are ignored.
// Decode-only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::recordcol {

// Decodes a whole QBREC wire to its text; nothing on any mismatch.
std::optional<std::string> decode(std::string_view wire);

}  // namespace qb::recordcol
