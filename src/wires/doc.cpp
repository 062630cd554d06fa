/*
 * Encodes a JSON object one member at a time, each as a literal line or as a table written in the
 * nested or normalised wire, whichever costs fewer tokens. table_kind picks the candidate members
 * and tablify turns object members into rows. decode reads the members back, handing each table's
 * lines to the normalised decoder and then to the nested one, and refold rebuilds the member's
 * value from the rows. Every table in one document draws on a single copy budget. try_encode
 * decodes its own wire and returns it only when the canonical forms match.
 */
#include "wires/doc.h"

#include <array>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/atom.h"
#include "wires/nested.h"
#include "wires/norm.h"
#include "wires/wire.h"

namespace qb {
namespace doc {

namespace {

using json::Member;
using json::Value;

// 'o', 'v', 'a' or 0 (literal only) for a member's value.
char table_kind(const Value& value) {
  // The object test comes first, so any object under 8 members is literal. Ten members with one
  // number among them give 'v'; ten that are all objects give 'o'.
  if (value.is_object()) {
    if (value.members().size() < 8) return 0;
    for (const Member& m : value.members())
      if (!m.value.is_object()) return 'v';
    return 'o';
  }
  if (value.is_array()) {
    // One non-object item makes the whole array literal, whereas an object with a non-object entry
    // falls back to kind 'v'.
    if (value.items().size() < 2) return 0;
    for (const Value& item : value.items())
      if (!item.is_object()) return 0;
    return 'a';
  }
  return 0;
}

// "key" with underscores in front until no inner object has a key of that name.
std::string pick_key_column(const Value& value) {
  std::unordered_set<std::string_view> keys;
  for (const Member& outer : value.members())
    for (const Member& inner : outer.value.members()) keys.insert(inner.key);
  std::string name = "key";
  while (keys.count(name)) name.insert(name.begin(), '_');
  return name;
}

using norm::ObjectBuilder;

}  // namespace

Value::Array tablify(const Value& value, std::optional<std::string_view> key_column) {
  Value::Array rows;
  rows.reserve(value.members().size());
  for (const Member& entry : value.members()) {
    // The key column goes last in each row, which lets refold drop it with a plain pop_back.
    if (key_column) {
      Value row = entry.value;
      row.members().push_back(Member{std::string(*key_column), Value::string(entry.key)});
      rows.push_back(std::move(row));
    } else {
      // Kind v rows always hold exactly these two members, in this order.
      Value::Object row;
      row.reserve(2);
      row.push_back(Member{"key", Value::string(entry.key)});
      row.push_back(Member{"value", entry.value});
      rows.push_back(Value::object(std::move(row)));
    }
  }
  return rows;
}

std::optional<Value> refold(char kind, std::optional<std::string_view> key_column,
                            Value::Array rows) {
  if (kind == 'a') return Value::array(std::move(rows));
  // Kind v rows are the normalised-record encoding's map rows.
  if (kind == 'v') return norm::refold('m', std::move(rows));
  // A kind 'o' header with an empty KEYCOL field reaches here without a key column and fails.
  if (kind != 'o' || !key_column) return std::nullopt;
  ObjectBuilder out;
  for (Value& row : rows) {
    if (!row.is_object()) return std::nullopt;
    auto& members = row.members();
    std::size_t at = 0;
    while (at < members.size() && members[at].key != *key_column) ++at;
    if (at == members.size() || !members[at].value.is_string()) return std::nullopt;
    std::string key = std::move(members[at].value.text());
    // When the column is not the last member, the last member takes its slot, which changes the
    // row's member order.
    if (at + 1 != members.size()) members[at] = std::move(members.back());
    members.pop_back();
    out.set(std::move(key), std::move(row));
  }
  return out.finish();
}

std::optional<Value> decode(std::string_view text) {
  wire::LineCursor lines(text);
  auto header = lines.next();
  // After "QBDOC", the rest of the header must be exactly one word, the member count.
  if (!header || header->size() < 5 || header->substr(0, 5) != "QBDOC") return std::nullopt;
  std::uint64_t n_members;
  {
    wire::WordCursor words(header->substr(5));
    auto word = words.next();
    if (!word || words.next()) return std::nullopt;
    auto n = wire::parse_count(*word);
    if (!n) return std::nullopt;
    n_members = *n;
  }

  // One allowance for the copies of every table of the document.
  wire::CopyBudget budget;
  ObjectBuilder out;
  for (std::uint64_t i = 0; i < n_members; ++i) {
    auto line = lines.next();
    if (!line) return std::nullopt;
    auto tagged = wire::split_first_tab(*line);
    // The tag field must be exactly one character; only 'L' and 'T' are accepted.
    if (!tagged || tagged->first.size() != 1) return std::nullopt;
    const char tag = tagged->first.front();
    std::string_view rest = tagged->second;

    if (tag == 'L') {
      auto halves = wire::split_first_tab(rest);
      if (!halves) return std::nullopt;
      auto key = wire::read_string_token(halves->first);
      if (!key) return std::nullopt;
      auto value = wire::read_value_token(halves->second);
      if (!value) return std::nullopt;
      out.set(std::move(*key), std::move(*value));
      continue;
    }
    if (tag != 'T') return std::nullopt;

    // A table header has exactly four fields: key, kind, key column (which may be empty) and line
    // count. A fifth field fails the fields.done() check.
    std::array<std::string_view, 4> f;
    wire::FieldCursor fields(rest);
    for (auto& field : f) {
      auto next = fields.next();
      if (!next) return std::nullopt;
      field = *next;
    }
    // Only the kind field's first character is read.
    if (!fields.done() || f[1].empty()) return std::nullopt;
    auto key = wire::read_string_token(f[0]);
    if (!key) return std::nullopt;
    const char kind = f[1].front();
    std::optional<std::string> key_column;
    if (!f[2].empty()) {
      key_column = wire::read_string_token(f[2]);
      if (!key_column) return std::nullopt;
    }
    auto n_lines = wire::parse_count(f[3]);
    if (!n_lines) return std::nullopt;
    auto table_text = norm::take(lines, *n_lines);
    if (!table_text) return std::nullopt;
    // Normalised decoding is tried first, and nested decoding only if it fails. Both charge the
    // budget shared across the document.
    auto table = norm::decode_within(*table_text, budget);
    if (!table) table = nested::decode_within(*table_text, budget);
    if (!table || !table->is_array()) return std::nullopt;
    auto value = refold(kind, key_column, std::move(table->items()));
    if (!value) return std::nullopt;
    out.set(std::move(*key), std::move(*value));
  }
  // Lines left over after the last member reject the wire.
  if (!lines.done()) return std::nullopt;
  return out.finish();
}

}  // namespace doc

std::optional<Encoded> Doc::try_encode(const json::Value& value) const {
  using json::Value;
  if (!value.is_object() || value.members().empty()) return std::nullopt;

  const TokenCounter& counter = *counter_;
  // Each member adds a "\n" and its line, so the wire never ends with a newline.
  std::string out = "QBDOC " + std::to_string(value.members().size());
  std::string token;
  bool any_table = false;
  for (const json::Member& m : value.members()) {
    const char kind = doc::table_kind(m.value);
    std::optional<std::string> key_column;
    std::optional<std::string> chosen;
    if (kind != 0) {
      // An array member is its own table; objects are turned into rows.
      Value rows;
      if (kind == 'o') {
        key_column = doc::pick_key_column(m.value);
        rows = Value::array(doc::tablify(m.value, *key_column));
      } else if (kind == 'v') {
        rows = Value::array(doc::tablify(m.value, std::nullopt));
      }
      // Kind 'a' encodes the member's own array; 'o' and 'v' encode the rows built above.
      const Value& table = kind == 'a' ? m.value : rows;
      auto nested = Nested(counter_).try_encode(table);
      auto normed = Normalize(counter_).try_encode(table);
      std::uint64_t cost = 0;
      if (nested && normed) {
        const std::uint64_t nested_cost = counter.count(nested->wire);
        const std::uint64_t norm_cost = counter.count(normed->wire);
        // On a token tie, fewer bytes wins: norm 40 tokens / 100 bytes beats nested 40 tokens /
        // 120 bytes.
        const bool take_norm = norm_cost < nested_cost ||
                               (norm_cost == nested_cost && normed->wire.size() < nested->wire.size());
        chosen = std::move(take_norm ? normed->wire : nested->wire);
        cost = take_norm ? norm_cost : nested_cost;
      } else if (nested || normed) {
        chosen = std::move(nested ? nested->wire : normed->wire);
        cost = counter.count(*chosen);
      }
      if (chosen) {
        token.clear();
        wire::write_value_token(m.value, token);
        // The table must cost strictly fewer tokens than the literal value token. A tie keeps the
        // literal, and the table's header line is not counted.
        if (!(cost < counter.count(token))) chosen.reset();
      }
    }

    out += '\n';
    if (chosen) {
      any_table = true;
      out += "T\t";
      wire::write_string_token(m.key, out);
      out += '\t';
      out += kind;
      out += '\t';
      if (key_column) wire::write_string_token(*key_column, out);
      out += '\t';
      // M lets decode cut exactly the table's lines before the next member.
      out += std::to_string(wire::count_lines(*chosen));
      out += '\n';
      out += *chosen;
    } else {
      out += "L\t";
      wire::write_string_token(m.key, out);
      out += '\t';
      wire::write_value_token(m.value, out);
    }
  }
  // A document with no table gives nothing.
  if (!any_table) return std::nullopt;

  auto decoded = doc::decode(out);
  if (!decoded) return std::nullopt;
  if (atom::canonicalize(*decoded) != atom::canonicalize(value)) return std::nullopt;
  return Encoded{std::move(out), std::move(*decoded)};
}

}  // namespace qb
