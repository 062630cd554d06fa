#include "wires/norm.h"

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/atom.h"
#include "wires/nested.h"

namespace qb {
namespace norm {

namespace {

using json::Member;
using json::Value;

// A key text (value token) of a number or a string, without writing it: two
// such values have the same key text exactly when they are of the same kind
// and their texts are equal (string escaping is one to one).
struct KeyText {
  bool is_string;
  std::string_view text;
  friend bool operator==(const KeyText&, const KeyText&) = default;
};
struct KeyTextHash {
  std::size_t operator()(const KeyText& k) const {
    return std::hash<std::string_view>{}(k.text) ^ (k.is_string ? 0x9e3779b97f4a7c15ULL : 0);
  }
};

// The first key of the first record that every record holds with a number or
// a string, all of them with distinct key texts.
// A candidate is looked up only in records whose predecessors all held it,
// so the lookups add up to at most the input's members; wide records get a
// hash index (built on first use) so that each lookup costs the same.
const std::string* pick_primary_key(const Value::Array& records) {
  constexpr std::size_t kIndexFrom = 16;
  std::vector<std::unordered_map<std::string_view, const Value*>> index(records.size());
  auto lookup = [&](std::size_t r, const std::string& key) -> const Value* {
    const Value::Object& members = records[r].members();
    if (members.size() < kIndexFrom) return records[r].find(key);
    auto& map = index[r];
    if (map.empty()) {
      map.reserve(members.size());
      for (const Member& m : members) map.emplace(m.key, &m.value);
    }
    const auto it = map.find(key);
    return it == map.end() ? nullptr : it->second;
  };
  std::unordered_set<KeyText, KeyTextHash> seen;
  for (const Member& candidate : records.front().members()) {
    // Dropped rather than cleared: clearing costs the bucket count that an
    // earlier, longer-lived candidate left behind.
    if (!seen.empty()) seen = std::unordered_set<KeyText, KeyTextHash>();
    bool ok = true;
    for (std::size_t r = 0; r < records.size(); ++r) {
      const Value* v = lookup(r, candidate.key);
      if (!v || !(v->is_number() || v->is_string()) ||
          !seen.insert(KeyText{v->is_string(), v->text()}).second) {
        ok = false;
        break;
      }
    }
    if (ok) return &candidate.key;
  }
  return nullptr;
}

// 'a', 'm' or 0: whether a field value is a side collection, and of which kind.
char collection_kind(const Value& value) {
  if (value.is_array()) {
    const auto& items = value.items();
    if (items.empty()) return 0;
    for (const Value& item : items)
      if (!item.is_object()) return 0;
    return 'a';
  }
  if (value.is_object() && value.members().size() >= 4) return 'm';
  return 0;
}

Value entry_row(const Member& entry) {
  Value::Object row;
  row.reserve(2);
  row.push_back(Member{"key", Value::string(entry.key)});
  row.push_back(Member{"value", entry.value});
  return Value::object(std::move(row));
}

// Appends the side rows of a collection of the given kind.
template <typename Sink>
void for_each_row(const Value& value, char kind, Sink&& sink) {
  if (kind == 'a') {
    for (const Value& item : value.items()) sink(Value(item));
  } else {
    for (const Member& entry : value.members()) sink(entry_row(entry));
  }
}

// A side field: its name (a view into the first record that had it), kind,
// whether a record held it with the other kind, and its rows.
struct SideField {
  std::string_view name;
  char kind;
  bool mixed = false;
  std::vector<SidePair> pairs;
};

// The fields of a line, when it has exactly N of them.
template <std::size_t N>
std::optional<std::array<std::string_view, N>> exact_fields(std::string_view line) {
  std::array<std::string_view, N> out;
  wire::FieldCursor fields(line);
  for (auto& f : out) {
    auto next = fields.next();
    if (!next) return std::nullopt;
    f = *next;
  }
  if (!fields.done()) return std::nullopt;
  return out;
}

// Decodes a QBNEST block to its records; nothing unless every one is an object.
std::optional<Value::Array> decode_table(wire::LineCursor& lines, std::uint64_t n,
                                         wire::CopyBudget& budget) {
  auto text = take(lines, n);
  if (!text) return std::nullopt;
  auto table = nested::decode_within(*text, budget);
  if (!table || !table->is_array()) return std::nullopt;
  for (const Value& row : table->items())
    if (!row.is_object()) return std::nullopt;
  return std::move(table->items());
}

// One side table's rows of one primary-key value. The first record that
// looks the group up takes the refolded value; a later record with the same
// key text gets a copy of that value (refolding is a function of the rows,
// so the copy equals a second refold), charged at `cost`.
struct Group {
  Value::Array rows;
  const Value* first = nullptr;  // the value given to the first record
  std::uint64_t cost = 0;
};

}  // namespace

void ObjectBuilder::set(std::string key, Value value) {
  if (members_.size() < kLinear) {
    for (Member& m : members_)
      if (m.key == key) {
        m.value = std::move(value);
        return;
      }
    members_.push_back(Member{std::move(key), std::move(value)});
    return;
  }
  if (index_.empty())
    for (std::size_t i = 0; i < members_.size(); ++i) index_.emplace(members_[i].key, i);
  auto [it, fresh] = index_.try_emplace(key, members_.size());
  if (fresh)
    members_.push_back(Member{std::move(key), std::move(value)});
  else
    members_[it->second].value = std::move(value);
}

std::optional<InnerCollection> as_inner_collection(const Value& value) {
  char kind = collection_kind(value);
  if (kind == 0) return std::nullopt;
  InnerCollection out{kind, {}};
  for_each_row(value, kind, [&](Value row) { out.rows.push_back(std::move(row)); });
  return out;
}

std::string pick_sidefk(const std::vector<SidePair>& pairs) {
  std::unordered_set<std::string_view> keys;
  for (const SidePair& p : pairs)
    for (const Member& m : p.second.members()) keys.insert(m.key);
  std::string name = "_fk";
  while (keys.count(name)) name.insert(name.begin(), '_');
  return name;
}

std::optional<std::string_view> take(wire::LineCursor& lines, std::uint64_t n) {
  return lines.take(n);
}

std::optional<Value> refold(char kind, Value::Array rows) {
  if (kind == 'a') return Value::array(std::move(rows));
  if (kind != 'm') return std::nullopt;
  // Entries keep the position of their first occurrence; a later row with
  // the same key replaces the value.
  ObjectBuilder entries;
  for (Value& row : rows) {
    if (!row.is_object()) return std::nullopt;
    Value* key = row.find("key");
    Value* value = row.find("value");
    if (!key || !key->is_string() || !value) return std::nullopt;
    entries.set(std::move(key->text()), std::move(*value));
  }
  return entries.finish();
}

std::optional<std::string> encode_with_counter(const Value::Array& records, SharedCounter counter) {
  if (records.size() < 2) return std::nullopt;
  // Without a side collection there is no wire, whatever the key: that test
  // is a glance at each member, the key's a pass with a set over every record.
  bool any_side = false;
  for (const Value& r : records) {
    if (!r.is_object()) return std::nullopt;
    for (const Member& m : r.members()) any_side = any_side || collection_kind(m.value) != 0;
  }
  if (!any_side) return std::nullopt;
  const std::string* pk = pick_primary_key(records);
  if (!pk) return std::nullopt;

  std::vector<SideField> sides;
  std::unordered_map<std::string_view, std::size_t> side_index;
  Value::Array main_rows;
  main_rows.reserve(records.size());
  for (const Value& record : records) {
    const Value* pk_value = record.find(*pk);
    Value::Object row;
    for (const Member& m : record.members()) {
      if (m.key == *pk) {
        row.push_back(m);
        continue;
      }
      char kind = collection_kind(m.value);
      if (kind == 0) {
        row.push_back(m);
        continue;
      }
      auto [it, fresh] = side_index.try_emplace(m.key, sides.size());
      if (fresh) sides.push_back(SideField{m.key, kind, false, {}});
      SideField& side = sides[it->second];
      if (side.kind != kind) side.mixed = true;
      for_each_row(m.value, kind,
                   [&](Value r) { side.pairs.emplace_back(*pk_value, std::move(r)); });
    }
    main_rows.push_back(Value::object(std::move(row)));
  }
  if (sides.empty()) return std::nullopt;
  for (const SideField& side : sides)
    if (side.mixed) return std::nullopt;

  // Only the tables' wires are needed: the sharing form checks each table
  // as it decodes and keeps no decoded copy of it.
  Nested nested(counter);
  std::string canonical;
  auto main_table = nested.try_encode_sharing(Value::array(std::move(main_rows)), canonical);
  if (!main_table) return std::nullopt;

  std::string out;
  wire::LineWriter w(out);
  {
    std::string& line = w.line();
    line += "QBNORM\t";
    wire::write_string_token(*pk, line);
    line += '\t';
    line += std::to_string(sides.size());
  }
  w.line() += "@main\t" + std::to_string(wire::count_lines(main_table->wire));
  w.line() += main_table->wire;
  main_table.reset();

  for (SideField& side : sides) {
    std::string fk = pick_sidefk(side.pairs);
    Value::Array rows;
    rows.reserve(side.pairs.size());
    for (SidePair& p : side.pairs) {
      Value row = std::move(p.second);
      row.members().push_back(Member{fk, std::move(p.first)});
      rows.push_back(std::move(row));
    }
    side.pairs = {};
    canonical.clear();
    auto table = nested.try_encode_sharing(Value::array(std::move(rows)), canonical);
    if (!table) return std::nullopt;
    std::string& line = w.line();
    line += "@side\t";
    wire::write_string_token(side.name, line);
    line += '\t';
    line += side.kind;
    line += '\t';
    wire::write_string_token(fk, line);
    line += '\t';
    line += std::to_string(wire::count_lines(table->wire));
    w.line() += table->wire;
  }
  return out;
}

std::optional<Value> decode(std::string_view text) {
  wire::CopyBudget budget;
  return decode_within(text, budget);
}

std::optional<Value> decode_within(std::string_view text, wire::CopyBudget& budget) {
  wire::LineCursor lines(text);

  auto header_line = lines.next();
  if (!header_line) return std::nullopt;
  auto header = exact_fields<3>(*header_line);
  if (!header || (*header)[0] != "QBNORM") return std::nullopt;
  auto pk = wire::read_string_token((*header)[1]);
  auto n_sides = wire::parse_count((*header)[2]);
  if (!pk || !n_sides) return std::nullopt;

  auto main_line = lines.next();
  if (!main_line) return std::nullopt;
  auto main_header = exact_fields<2>(*main_line);
  if (!main_header || (*main_header)[0] != "@main") return std::nullopt;
  auto n_main = wire::parse_count((*main_header)[1]);
  if (!n_main) return std::nullopt;
  auto records = decode_table(lines, *n_main, budget);
  if (!records) return std::nullopt;

  // Rows handed to a second record with the same key are copies the wire
  // wrote once; they are charged so a small wire cannot multiply a table.
  std::string key_text;
  for (std::uint64_t s = 0; s < *n_sides; ++s) {
    auto side_line = lines.next();
    if (!side_line) return std::nullopt;
    auto side = exact_fields<5>(*side_line);
    if (!side || (*side)[0] != "@side" || (*side)[2].empty()) return std::nullopt;
    auto field = wire::read_string_token((*side)[1]);
    const char kind = (*side)[2].front();
    auto fk = wire::read_string_token((*side)[3]);
    auto n_rows = wire::parse_count((*side)[4]);
    if (!field || !fk || !n_rows) return std::nullopt;
    auto rows = decode_table(lines, *n_rows, budget);
    if (!rows) return std::nullopt;

    std::unordered_map<std::string, Group> groups;
    for (Value& row : *rows) {
      auto& members = row.members();
      std::size_t at = 0;
      while (at < members.size() && members[at].key != *fk) ++at;
      if (at == members.size()) return std::nullopt;
      Value fk_value = std::move(members[at].value);
      if (at + 1 != members.size()) members[at] = std::move(members.back());
      members.pop_back();
      key_text.clear();
      wire::write_value_token(fk_value, key_text);
      groups[key_text].rows.push_back(std::move(row));
    }
    rows.reset();

    // Every side table looks up every record: the key texts written and the
    // members searched are charged too, so that a small wire of many side
    // tables over wide records or long keys cannot make the work grow with
    // their product.
    for (Value& record : *records) {
      const auto& members = record.members();
      std::size_t at = 0;
      while (at < members.size() && members[at].key != *pk) ++at;
      if (at == members.size()) return std::nullopt;
      key_text.clear();
      wire::write_value_token(members[at].value, key_text);
      if (!budget.charge(key_text.size() + at)) return std::nullopt;
      auto it = groups.find(key_text);
      if (it == groups.end()) continue;
      if (!budget.charge(members.size())) return std::nullopt;  // the field's search
      Group& group = it->second;
      if (group.first) {
        if (group.cost == 0) group.cost = wire::copy_size(*group.first);
        if (!budget.charge(group.cost)) return std::nullopt;
        record.set(*field, Value(*group.first));
        continue;
      }
      auto value = refold(kind, std::move(group.rows));
      if (!value) return std::nullopt;
      record.set(*field, std::move(*value));
      group.first = record.find(*field);
    }
  }
  if (!lines.done()) return std::nullopt;
  return Value::array(std::move(*records));
}

}  // namespace norm

std::optional<Encoded> Normalize::try_encode(const json::Value& value) const {
  std::string canonical;
  std::optional<Encoded> encoded = try_encode_sharing(value, canonical);
  // The text compared with dies here: a view of it must not outlive it.
  if (encoded) encoded->witnessed = {};
  return encoded;
}

std::optional<Encoded> Normalize::try_encode_sharing(const json::Value& value,
                                                     std::string& canonical) const {
  std::optional<std::string> wire_text = draft(value, canonical);
  if (!wire_text) return std::nullopt;
  return confirm(value, std::move(*wire_text), canonical);
}

std::optional<std::string> Normalize::draft(const json::Value& value,
                                            std::string& /*canonical*/) const {
  if (!value.is_array()) return std::nullopt;
  return norm::encode_with_counter(value.items(), counter_);
}

std::optional<Encoded> Normalize::confirm(const json::Value& value, std::string text,
                                          std::string& canonical) const {
  auto decoded = norm::decode(text);
  if (!decoded) return std::nullopt;
  if (canonical.empty()) atom::write_canonical(value, canonical);
  if (!atom::canonical_equals(*decoded, canonical)) return std::nullopt;
  return Encoded{std::move(text), std::move(*decoded), canonical};
}

}  // namespace qb
