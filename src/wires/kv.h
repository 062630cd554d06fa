// The key-value wire (QBKV): a text whose lines are mostly key=value pairs.
// Keys and values go into two value columns, the other lines stay whole, and
// a type map says which line is which.
//
//   QBKV<TAB>N<TAB>P        lines of the text, pairs in the columns
//   K1V1K1                  type map: K key=value lines, V verbatim lines
//   ...                     the verbatim lines, one per V entry
//   keys column             a value column of P texts
//   values column           a value column of P texts
//
// A key=value line is the next key, "=", the next value. The columns may hold
// more pairs than the map uses; those must still be well formed. Nothing is
// read after the values column, so further lines are ignored. Decode-only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wires/valuecol.h"

namespace qb::kv {

// Line kinds of a type map.
inline constexpr char kPair = 'K';
inline constexpr char kVerbatim = 'V';

// The type map: runs of `kPair` and `kVerbatim` totalling n, kept as runs
// (totals[0] pairs, totals[1] verbatim lines); nothing when malformed.
std::optional<valuecol::RunMap> decode_types(std::string_view text, std::uint64_t n);

// Decodes a whole QBKV wire to its text; nothing on any mismatch.
std::optional<std::string> decode(std::string_view wire);

}  // namespace qb::kv
