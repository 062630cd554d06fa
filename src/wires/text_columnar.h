// The text-columnar wire (QBTC): a text whose lines are mostly rows of a
// table of aligned columns. Each row is cut into cells and the gaps between
// them; every cell column and gap column is a value column, and a gap column
// may instead be a padding rule that rebuilds the blanks from the width of a
// neighbouring cell column. A line map says which lines are table rows and
// which are extra lines, kept whole.
//
//   QBTC<TAB>N<TAB>C<TAB>R[<TAB>tail]   lines, cell columns, rows; tail "1"
//   T2E1T1                              line map: T table rows, E extra lines
//   ...                                 the extra lines, one per E entry
//   C cell columns                      value columns of R texts
//   C + 1 gap columns (C with tail)     value columns, or P<TAB><|><TAB>width
//   tail column (with tail)             a value column of R texts
//
// Row r is gap 0, cell 0, gap 1, cell 1, ..., then gap C or the tail text.
// A padding rule "<" in gap j right-aligns cell column j in its width; ">"
// left-aligns cell column j - 1. Nothing is read after the last column, so
// the wire is not exact: further lines are ignored. Decode-only: the verifier
// reads these wires, nothing in the library writes them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wires/valuecol.h"
#include "wires/wire.h"

namespace qb::text_columnar {

// The column whose header line is `header`, taking the lines its mode needs
// from `lines`, with n texts; nothing when malformed or the wire runs out.
// Its texts are handed out by a `valuecol::Reader`.
inline std::optional<valuecol::Column> decode_value_column(std::string_view header,
                                                           wire::LineCursor& lines,
                                                           std::uint64_t n) {
  return valuecol::read(header, lines, n);
}

// Line kinds of a line map.
inline constexpr char kTableRow = 'T';
inline constexpr char kExtraLine = 'E';

// The line map: runs of `kTableRow` and `kExtraLine` totalling n, kept as
// runs (totals[0] table rows, totals[1] extra lines); nothing when malformed.
std::optional<valuecol::RunMap> parse_line_map(std::string_view text, std::uint64_t n);

// Decodes a whole QBTC wire to its text; nothing on any mismatch.
std::optional<std::string> decode(std::string_view wire);

}  // namespace qb::text_columnar
