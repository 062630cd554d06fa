// The document encoding (QBDOC): a JSON object written member by member,
// each either as one literal line or, when that costs fewer tokens, as a
// table in the nested-record (QBNEST) or normalised-record (QBNORM) wire.
//
//   QBDOC K                               K members, in the object's order
//   L<TAB>KEY<TAB>VALUE                   literal: string token, value token
//   T<TAB>KEY<TAB>KIND<TAB>KEYCOL<TAB>M   table header, then M lines of
//                                         QBNORM or QBNEST
//
// Table kinds: a, an array of 2+ objects (rows are the elements); o, an
// object of 8+ entries that are all objects (rows are the inner objects with
// the outer key appended under KEYCOL); v, an object of 8+ entries, some not
// objects (rows are {"key": K, "value": V}). The wire is exact.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/tokens.h"
#include "core/transform.h"
#include "platform/json.h"

namespace qb {

// The transform "doc". It counts tokens with its counter to decide, member
// by member, between a table and a literal, and returns a wire only when that
// wire decodes back to the input's canonical JSON.
class Doc final : public Transform {
 public:
  explicit Doc(SharedCounter counter) : counter_(std::move(counter)) {}
  std::string_view id() const override { return "doc"; }
  std::optional<Encoded> try_encode(const json::Value& value) const override;
  bool trusted() const override { return true; }

 private:
  SharedCounter counter_;
};

namespace doc {

// The rows of an object member's value: with a key column, kind o (each
// inner object followed by the key column holding its outer key; every entry
// must be an object, as for a kind o member); without, kind v (one
// {"key": K, "value": V} row per entry).
json::Value::Array tablify(const json::Value& value, std::optional<std::string_view> key_column);

// Decodes a QBDOC wire to an object; nothing on any mismatch.
std::optional<json::Value> decode(std::string_view wire);

// Rebuilds a member's value from its table rows for kind 'a', 'o' (needs the
// key column) or 'v'. Nothing for another kind or a row that breaks the
// kind's shape.
std::optional<json::Value> refold(char kind, std::optional<std::string_view> key_column,
                                  json::Value::Array rows);

}  // namespace doc
}  // namespace qb
