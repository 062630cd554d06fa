#include "analyzers/extract.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "platform/unicode.h"

namespace qb::analyzers::extract {
namespace {

constexpr bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool is_hex(unsigned char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool is_ident_start(unsigned char c) { return is_letter(c) || c == '_'; }
constexpr bool is_word(unsigned char c) { return is_letter(c) || is_digit(c) || c == '-' || c == '_'; }
constexpr bool is_quote_or_space(unsigned char c) { return c == ' ' || c == '"' || c == '\''; }
bool is_trim(unsigned char c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ';': case '[':
    case ']': case '{': case '}': case '<': case '>': case '`':
      return true;
    default:
      return false;
  }
}

// Whether the character at `pos` is Unicode white space; `len` receives its
// length in bytes (at least one, also for ill-formed UTF-8).
bool white_space_at(std::string_view text, std::size_t pos, std::size_t& len) {
  const auto b = static_cast<unsigned char>(text[pos]);
  if (b < 0x80) {
    len = 1;
    return b == ' ' || (b >= '\t' && b <= '\r');
  }
  return unicode::is_white_space(unicode::decode(text, pos, len));
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  std::size_t len = 0;
  while (begin < s.size() && white_space_at(s, begin, len)) begin += len;
  // Decoding runs forwards only, so remember where the last non-space ended.
  std::size_t end = begin;
  for (std::size_t p = begin; p < s.size(); p += len) {
    if (!white_space_at(s, p, len)) end = p + len;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::vector<Claim> grep_claims(std::string_view text) {
  std::vector<Claim> claims;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (claims.size() >= kClaimCap) break;
    std::size_t nl = text.find('\n', pos);
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(pos);  // a last line keeps a final carriage return
      pos = text.size();
    } else {
      line = text.substr(pos, nl - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    const std::size_t c1 = line.find(':');
    if (c1 == std::string_view::npos) continue;
    const std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view path = line.substr(0, c1);
    const std::string_view number = line.substr(c1 + 1, c2 - c1 - 1);
    // Scans for one byte each rather than find_first_of's set test per byte.
    if (path.empty() || path.find(' ') != std::string_view::npos ||
        path.find('\t') != std::string_view::npos ||
        (path.find('/') == std::string_view::npos && path.find('.') == std::string_view::npos)) {
      continue;
    }
    if (number.empty()) continue;
    bool digits = true;
    for (const char c : number) digits = digits && is_digit(static_cast<unsigned char>(c));
    if (!digits) continue;
    const std::string_view content = trim_white_space(line.substr(c2 + 1));
    Claim claim;
    claim.key.reserve(c2);
    claim.key.append(path).append(1, ':').append(number);
    claim.content.assign(content);
    claims.push_back(std::move(claim));
  }
  return claims;
}

namespace {

// Byte classes of the keyed-number scan, one table lookup per byte.
constexpr std::uint8_t kIdentStart = 1;  // is_ident_start
constexpr std::uint8_t kWord = 2;        // is_word
constexpr std::uint8_t kQuoteOrSpace = 4;

constexpr std::array<std::uint8_t, 256> keyed_classes() {
  std::array<std::uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const auto b = static_cast<unsigned char>(c);
    table[c] = static_cast<std::uint8_t>((is_ident_start(b) ? kIdentStart : 0) |
                                         (is_word(b) ? kWord : 0) |
                                         (is_quote_or_space(b) ? kQuoteOrSpace : 0));
  }
  return table;
}
constexpr std::array<std::uint8_t, 256> kKeyedClasses = keyed_classes();

}  // namespace

std::vector<KeyedNumber> keyed_numbers(std::string_view text) {
  std::vector<KeyedNumber> pairs;
  const std::size_t n = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto is = [&](std::size_t i, std::uint8_t cls) { return (kKeyedClasses[bytes[i]] & cls) != 0; };
  // Only an identifier whose word run ends before the next ':' or '='
  // (past quotes and spaces) can make a pair, since a pair is read up to the
  // first of them. The scan leaps to the start of that run: every run it
  // skips ends before a byte that is no word byte, where the scan would have
  // stepped alone, and tries nothing that could reach the ':' or '='.
  const auto next_of = [&](char c, std::size_t from) {
    const void* f = from < n ? std::memchr(bytes + from, c, n - from) : nullptr;
    return f == nullptr ? n : static_cast<std::size_t>(static_cast<const unsigned char*>(f) - bytes);
  };
  std::size_t colon = next_of(':', 0);
  std::size_t equals = next_of('=', 0);
  std::size_t key = n;   // the next ':' or '=' at or after p
  std::size_t leap = 0;  // the start of the word run before `key`
  std::size_t p = 0;
  while (p < n && pairs.size() < kKeyedCap) {
    if (key == n || key < p) {
      if (colon < p) colon = next_of(':', p);
      if (equals < p) equals = next_of('=', p);
      key = std::min(colon, equals);
      if (key == n) break;
      leap = key;
      while (leap > p && is(leap - 1, kQuoteOrSpace)) --leap;
      while (leap > p && is(leap - 1, kWord)) --leap;
    }
    if (p < leap) p = leap;
    if (!is(p, kIdentStart)) {
      ++p;
      continue;
    }
    std::size_t e = p + 1;
    while (e < n && is(e, kWord)) ++e;
    if (p > 0 && bytes[p - 1] == '.') {
      p = e;  // member of a dotted name
      continue;
    }
    // From here a failed attempt resumes just after the identifier, so that
    // a later identifier in the same stretch is still tried.
    std::size_t q = e;
    while (q < n && is(q, kQuoteOrSpace)) ++q;
    if (q >= n || (bytes[q] != ':' && bytes[q] != '=')) {
      p = e;
      continue;
    }
    ++q;
    while (q < n && is(q, kQuoteOrSpace)) ++q;
    const std::size_t start = q;
    bool dot = false;
    while (q < n) {
      const unsigned char c = bytes[q];
      if (is_digit(c)) {
        ++q;
      } else if (c == '.' && !dot) {
        dot = true;
        ++q;
      } else {
        break;
      }
    }
    if (q == start || !is_digit(bytes[start]) || bytes[q - 1] == '.') {
      p = e;
      continue;
    }
    pairs.push_back({std::string(text.substr(p, e - p)), std::string(text.substr(start, q - start))});
    p = q;
  }
  return pairs;
}

std::vector<std::string> numbers_capped(std::string_view text, std::size_t cap) {
  std::vector<std::string> numbers;
  // Membership only; the output order is the list's. Views point into `text`.
  std::unordered_set<std::string_view> seen;
  const std::size_t n = text.size();
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t p = 0;
  while (p < n && numbers.size() < cap) {
    if (!is_digit(at(p))) {
      ++p;
      continue;
    }
    const std::size_t s = p;
    while (p < n && is_digit(at(p))) ++p;
    if (s > 0 && (is_letter(at(s - 1)) || at(s - 1) == '_' || at(s - 1) == '.')) continue;
    if (p < n && (is_letter(at(p)) || at(p) == '_')) continue;
    if (p - s < 2) continue;
    const std::string_view run = text.substr(s, p - s);
    if (!seen.insert(run).second) continue;
    numbers.emplace_back(run);
  }
  return numbers;
}

std::vector<std::string> artifacts_capped(std::string_view text, std::size_t cap) {
  std::vector<std::string> artifacts;
  std::unordered_set<std::string_view> seen;  // membership only
  const std::size_t n = text.size();
  std::size_t p = 0;
  std::size_t len = 0;
  while (p < n) {
    // Next token: a maximal run of characters that are not white space.
    while (p < n && white_space_at(text, p, len)) p += len;
    if (p >= n) break;
    const std::size_t start = p;
    while (p < n && !white_space_at(text, p, len)) p += len;
    if (artifacts.size() >= cap) break;

    std::string_view tok = text.substr(start, p - start);
    while (!tok.empty() && is_trim(static_cast<unsigned char>(tok.front()))) tok.remove_prefix(1);
    while (!tok.empty() && is_trim(static_cast<unsigned char>(tok.back()))) tok.remove_suffix(1);
    if (tok.size() < 4) continue;

    std::string_view kept;
    if (tok.find('/') != std::string_view::npos) {
      const std::string_view cand = tok.substr(0, tok.find(':'));
      if (cand.find('/') == std::string_view::npos) continue;  // e.g. a URL's scheme
      bool alnum = false;
      for (const char c : cand) {
        const auto b = static_cast<unsigned char>(c);
        if (is_letter(b) || is_digit(b)) {
          alnum = true;
          break;
        }
      }
      if (!alnum) continue;
      kept = cand;
    } else {
      bool hex = tok.size() >= 12;
      for (std::size_t i = 0; hex && i < tok.size(); ++i) hex = is_hex(static_cast<unsigned char>(tok[i]));
      if (!(tok.starts_with("toolu_") || tok.starts_with("req_") || hex)) continue;
      kept = tok;
    }
    if (!seen.insert(kept).second) continue;
    artifacts.emplace_back(kept);
  }
  return artifacts;
}

}  // namespace qb::analyzers::extract
