// Unicode 16.0 character properties and UTF-8 decoding.
//
// The tables are generated at build time from the Unicode 16.0 data package:
// properties as a two-stage table of flag bytes (constant time per lookup),
// lower-case mappings as a sorted list searched by bisection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb::unicode {

// Flags returned by `properties`.
enum Property : std::uint8_t {
  kLetter = 1,          // General category L*
  kNumber = 2,          // General category N*
  kWhiteSpace = 4,      // White_Space
  kAlphabetic = 8,      // Alphabetic
  kUppercase = 16,      // Uppercase
  kCased = 32,          // Cased
  kCaseIgnorable = 64,  // Case_Ignorable
};
// All property flags of one code point (0 for values above U+10FFFF).
std::uint8_t properties(char32_t c);

// General category L* (letters).
bool is_letter(char32_t c);
// General category N* (Nd, Nl, No).
bool is_number(char32_t c);
// Binary property White_Space (U+0085 included, U+FEFF not).
bool is_white_space(char32_t c);
// Binary property Alphabetic.
bool is_alphabetic(char32_t c);
// Numeric in the sense of general categories Nd, Nl, No (same as is_number).
inline bool is_numeric(char32_t c) { return is_number(c); }
// Alphabetic or Numeric.
inline bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }
// Binary property Uppercase.
bool is_uppercase(char32_t c);

// The full lower-case mapping of one code point (may be several code points,
// e.g. U+0130), appended to `out` as UTF-8.
void append_lower(char32_t c, std::string& out);
// The whole text lower-cased with the full mappings and the final-sigma rule
// (a capital sigma that ends a word becomes U+03C2). Invalid UTF-8 bytes are
// copied unchanged.
std::string to_lower(std::string_view text);

// Decodes one UTF-8 sequence at `pos`. Returns the code point and stores the
// sequence length in `len`. An ill-formed sequence yields U+FFFD with `len`
// covering the maximal ill-formed prefix (at least one byte), so any byte
// string can be walked without looping forever. At or past the end of the
// text it yields U+FFFD with `len` 0.
char32_t decode(std::string_view text, std::size_t pos, std::size_t& len);
// Appends the UTF-8 encoding of a scalar value.
void append_utf8(char32_t c, std::string& out);

}  // namespace qb::unicode
