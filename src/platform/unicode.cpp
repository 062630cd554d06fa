/*
 * Reads Unicode property flags from a two-stage table, converts between code points and UTF-8, and
 * lower-cases text. The predicates each test one flag of the byte that properties returns. decode
 * checks one sequence at a time and always reports at least one byte inside the text, so to_lower
 * can walk any bytes with it. to_lower copies ill-formed bytes unchanged and lower-cases the rest
 * through append_lower, except capital sigma, which it settles with a look-ahead in cased_follows.
 */
#include "platform/unicode.h"

#include <algorithm>

#include "platform/unicode_tables.h"

namespace qb::unicode {

// Values from 0x110000 up would index past kStage1, so they get no flags. For U+00E9, kStage1[0]
// picks a 256-entry block and offset 0xE9 picks the byte within it.
std::uint8_t properties(char32_t c) {
  if (c >= 0x110000) return 0;
  return tables::kStage2[static_cast<std::size_t>(tables::kStage1[c >> 8]) * 256 + (c & 0xFF)];
}

bool is_letter(char32_t c) { return (properties(c) & kLetter) != 0; }
bool is_number(char32_t c) { return (properties(c) & kNumber) != 0; }
bool is_white_space(char32_t c) { return (properties(c) & kWhiteSpace) != 0; }
bool is_alphabetic(char32_t c) { return (properties(c) & kAlphabetic) != 0; }
bool is_uppercase(char32_t c) { return (properties(c) & kUppercase) != 0; }

// The byte count follows the value's range: U+00E9 is below 0x800, so it takes two bytes, 0xC0 |
// 0x03 = 0xC3 and 0x80 | 0x29 = 0xA9.
void append_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

char32_t decode(std::string_view text, std::size_t pos, std::size_t& len) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  if (pos >= n) {
    len = 0;
    return 0xFFFD;
  }
  const unsigned b0 = s[pos];
  if (b0 < 0x80) {
    len = 1;
    return b0;
  }
  // Expected length and the allowed range of the second byte, which is where
  // overlong forms, surrogates and values above U+10FFFF are excluded.
  std::size_t need;
  unsigned lo = 0x80, hi = 0xBF;
  char32_t c;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    len = 1;
    return 0xFFFD;
  }
  // A failure stores the bytes accepted so far, without the failing one, so that byte is decoded
  // afresh on the next call: E2 41 gives U+FFFD with len 1, then 'A'. The range is narrowed only
  // for the second byte.
  for (std::size_t i = 1; i < need; ++i) {
    if (pos + i >= n) {
      len = i;
      return 0xFFFD;
    }
    const unsigned b = s[pos + i];
    if (b < lo || b > hi) {
      len = i;
      return 0xFFFD;
    }
    lo = 0x80;
    hi = 0xBF;
    c = (c << 6) | (b & 0x3F);
  }
  len = need;
  return c;
}

// ASCII is lowered inline. Other code points are searched in kLower by bisection: absence means
// the character maps to itself, and a value with the top bit set selects a multi-code-point
// sequence in kLowerMulti.
void append_lower(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    return;
  }
  const tables::LowerPair* begin = tables::kLower;
  const tables::LowerPair* end = tables::kLower + tables::kLowerCount;
  const auto* it = std::lower_bound(begin, end, c, [](const tables::LowerPair& p, char32_t v) { return p.cp < v; });
  if (it == end || it->cp != c) {
    append_utf8(c, out);
    return;
  }
  if ((it->lower & 0x80000000u) == 0) {
    append_utf8(static_cast<char32_t>(it->lower), out);
    return;
  }
  const tables::LowerSequence& seq = tables::kLowerMulti[it->lower & 0x7FFFFFFFu];
  for (std::size_t i = 0; i < seq.length; ++i) append_utf8(seq.cps[i], out);
}

namespace {

// True when the first character at or after `pos` that is not case-ignorable
// is cased. Ill-formed bytes count as neither.
bool cased_follows(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    std::size_t len;
    const char32_t c = decode(text, pos, len);
    // decode also yields U+FFFD for ill-formed input, and a truncated four-byte sequence can have
    // length 3, so only three bytes that encode U+FFFD count as a real character.
    const bool valid = !(c == 0xFFFD && !(len == 3 && text.compare(pos, 3, "\xEF\xBF\xBD") == 0));
    if (!valid) return false;
    const std::uint8_t p = properties(c);
    if ((p & kCaseIgnorable) == 0) return (p & kCased) != 0;
    pos += len;
  }
  return false;
}

}  // namespace

// after_cased changes only on characters that are not case-ignorable. A capital sigma becomes
// U+03C2 only when after_cased holds and no cased character follows: "ΑΣ" at the end of the text
// gives U+03C2, "ΑΣΑ" gives U+03C3.
std::string to_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // True while the text since the last cased character holds only
  // case-ignorable characters: a sigma here may end a word.
  bool after_cased = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
      const char lowered = static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      out.push_back(lowered);
      const std::uint8_t p = properties(b);
      if ((p & kCaseIgnorable) == 0) after_cased = (p & kCased) != 0;
      ++pos;
      continue;
    }
    std::size_t len;
    const char32_t c = decode(text, pos, len);
    // Ill-formed bytes are copied unchanged and reset after_cased, so a sigma right after them is
    // never final.
    if (c == 0xFFFD && !(len == 3 && text.compare(pos, 3, "\xEF\xBF\xBD") == 0)) {
      out.append(text.substr(pos, len));
      after_cased = false;
      pos += len;
      continue;
    }
    if (c == 0x03A3) {
      append_utf8(after_cased && !cased_follows(text, pos + len) ? 0x03C2 : 0x03C3, out);
    } else {
      append_lower(c, out);
    }
    const std::uint8_t p = properties(c);
    if ((p & kCaseIgnorable) == 0) after_cased = (p & kCased) != 0;
    pos += len;
  }
  return out;
}

}  // namespace qb::unicode
