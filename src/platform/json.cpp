#include "platform/json.h"

#include "platform/unicode.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>
#include <numeric>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qb::json {

// ---------------------------------------------------------------------------
// Values

namespace {
inline bool has_text(Kind k) { return k == Kind::Number || k == Kind::String; }
}  // namespace

Value::Value(const Value& other) : kind_(Kind::Null), flag_(other.flag_) {
  switch (other.kind_) {
    case Kind::Number:
    case Kind::String: new (&text_) std::string(other.text_); break;
    case Kind::Array: new (&items_) Array(other.items_); break;
    case Kind::Object: new (&members_) Object(other.members_); break;
    default: break;
  }
  kind_ = other.kind_;
}

Value::Value(Value&& other) noexcept : kind_(other.kind_), flag_(other.flag_) {
  switch (kind_) {
    case Kind::Number:
    case Kind::String: new (&text_) std::string(std::move(other.text_)); break;
    case Kind::Array: new (&items_) Array(std::move(other.items_)); break;
    case Kind::Object: new (&members_) Object(std::move(other.members_)); break;
    default: break;
  }
}

Value& Value::operator=(const Value& other) {
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // A null or a boolean owns no storage, so nothing `other` lives in is
  // destroyed here: move straight in. This is the common case of a slot
  // filled once (a member read from text, a default-constructed element).
  if (kind_ == Kind::Null || kind_ == Kind::Bool) {
    new (this) Value(std::move(other));
    return *this;
  }
  // `other` may live inside this value (an element being hoisted up), so
  // take it out before this value's storage is destroyed.
  Value taken(std::move(other));
  destroy();
  new (this) Value(std::move(taken));
  return *this;
}

Value::~Value() { destroy(); }

void Value::destroy() noexcept {
  switch (kind_) {
    case Kind::Number:
    case Kind::String: text_.~basic_string(); break;
    case Kind::Array: items_.~Array(); break;
    case Kind::Object: members_.~Object(); break;
    default: break;
  }
  kind_ = Kind::Null;
}

void Value::become(Kind kind) {
  destroy();
  switch (kind) {
    case Kind::Number:
    case Kind::String: new (&text_) std::string(); break;
    case Kind::Array: new (&items_) Array(); break;
    case Kind::Object: new (&members_) Object(); break;
    default: break;
  }
  kind_ = kind;
}

const std::string& Value::no_text() {
  static const std::string kEmpty;
  return kEmpty;
}

const Value::Array& Value::no_items() {
  static const Array kEmpty;
  return kEmpty;
}

const Value::Object& Value::no_members() {
  static const Object kEmpty;
  return kEmpty;
}

std::string& Value::text() {
  if (!has_text(kind_)) become(Kind::String);
  return text_;
}

Value::Array& Value::items() {
  if (kind_ != Kind::Array) become(Kind::Array);
  return items_;
}

Value::Object& Value::members() {
  if (kind_ != Kind::Object) become(Kind::Object);
  return members_;
}

Value Value::boolean(bool b) {
  Value v;
  v.kind_ = Kind::Bool;
  v.flag_ = b;
  return v;
}

Value Value::number_literal(std::string_view literal) {
  Value v;
  v.become(Kind::Number);
  // JSON forbids leading zeros and a plus sign, so an integer literal that
  // fits in 64 bits is already in plain decimal; only minus zero changes.
  v.text_ = literal == "-0" ? std::string_view("0") : literal;
  return v;
}

Value Value::number(std::int64_t n) { return number_literal(std::to_string(n)); }

Value Value::number(std::uint64_t n) { return number_literal(std::to_string(n)); }

Value Value::string(std::string s) {
  Value v;
  v.become(Kind::String);
  v.text_ = std::move(s);
  return v;
}

Value Value::array() {
  Value v;
  v.become(Kind::Array);
  return v;
}

Value Value::object() {
  Value v;
  v.become(Kind::Object);
  return v;
}

Value Value::array(Array items) {
  Value v;
  v.become(Kind::Array);
  v.items_ = std::move(items);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.become(Kind::Object);
  v.members_ = std::move(members);
  return v;
}

const Value* Value::find(std::string_view key) const {
  if (kind_ != Kind::Object) return nullptr;
  for (const Member& m : members_)
    if (m.key == key) return &m.value;
  return nullptr;
}

Value* Value::find(std::string_view key) {
  return const_cast<Value*>(std::as_const(*this).find(key));
}

void Value::set(std::string key, Value v) {
  if (Value* existing = find(key)) {
    *existing = std::move(v);
    return;
  }
  members().push_back(Member{std::move(key), std::move(v)});
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return a.flag_ == b.flag_;
    case Kind::Number:
    case Kind::String: return a.text_ == b.text_;
    case Kind::Array: return a.items_ == b.items_;
    case Kind::Object: return a.members_ == b.members_;
  }
  return false;
}

// ---------------------------------------------------------------------------
// UTF-8

namespace {

// Length of the well-formed UTF-8 sequence starting at p (p < end), or 0.
inline std::size_t utf8_sequence(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  const std::size_t avail = static_cast<std::size_t>(end - p);
  auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return avail >= 2 && cont(p[1]) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3 || !cont(p[1]) || !cont(p[2])) return 0;
    if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c < 0xF5) {
    if (avail < 4 || !cont(p[1]) || !cont(p[2]) || !cont(p[3])) return 0;
    if (c == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (c == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighs = 0x8080808080808080ULL;

// True when any of the 8 bytes is a quote, a backslash, a control character
// or non-ASCII: the bytes a string scan must look at one by one.
inline bool needs_attention(std::uint64_t v) {
  const std::uint64_t quote = v ^ (kOnes * '"');
  const std::uint64_t slash = v ^ (kOnes * '\\');
  const std::uint64_t zero_q = (quote - kOnes) & ~quote;
  const std::uint64_t zero_s = (slash - kOnes) & ~slash;
  const std::uint64_t below = v - kOnes * 0x20;  // high bit set where byte < 0x20 (for ASCII bytes)
  return ((zero_q | zero_s | below | v) & kHighs) != 0;
}

// True when any of the 8 bytes must be escaped in a written string: a quote,
// a backslash or a control character.
// The high bit of each byte is set in `escape_bits` for a byte to escape; a
// borrow can flag bytes after the first true one but never before it, so
// the lowest flag is exact.
inline std::uint64_t escape_bits(std::uint64_t v) {
  const std::uint64_t quote = v ^ (kOnes * '"');
  const std::uint64_t slash = v ^ (kOnes * '\\');
  const std::uint64_t zero_q = (quote - kOnes) & ~quote;
  const std::uint64_t zero_s = (slash - kOnes) & ~slash;
  const std::uint64_t below = (v - kOnes * 0x20) & ~v;
  return (zero_q | zero_s | below) & kHighs;
}

// The string scans below find the first byte of a run that needs a closer
// look, 16 bytes at a time where the processor has SSE2 (every x86-64 does),
// 8 bytes at a time elsewhere and near the end of the input, so that long
// plain runs cost a few instructions per 16 bytes and a short run ends at its
// exact first special byte instead of being finished one byte at a time.

// The first byte in [p, end) that is a quote, a backslash, a control
// character or non-ASCII; end when there is none.
inline const unsigned char* skip_plain_ascii(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  // As signed bytes, controls (below 0x20) and non-ASCII (0x80 and up, which
  // are negative) are exactly the bytes below 0x20.
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v;
    std::memcpy(&v, p, 16);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)),
                                     _mm_cmplt_epi8(v, space));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (end - p >= 8 && !needs_attention(load8(p))) p += 8;
  while (p < end && *p >= 0x20 && *p < 0x80 && *p != '"' && *p != '\\') ++p;
  return p;
}

// The first byte in [p, end) that a written string must escape: a quote, a
// backslash or a control character; end when there is none.
inline const unsigned char* skip_unescaped(const unsigned char* p, const unsigned char* end) {
  const unsigned char* const begin = p;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i slash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v;
    std::memcpy(&v, p, 16);
    // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, last_control), v);
    const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, slash)), control);
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  if constexpr (std::endian::native == std::endian::little) {
    // The first flagged byte of a word is its lowest. Written strings are
    // mostly short: the last 8 bytes of one of 8 or more are read as one
    // word, overlapping bytes already passed (which hold nothing to
    // escape), instead of finishing a byte at a time.
    for (; end - p >= 8; p += 8) {
      if (const std::uint64_t bits = escape_bits(load8(p))) return p + std::countr_zero(bits) / 8;
    }
    if (p != end && end - begin >= 8) {
      const std::uint64_t bits = escape_bits(load8(end - 8));
      return bits == 0 ? end : end - 8 + std::countr_zero(bits) / 8;
    }
    // Under 8 bytes (most keys): every byte gathered into one word, padded
    // with spaces, says whether the string is plain; one that is not is
    // searched a byte at a time below.
    if (p != end) {
      const auto n = static_cast<std::size_t>(end - p);
      std::uint64_t v = kOnes * ' ';
      if (n >= 4) {
        std::uint32_t lo;
        std::uint32_t hi;
        std::memcpy(&lo, p, 4);
        std::memcpy(&hi, end - 4, 4);
        v = lo | static_cast<std::uint64_t>(hi) << 32;
      } else {
        v = (v << 24) | p[0] | static_cast<std::uint64_t>(p[n / 2]) << 8 |
            static_cast<std::uint64_t>(p[n - 1]) << 16;
      }
      if (escape_bits(v) == 0) return end;
    }
  } else {
    while (end - p >= 8 && escape_bits(load8(p)) == 0) p += 8;
  }
  while (p < end && *p >= 0x20 && *p != '"' && *p != '\\') ++p;
  return p;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  auto p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto end = p + bytes.size();
  while (p < end) {
    if (end - p >= 8 && (load8(p) & kHighs) == 0) {
      p += 8;
      continue;
    }
    const std::size_t n = utf8_sequence(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// A quote is escaped when an odd run of backslashes precedes it. The first
// quote is found with memchr, and most literals (a text whose lines end in
// \n) end there. When it is escaped, the text escapes quotes (a JSON text
// held in a string escapes every quote of it, one every few bytes), and the
// rest is searched 64 bytes at a time where the processor has SSE2: each
// backslash that starts an escape marks the byte after it, and the first
// quote left unmarked closes the literal.
std::size_t closing_quote(std::string_view text) {
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const unsigned char* q = begin;
  // The first quote; true when an odd run of backslashes escapes it.
  auto next_quote = [&begin, &end](const unsigned char*& at) {
    const void* hit = std::memchr(at, '"', static_cast<std::size_t>(end - at));
    at = hit == nullptr ? end : static_cast<const unsigned char*>(hit);
    if (at == end) return false;
    std::size_t backslashes = 0;
    for (const unsigned char* b = at; b > begin && b[-1] == '\\'; --b) ++backslashes;
    return backslashes % 2 == 1;
  };
#if defined(__SSE2__)
  if (!next_quote(q)) return static_cast<std::size_t>(q - begin);
  ++q;  // past the escaped quote: between two characters again
  bool escaping = false;  // the byte at q is escaped by the block before
  while (end - q >= 64) {
    std::uint64_t quotes = 0;
    std::uint64_t backslashes = 0;
    for (int i = 0; i < 4; ++i) {
      __m128i v;
      std::memcpy(&v, q + 16 * i, 16);
      quotes |= static_cast<std::uint64_t>(
                    static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')))))
                << (16 * i);
      backslashes |= static_cast<std::uint64_t>(
                         static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('\\')))))
                     << (16 * i);
    }
    if (quotes == 0) {
      // Only the backslashes ending the block matter: an odd run of them
      // escapes the next block's first byte (a run filling the block starts
      // after the byte the block before escaped, if any).
      const int run = std::countl_one(backslashes);
      escaping = ((run == 64 && escaping ? 63 : run) & 1) != 0;
      q += 64;
      continue;
    }
    std::uint64_t escaped = escaping ? 1 : 0;
    std::uint64_t escapers = backslashes & ~escaped;
    escaping = false;
    while (escapers != 0) {
      const int at = std::countr_zero(escapers);
      if (at == 63) {
        escaping = true;
        break;
      }
      escaped |= std::uint64_t{2} << at;
      escapers &= ~(std::uint64_t{3} << at);
    }
    if (const std::uint64_t closing = quotes & ~escaped; closing != 0)
      return static_cast<std::size_t>(q - begin) + static_cast<std::size_t>(std::countr_zero(closing));
    q += 64;
  }
  for (; q < end; ++q) {
    if (escaping) {
      escaping = false;
    } else if (*q == '\\') {
      escaping = true;
    } else if (*q == '"') {
      return static_cast<std::size_t>(q - begin);
    }
  }
  return text.size();
#else
  while (next_quote(q)) ++q;
  return static_cast<std::size_t>(q - begin);
#endif
}

// ---------------------------------------------------------------------------
// The reader: one strict scanner, driven into a sink. The DOM builder, the
// visitor adapter and the validator are sinks.

namespace {

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// What each one-letter escape stands for, by the byte after the backslash;
// 0 for a byte that starts no such escape (a \\u escape or an invalid one).
constexpr auto kShortEscapes = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

inline int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <class Sink>
class Reader {
 public:
  Reader(std::string_view text, Sink& sink)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()), sink_(sink) {}

  bool run() {
    if (p_ == nullptr) return false;
    // Each entry of the stack is an open container: true for an object.
    bool stack[kMaxDepth];
    int depth = 0;
    skip_ws();
    // State machine: expecting a value, then after it either a separator or
    // the end of its container.
    for (;;) {
      // --- a value is expected here
      if (p_ >= end_) return false;
      const unsigned char c = *p_;
      if (c == '{' || c == '[') {
        if (depth + 1 >= kMaxDepth) return false;
        const bool is_object = c == '{';
        stack[depth++] = is_object;
        ++p_;
        if (!(is_object ? sink_.begin_object() : sink_.begin_array())) return false;
        skip_ws();
        if (p_ < end_ && *p_ == (is_object ? '}' : ']')) {
          ++p_;
          --depth;
          if (!(is_object ? sink_.end_object() : sink_.end_array())) return false;
        } else if (is_object) {
          if (!read_key()) return false;
          continue;
        } else {
          continue;
        }
      } else if (!read_scalar()) {
        return false;
      }
      // --- after a value: separators and closings
      for (;;) {
        skip_ws();
        if (depth == 0) return p_ == end_;
        if (p_ >= end_) return false;
        const bool in_object = stack[depth - 1];
        if (*p_ == ',') {
          ++p_;
          skip_ws();
          if (in_object && !read_key()) return false;
          break;  // next value
        }
        if (*p_ != (in_object ? '}' : ']')) return false;
        ++p_;
        --depth;
        if (!(in_object ? sink_.end_object() : sink_.end_array())) return false;
      }
    }
  }

 private:
  void skip_ws() {
    while (p_ < end_ && is_ws(*p_)) ++p_;
  }

  // A key, its colon and the whitespace before its value.
  bool read_key() {
    if (p_ >= end_ || *p_ != '"') return false;
    std::string_view key;
    if (!read_string(key)) return false;
    if (!sink_.key(key)) return false;
    skip_ws();
    if (p_ >= end_ || *p_ != ':') return false;
    ++p_;
    skip_ws();
    return true;
  }

  bool read_scalar() {
    switch (*p_) {
      case '"': {
        std::string_view s;
        return read_string(s) && sink_.string_value(s);
      }
      case 't': return literal("true") && sink_.bool_value(true);
      case 'f': return literal("false") && sink_.bool_value(false);
      case 'n': return literal("null") && sink_.null_value();
      default: {
        std::string_view lit;
        return read_number(lit) && sink_.number_value(lit);
      }
    }
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool read_number(std::string_view& out) {
    const unsigned char* start = p_;
    auto digit = [this] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
    if (p_ < end_ && *p_ == '-') ++p_;
    if (!digit()) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (digit()) ++p_;
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (!digit()) return false;
      while (digit()) ++p_;
    }
    out = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    return true;
  }

  // Reads a string literal at p_ (on its opening quote). `out` views the
  // input when the literal holds no escape, else the reader's scratch buffer.
  bool read_string(std::string_view& out) {
    ++p_;
    const unsigned char* start = p_;
    // Fast path: no escapes.
    for (;;) {
      p_ = skip_plain_ascii(p_, end_);
      if (p_ >= end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        out = std::string_view(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
      }
      if (c == '\\') break;
      if (!skip_plain_char(c)) return false;
    }
    return read_escaped(start, out);
  }

  // The rest of a literal that holds escapes (p_ on its first backslash),
  // unescaped into the scratch buffer. A step writes at most kSlack bytes
  // past the write position and never moves it further than it reads, so
  // room for kSlack bytes before each step is all it needs, and room for the
  // rest of the literal plus kSlack lasts to its end. The room is checked
  // before each step; only when it runs short is the rest of the literal
  // measured, and the buffer grows once to hold all of it. A long literal is
  // neither copied again at every doubling nor measured when an earlier one
  // already grew the buffer.
  bool read_escaped(const unsigned char* start, std::string_view& out) {
    // Locals rather than members: a write through `w` may alias anything, so
    // with members every step would store and reload the read position.
    const unsigned char* p = p_;
    const unsigned char* const end = end_;
    const auto prefix = static_cast<std::size_t>(p - start);
    char* w = scratch_.get();
    if (scratch_size_ < prefix + kSlack) w = grow_scratch(w, start, prefix);
    char* limit = scratch_.get() + scratch_size_;
    std::memcpy(w, start, prefix);
    w += prefix;
    for (;;) {
      if (limit - w < static_cast<std::ptrdiff_t>(kSlack)) {
        p_ = p;
        w = grow_scratch(w, start, 0);
        limit = scratch_.get() + scratch_size_;
      }
#if defined(__SSE2__)
      // 16 bytes copied at once; the write position then moves over the
      // plain ones only. A short escape right after them (a JSON text held
      // in a string has one every few bytes) is written here, from a table,
      // without leaving the loop. Seventeen bytes ahead are enough to read
      // the escape's second byte wherever the first special byte falls.
      if (end - p >= 17) {
        __m128i v;
        std::memcpy(&v, p, 16);
        std::memcpy(w, &v, 16);
        const __m128i hit =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                         _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
        if (mask == 0) {
          p += 16;
          w += 16;
          continue;
        }
        const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
        p += plain;
        w += plain;
        if (*p == '\\') {
          if (const char unescaped = kShortEscapes[p[1]]; unescaped != 0) {
            *w++ = unescaped;
            p += 2;
            continue;
          }
        }
      }
#endif
      if (p >= end) return false;
      const unsigned char c = *p;
      if (c == '"') {
        p_ = p + 1;
        out = std::string_view(scratch_.get(), static_cast<std::size_t>(w - scratch_.get()));
        return true;
      }
      if (c == '\\') {
        if (!read_escape(p, end, w)) return false;
        continue;
      }
      if (c >= 0x20 && c < 0x80) {
        *w++ = static_cast<char>(c);
        ++p;
        continue;
      }
      if (c < 0x20) return false;
      const std::size_t n = utf8_sequence(p, end);
      if (n == 0) return false;
      std::memcpy(w, p, n);
      w += n;
      p += n;
    }
  }


  // Makes room in the scratch buffer for the rest of the literal that began
  // at `start` and for `pending` bytes read before p_ but not written yet,
  // keeping what was written before `w`; answers the write position in the
  // new buffer.
  char* grow_scratch(char* w, const unsigned char* start, std::size_t pending) {
    const auto written = static_cast<std::size_t>(w - scratch_.get());
    const std::size_t rest = literal_length_bound(start) - static_cast<std::size_t>(p_ - start);
    const std::size_t size = written + pending + rest + kSlack;
    auto grown = std::make_unique_for_overwrite<char[]>(size);
    if (written > 0) std::memcpy(grown.get(), scratch_.get(), written);
    scratch_ = std::move(grown);
    scratch_size_ = size;
    return scratch_.get() + written;
  }

  // The bytes from `start` to the closing quote of the literal that began
  // there (the rest of the input when there is none), searched from p_, which
  // stands between two characters of it.
  std::size_t literal_length_bound(const unsigned char* start) const {
    const auto from = static_cast<std::size_t>(p_ - start);
    return from + closing_quote(std::string_view(reinterpret_cast<const char*>(p_),
                                                 static_cast<std::size_t>(end_ - p_)));
  }

  // Steps over the character starting with byte c, which is neither a quote
  // nor a backslash: false for a control character or invalid UTF-8.
  bool skip_plain_char(unsigned char c) {
    if (c < 0x20) return false;
    if (c < 0x80) {
      ++p_;
      return true;
    }
    const std::size_t n = utf8_sequence(p_, end_);
    p_ += n;
    return n != 0;
  }

  static bool read_hex4(const unsigned char*& p, const unsigned char* end, std::uint32_t& cp) {
    if (end - p < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p[i]);
      if (h < 0) return false;
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    p += 4;
    return true;
  }


  // Reads the escape at p (on its backslash) and writes what it stands for
  // at w: at most 4 bytes, from at least 2 read.
  static bool read_escape(const unsigned char*& p, const unsigned char* end, char*& w) {
    ++p;  // the backslash
    if (p >= end) return false;
    const unsigned char e = *p++;
    char c;
    switch (e) {
      case '"': c = '"'; break;
      case '\\': c = '\\'; break;
      case '/': c = '/'; break;
      case 'b': c = '\b'; break;
      case 'f': c = '\f'; break;
      case 'n': c = '\n'; break;
      case 'r': c = '\r'; break;
      case 't': c = '\t'; break;
      case 'u': {
        std::uint32_t cp;
        if (!read_hex4(p, end, cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low;
          if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return false;
          p += 2;
          if (!read_hex4(p, end, low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        std::string utf8;  // at most 4 bytes: no allocation
        unicode::append_utf8(static_cast<char32_t>(cp), utf8);
        std::memcpy(w, utf8.data(), utf8.size());
        w += utf8.size();
        return true;
      }
      default: return false;
    }
    *w++ = c;
    return true;
  }


  const unsigned char* p_;
  const unsigned char* end_;
  Sink& sink_;
  // Unescaped literals; scratch_size_ bytes, grown only by grow_scratch.
  // One step of read_escaped writes at most 20 bytes past the write
  // position: a 16-byte copy, then up to 4 bytes of an escape after at most
  // 15 plain ones.
  static constexpr std::size_t kSlack = 32;
  std::unique_ptr<char[]> scratch_;
  std::size_t scratch_size_ = 0;
};

// Objects read from text must not repeat a key: the last value wins, at the
// position of the first occurrence. True when some key was repeated.
bool dedupe_members(Value::Object& members) {
  const std::size_t n = members.size();
  if (n < 2) return false;
  bool duplicate = false;
  if (n <= 16) {
    for (std::size_t i = 1; i < n && !duplicate; ++i)
      for (std::size_t j = 0; j < i; ++j)
        if (members[i].key == members[j].key) {
          duplicate = true;
          break;
        }
    if (!duplicate) return false;
  }
  // Sorted by key, then by position: each run of one key starts at its first
  // occurrence and ends at its last. Hostile objects may hold hundreds of
  // thousands of members, so nothing here is quadratic.
  std::vector<std::uint32_t> order(n);
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
    const int c = members[a].key.compare(members[b].key);
    return c < 0 || (c == 0 && a < b);
  });
  std::vector<bool> dropped(n, false);
  for (std::size_t i = 0; i < n;) {
    std::size_t j = i + 1;
    while (j < n && members[order[j]].key == members[order[i]].key) ++j;
    if (j - i > 1) {
      duplicate = true;
      members[order[i]].value = std::move(members[order[j - 1]].value);
      for (std::size_t k = i + 1; k < j; ++k) dropped[order[k]] = true;
    }
    i = j;
  }
  if (!duplicate) return false;
  std::size_t kept = 0;
  for (std::size_t r = 0; r < n; ++r) {
    if (dropped[r]) continue;
    if (kept != r) members[kept] = std::move(members[r]);
    ++kept;
  }
  members.erase(members.begin() + static_cast<std::ptrdiff_t>(kept), members.end());
  return true;
}

// The DOM builder's scratch stacks: the open containers, and the children
// waiting in them (array elements, object members). They are kept per thread
// between parses, so that the many small parses of one request don't grow
// them from nothing each time. What a large document grew past
// kKeptScratchBytes is released after that parse: a thread keeps at most a
// few MB.
constexpr std::size_t kKeptScratchBytes = 1 << 20;

// A stack of children that never moves what it holds: it is a row of blocks,
// block b holding kFirstBlock << b elements, so growing it allocates a block
// instead of moving every element into a buffer twice the size. A closing
// container moves its children out once, into a vector of exactly their
// number, and each block drained on the way is released at once (past the
// kept ones): a huge array is held once on the stack and once in its vector,
// never also in regrown copies, and the two together stay near one copy.
template <class T>
class BlockStack {
 public:
  BlockStack() = default;
  BlockStack(const BlockStack&) = delete;
  BlockStack& operator=(const BlockStack&) = delete;
  ~BlockStack() {
    clear();
    for (std::size_t b = 0; b < blocks_.size(); ++b)
      if (blocks_[b] != nullptr) std::allocator<T>().deallocate(blocks_[b], capacity(b));
  }

  // Invariant: next_ is where the next element goes, in block block_ (which
  // ends at end_); when the stack is not empty, the top is next_[-1]: a block
  // is entered only by a push.
  T& top() { return next_[-1]; }

  // A default-constructed element on top.
  T& push() {
    if (next_ == end_) enter(size_ == 0 ? 0 : block_ + 1);
    T* slot = new (next_) T();
    ++next_;
    ++size_;
    return *slot;
  }

  std::size_t size() const { return size_; }

  // Moves the elements from `start` up into `out` (empty, sized once to
  // their number) and pops them. A block left with no element is released
  // as soon as it is drained, unless it is one that a thread keeps.
  void take_from(std::size_t start, std::vector<T>& out) {
    if (start == size_) return;
    out.reserve(size_ - start);
    for (std::size_t b = block_index(start), i = start; i < size_; ++b) {
      const std::size_t first = first_of(b);
      const std::size_t stop = std::min(size_, first + capacity(b));
      for (T *e = blocks_[b] + (i - first), *last = blocks_[b] + (stop - first); e != last; ++e) {
        out.push_back(std::move(*e));
        e->~T();
      }
      if (first >= start) release(b);
      i = stop;
    }
    pop_to(start);
  }

  // Destroys every element and releases the blocks that a thread doesn't keep.
  void clear() {
    for (std::size_t b = 0; b < blocks_.size() && first_of(b) < size_; ++b) {
      const std::size_t n = std::min(size_ - first_of(b), capacity(b));
      std::destroy_n(blocks_[b], n);
    }
    for (std::size_t b = 0; b < blocks_.size(); ++b) release(b);
    pop_to(0);
  }

 private:
  static constexpr std::size_t kFirstBlock = 64;

  // Block b holds the elements from first_of(b) = kFirstBlock * (2^b - 1).
  static std::size_t block_index(std::size_t i) {
    return static_cast<std::size_t>(std::bit_width(i / kFirstBlock + 1)) - 1;
  }
  static std::size_t first_of(std::size_t b) { return kFirstBlock * ((std::size_t{1} << b) - 1); }
  static std::size_t capacity(std::size_t b) { return kFirstBlock << b; }

  // Makes block b (allocated if needed) the one the next push writes to.
  void enter(std::size_t b) {
    if (b == blocks_.size()) blocks_.push_back(nullptr);
    if (blocks_[b] == nullptr) blocks_[b] = std::allocator<T>().allocate(capacity(b));
    block_ = b;
    next_ = blocks_[b];
    end_ = next_ + capacity(b);
  }

  // The stack now holds `size` elements (their blocks are all in place).
  void pop_to(std::size_t size) {
    size_ = size;
    if (size == 0) {
      block_ = 0;
      next_ = end_ = nullptr;
      return;
    }
    block_ = block_index(size - 1);
    next_ = blocks_[block_] + (size - first_of(block_));
    end_ = blocks_[block_] + capacity(block_);
  }

  // Releases block b unless a thread keeps it between parses.
  void release(std::size_t b) {
    if (blocks_[b] == nullptr || first_of(b + 1) * sizeof(T) <= kKeptScratchBytes) return;
    std::allocator<T>().deallocate(blocks_[b], capacity(b));
    blocks_[b] = nullptr;
  }

  std::vector<T*> blocks_;  // null for a block released or not yet needed
  std::size_t block_ = 0;
  T* next_ = nullptr;
  T* end_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// Fills a slot the reader has just made (null) straight with a scalar or a
// container's children: no temporary value is built, moved in and
// destroyed for each of the many values of a document. Numbers are held as
// Value::number_literal holds them.
class SlotFiller {
 public:
  static void number_literal(Value& slot, std::string_view literal) {
    fill(slot, Kind::Number, literal == "-0" ? std::string_view("0") : literal);
  }
  static void string(Value& slot, std::string_view text) { fill(slot, Kind::String, text); }
  static void array(Value& slot, Value::Array&& items) {
    if (slot.kind_ != Kind::Null) slot.destroy();
    new (&slot.items_) Value::Array(std::move(items));
    slot.kind_ = Kind::Array;
  }
  static void object(Value& slot, Value::Object&& members) {
    if (slot.kind_ != Kind::Null) slot.destroy();
    new (&slot.members_) Value::Object(std::move(members));
    slot.kind_ = Kind::Object;
  }

 private:
  static void fill(Value& slot, Kind kind, std::string_view text) {
    if (slot.kind_ != Kind::Null) slot.destroy();
    new (&slot.text_) std::string(text);
    slot.kind_ = kind;
  }
};

namespace {

struct Open {
  bool object;
  std::size_t start;  // first child's index on its scratch stack
};

struct DomScratch {
  std::vector<Open> open;  // at most kMaxDepth entries
  BlockStack<Value> elements;
  BlockStack<Member> members;
};

// Builds values. Each value is made in the place it ends up in: a waiting
// member's value, the top of the element stack, or the root. A closing
// container takes its children into a vector of exactly their number, so no
// container ever regrows and none holds spare capacity.
class DomSink {
 public:
  // The scratch must be empty; it is left empty (see ~DomSink).
  explicit DomSink(DomScratch& scratch)
      : open_(scratch.open), elements_(scratch.elements), members_(scratch.members) {}
  DomSink(const DomSink&) = delete;
  DomSink& operator=(const DomSink&) = delete;
  // A failed parse leaves children behind; they go here, with the blocks
  // past the kept ones.
  ~DomSink() {
    open_.clear();
    elements_.clear();
    members_.clear();
  }

  bool null_value() {
    slot();  // already null
    return true;
  }
  bool bool_value(bool b) {
    slot() = Value::boolean(b);
    return true;
  }
  bool number_value(std::string_view lit) {
    SlotFiller::number_literal(slot(), lit);
    return true;
  }
  bool string_value(std::string_view s) {
    SlotFiller::string(slot(), s);
    return true;
  }
  bool begin_array() {
    open_.push_back({false, elements_.size()});
    return true;
  }
  bool begin_object() {
    open_.push_back({true, members_.size()});
    return true;
  }
  bool key(std::string_view k) {
    members_.push().key.assign(k);
    return true;
  }
  bool end_array() {
    const std::size_t start = open_.back().start;
    open_.pop_back();
    Value::Array items;
    elements_.take_from(start, items);
    SlotFiller::array(slot(), std::move(items));
    return true;
  }
  bool end_object() {
    const std::size_t start = open_.back().start;
    open_.pop_back();
    Value::Object members;
    members_.take_from(start, members);
    if (dedupe_members(members)) duplicate_keys = true;
    SlotFiller::object(slot(), std::move(members));
    return true;
  }

  Value take() { return std::move(root_); }

  bool duplicate_keys = false;  // some object repeated a key

 private:
  // Where the value being read goes: it is null until the sink fills it.
  Value& slot() {
    if (open_.empty()) return root_;
    // In an object the member was pushed by its key, with a null value.
    if (open_.back().object) return members_.top().value;
    return elements_.push();
  }

  std::vector<Open>& open_;
  BlockStack<Value>& elements_;
  BlockStack<Member>& members_;
  Value root_;
};

class VisitorSink {
 public:
  explicit VisitorSink(Visitor& v) : v_(v) {}
  bool null_value() { return v_.null_value(); }
  bool bool_value(bool b) { return v_.bool_value(b); }
  bool number_value(std::string_view lit) { return v_.number_value(lit); }
  bool string_value(std::string_view s) { return v_.string_value(s); }
  bool begin_array() { return v_.begin_array(); }
  bool end_array() { return v_.end_array(); }
  bool begin_object() { return v_.begin_object(); }
  bool key(std::string_view k) { return v_.key(k); }
  bool end_object() { return v_.end_object(); }

 private:
  Visitor& v_;
};

struct NullSink {
  bool null_value() { return true; }
  bool bool_value(bool) { return true; }
  bool number_value(std::string_view) { return true; }
  bool string_value(std::string_view) { return true; }
  bool begin_array() { return true; }
  bool end_array() { return true; }
  bool begin_object() { return true; }
  bool key(std::string_view) { return true; }
  bool end_object() { return true; }
};

}  // namespace

std::optional<Value> parse(std::string_view text) {
  bool duplicate_keys = false;
  return parse(text, duplicate_keys);
}

std::optional<Value> parse(std::string_view text, bool& duplicate_keys) {
  // One parse at a time uses a thread's scratch: the reader calls nothing
  // outside this file, so no parse starts while another is under way.
  thread_local DomScratch scratch;
  DomSink sink(scratch);
  if (!Reader<DomSink>(text, sink).run()) return std::nullopt;
  duplicate_keys = sink.duplicate_keys;
  return sink.take();
}

bool visit(std::string_view text, Visitor& visitor) {
  VisitorSink sink(visitor);
  return Reader<VisitorSink>(text, sink).run();
}

bool is_valid(std::string_view text) {
  NullSink sink;
  return Reader<NullSink>(text, sink).run();
}

// ---------------------------------------------------------------------------
// The compact writer

namespace {

// What a byte that must be escaped is written as after its backslash, when
// that is one letter (or the byte itself); 0 for one written as \u00XX.
// The backspace and the form feed have letters in wire text only.
constexpr auto kEscapeLetters = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['\b'] = 'b';
  t['\f'] = 'f';
  return t;
}();

// The writer over any output with append and push_back: a std::string, or a
// buffer that goes to a C caller as it is.
template <class Out>
void write_string_to(std::string_view text, Out& out, Escapes escapes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Once a string holds something to escape, its text is gathered in a
  // small buffer, scanned and copied 16 bytes at a time where the processor
  // has SSE2, and appended in pieces: an escape-dense string (JSON held in
  // a string, one quote every few bytes) costs a few instructions per escape
  // instead of two appends and a fresh scan. A run with no escape in its
  // first 16 bytes is measured first and copied once; a long one goes out
  // directly.
  // Invariant: pending <= kFlushAt at the top of each step, and a step
  // writes at most 21 bytes past it (15 plain bytes and a 6-byte escape),
  // all within the buffer.
  constexpr std::size_t kDirect = 64;
  char buffer[1024];
  constexpr std::size_t kFlushAt = sizeof buffer - 22;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const unsigned char* stop = skip_unescaped(p, end);
  if (stop == end && text.size() + 2 <= sizeof buffer) {
    // Most strings: short, nothing to escape. Quoted in the buffer, they go
    // out in one append instead of three.
    buffer[0] = '"';
    std::memcpy(buffer + 1, text.data(), text.size());
    buffer[text.size() + 1] = '"';
    out.append(buffer, text.size() + 2);
    return;
  }
  // Room for the quotes and the text as it is; escapes grow it further.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  if (stop == end) {
    out.append(text);
    out.push_back('"');
    return;
  }
  std::size_t pending = 0;
  if (stop - p > static_cast<std::ptrdiff_t>(kDirect)) {
    out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(stop - p));
    p = stop;
  }
  while (p != end) {
    if (pending > kFlushAt) {
      out.append(buffer, pending);
      pending = 0;
    }
#if defined(__SSE2__)
    if (end - p >= 16) {
      __m128i v;
      std::memcpy(&v, p, 16);
      std::memcpy(buffer + pending, &v, 16);
      // Unsigned v <= 0x1F exactly when min(v, 0x1F) == v.
      const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
      const __m128i hit = _mm_or_si128(
          _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))), control);
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
      if (mask != 0) {
        const auto plain = static_cast<std::size_t>(__builtin_ctz(mask));
        p += plain;
        pending += plain;
      } else {
        // A run of 16 plain bytes or more: found before it is copied, then
        // copied once, straight out when it is long.
        stop = skip_unescaped(p + 16, end);
        const auto run = static_cast<std::size_t>(stop - p);
        if (run > kDirect || run > kFlushAt - pending) {
          out.append(buffer, pending);
          pending = 0;
          out.append(reinterpret_cast<const char*>(p), run);
        } else {
          std::memcpy(buffer + pending, p, run);
          pending += run;
        }
        p = stop;
        if (p == end) break;
      }
    } else
#endif
    {
      stop = skip_unescaped(p, end);
      const auto run = static_cast<std::size_t>(stop - p);
      if (run > kFlushAt - pending) {
        out.append(buffer, pending);
        pending = 0;
        out.append(reinterpret_cast<const char*>(p), run);
      } else {
        std::memcpy(buffer + pending, p, run);
        pending += run;
      }
      p = stop;
      if (p == end) break;
    }
    const unsigned char c = *p++;
    char* w = buffer + pending;
    const char letter = kEscapeLetters[c];
    if (letter != 0 && (escapes == Escapes::Wire || (c != '\b' && c != '\f'))) {
      w[0] = '\\';
      w[1] = letter;
      pending += 2;
    } else {
      w[0] = '\\';
      w[1] = 'u';
      w[2] = '0';
      w[3] = '0';
      w[4] = kHex[c >> 4];
      w[5] = kHex[c & 15];
      pending += 6;
    }
  }
  out.append(buffer, pending);
  out.push_back('"');
}

template <class Out>
void write_to(const Value& value, Out& out) {
  switch (value.kind()) {
    case Kind::Null: out.append("null"); return;
    case Kind::Bool: out.append(value.as_bool() ? "true" : "false"); return;
    case Kind::Number: out.append(value.text()); return;
    case Kind::String: write_string_to(value.text(), out, Escapes::Wire); return;
    case Kind::Array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_to(item, out);
      }
      out.push_back(']');
      return;
    }
    case Kind::Object: {
      out.push_back('{');
      bool first = true;
      for (const Member& m : value.members()) {
        if (!first) out.push_back(',');
        first = false;
        write_string_to(m.key, out, Escapes::Wire);
        out.push_back(':');
        write_to(m.value, out);
      }
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_string(std::string_view text, std::string& out, Escapes escapes) {
  write_string_to(text, out, escapes);
}

void write(const Value& value, std::string& out) { write_to(value, out); }

void write(const Value& value, buffer::Buffer& out) { write_to(value, out); }

std::string to_string(const Value& value) {
  std::string out;
  write(value, out);
  return out;
}

}  // namespace qb::json
