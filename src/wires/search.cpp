/*
 * Rebuilds grep-style output from a QBGREP wire. After the header counts, it parses the type map,
 * marks the verbatim lines with a saved cursor and skips past them, then reads four value columns
 * in order. The build step walks the map's runs: a verbatim line is copied for each V; an M takes
 * the next path, number and text joined by colons; a P takes the next path and its suffix.
 */
#include "wires/search.h"

#include "wires/wire.h"

namespace qb::search {

std::optional<valuecol::RunMap> decode_types(std::string_view text, std::uint64_t n) {
  constexpr char kLetters[] = {kMatch, kPath, kVerbatim};
  return valuecol::parse_runs(text, std::string_view(kLetters, 3), n);
}

std::optional<std::string> decode(std::string_view wire) {
  if (wire.substr(0, 7) != "QBGREP\t" || !wire::is_text(wire)) return std::nullopt;
  wire::LineCursor lines(wire);
  wire::FieldCursor fields(*lines.next());
  fields.next();  // the tag
  auto counts = valuecol::read_counts<3>(fields);
  if (!counts) return std::nullopt;
  const std::uint64_t n_lines = (*counts)[0], n_matches = (*counts)[1], n_paths = (*counts)[2];
  // The path column holds A + B texts, so this sum must not wrap past 2^64 - 1.
  if (n_paths > UINT64_MAX - n_matches) return std::nullopt;

  auto map_line = lines.next();
  if (!map_line) return std::nullopt;
  auto map = decode_types(*map_line, n_lines);
  if (!map) return std::nullopt;

  // The verbatim lines sit right after the map, so a copy of the cursor marks them while the loop
  // advances past them to the first column header.
  const wire::LineCursor verbatim = lines;
  for (std::uint64_t i = 0; i < map->totals[2]; ++i)
    if (!lines.next()) return std::nullopt;

  // Path, line-number, match-text and suffix columns, in wire order.
  const std::uint64_t sizes[4] = {n_matches + n_paths, n_matches, n_matches, n_paths};
  std::optional<valuecol::Column> columns[4];
  for (int c = 0; c < 4; ++c) {
    auto header = lines.next();
    if (!header) return std::nullopt;
    columns[c] = valuecol::read(*header, lines, sizes[c]);
    if (!columns[c]) return std::nullopt;
  }

  return valuecol::build([&](auto& out) {
    if (!out.begin(n_lines)) return false;
    wire::LineCursor verbatim_lines = verbatim;
    valuecol::Reader paths(*columns[0]), numbers(*columns[1]), texts(*columns[2]), suffixes(*columns[3]);
    for (const valuecol::Run& run : map->runs) {
      for (std::uint64_t i = 0; i < run.count; ++i) {
        out.new_line();
        if (run.kind == kVerbatim) {
          auto line = verbatim_lines.next();
          if (!line || !out.put(*line)) return false;
          continue;
        }
        auto path = paths.next();
        if (!path || !out.put(*path)) return false;
        if (run.kind == kMatch) {
          auto number = numbers.next();
          auto text = texts.next();
          // For example, path a.c, number 12 and text foo give a.c:12:foo.
          if (!number || !text || !out.put(":") || !out.put(*number) || !out.put(":") || !out.put(*text))
            return false;
        } else {
          auto suffix = suffixes.next();
          if (!suffix || !out.put(*suffix)) return false;
        }
      }
    }
    return true;
  });
}

}  // namespace qb::search
