#include "optimize/admit.h"

#include <string>

#include "optimize/atom.h"

namespace qb::admit {

Admission admit_against(const Clmh& value_print, std::string_view value_canonical,
                        const Encoded& encoded, const Transform& transform, bool re_encode) {
  // Cheapest and coarsest first: the multiset of atoms, then the exact text.
  if (Clmh::of_value(encoded.decoded) != value_print) return {RefusalKind::Clmh};
  std::string decoded_canonical;
  decoded_canonical.reserve(value_canonical.size());
  atom::write_canonical(encoded.decoded, decoded_canonical);
  if (decoded_canonical != value_canonical) return {RefusalKind::Witness};
  if (re_encode) {
    const std::optional<Encoded> again = transform.try_encode(encoded.decoded);
    if (!again || again->wire != encoded.wire) return {RefusalKind::Idempotency};
  }
  return {};
}

Admission admit(const json::Value& value, const Encoded& encoded, const Transform& transform,
                bool re_encode) {
  return admit_against(Clmh::of_value(value), atom::canonicalize(value), encoded, transform,
                       re_encode);
}

}  // namespace admit
