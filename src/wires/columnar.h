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

#include <optional>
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
  bool trusted() const override { return true; }

 private:
  SharedCounter counter_;
};

namespace columnar {

// Decodes a QBCOL wire to its array of records; nothing on any mismatch.
std::optional<json::Value> decode(std::string_view wire);

}  // namespace columnar
}  // namespace qb
