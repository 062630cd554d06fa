#include "analyzers/extract.h"

#include <string.h>  // memrchr

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (pos < n) {
    if (claims.size() >= kClaimCap) break;
    // Only a line with a colon makes a claim: the scan goes to the line of
    // the next colon, past the lines between.
    const void* colon = std::memchr(text.data() + pos, ':', n - pos);
    if (colon == nullptr) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(colon) - text.data());
    std::size_t begin = pos;
    std::size_t nl = text.find('\n', pos);
    if (nl < at) {
      const void* before = ::memrchr(text.data() + nl, '\n', at - nl);
      begin = static_cast<std::size_t>(static_cast<const char*>(before) - text.data()) + 1;
      nl = text.find('\n', at);
    }
    std::string_view line;
    if (nl == std::string_view::npos) {
      line = text.substr(begin);  // a last line keeps a final carriage return
      pos = n;
    } else {
      line = text.substr(begin, nl - begin);
      if (line.back() == '\r') line.remove_suffix(1);
      pos = nl + 1;
    }
    const std::size_t c1 = at - begin;
    const std::string_view path = line.substr(0, c1);
    // Scans for one byte each rather than find_first_of's set test per byte.
    if (path.empty() || path.find('\t') != std::string_view::npos ||
        path.find(' ') != std::string_view::npos ||
        (path.find('/') == std::string_view::npos && path.find('.') == std::string_view::npos)) {
      continue;
    }
    const std::size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    const std::string_view number = line.substr(c1 + 1, c2 - c1 - 1);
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

namespace {

// The ':' and '=' of a text in order, each 32-byte block read once into a
// mask of them.
class Keys {
 public:
  explicit Keys(std::string_view text) : block_(text.data()), end_(text.data() + text.size()) {
    mask_ = end_ - block_ >= 32 ? pair_mask(block_) : tail_mask(block_);
  }

  // The next ':' or '=' as an offset from `begin`; `n` when none is left.
  std::size_t next(const char* begin, std::size_t n) {
    while (mask_ == 0) {
      block_ += 32;
      if (end_ - block_ >= 32) {
        mask_ = pair_mask(block_);
      } else if (block_ < end_) {
        mask_ = tail_mask(block_);
      } else {
        return n;
      }
    }
    const char* const key = block_ + __builtin_ctz(mask_);
    mask_ &= mask_ - 1;
    return static_cast<std::size_t>(key - begin);
  }

 private:
  // The keys among the 32 bytes at p.
  static std::uint32_t pair_mask(const char* p) { return block_mask(p) | block_mask(p + 16) << 16; }
  // The keys among the last bytes, fewer than 32, with zeros after them:
  // a zero is no key.
  std::uint32_t tail_mask(const char* p) const {
    char tail[32] = {};
    std::memcpy(tail, p, static_cast<std::size_t>(end_ - p));
    return pair_mask(tail);
  }
  static std::uint32_t block_mask(const char* p) {
#if defined(__SSE2__)
    __m128i v;
    std::memcpy(&v, p, 16);
    const __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(':')), _mm_cmpeq_epi8(v, _mm_set1_epi8('=')));
    return static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
#else
    std::uint32_t mask = 0;
    for (int i = 0; i < 16; ++i) {
      if (p[i] == ':' || p[i] == '=') mask |= std::uint32_t{1} << i;
    }
    return mask;
#endif
  }

  const char* block_;
  const char* end_;
  std::uint32_t mask_;
};

}  // namespace

std::vector<KeyedNumber> keyed_numbers(std::string_view text) {
  std::vector<KeyedNumber> pairs;
  const std::size_t n = text.size();
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const auto is = [&](std::size_t i, std::uint8_t cls) { return (kKeyedClasses[bytes[i]] & cls) != 0; };
  // A pair is read up to the first ':' or '=' after its name, past quotes
  // and spaces, so each pair has its own such key and the scan goes from key
  // to key. At a key, the number follows it, past quotes and spaces; the
  // name is the word run just before it (past quotes and spaces), from the
  // run's first letter or '_', and not a member of a dotted name. A scan of
  // every byte finds the same names: the run starts after a byte that is no
  // word byte (a key among them), and where the last pair's number ends
  // inside it, that number's digits are no letter.
  Keys keys(text);
  while (pairs.size() < kKeyedCap) {
    const std::size_t key = keys.next(text.data(), n);
    if (key == n) break;
    // The number: digits, at most one '.' among them, not last.
    std::size_t q = key + 1;
    while (q < n && is(q, kQuoteOrSpace)) ++q;
    if (q == n || !is_digit(bytes[q])) continue;
    const std::size_t start = q;
    while (++q < n && is_digit(bytes[q])) {
    }
    if (q < n && bytes[q] == '.') {
      while (++q < n && is_digit(bytes[q])) {
      }
      if (bytes[q - 1] == '.') continue;
    }
    // The name.
    std::size_t e = key;
    while (e > 0 && is(e - 1, kQuoteOrSpace)) --e;
    std::size_t s = e;
    while (s > 0 && is(s - 1, kWord)) --s;
    while (s < e && !is(s, kIdentStart)) ++s;
    if (s == e || (s > 0 && bytes[s - 1] == '.')) continue;
    pairs.push_back({std::string(text.substr(s, e - s)), std::string(text.substr(start, q - start))});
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
