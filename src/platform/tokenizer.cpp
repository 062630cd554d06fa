#include "platform/tokenizer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>

#include "platform/unicode.h"

// The vocabulary table, generated from cl100k_base.tiktoken by
// tools/gen_cl100k.mjs and embedded by the assembler.
extern "C" const unsigned char qb_cl100k_vocab[];

namespace qb::tokenizer {

static_assert(std::endian::native == std::endian::little, "the vocabulary table is little-endian");

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kSlotSize = 16;
// Pieces up to this many bytes merge with a simple quadratic scan over stack
// arrays; longer ones with the heap.
constexpr std::size_t kShortPiece = 64;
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
  const char32_t c = unicode::decode(std::string_view(reinterpret_cast<const char*>(s), n), pos, len);
  // An ill-formed sequence decodes to U+FFFD, a symbol: class other.
  const std::uint8_t p = unicode::properties(c);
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

// Priority queue of the long merge, keys (rank << 32 | start).
//
// A merge never forms a pair of the rank being merged (the joined bytes are
// longer than the token), and nearly always forms pairs of higher ranks. So
// the keys are taken out one rank at a time: a radix heap over ranks hands out
// the lowest rank's keys as a level, sorted by start, and the rare keys that
// arrive at or below the current rank wait in a binary heap beside it.
class MergeQueue {
 public:
  void clear() {
    for (auto& b : buckets_) b.clear();
    level_.clear();
    below_.clear();
    cursor_ = 0;
    last_ = 0;
    size_ = 0;
    active_ = false;
  }
  bool empty() const { return size_ == 0; }
  void push(std::uint64_t key) {
    ++size_;
    const auto rank = static_cast<std::uint32_t>(key >> 32);
    if (active_ && rank <= last_) {
      below_.push_back(key);
      std::push_heap(below_.begin(), below_.end(), std::greater<std::uint64_t>());
    } else {
      buckets_[bucket(rank)].push_back(key);
    }
  }
  // The least key; the queue must not be empty.
  std::uint64_t pop() {
    --size_;
    for (;;) {
      const bool in_level = cursor_ < level_.size();
      if (in_level && (below_.empty() || level_[cursor_] <= below_.front())) return level_[cursor_++];
      if (!below_.empty()) {
        std::pop_heap(below_.begin(), below_.end(), std::greater<std::uint64_t>());
        const std::uint64_t key = below_.back();
        below_.pop_back();
        return key;
      }
      // Next level: the keys of the lowest rank in the buckets.
      if (buckets_[0].empty()) {
        std::size_t i = 1;
        while (buckets_[i].empty()) ++i;
        auto& from = buckets_[i];
        last_ = static_cast<std::uint32_t>(*std::min_element(from.begin(), from.end()) >> 32);
        for (const std::uint64_t key : from) buckets_[bucket(static_cast<std::uint32_t>(key >> 32))].push_back(key);
        from.clear();
      }
      level_.swap(buckets_[0]);
      buckets_[0].clear();
      cursor_ = 0;
      active_ = true;
      if (!std::is_sorted(level_.begin(), level_.end())) std::sort(level_.begin(), level_.end());
    }
  }

 private:
  std::size_t bucket(std::uint32_t rank) const {
    return rank == last_ ? 0 : static_cast<std::size_t>(32 - std::countl_zero(rank ^ last_));
  }
  std::array<std::vector<std::uint64_t>, 33> buckets_;
  std::vector<std::uint64_t> level_;
  std::vector<std::uint64_t> below_;
  std::size_t cursor_ = 0;
  std::uint32_t last_ = 0;
  std::size_t size_ = 0;
  bool active_ = false;
};

// Scratch of the long merge, reused by each thread.
struct MergeScratch {
  std::vector<std::uint32_t> next, prev, rank;
  MergeQueue queue;
};

}  // namespace

Tokenizer::Tokenizer(const unsigned char* data) {
  // Header fields, see tools/gen_cl100k.mjs.
  size_ = read32(data + 4);
  const unsigned bits = read32(data + 8);
  longest_ = read32(data + 12);
  slots_ = data + read32(data + 16);
  long_bytes_ = data + read32(data + 20);
  byte_ranks_ = data + read32(data + 24);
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

template <typename Sink>
void Tokenizer::merge_long(const unsigned char* p, std::size_t len, const unsigned char* end, Sink& sink) const {
  thread_local MergeScratch scratch;
  auto& next = scratch.next;
  auto& prev = scratch.prev;
  auto& rank = scratch.rank;
  auto& queue = scratch.queue;
  const auto n = static_cast<std::uint32_t>(len);
  next.resize(len + 1);
  prev.resize(len + 1);
  rank.assign(len + 1, kNone);
  queue.clear();
  for (std::uint32_t i = 0; i <= n; ++i) {
    next[i] = i + 1;
    prev[i] = i - 1;  // wraps for 0: never read
  }
  // The rank of the part at i joined with the one after it.
  const auto pair_rank = [&](std::uint32_t i) {
    const std::uint32_t mid = next[i];
    if (mid >= n) return kNone;
    return lookup(p + i, next[mid] - i, end);
  };
  // Lowest rank first, leftmost on ties.
  const auto key = [](std::uint32_t r, std::uint32_t i) { return (std::uint64_t{r} << 32) | i; };
  for (std::uint32_t i = 0; i + 1 < n; ++i) {
    rank[i] = lookup(p + i, 2, end);
    if (rank[i] != kNone) queue.push(key(rank[i], i));
  }
  while (!queue.empty()) {
    const std::uint64_t top = queue.pop();
    const auto i = static_cast<std::uint32_t>(top);
    if (rank[i] != static_cast<std::uint32_t>(top >> 32)) continue;  // stale
    const std::uint32_t gone = next[i];
    rank[gone] = kNone;
    next[i] = next[gone];
    prev[next[gone]] = i;
    rank[i] = pair_rank(i);
    if (rank[i] != kNone) queue.push(key(rank[i], i));
    if (i > 0) {
      const std::uint32_t before = prev[i];
      rank[before] = pair_rank(before);
      if (rank[before] != kNone) queue.push(key(rank[before], before));
    }
  }
  for (std::uint32_t i = 0; i < n; i = next[i]) {
    if constexpr (Sink::kWantsIds) {
      sink.token(lookup(p + i, next[i] - i, end));
    } else {
      sink.token(0);
    }
  }
  // A thread keeps the scratch of ordinary pieces, not of a huge one.
  if (len > kKeptScratch) scratch = MergeScratch{};
}

template <typename Sink>
void Tokenizer::encode_piece(const unsigned char* p, std::size_t len, const unsigned char* end, Sink& sink) const {
  const std::uint32_t whole = lookup(p, len, end);
  if (whole != kNone) {
    sink.token(whole);
  } else if (len <= kShortPiece) {
    merge_short(p, len, end, sink);
  } else {
    merge_long(p, len, end, sink);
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
