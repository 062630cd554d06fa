#include "wires/columnar.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/atom.h"
#include "wires/column.h"
#include "wires/wire.h"

namespace qb {

std::optional<std::string> Columnar::write_wire(const json::Value& value,
                                                std::string* canonical) const {
  if (!value.is_array() || value.items().size() < 2) return std::nullopt;
  const auto& rows = value.items();
  const json::Value& first = rows.front();
  if (!first.is_object() || first.members().empty()) return std::nullopt;
  for (const auto& m : first.members()) {
    if (!m.value.is_scalar()) return std::nullopt;
  }

  // Columns: the first record's keys, sorted bytewise. `order[i]` is the
  // column of the first record's i-th member, so records that list their
  // members in the same order (the usual case) need no lookup.
  const auto& first_members = first.members();
  const std::size_t n_cols = first_members.size();
  std::vector<std::uint32_t> by_key(n_cols);
  for (std::uint32_t i = 0; i < n_cols; ++i) by_key[i] = i;
  std::sort(by_key.begin(), by_key.end(), [&](std::uint32_t a, std::uint32_t b) {
    return first_members[a].key < first_members[b].key;
  });
  std::vector<std::uint32_t> order(n_cols);
  for (std::uint32_t c = 0; c < n_cols; ++c) order[by_key[c]] = c;
  std::unordered_map<std::string_view, std::uint32_t> column_of;
  column_of.reserve(n_cols);
  for (std::uint32_t i = 0; i < n_cols; ++i) column_of.emplace(first_members[i].key, order[i]);
  if (column_of.size() != n_cols) return std::nullopt;  // a hand-built object with a repeated key

  // Every record must have as many members as the first; checked before the
  // table is sized, so that its size is bounded by the input's members and
  // not by records times the first record's width.
  for (const json::Value& row : rows) {
    if (!row.is_object() || row.members().size() != n_cols) return std::nullopt;
  }

  // cells[r * n_cols + c]: the value of record r in column c. Checking every
  // record and deciding the plain codec of every column in one pass.
  std::vector<const json::Value*> cells(rows.size() * n_cols, nullptr);
  std::vector<bool> is_str(n_cols, true);  // every value a string without tab or newline
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const json::Value& row = rows[r];
    if (!row.is_object() || row.members().size() != n_cols) return std::nullopt;
    const json::Value** out = &cells[r * n_cols];
    const auto& members = row.members();
    for (std::size_t i = 0; i < n_cols; ++i) {
      const json::Member& m = members[i];
      std::uint32_t c;
      if (m.key == first_members[i].key) {
        c = order[i];
      } else {
        auto it = column_of.find(m.key);
        if (it == column_of.end()) return std::nullopt;
        c = it->second;
      }
      // Same count and distinct columns means the record holds every key.
      if (out[c] != nullptr) return std::nullopt;
      if (!m.value.is_scalar()) return std::nullopt;
      out[c] = &m.value;
      if (is_str[c]) is_str[c] = m.value.is_string() && !wire::has_tab_or_newline(m.value.text());
    }
  }

  // The wire writes each key once and each string cell without quotes, so
  // it is about the canonical text's size or less: room for that, when the
  // caller has the text, spares growing the wire step by step.
  if (canonical != nullptr && canonical->empty()) atom::write_canonical(value, *canonical);
  std::string wire;
  if (canonical != nullptr) wire.reserve(canonical->size());
  wire::LineWriter lines(wire);
  lines.line() += "QBCOL " + std::to_string(rows.size());
  {
    std::string& keys = lines.line();
    keys += std::to_string(n_cols);
    for (std::uint32_t c = 0; c < n_cols; ++c) {
      keys.push_back('\t');
      wire::write_string_token(first_members[by_key[c]].key, keys);
    }
  }
  for (std::uint32_t c = 0; c < n_cols; ++c) lines.line() += is_str[c] ? "str" : "json";
  for (std::size_t r = 0; r < rows.size(); ++r) {
    std::string& line = lines.line();
    const json::Value* const* row = &cells[r * n_cols];
    for (std::uint32_t c = 0; c < n_cols; ++c) {
      if (c > 0) line.push_back('\t');
      if (is_str[c]) {
        line += row[c]->text();
      } else {
        wire::write_value_token(*row[c], line);
      }
    }
  }

  return wire;
}

std::optional<Encoded> Columnar::try_encode(const json::Value& value) const {
  std::optional<std::string> wire = write_wire(value, nullptr);
  if (!wire) return std::nullopt;
  auto decoded = columnar::decode(*wire);
  if (!decoded) return std::nullopt;
  return Encoded{std::move(*wire), std::move(*decoded)};
}

std::optional<Encoded> Columnar::try_encode_sharing(const json::Value& value,
                                                    std::string& canonical) const {
  std::optional<std::string> wire = draft(value, canonical);
  if (!wire) return std::nullopt;
  return confirm(value, std::move(*wire), canonical);
}

std::optional<std::string> Columnar::draft(const json::Value& value,
                                           std::string& canonical) const {
  return write_wire(value, &canonical);
}

std::optional<Encoded> Columnar::confirm(const json::Value& value, std::string wire,
                                         std::string& canonical) const {
  // The draft wrote the canonical text of a value that suits.
  if (canonical.empty()) atom::write_canonical(value, canonical);
  // Each record is compared with the canonical text as the decoder builds
  // it and then dropped, so the decoded table never takes the input's
  // memory a second time.
  atom::ArrayMatcher matcher(canonical);
  if (columnar::decode_each(wire, [&matcher](json::Value&& record) { return matcher.item(record); }) &&
      matcher.finish()) {
    return Encoded{std::move(wire), json::Value(), canonical};
  }
  // A wire that does not carry the input exactly is for admission to
  // refuse, and to say why: it gets the whole decoded value, as from
  // `try_encode`.
  auto decoded = columnar::decode(wire);
  if (!decoded) return std::nullopt;
  return Encoded{std::move(wire), std::move(*decoded)};
}

namespace columnar {

namespace {

// What one record's copy of a codec's repeated text costs (Dict values are
// charged by index, below; Str and Json cells are bounded by the wire).
std::uint64_t copy_cost(const column::DecodedCodec& codec) {
  switch (codec.kind) {
    case column::CodecKind::Const:
      return wire::kCopyOverhead + wire::copy_size(codec.value);
    case column::CodecKind::Affix:
      return wire::kCopyOverhead + codec.prefix.size() + codec.suffix.size();
    default:
      return 0;
  }
}

}  // namespace

std::optional<json::Value> decode(std::string_view text) {
  json::Value records = json::Value::array();
  const bool ok = decode_each(text, [&records](json::Value&& record) {
    records.push(std::move(record));
    return true;
  });
  if (!ok) return std::nullopt;
  return records;
}

bool decode_each(std::string_view text, const std::function<bool(json::Value&&)>& record) {
  // The tag first: most texts the verifier offers are not this format.
  if (text.substr(0, 5) != "QBCOL" || !wire::is_text(text)) return false;
  wire::LineCursor lines(text);

  auto header = lines.next();
  if (!header || header->size() < 5 || header->substr(0, 5) != "QBCOL") return false;
  auto n_records = wire::parse_count(wire::trim_white_space(header->substr(5)));
  if (!n_records) return false;

  auto keys_line = lines.next();
  if (!keys_line) return false;
  std::vector<std::string> keys;
  {
    wire::FieldCursor fields(*keys_line);
    auto n = wire::parse_count(*fields.next());
    if (!n || wire::count_fields(*keys_line) - 1 != *n) return false;
    while (auto field = fields.next()) {
      auto key = wire::read_string_token(*field);
      if (!key) return false;
      keys.push_back(std::move(*key));
    }
  }

  std::vector<column::DecodedCodec> codecs;
  codecs.reserve(keys.size());
  std::size_t writing = 0;  // columns that take a cell
  std::uint64_t fixed_copy = 0;  // Const copies per record
  for (std::size_t c = 0; c < keys.size(); ++c) {
    auto line = lines.next();
    if (!line) return false;
    auto codec = column::parse_codec(*line);
    if (!codec) return false;
    if (codec->kind != column::CodecKind::Const) ++writing;
    if (codec->kind == column::CodecKind::Const) fixed_copy += copy_cost(*codec);
    codecs.push_back(std::move(*codec));
  }
  // Dict values are copied per cell: charge each by its size.
  std::vector<std::vector<std::uint64_t>> dict_cost(codecs.size());
  for (std::size_t c = 0; c < codecs.size(); ++c) {
    if (codecs[c].kind != column::CodecKind::Dict) continue;
    for (const auto& v : codecs[c].values) {
      dict_cost[c].push_back(wire::kCopyOverhead + wire::copy_size(v));
    }
  }

  // Keys that repeat keep their first position and take the later value:
  // each column writes to the member of its key's first occurrence, found
  // once here rather than searched for in every record. Every record holds a
  // copy of every key, written only once.
  std::vector<std::uint32_t> slot_of(keys.size());
  std::vector<std::string_view> slot_keys;
  {
    std::unordered_map<std::string_view, std::uint32_t> first;
    for (std::size_t c = 0; c < keys.size(); ++c) {
      auto [it, fresh] = first.try_emplace(keys[c], static_cast<std::uint32_t>(slot_keys.size()));
      if (fresh) {
        slot_keys.push_back(keys[c]);
        fixed_copy += keys[c].size();
      }
      slot_of[c] = it->second;
    }
  }

  wire::CopyBudget budget;
  for (std::uint64_t r = 0; r < *n_records; ++r) {
    auto line = lines.next();
    if (!line) return false;
    if (!budget.charge(fixed_copy)) return false;
    json::Value::Object members(slot_keys.size());
    wire::FieldCursor fields(writing != 0 ? *line : std::string_view());
    for (std::size_t c = 0; c < keys.size(); ++c) {
      const auto& codec = codecs[c];
      std::optional<std::string_view> cell;
      if (codec.kind != column::CodecKind::Const) {
        cell = fields.next();
        if (!cell) return false;
        if (!budget.charge(copy_cost(codec))) return false;
      }
      auto v = column::decode_cell(codec, cell);
      if (!v) return false;
      if (codec.kind == column::CodecKind::Dict) {
        // decode_cell accepted the index, so it parses and is in range.
        auto index = static_cast<std::size_t>(*wire::parse_count(*cell));
        if (!budget.charge(dict_cost[c][index])) return false;
      }
      members[slot_of[c]].value = std::move(*v);
    }
    if (writing != 0 && !fields.done()) return false;
    for (std::size_t k = 0; k < slot_keys.size(); ++k) members[k].key = slot_keys[k];
    if (!record(json::Value::object(std::move(members)))) return false;
  }
  return lines.done();
}

}  // namespace columnar
}  // namespace qb
