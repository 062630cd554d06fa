// Admission: a transform's wire may replace a JSON block only when the value
// decoded back from it carries exactly the block's content.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/clmh.h"
#include "core/transform.h"
#include "platform/json.h"

namespace qb {

// Why a candidate was refused: the fingerprints differ, the canonical texts
// differ, or re-encoding the decoded value gives nothing or another wire.
enum class RefusalKind : std::uint8_t { Clmh = 0, Witness = 1, Idempotency = 2 };

struct Admission {
  std::optional<RefusalKind> refusal;  // empty: admitted
  bool admitted() const { return !refusal; }
};

namespace admit {

Admission admit(const json::Value& value, const Encoded& encoded, const Transform& transform,
                bool re_encode);

// Admits several candidates for one value, sharing the value's canonical
// text and (once needed) its fingerprint. Refers to both; they must outlive it.
class Admitter {
 public:
  Admitter(const json::Value& value, std::string_view canonical)
      : value_(value), canonical_(canonical) {}
  Admission admit(const Encoded& encoded, const Transform& transform, bool re_encode);

 private:
  const json::Value& value_;
  std::string_view canonical_;
  std::optional<Clmh> print_;
  std::optional<bool> value_numbers_ok_;  // the value's number texts, checked once
};

}  // namespace admit
}  // namespace qb
