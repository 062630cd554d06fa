// The grep wire (QBGREP): grep-style output. Match lines (path, line number,
// matched text), path lines (a path followed by something else) and other
// lines kept whole; paths, line numbers, matched texts and path suffixes each
// go into a value column.
//
//   QBGREP<TAB>N<TAB>A<TAB>B    lines, match lines, path lines
//   M1P1V1                      type map: M match, P path, V verbatim lines
//   ...                         the verbatim lines, one per V entry
//   path column                 A + B texts: the path of every M and P line
//   line-number column          A texts
//   match-text column           A texts
//   suffix column               B texts
//
// A match line is path ":" number ":" text; a path line is path then suffix.
// One counter runs over the path column for both kinds. The columns may hold
// more entries than the map uses; those must still be well formed. Nothing
// is read after the suffix column, so further lines are ignored. Decode-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wires/valuecol.h"

namespace qb::search {

// Line kinds of a type map.
inline constexpr char kMatch = 'M';
inline constexpr char kPath = 'P';
inline constexpr char kVerbatim = 'V';

// The type map: runs of `kMatch`, `kPath` and `kVerbatim` totalling n, kept
// as runs (totals indexed in that order); nothing when malformed.
std::optional<valuecol::RunMap> decode_types(std::string_view text, std::uint64_t n);

// Decodes a whole QBGREP wire to its text; nothing on any mismatch.
std::optional<std::string> decode(std::string_view wire);

}  // namespace qb::search
