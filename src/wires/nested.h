// The nested-record encoding (QBNEST): an array of records whose members may
// be objects, flattened into dotted paths; columns equal in every record are
// written once, the others as one tab-separated cell per record.
//
//   QBNEST R C V                     records, constant columns, varying columns
//   PATH<TAB>VALUE                   C lines: path string token, value token
//   PATH<TAB>PATH...                 names of the V varying columns
//   sj...                            one type char per varying column
//   CELL<TAB>CELL...                 R lines, one per record
//
// A cell is empty when the record lacks the path; under "s" it is the raw
// string text (every record holds a tab- and newline-free string there), under
// "j" the value token. The wire has exactly C + R + 3 lines and nothing after
// them. Other wires (QBNORM, QBDOC, QBLOCK) embed it by its line count.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/tokens.h"
#include "core/transform.h"
#include "wires/wire.h"
#include "platform/json.h"

namespace qb {

// The transform "nested". It returns a wire only when that wire decodes back
// to the input's canonical JSON exactly. The counter is held for the engine's
// uniformity; this encoder never consults it.
class Nested final : public Transform {
 public:
  explicit Nested(SharedCounter counter) : counter_(std::move(counter)) {}
  std::string_view id() const override { return "nested"; }
  std::optional<Encoded> try_encode(const json::Value& value) const override;
  // Checks the wire record by record against the canonical text and keeps
  // no decoded value: the result's `decoded` is null, `witnessed` is set.
  std::optional<Encoded> try_encode_sharing(const json::Value& value,
                                            std::string& canonical) const override;
  bool trusted() const override { return true; }
  bool splits() const override { return true; }
  std::optional<std::string> draft(const json::Value& value, std::string& canonical) const override;
  std::optional<Encoded> confirm(const json::Value& value, std::string wire,
                                 std::string& canonical) const override;

 private:
  std::optional<Encoded> encode(const json::Value& value, std::string& canonical,
                                bool keep_decoded) const;

  SharedCounter counter_;
};

namespace nested {

// Decodes a whole QBNEST wire to the array of its records; nothing on any
// mismatch.
std::optional<json::Value> decode(std::string_view wire);
// The same, charging repeated copies to a budget the caller holds, so that a
// wire embedding several tables cannot multiply the allowance by their number.
std::optional<json::Value> decode_within(std::string_view wire, wire::CopyBudget& budget);
// The same, handing each record to `record` as soon as it is built instead
// of gathering them (false from it stops the decode). False when the wire
// does not decode or was stopped; records handed over before stand.
bool decode_each(std::string_view wire, wire::CopyBudget& budget,
                 const std::function<bool(json::Value&&)>& record);
// Exactly whether `decode_each` (with a budget of its own) succeeds and the
// canonical texts of the records, joined by "," inside "[" "]", are
// `expected`. When no path of the wire ends where another passes or ends,
// each record's canonical text is written straight from its cells, no
// record being built; otherwise the records are built and compared.
bool matches_canonical(std::string_view wire, std::string_view expected);
// The same, charging the copies to a budget the caller holds, as
// `decode_within` does: it refuses exactly where decoding would.
bool matches_canonical(std::string_view wire, std::string_view expected, wire::CopyBudget& budget);

// Decodes the next `line_count` lines of an enclosing wire as a QBNEST table
// (the lines are consumed). Nothing when fewer lines remain or they do not
// decode; a count of 0 gives nothing. For the wires that embed QBNEST.
std::optional<json::Value> decode_embedded(wire::LineCursor& lines, std::uint64_t line_count);

// One leaf of a flattened record. The value points into the record that was
// flattened, which must outlive the flattened record.
struct FlatEntry {
  std::string path;
  const json::Value* value = nullptr;
};

// Leaves in path order of first appearance; paths are distinct.
struct FlatRecord {
  std::vector<FlatEntry> entries;
  // Set once a member with an empty path was descended into (a top-level key
  // ""): only then can a path repeat, so only then is it looked up.
  bool may_repeat = false;
};

// Top-level keys that flattening keeps whole.
using StopSet = std::unordered_set<std::string>;

// A non-empty object without "." in any key, each non-empty object member of
// which is flattenable in turn. Arrays are not looked into.
bool flattenable(const json::Value& value);

// Flattens a record; nothing when a top-level key holds a ".".
std::optional<FlatRecord> flatten(const json::Value& object, const StopSet& stop_set);

// Appends the leaves of `object` under `prefix` to `out` (an existing path is
// replaced in place); false when a key at an empty prefix holds a ".".
bool flatten_into(std::string_view prefix, const json::Value& object, FlatRecord& out,
                  const StopSet& stop_set);

// Inserts a value at a dotted path inside an object, creating empty objects
// on the way; false when the way meets a non-object or the path is deeper
// than the JSON reader's nesting limit.
bool insert_path(json::Value& object, std::string_view path, json::Value value);

// First components of the sparse path groups: at least 4 paths sharing a
// first component, fewer than 40 % of whose record-by-path slots are filled.
StopSet sparse_prefixes(const std::vector<FlatRecord>& records);

}  // namespace nested
}  // namespace qb
