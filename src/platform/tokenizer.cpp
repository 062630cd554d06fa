#include "platform/tokenizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/unicode.h"
#include "platform/unicode_tables.h"

// The vocabulary table, generated from cl100k_base.tiktoken by
// tools/gen_cl100k.mjs and embedded by the assembler.
extern "C" const unsigned char qb_cl100k_vocab[];

namespace qb::tokenizer {

static_assert(std::endian::native == std::endian::little, "the vocabulary table is little-endian");

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kSlotSize = 16;
// Pieces up to this many bytes are looked up whole and else merge with a
// simple quadratic scan over stack arrays; longer ones go to the linear
// search (merge_long), whose first trie walk finds a piece that is one token.
// Past about 4 bytes the scan's repeated probes of the vocabulary's slots
// (4 MB, out of cache) cost more than the walk and the search.
constexpr std::size_t kShortPiece = 4;
// Longest piece whose merge scratch a thread keeps for the next call.
constexpr std::size_t kKeptScratch = std::size_t{1} << 20;

constexpr std::uint64_t kK1 = 0x9e3779b97f4a7c15ULL;
constexpr std::uint64_t kK2 = 0xbf58476d1ce4e5b9ULL;
constexpr std::uint64_t kK3 = 0x94d049bb133111ebULL;

std::uint32_t read32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::uint64_t read64(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The first `len` (<= 8) bytes at p, packed little-endian. `end` bounds the
// readable memory: when 8 bytes can be read, one load and a mask do.
std::uint64_t pack(const unsigned char* p, std::size_t len, const unsigned char* end) {
  if (end - p >= 8) {
    const std::uint64_t x = read64(p);
    return len == 8 ? x : x & ((std::uint64_t{1} << (len * 8)) - 1);
  }
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < len; ++i) x |= std::uint64_t{p[i]} << (8 * i);
  return x;
}

// Character classes of the pre-tokenizer.
enum Class : std::uint8_t { kOther, kLetter, kNumber, kSpace, kNewline };

constexpr std::array<std::uint8_t, 128> make_ascii_classes() {
  std::array<std::uint8_t, 128> t{};
  for (int c = 0; c < 128; ++c) {
    std::uint8_t k = kOther;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) k = kLetter;
    else if (c >= '0' && c <= '9') k = kNumber;
    else if (c == '\r' || c == '\n') k = kNewline;
    else if (c == ' ' || c == '\t' || c == '\v' || c == '\f') k = kSpace;
    t[static_cast<std::size_t>(c)] = k;
  }
  return t;
}
constexpr std::array<std::uint8_t, 128> kAsciiClass = make_ascii_classes();

// Class and length of the character at s[pos], pos < n.
inline Class class_at(const unsigned char* s, std::size_t pos, std::size_t n, std::size_t& len) {
  const unsigned char b = s[pos];
  if (b < 0x80) {
    len = 1;
    return static_cast<Class>(kAsciiClass[b]);
  }
  // Well-formed two- and three-byte sequences (Latin, Greek, Cyrillic, CJK,
  // ...) decode here; the rest, four-byte and ill-formed sequences, in
  // unicode::decode, which also settles the overlong forms and surrogates the
  // three-byte test lets through.
  char32_t c = 0;
  len = 0;
  if (b >= 0xC2 && b <= 0xDF) {
    if (pos + 1 < n && (s[pos + 1] & 0xC0) == 0x80) {
      c = (char32_t{b & 0x1Fu} << 6) | (s[pos + 1] & 0x3Fu);
      len = 2;
    }
  } else if (b >= 0xE0 && b <= 0xEF) {
    if (pos + 2 < n && (s[pos + 1] & 0xC0) == 0x80 && (s[pos + 2] & 0xC0) == 0x80) {
      c = (char32_t{b & 0x0Fu} << 12) | (char32_t{s[pos + 1] & 0x3Fu} << 6) | (s[pos + 2] & 0x3Fu);
      if (c >= 0x800 && (c < 0xD800 || c > 0xDFFF)) len = 3;
    }
  }
  std::uint8_t p;
  if (len != 0) {
    // c is below U+10000, inside the tables: unicode::properties without
    // the call.
    p = unicode::tables::kStage2[std::size_t{unicode::tables::kStage1[c >> 8]} * 256 + (c & 0xFF)];
  } else {
    c = unicode::decode(std::string_view(reinterpret_cast<const char*>(s), n), pos, len);
    // An ill-formed sequence decodes to U+FFFD, a symbol: class other.
    p = unicode::properties(c);
  }
  if (p & unicode::kLetter) return kLetter;
  if (p & unicode::kNumber) return kNumber;
  if (p & unicode::kWhiteSpace) return kSpace;
  return kOther;
}

// End of the run of characters of class k that starts at pos.
inline std::size_t skip_class(const unsigned char* s, std::size_t pos, std::size_t n, Class k) {
  while (pos < n) {
    const unsigned char b = s[pos];
    if (b < 0x80) {
      if (kAsciiClass[b] != k) break;
      ++pos;
      continue;
    }
    std::size_t len;
    if (class_at(s, pos, n, len) != k) break;
    pos += len;
  }
  return pos;
}

// End of the piece that starts at pos < n.
std::size_t next_piece(const unsigned char* s, std::size_t pos, std::size_t n) {
  std::size_t len0;
  const Class c0 = class_at(s, pos, n, len0);
  const std::size_t p1 = pos + len0;

  // Contractions: 's 't 're 've 'm 'll 'd in any case, and 'ſ.
  if (s[pos] == '\'' && p1 < n) {
    const unsigned char b = s[p1] | 0x20;
    if (b == 's' || b == 't' || b == 'm' || b == 'd') return p1 + 1;
    if (p1 + 1 < n) {
      const unsigned char b2 = s[p1 + 1] | 0x20;
      if ((b == 'l' && b2 == 'l') || ((b == 'v' || b == 'r') && b2 == 'e')) return p1 + 2;
      if (s[p1] == 0xC5 && s[p1 + 1] == 0xBF) return p1 + 2;
    }
  }

  // Letters, optionally after one character that is not \r, \n, a letter or
  // a number.
  if (c0 == kLetter) return skip_class(s, p1, n, kLetter);
  std::size_t len1 = 0;
  const Class c1 = p1 < n ? class_at(s, p1, n, len1) : kNewline;
  if (c0 != kNewline && c0 != kNumber && p1 < n && c1 == kLetter) return skip_class(s, p1 + len1, n, kLetter);

  // One to three numbers.
  if (c0 == kNumber) {
    std::size_t end = p1;
    for (int i = 1; i < 3 && end < n; ++i) {
      std::size_t len;
      if (class_at(s, end, n, len) != kNumber) break;
      end += len;
    }
    return end;
  }

  // Other characters, optionally after a space, then any \r and \n.
  if (c0 == kOther || (s[pos] == ' ' && p1 < n && c1 == kOther)) {
    std::size_t end = skip_class(s, c0 == kOther ? p1 : p1 + len1, n, kOther);
    while (end < n && (s[end] == '\r' || s[end] == '\n')) ++end;
    return end;
  }

  // White space: the whole run when it ends the text; else up to its last
  // \r or \n; else all but its last character; else the one character.
  std::size_t end = pos;
  std::size_t last_start = pos;
  std::size_t after_newline = 0;
  while (end < n) {
    const unsigned char b = s[end];
    std::size_t len;
    Class k;
    if (b < 0x80) {
      k = static_cast<Class>(kAsciiClass[b]);
      len = 1;
    } else {
      k = class_at(s, end, n, len);
    }
    if (k != kSpace && k != kNewline) break;
    last_start = end;
    end += len;
    if (k == kNewline) after_newline = end;
  }
  if (end == n) return n;
  if (after_newline != 0) return after_newline;
  if (last_start > pos) return last_start;
  return p1;
}

struct CountSink {
  std::uint64_t n = 0;
  void token(std::uint32_t) { ++n; }
  void tokens(std::size_t k) { n += k; }
  static constexpr bool kWantsIds = false;
};

struct IdSink {
  std::vector<std::uint32_t>* out;
  void token(std::uint32_t id) { out->push_back(id); }
  void tokens(std::size_t) {}
  static constexpr bool kWantsIds = true;
};

// Facts about one token, packed in a u64 of the token-facts table (see
// tools/gen_cl100k.mjs): the two tokens of its last merge, its longest proper
// prefix that is a token, and its length.
constexpr std::uint64_t kIdMask = (std::uint64_t{1} << 17) - 1;
inline std::uint32_t merge_left(std::uint64_t f) { return static_cast<std::uint32_t>(f & kIdMask); }
inline std::uint32_t merge_right(std::uint64_t f) { return static_cast<std::uint32_t>((f >> 17) & kIdMask); }
inline std::uint32_t shorter_prefix(std::uint64_t f) {
  return static_cast<std::uint32_t>((f >> 34) & 0x3FFFF) - 1;  // kNone when absent
}
inline std::size_t token_length(std::uint64_t f) { return static_cast<std::size_t>((f >> 52) & 0xFF); }

// Trie slots: base, parent slot, one more than the token.
constexpr std::uint64_t kSlotMask = (std::uint64_t{1} << 22) - 1;
inline std::uint64_t trie_base(std::uint64_t w) { return w & kSlotMask; }
inline std::uint64_t trie_check(std::uint64_t w) { return (w >> 22) & kSlotMask; }
inline std::uint32_t trie_token(std::uint64_t w) { return static_cast<std::uint32_t>(w >> 44) - 1; }

// Scratch of the search (pieces past kShortPiece bytes), reused by each
// thread: the tokens accepted so far, the positions known to have no
// encoding after them, and recent answers to "which is the first of token b
// and its shorter prefixes that holds after token a" (a function of the two
// tokens alone, so answers stay true across pieces): text asks about the
// same pairs over and over. A memo entry is the pair's key (bits 0-33), one
// more than the answer (bits 34-51, 0: none holds) and a bit set when it is
// filled (63); 8192 of them (64 KB) stay in the core's cache, where 32768 or
// more measured no faster on text whose pairs vary (Chinese, random words).
constexpr unsigned kMemoBits = 13;
constexpr std::uint64_t kPairKeyMask = (std::uint64_t{1} << 34) - 1;
struct LongScratch {
  std::vector<std::uint32_t> tokens;
  std::vector<std::uint64_t> dead;
  std::vector<unsigned char> shortened;  // a piece with most of its run taken out
  std::array<std::uint64_t, std::size_t{1} << kMemoBits> memo{};
};
thread_local LongScratch long_scratch;

// Pieces that open with at least this many bytes of a repeated unit of up to
// kLongestUnit bytes are encoded from a copy with most of that run taken out,
// about kPeriodicWindow bytes of it left (merge_periodic).
constexpr std::size_t kPeriodicPiece = 2048;
constexpr std::size_t kPeriodicWindow = 512;
constexpr std::size_t kLongestUnit = 32;

// The smallest period of the piece's first kPeriodicWindow bytes if it is at
// most kLongestUnit bytes, else 0.
std::size_t leading_period(const unsigned char* p, std::size_t len) {
  const std::size_t window = std::min(len, kPeriodicWindow);
  for (std::size_t unit = 1; unit <= kLongestUnit && unit < window; ++unit) {
    if (std::memcmp(p, p + unit, window - unit) == 0) return unit;
  }
  return 0;
}

// Length of the piece's longest prefix that repeats every `unit` bytes.
std::size_t periodic_run(const unsigned char* p, std::size_t len, std::size_t unit) {
  // Compared in large steps, then small ones, then bytewise: the run is
  // usually most of the piece.
  std::size_t i = unit;
  for (const std::size_t step : {std::size_t{4096}, std::size_t{64}, std::size_t{1}}) {
    while (i + step <= len && std::memcmp(p + i, p + i - unit, step) == 0) i += step;
  }
  return i;
}

// Recent short pieces and their token counts, kept by each thread. Ordinary
// text repeats its pieces (words, keys, punctuation, indentation), and a hit
// here is one probe into a table that stays in cache, where counting anew
// probes the vocabulary's 4 MB of slots or walks its trie and checks pairs.
// Empty entries have length 0, which no piece has. 8192 entries (192 KB)
// hold the thousand pieces of three digits that runs of digits cut into and
// the common words of a text, where 1024 thrashed.
constexpr std::size_t kRememberedPiece = 16;
constexpr unsigned kPieceMemoBits = 13;
struct PieceMemo {
  struct Entry {
    std::uint64_t lo = 0;  // bytes 0-7 of the piece, packed little-endian
    std::uint64_t hi = 0;  // bytes 8-15
    std::uint32_t len = 0;
    std::uint32_t count = 0;
  };
  std::array<Entry, std::size_t{1} << kPieceMemoBits> entries{};
};

// The first `len` (<= 16) bytes at p, packed into two words, zero beyond len.
inline void pack16(const unsigned char* p, std::size_t len, const unsigned char* end, std::uint64_t& lo,
                   std::uint64_t& hi) {
  if (len <= 8) {
    lo = pack(p, len, end);
    hi = 0;
  } else {
    lo = read64(p);
    hi = pack(p + 8, len - 8, end);
  }
}

}  // namespace

Tokenizer::Tokenizer(const unsigned char* data) {
  // Header fields, see tools/gen_cl100k.mjs.
  size_ = read32(data + 4);
  const unsigned bits = read32(data + 8);
  longest_ = read32(data + 12);
  slots_ = data + read32(data + 16);
  long_bytes_ = data + read32(data + 20);
  byte_ranks_ = data + read32(data + 24);
  facts_ = data + read32(data + 32);
  pairs_ = data + read32(data + 36);
  pair_shift_ = 64 - read32(data + 40);
  pair_mask_ = (std::uint64_t{1} << read32(data + 40)) - 1;
  trie_ = data + read32(data + 44);
  filter_ = data + read32(data + 52);
  filter_shift_ = 64 - read32(data + 56);
  mask_ = (std::uint64_t{1} << bits) - 1;
  shift_ = 64 - bits;
}

const Tokenizer& cl100k() {
  static const Tokenizer tokenizer(qb_cl100k_vocab);
  return tokenizer;
}

std::uint32_t Tokenizer::lookup(const unsigned char* p, std::size_t len, const unsigned char* end) const {
  if (len == 1) return read32(byte_ranks_ + 4 * p[0]);
  if (len > longest_) return kNone;
  std::uint64_t key = 0;
  std::uint64_t x;
  if (len <= 8) {
    key = pack(p, len, end);
    x = key;
  } else {
    x = (read64(p) * kK1) ^ read64(p + len - 8);
  }
  x += len;
  x *= kK2;
  x ^= x >> 29;
  x *= kK3;
  std::uint64_t slot = x >> shift_;
  for (;;) {
    const unsigned char* at = slots_ + slot * kSlotSize;
    const std::uint32_t slot_len = read32(at + 12);
    if (slot_len == 0) return kNone;
    if (slot_len == len) {
      const std::uint64_t slot_key = read64(at);
      if (len <= 8 ? slot_key == key : std::memcmp(long_bytes_ + slot_key, p, len) == 0) return read32(at + 8);
    }
    slot = (slot + 1) & mask_;
  }
}

std::optional<std::uint32_t> Tokenizer::rank(std::string_view bytes) const {
  if (bytes.empty()) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::uint32_t r = lookup(p, bytes.size(), p + bytes.size());
  if (r == kNone) return std::nullopt;
  return r;
}

template <typename Sink>
void Tokenizer::merge_short(const unsigned char* p, std::size_t len, const unsigned char* end, Sink& sink) const {
  // starts[i] is where part i begins; ranks[i] the rank of parts i and i+1
  // joined.
  std::uint32_t starts[kShortPiece + 1];
  std::uint32_t ranks[kShortPiece];
  std::size_t parts = len;
  for (std::size_t i = 0; i <= len; ++i) starts[i] = static_cast<std::uint32_t>(i);
  for (std::size_t i = 0; i + 1 < len; ++i) ranks[i] = lookup(p + i, 2, end);
  while (parts > 1) {
    std::uint32_t best = kNone;
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < parts; ++i) {
      if (ranks[i] < best) {
        best = ranks[i];
        at = i;
      }
    }
    if (best == kNone) break;
    // Join parts at and at+1.
    std::memmove(starts + at + 1, starts + at + 2, (parts - at - 1) * sizeof starts[0]);
    if (at + 2 < parts) std::memmove(ranks + at + 1, ranks + at + 2, (parts - at - 2) * sizeof ranks[0]);
    --parts;
    if (at + 1 < parts) ranks[at] = lookup(p + starts[at], starts[at + 2] - starts[at], end);
    if (at > 0) ranks[at - 1] = lookup(p + starts[at - 1], starts[at + 1] - starts[at - 1], end);
  }
  if constexpr (Sink::kWantsIds) {
    for (std::size_t i = 0; i < parts; ++i) sink.token(lookup(p + starts[i], starts[i + 1] - starts[i], end));
  } else {
    sink.tokens(parts);
  }
}

std::uint64_t Tokenizer::facts(std::uint32_t token) const { return read64(facts_ + 8 * std::size_t{token}); }

std::uint32_t Tokenizer::merged(std::uint32_t left, std::uint32_t right) const {
  const std::uint64_t key = left | (std::uint64_t{right} << 17);
  const std::uint64_t bit = (key * kK3) >> filter_shift_;
  if (((read64(filter_ + 8 * (bit >> 6)) >> (bit & 63)) & 1) == 0) return kNone;
  std::uint64_t slot = (key * kK1) >> pair_shift_;
  for (;;) {
    const std::uint64_t e = read64(pairs_ + 8 * slot);
    if (e == 0) return kNone;
    if ((e & kPairKeyMask) == key) return static_cast<std::uint32_t>(e >> 34) - 1;
    slot = (slot + 1) & pair_mask_;
  }
}

std::uint32_t Tokenizer::longest_prefix(const unsigned char* p, std::size_t n, std::size_t& stop) const {
  // Every byte is a child of the root and a token.
  std::uint64_t slot = trie_base(read64(trie_)) + p[0];
  std::uint64_t word = read64(trie_ + 8 * slot);
  std::uint32_t best = trie_token(word);
  std::size_t i = 1;
  for (; i < n; ++i) {
    const std::uint64_t child = trie_base(word) + p[i];
    const std::uint64_t next = read64(trie_ + 8 * child);
    if (trie_check(next) != slot) break;
    slot = child;
    word = next;
    if (trie_token(word) != kNone) best = trie_token(word);
  }
  stop = i;
  return best;
}

// Whether byte-pair encoding the bytes of `a` then `b` gives exactly a, b.
//
// Each token forms by its own merge tree, whatever surrounds it, and merges
// happen in rank order (a token's parts rank below it). So the two trees grow
// side by side, and what meets at the boundary is the rightmost part x built
// so far on a's side and the leftmost part y on b's. The state (x, y) lasts
// until the next merge that grows x (rank lim_a) or y (rank lim_b), and x and
// y merge first if their token ranks below lim_a, or not above lim_b, where
// the leftmost merge wins a tie. Walking the states from the last one back to
// the first (unmerging whichever of x and y formed later) checks them all.
bool Tokenizer::pair_holds(std::uint32_t a, std::uint32_t b) const {
  std::uint32_t x = a;
  std::uint32_t y = b;
  std::uint64_t fx = facts(x);
  std::uint64_t fy = facts(y);
  std::uint32_t lim_a = kNone;
  std::uint32_t lim_b = kNone;
  for (;;) {
    const std::uint32_t t = merged(x, y);
    if (t != kNone && t < lim_a && t <= lim_b) return false;
    // A single byte never formed: it is there from the start.
    const bool x_merged = token_length(fx) > 1;
    const bool y_merged = token_length(fy) > 1;
    if (x_merged && (!y_merged || x > y)) {
      lim_a = x;
      x = merge_right(fx);
      fx = facts(x);
    } else if (y_merged) {
      lim_b = y;
      y = merge_left(fy);
      fy = facts(y);
    } else {
      return true;
    }
  }
}

// Byte-pair encoding of a long piece in linear time. An encoding is the
// byte-pair result exactly when every two neighbouring tokens hold as a pair
// (pair_holds) and they spell the piece; there is one such sequence. The
// search takes, at each position, the longest token that starts there and
// holds with the one before, and else the next shorter; when none does, it
// steps back one token and tries that one's shorter prefixes. The encoding
// before a position is unique, so a position with no way forward never gets
// one: it is marked dead and never entered again, which bounds the work by
// the number of (position, token that starts there) pairs.
void Tokenizer::search(const unsigned char* p, std::size_t len) const {
  LongScratch& scratch = long_scratch;
  auto& tokens = scratch.tokens;
  auto& dead = scratch.dead;
  auto& memo = scratch.memo;
  // The first of b, its longest proper prefix that is a token, and so on,
  // that holds after a; kNone when none does (or b is kNone).
  const auto first_holding = [&](std::uint32_t a, std::uint32_t b) {
    if (b == kNone) return kNone;
    const std::uint64_t key = a | (std::uint64_t{b} << 17);
    std::uint64_t& entry = memo[(key * kK1) >> (64 - kMemoBits)];
    if ((entry & kPairKeyMask) == key && (entry >> 63) != 0) {
      return static_cast<std::uint32_t>((entry >> 34) & 0x3FFFF) - 1;
    }
    std::uint32_t u = b;
    while (u != kNone && !pair_holds(a, u)) u = shorter_prefix(facts(u));
    entry = key | (std::uint64_t{u + 1} << 34) | (std::uint64_t{1} << 63);
    return u;
  };
  // Recent long trie walks, by their first 8 bytes: the answer of a walk
  // depends only on the bytes it read, and in a run of a repeated unit the
  // same walk comes back at every repetition.
  struct Walk {
    std::uint64_t head = 0;
    std::uint32_t start = 0;
    std::uint32_t read = 0;  // bytes the walk read, 0 for an empty entry
    std::uint32_t token = 0;
  };
  constexpr std::size_t kWalks = 16;
  constexpr std::size_t kWalkWorthKeeping = 16;
  // A kept walk read more bytes than it stopped at, so only a piece longer
  // than kWalkWorthKeeping can come back to one: shorter ones skip the
  // table, and the cost of clearing it.
  const bool keep_walks = len > kWalkWorthKeeping;
  std::array<Walk, kWalks> walks;
  if (keep_walks) walks.fill(Walk{});
  const auto walk = [&](std::size_t at) {
    const std::size_t rest = len - at;
    std::uint64_t head = 0;
    Walk* entry = nullptr;
    if (keep_walks && rest >= 8) {
      head = read64(p + at);
      entry = &walks[(head * kK1) >> 60];
      if (entry->read != 0 && entry->head == head && entry->read <= rest &&
          std::memcmp(p + at + 8, p + entry->start + 8, entry->read - 8) == 0) {
        return entry->token;
      }
    }
    std::size_t stop;
    const std::uint32_t found = longest_prefix(p + at, rest, stop);
    // A walk that stopped at the end of the piece read no mismatching byte.
    if (entry != nullptr && stop < rest && stop + 1 >= kWalkWorthKeeping) {
      *entry = Walk{head, static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(stop + 1), found};
    }
    return found;
  };
  tokens.clear();
  // Most pieces need one word of it: cleared in place, not reassigned.
  const std::size_t dead_words = len / 64 + 1;
  if (dead.size() < dead_words) dead.resize(dead_words);
  std::fill_n(dead.data(), dead_words, std::uint64_t{0});
  // Tokens below `floor` are never taken back (see where the search steps
  // back).
  std::size_t floor = 0;
  std::size_t pos = 0;
  // The candidate for the token at pos: it and its shorter prefixes are
  // tried in turn.
  std::uint32_t t = walk(0);
  for (;;) {
    if (!tokens.empty()) t = first_holding(tokens.back(), t);
    while (t != kNone) {
      const std::size_t end = pos + token_length(facts(t));
      if (((dead[end >> 6] >> (end & 63)) & 1) == 0) break;
      t = shorter_prefix(facts(t));
      if (!tokens.empty()) t = first_holding(tokens.back(), t);
    }
    if (t != kNone) {
      tokens.push_back(t);
      pos += token_length(facts(t));
      if (pos == len) break;
      t = walk(pos);
      continue;
    }
    // No token leads on from pos: step back.
    dead[pos >> 6] |= std::uint64_t{1} << (pos & 63);
    if (tokens.size() == floor) {
      // Unreachable with a vocabulary from byte-pair training, whose
      // encodings always exist; a single byte keeps the result total.
      tokens.push_back(read32(byte_ranks_ + 4 * p[pos]));
      floor = tokens.size();
      pos += 1;
      if (pos == len) break;
      t = walk(pos);
      continue;
    }
    const std::uint64_t fl = facts(tokens.back());
    tokens.pop_back();
    pos -= token_length(fl);
    t = shorter_prefix(fl);
  }
}

// A piece that opens with a long run of a repeated unit: splice copies of a
// cycle into the encoding of the piece with most of the run taken out. Let
// S be the piece with whole units removed from its run, T its encoding, and
// x1 < x2 two token boundaries in T, inside what is left of the run and at
// multiples of the unit, that follow the same token. The tokens between
// them, C, spell whole units; T with C repeated q more times at x2 spells S
// with q (x2 - x1) / unit units put back, and every pair of neighbours in it
// is one of T's own: C's inside, (the token before x1, C's first), (C's
// last, T's token after x2), with C's last the token before x1 as well. So
// it is the encoding of that string, as the encoding is the one sequence
// whose neighbours all hold. S keeps just enough units for the copies to
// make up the piece; false when no cycle shows in S.
template <typename Sink>
bool Tokenizer::merge_periodic(const unsigned char* p, std::size_t len, std::size_t unit, std::size_t run,
                               Sink& sink) const {
  const std::size_t units = run / unit;
  const unsigned char* tail = p + units * unit;  // the rest of the piece, kept whole in S
  const std::size_t tail_len = len - units * unit;
  auto& shortened = long_scratch.shortened;
  std::size_t cycle_units = 0;
  std::size_t first = 0;   // x1, as an index into the tokens
  std::size_t second = 0;  // x2
  // The fewest units with room for a cycle, then, knowing the cycle's
  // length, the number that leaves a multiple of it for the copies.
  std::size_t s_units = std::max<std::size_t>(kPeriodicWindow / unit, 2);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (s_units >= units) return false;
    shortened.assign(p, p + s_units * unit);
    shortened.insert(shortened.end(), tail, tail + tail_len);
    search(shortened.data(), shortened.size());
    const auto& tokens = long_scratch.tokens;
    // Token boundaries at multiples of the unit, by the token before them.
    constexpr std::size_t kSeenBits = 11;
    std::array<std::uint64_t, std::size_t{1} << kSeenBits> seen;  // token + 1 | index << 32, 0: empty
    seen.fill(0);
    std::size_t seen_count = 0;
    std::size_t at = 0;
    cycle_units = 0;
    for (std::size_t i = 0; i < tokens.size() && cycle_units == 0; ++i) {
      at += token_length(facts(tokens[i]));
      if (at > s_units * unit) break;
      if (at % unit != 0) continue;
      const std::uint64_t key = tokens[i] + std::uint64_t{1};
      for (std::size_t slot = (key * kK1) >> (64 - kSeenBits);; slot = (slot + 1) & (seen.size() - 1)) {
        if (seen[slot] == 0) {
          // Half full: a run this long with no cycle is not worth more.
          if (++seen_count > seen.size() / 2) return false;
          seen[slot] = key | (std::uint64_t{i + 1} << 32);
          break;
        }
        if ((seen[slot] & 0xFFFFFFFF) == key) {
          first = static_cast<std::size_t>(seen[slot] >> 32);
          second = i + 1;
          std::size_t cycle_bytes = 0;
          for (std::size_t k = first; k < second; ++k) cycle_bytes += token_length(facts(tokens[k]));
          cycle_units = cycle_bytes / unit;
          break;
        }
      }
    }
    if (cycle_units == 0) return false;
    const std::size_t extra = (units - s_units) % cycle_units;
    if (extra == 0) break;
    if (attempt == 1) return false;
    s_units += extra;
  }
  const auto& tokens = long_scratch.tokens;
  const std::size_t copies = (units - s_units) / cycle_units;
  if constexpr (Sink::kWantsIds) {
    for (std::size_t i = 0; i < second; ++i) sink.token(tokens[i]);
    for (std::size_t c = 0; c < copies; ++c) {
      for (std::size_t i = first; i < second; ++i) sink.token(tokens[i]);
    }
    for (std::size_t i = second; i < tokens.size(); ++i) sink.token(tokens[i]);
  } else {
    sink.tokens(tokens.size() + copies * (second - first));
  }
  return true;
}

template <typename Sink>
void Tokenizer::merge_long(const unsigned char* p, std::size_t len, Sink& sink) const {
  bool done = false;
  if (len >= kPeriodicPiece) {
    const std::size_t unit = leading_period(p, len);
    if (unit != 0) {
      const std::size_t run = periodic_run(p, len, unit);
      done = run >= kPeriodicPiece && merge_periodic(p, len, unit, run, sink);
    }
  }
  if (!done) {
    search(p, len);
    if constexpr (Sink::kWantsIds) {
      for (const std::uint32_t id : long_scratch.tokens) sink.token(id);
    } else {
      sink.tokens(long_scratch.tokens.size());
    }
  }
  // A thread keeps the scratch of ordinary pieces, not of a huge one.
  if (len > kKeptScratch) {
    // Its memo stays: it is small and fixed, and not worth a copy on the stack.
    std::vector<std::uint32_t>().swap(long_scratch.tokens);
    std::vector<std::uint64_t>().swap(long_scratch.dead);
    std::vector<unsigned char>().swap(long_scratch.shortened);
  }
}

template <typename Sink>
void Tokenizer::encode_piece(const unsigned char* p, std::size_t len, const unsigned char* end, Sink& sink) const {
  if constexpr (!Sink::kWantsIds) {
    // A single byte is a token, found without a probe.
    if (len > 1 && len <= kRememberedPiece) {
      // The count of a piece is a function of its bytes alone.
      thread_local PieceMemo memo;
      std::uint64_t lo, hi;
      pack16(p, len, end, lo, hi);
      const std::uint64_t h = ((lo * kK1) ^ (hi * kK2) ^ len) * kK3;
      auto& entry = memo.entries[h >> (64 - kPieceMemoBits)];
      if (entry.len == len && entry.lo == lo && entry.hi == hi) {
        sink.tokens(entry.count);
        return;
      }
      CountSink counted;
      encode_fresh(p, len, end, counted);
      entry = PieceMemo::Entry{lo, hi, static_cast<std::uint32_t>(len), static_cast<std::uint32_t>(counted.n)};
      sink.tokens(counted.n);
      return;
    }
  }
  encode_fresh(p, len, end, sink);
}

template <typename Sink>
void Tokenizer::encode_fresh(const unsigned char* p, std::size_t len, const unsigned char* end, Sink& sink) const {
  if (len > kShortPiece) {
    merge_long(p, len, sink);
    return;
  }
  const std::uint32_t whole = lookup(p, len, end);
  if (whole != kNone) {
    sink.token(whole);
  } else {
    merge_short(p, len, end, sink);
  }
}

template <typename Sink>
void Tokenizer::run(std::string_view text, Sink& sink) const {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const unsigned char* end = s + n;
  std::size_t pos = 0;
  while (pos < n) {
    const std::size_t stop = next_piece(s, pos, n);
    encode_piece(s + pos, stop - pos, end, sink);
    pos = stop;
  }
}

std::uint64_t Tokenizer::count(std::string_view text) const {
  CountSink sink;
  run(text, sink);
  return sink.n;
}

std::vector<std::uint32_t> Tokenizer::encode(std::string_view text) const {
  std::vector<std::uint32_t> ids;
  ids.reserve(text.size() / 3 + 1);
  IdSink sink{&ids};
  run(text, sink);
  return ids;
}

std::vector<std::string_view> Tokenizer::pieces(std::string_view text) const {
  std::vector<std::string_view> out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t stop = next_piece(s, pos, text.size());
    out.push_back(text.substr(pos, stop - pos));
    pos = stop;
  }
  return out;
}

}  // namespace qb::tokenizer
