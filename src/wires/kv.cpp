/*
 * Decodes a QBKV wire by first checking the header counts, the type map, that enough verbatim
 * lines exist and that both columns read, and only then rebuilding the text. Verbatim lines are
 * replayed from a saved cursor, while two column readers hand out one key and one value per K
 * line.
 */
#include "wires/kv.h"

#include "wires/wire.h"

namespace qb::kv {

std::optional<valuecol::RunMap> decode_types(std::string_view text, std::uint64_t n) {
  constexpr char kLetters[] = {kPair, kVerbatim};
  return valuecol::parse_runs(text, std::string_view(kLetters, 2), n);
}

std::optional<std::string> decode(std::string_view wire) {
  if (wire.substr(0, 5) != "QBKV\t" || !wire::is_text(wire)) return std::nullopt;
  wire::LineCursor lines(wire);
  wire::FieldCursor fields(*lines.next());
  fields.next();  // the tag
  auto counts = valuecol::read_counts<2>(fields);
  if (!counts) return std::nullopt;
  const std::uint64_t n_lines = (*counts)[0], n_pairs = (*counts)[1];

  auto map_line = lines.next();
  if (!map_line) return std::nullopt;
  auto map = decode_types(*map_line, n_lines);
  if (!map) return std::nullopt;

  // The copy keeps the position of the first verbatim line, and the loop below moves `lines` past
  // those lines to the keys column header.
  const wire::LineCursor verbatim = lines;
  for (std::uint64_t i = 0; i < map->totals[1]; ++i)
    if (!lines.next()) return std::nullopt;

  // Both columns are read before any line is built, so a malformed column refuses the wire, even
  // in pairs the map never uses.
  std::optional<valuecol::Column> columns[2];
  for (auto& column : columns) {
    auto header = lines.next();
    if (!header) return std::nullopt;
    column = valuecol::read(*header, lines, n_pairs);
    if (!column) return std::nullopt;
  }

  return valuecol::build([&](auto& out) {
    if (!out.begin(n_lines)) return false;
    wire::LineCursor verbatim_lines = verbatim;
    valuecol::Reader keys(*columns[0]), values(*columns[1]);
    for (const valuecol::Run& run : map->runs) {
      for (std::uint64_t i = 0; i < run.count; ++i) {
        out.new_line();
        if (run.kind == kVerbatim) {
          auto line = verbatim_lines.next();
          if (!line || !out.put(*line)) return false;
          continue;
        }
        // Each reader owns its text, so the key stays valid while the value
        // is read.
        auto key = keys.next();
        auto value = values.next();
        if (!key || !value || !out.put(*key) || !out.put("=") || !out.put(*value)) return false;
      }
    }
    return true;
  });
}

}  // namespace qb::kv
