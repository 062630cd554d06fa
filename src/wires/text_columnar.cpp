#include "wires/text_columnar.h"

#include <vector>

namespace qb::text_columnar {

namespace {

using valuecol::Column;
using valuecol::Reader;

// A gap column: a value column, or a padding rule that pads a neighbouring
// cell column to `width` characters.
struct Gap {
  Column column;
  bool padding = false;
  bool right_align = false;  // "<": pads before cell column j; ">": after j - 1
  std::uint64_t width = 0;
};

// Reads gap column j of a wire with `n_cells` cell columns and `n_rows` rows.
std::optional<Gap> read_gap(std::string_view line, wire::LineCursor& lines, std::uint64_t j,
                            std::uint64_t n_cells, std::uint64_t n_rows) {
  Gap gap;
  if (line.size() >= 2 && line[0] == 'P' && line[1] == '\t') {
    gap.padding = true;
    wire::FieldCursor fields(line.substr(2));
    auto direction = fields.next();
    auto width = fields.next();
    if (!direction || !width) return std::nullopt;
    auto w = wire::parse_count(*width);
    if (!w) return std::nullopt;
    gap.width = *w;
    if (*direction == "<") {
      if (j >= n_cells) return std::nullopt;
      gap.right_align = true;
    } else if (*direction == ">") {
      if (j == 0) return std::nullopt;
    } else {
      return std::nullopt;
    }
    return gap;
  }
  auto column = valuecol::read(line, lines, n_rows);
  if (!column) return std::nullopt;
  gap.column = std::move(*column);
  return gap;
}

}  // namespace

std::optional<valuecol::RunMap> parse_line_map(std::string_view text, std::uint64_t n) {
  constexpr char kLetters[] = {kTableRow, kExtraLine};
  return valuecol::parse_runs(text, std::string_view(kLetters, 2), n);
}

std::optional<std::string> decode(std::string_view wire) {
  // The tag first: most texts the verifier offers are not this format.
  if (wire.substr(0, 5) != "QBTC\t" || !wire::is_text(wire)) return std::nullopt;
  wire::LineCursor lines(wire);
  wire::FieldCursor fields(*lines.next());
  fields.next();  // the tag
  auto counts = valuecol::read_counts<3>(fields);
  if (!counts) return std::nullopt;
  const std::uint64_t n_lines = (*counts)[0], n_cells = (*counts)[1], n_rows = (*counts)[2];
  auto flag = fields.next();
  const bool has_tail = flag && *flag == "1";

  auto map_line = lines.next();
  if (!map_line) return std::nullopt;
  auto map = parse_line_map(*map_line, n_lines);
  if (!map) return std::nullopt;

  const wire::LineCursor extras = lines;
  for (std::uint64_t i = 0; i < map->totals[1]; ++i)
    if (!lines.next()) return std::nullopt;

  // Column counts are claims: every column needs at least its header line,
  // so the wire ends long before a huge count is reached.
  std::vector<Column> cells;
  for (std::uint64_t j = 0; j < n_cells; ++j) {
    auto header = lines.next();
    if (!header) return std::nullopt;
    auto column = valuecol::read(*header, lines, n_rows);
    if (!column) return std::nullopt;
    cells.push_back(std::move(*column));
  }
  std::vector<Gap> gaps;
  const std::uint64_t n_gaps = has_tail ? n_cells : n_cells + 1;  // n_cells columns were read
  for (std::uint64_t j = 0; j < n_gaps; ++j) {
    auto line = lines.next();
    if (!line) return std::nullopt;
    auto gap = read_gap(*line, lines, j, n_cells, n_rows);
    if (!gap) return std::nullopt;
    gaps.push_back(std::move(*gap));
  }
  Column tail;
  if (has_tail) {
    auto header = lines.next();
    if (!header) return std::nullopt;
    auto column = valuecol::read(*header, lines, n_rows);
    if (!column) return std::nullopt;
    tail = std::move(*column);
  }

  return valuecol::build([&](auto& out) {
    if (!out.begin(n_lines)) return false;
    wire::LineCursor extra_lines = extras;
    std::vector<Reader> cell_readers(cells.begin(), cells.end());
    std::vector<Reader> gap_readers;
    gap_readers.reserve(gaps.size());
    for (const Gap& g : gaps) gap_readers.emplace_back(g.column);
    Reader tail_reader(tail);

    // The cells of the current row: a gap may pad to the width of the cell
    // after or before it, so the row's cells are taken first.
    std::vector<std::string_view> row(cells.size());
    auto put_gap = [&](std::size_t j) {
      const Gap& gap = gaps[j];
      if (!gap.padding) {
        auto text = gap_readers[j].next();
        return text && out.put(*text);
      }
      const std::uint64_t chars = valuecol::char_count(gap.right_align ? row[j] : row[j - 1]);
      return out.spaces(chars < gap.width ? gap.width - chars : 0);
    };

    std::uint64_t rows_used = 0;
    for (const valuecol::Run& run : map->runs) {
      for (std::uint64_t i = 0; i < run.count; ++i) {
        out.new_line();
        if (run.kind == kExtraLine) {
          auto line = extra_lines.next();
          if (!line || !out.put(*line)) return false;
          continue;
        }
        if (rows_used++ >= n_rows) return false;
        for (std::size_t j = 0; j < row.size(); ++j) {
          auto cell = cell_readers[j].next();
          if (!cell) return false;
          row[j] = *cell;
        }
        for (std::size_t j = 0; j < row.size(); ++j)
          if (!put_gap(j) || !out.put(row[j])) return false;
        if (has_tail) {
          auto text = tail_reader.next();
          if (!text || !out.put(*text)) return false;
        } else if (!put_gap(row.size())) {
          return false;
        }
      }
    }
    return true;
  });
}

}  // namespace qb::text_columnar
