// Content fingerprint: an order-independent 32-byte fold of a value's atoms.
// Two atom lists with the same atoms the same number of times fold to the
// same fingerprint, whatever their order.
#pragma once

#include <string_view>
#include <vector>

#include "core/atom.h"
#include "platform/hashing.h"
#include "platform/json.h"

namespace qb {

struct Clmh {
  hashing::Digest bytes{};  // 32 zero bytes for no atoms

  static Clmh of(const std::vector<atom::Atom>& atoms);
  // Same as of(atom::walk(value)), without copying the atoms out.
  static Clmh of_value(const json::Value& value);

  friend bool operator==(const Clmh&, const Clmh&) = default;
};

}  // namespace qb
