#include "optimize/admit.h"

#include <string>
#include <vector>

#include "core/atom.h"

namespace qb::admit {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_literal(std::string_view s) {
  std::size_t i = 0;
  const std::size_t n = s.size();
  if (i < n && s[i] == '-') ++i;
  if (i == n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (is_digit(s[i])) {
    while (i < n && is_digit(s[i])) ++i;
  } else {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (i == n || !is_digit(s[i])) return false;
    while (i < n && is_digit(s[i])) ++i;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (i == n || !is_digit(s[i])) return false;
    while (i < n && is_digit(s[i])) ++i;
  }
  return i == n;
}

bool numbers_well_formed(const json::Value& root) {
  std::vector<const json::Value*> stack{&root};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_number()) {
      if (!is_number_literal(v->text())) return false;
    } else if (v->is_array()) {
      for (const json::Value& item : v->items()) stack.push_back(&item);
    } else if (v->is_object()) {
      for (const json::Member& m : v->members()) stack.push_back(&m.value);
    }
  }
  return true;
}

}  // namespace

Admission Admitter::admit(const Encoded& encoded, const Transform& transform, bool re_encode) {
  // A view of this very text (same bytes, same length) means the encoder
  // already compared its decoded value with it; `decoded` may then be null
  // (the number check below passes on it: decoders read numbers only
  // through the strict reader's grammar).
  const bool witnessed = !canonical_.empty() && encoded.witnessed.data() == canonical_.data() &&
                         encoded.witnessed.size() == canonical_.size();
  const bool same_text = witnessed || atom::canonical_equals(encoded.decoded, canonical_);
  // Equal canonical texts whose number tokens are all well formed (on both
  // sides) read back as the same atoms, so the fingerprints agree without
  // being computed: the costly fold runs only to tell a content change from
  // a reordering, or when a number text is one the reader never would give.
  if (same_text && !value_numbers_ok_) value_numbers_ok_ = numbers_well_formed(value_);
  if (!same_text || !*value_numbers_ok_ || !numbers_well_formed(encoded.decoded)) {
    if (!print_) print_ = Clmh::of_value(value_);
    if (Clmh::of_value(encoded.decoded) != *print_) return {RefusalKind::Clmh};
    if (!same_text) return {RefusalKind::Witness};
  }
  if (re_encode) {
    const std::optional<Encoded> again = transform.try_encode(encoded.decoded);
    if (!again || again->wire != encoded.wire) return {RefusalKind::Idempotency};
  }
  return {};
}

Admission admit(const json::Value& value, const Encoded& encoded, const Transform& transform,
                bool re_encode) {
  const std::string canonical = atom::canonicalize(value);
  return Admitter(value, canonical).admit(encoded, transform, re_encode);
}

}  // namespace qb::admit
