// The normalised-record encoding (QBNORM): an array of records, each with a
// nested collection in some field, split into a main table and one side
// table per such field. Side rows carry the primary key of their record.
//
//   QBNORM<TAB>PK<TAB>S              primary key column (string token), S side tables
//   @main<TAB>N                      N lines: the main table as a QBNEST wire
//   @side<TAB>FIELD<TAB>K<TAB>FK<TAB>M
//                                    S times: side field, kind a (array of
//                                    objects) or m (object of 4+ entries),
//                                    fk column name, then M lines of QBNEST
//
// The wire is exact: nothing follows the last side table. Decoding puts each
// side field back after the record's other members, so key order inside a
// record may change; canonical JSON does not see it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/tokens.h"
#include "core/transform.h"
#include "wires/wire.h"
#include "platform/json.h"

namespace qb {

// The transform "norm". It returns a wire only when that wire decodes back to
// the input's canonical JSON. The counter is only handed to the nested-record
// transforms built for the tables.
class Normalize final : public Transform {
 public:
  explicit Normalize(SharedCounter counter) : counter_(std::move(counter)) {}
  std::string_view id() const override { return "norm"; }
  std::optional<Encoded> try_encode(const json::Value& value) const override;
  std::optional<Encoded> try_encode_sharing(const json::Value& value,
                                            std::string& canonical) const override;
  bool trusted() const override { return true; }
  bool splits() const override { return true; }
  std::optional<std::string> draft(const json::Value& value, std::string& canonical) const override;
  std::optional<Encoded> confirm(const json::Value& value, std::string wire,
                                 std::string& canonical) const override;

 private:
  SharedCounter counter_;
};

namespace norm {

// Encodes the elements of an array as a QBNORM wire; nothing when they are
// not records with a primary key and at least one side collection, or a
// table does not encode.
std::optional<std::string> encode_with_counter(const json::Value::Array& records,
                                               SharedCounter counter);

// Decodes a QBNORM wire to an array of objects; nothing on any mismatch.
std::optional<json::Value> decode(std::string_view wire);
// The same, charging repeated copies (in every table) to the caller's budget.
std::optional<json::Value> decode_within(std::string_view wire, wire::CopyBudget& budget);

// The next n lines of the decoder's cursor joined with "\n" (a view into the
// wire), or nothing when fewer remain. n = 0 gives the empty text.
std::optional<std::string_view> take(wire::LineCursor& lines, std::uint64_t n);

// Rebuilds one record's field value from its side rows: kind 'a' gives the
// array of the rows, kind 'm' the object of their "key"/"value" pairs.
// Nothing for another kind or a malformed 'm' row.
std::optional<json::Value> refold(char kind, json::Value::Array rows);

// An object built member by member where a repeated key replaces the
// earlier value in its place (how refolded maps and documents are rebuilt).
// Small objects are searched in order; larger ones through an index, so
// building stays linear.
class ObjectBuilder {
 public:
  void set(std::string key, json::Value value);
  json::Value finish() { return json::Value::object(std::move(members_)); }

 private:
  static constexpr std::size_t kLinear = 16;
  json::Value::Object members_;
  std::unordered_map<std::string, std::size_t> index_;  // once past kLinear
};

// One side row and the primary-key value of the record it came from.
using SidePair = std::pair<json::Value, json::Value>;

// The fk column name for one side field: "_fk" with underscores put in
// front until no side row has a key of that name.
std::string pick_sidefk(const std::vector<SidePair>& pairs);

// A field value that moves to a side table: its kind letter and side rows.
struct InnerCollection {
  char kind;  // 'a' or 'm'
  json::Value::Array rows;
};

// Kind 'a': a non-empty array of objects, rows are the elements. Kind 'm':
// an object of 4 or more entries, rows are {"key": K, "value": V} per entry.
// Nothing for any other value.
std::optional<InnerCollection> as_inner_collection(const json::Value& value);

}  // namespace norm
}  // namespace qb
