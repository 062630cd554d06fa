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
  const auto [n_lines, n_columns] = *counts;
  if (n_columns == 0) return std::nullopt;

  valuecol::Output out(wire);
  if (!out.begin(n_lines)) return std::nullopt;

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
  std::vector<valuecol::Reader> readers;
  readers.reserve(columns.size());
  for (const valuecol::Column& c : columns) readers.emplace_back(c);

  // n_lines was charged to the budget, so this loop is bounded by it.
  std::size_t i = 0;
  for (std::uint64_t t = 0; t < n_lines; ++t) {
    out.new_line();
    auto text = readers[i].next();
    if (!text || !out.put(*text)) return std::nullopt;
    if (++i == readers.size()) i = 0;
  }
  return out.take();
}

}  // namespace qb::recordcol
