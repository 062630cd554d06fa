#include "wires/recordcol.h"

#include <vector>

#include "wires/valuecol.h"
#include "wires/wire.h"

namespace qb::recordcol {

std::optional<std::string> decode(std::string_view wire) {
  if (wire.substr(0, 6) != "QBREC\t" || !wire::is_text(wire)) return std::nullopt;
  wire::LineCursor lines(wire);
  wire::FieldCursor fields(*lines.next());
  fields.next();  // the tag
  auto counts = valuecol::read_counts<2>(fields);
  if (!counts) return std::nullopt;
  const std::uint64_t n_lines = (*counts)[0], n_columns = (*counts)[1];
  if (n_columns == 0) return std::nullopt;

  // K is a claim: each column needs its header line, so a huge K runs out of
  // wire after as many columns as the wire has lines.
  std::vector<valuecol::Column> columns;
  const std::uint64_t per_column = n_lines / n_columns, longer = n_lines % n_columns;
  for (std::uint64_t i = 0; i < n_columns; ++i) {
    auto header = lines.next();
    if (!header) return std::nullopt;
    auto column = valuecol::read(*header, lines, per_column + (i < longer ? 1 : 0));
    if (!column) return std::nullopt;
    columns.push_back(std::move(*column));
  }

  return valuecol::build([&](auto& out) {
    // The lines were charged here, which bounds the loop below.
    if (!out.begin(n_lines)) return false;
    std::vector<valuecol::Reader> readers(columns.begin(), columns.end());
    std::size_t i = 0;
    for (std::uint64_t t = 0; t < n_lines; ++t) {
      out.new_line();
      auto text = readers[i].next();
      if (!text || !out.put(*text)) return false;
      if (++i == readers.size()) i = 0;
    }
    return true;
  });
}

}  // namespace qb::recordcol
