// Generated Unicode data (see tools/gen_unicode.mjs); internal to the platform.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qb::unicode::tables {

// Property flags of code point c: kStage2[kStage1[c >> 8] * 256 + (c & 0xFF)].
extern const std::uint16_t kStage1[0x110000 >> 8];
extern const std::uint8_t kStage2[];

// A lower-case mapping. `lower` is the mapped code point, or, with the top
// bit set, an index into kLowerMulti.
struct LowerPair {
  char32_t cp;
  std::uint32_t lower;
};
struct LowerSequence {
  std::uint8_t length;
  char32_t cps[3];
};
// Sorted by code point; code points that lower to themselves are absent.
extern const LowerPair kLower[];
extern const std::size_t kLowerCount;
extern const LowerSequence kLowerMulti[];

}  // namespace qb::unicode::tables
