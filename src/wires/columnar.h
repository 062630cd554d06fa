// The columnar table encoding (QBCOL): a flat table (an array of at least two
// records with one key set and scalar values only) as keys once, a codec per
// column and one tab-separated line of cells per record.
//
//   QBCOL R
//   N<TAB>KEY<TAB>KEY...            keys as string tokens, sorted bytewise
//   CODEC HEADER                    N lines (see column.h)
//   CELL<TAB>CELL...                R lines; Const columns write no cell
//
// The wire has exactly N + R + 2 lines and nothing after them. The encoder
// writes only "str" and "json" columns; the decoder reads all five codecs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/tokens.h"
#include "core/transform.h"
#include "platform/json.h"

namespace qb {

// The transform "columnar". It only requires its wire to decode; admission
// compares the decoded records with the input.
class Columnar final : public Transform {
 public:
  explicit Columnar(SharedCounter counter) : counter_(std::move(counter)) {}
  std::string_view id() const override { return "columnar"; }
  std::optional<Encoded> try_encode(const json::Value& value) const override;
  // Checks the wire record by record against the canonical text: when it
  // carries the input exactly, the result keeps no decoded value (`decoded`
  // is null, `witnessed` is set); otherwise it is what `try_encode` gives.
  std::optional<Encoded> try_encode_sharing(const json::Value& value,
                                            std::string& canonical) const override;
  bool trusted() const override { return true; }
  bool splits() const override { return true; }
  std::optional<std::string> draft(const json::Value& value, std::string& canonical) const override;
  std::optional<Encoded> confirm(const json::Value& value, std::string wire,
                                 std::string& canonical) const override;

 private:
  // The wire, before it is decoded back; nothing when the value does not
  // suit. Given a canonical text, writes it there first when it is empty
  // (once the value is known to suit) and sizes the wire after it.
  std::optional<std::string> write_wire(const json::Value& value, std::string* canonical) const;

  SharedCounter counter_;
};

namespace columnar {

// Decodes a QBCOL wire to its array of records; nothing on any mismatch.
std::optional<json::Value> decode(std::string_view wire);
// The same, handing each record to `record` as soon as it is built instead
// of gathering them (false from it stops the decode). False when the wire
// does not decode or was stopped; records handed over before stand.
bool decode_each(std::string_view wire, const std::function<bool(json::Value&&)>& record);

}  // namespace columnar
}  // namespace qb
