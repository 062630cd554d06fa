#include "platform/json.h"

#include "platform/unicode.h"

#include <algorithm>
#include <cstring>
#include <numeric>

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

const std::string& Value::text() const {
  static const std::string kEmpty;
  return has_text(kind_) ? text_ : kEmpty;
}

const Value::Array& Value::items() const {
  static const Array kEmpty;
  return kind_ == Kind::Array ? items_ : kEmpty;
}

const Value::Object& Value::members() const {
  static const Object kEmpty;
  return kind_ == Kind::Object ? members_ : kEmpty;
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
inline bool needs_escape(std::uint64_t v) {
  const std::uint64_t quote = v ^ (kOnes * '"');
  const std::uint64_t slash = v ^ (kOnes * '\\');
  const std::uint64_t zero_q = (quote - kOnes) & ~quote;
  const std::uint64_t zero_s = (slash - kOnes) & ~slash;
  const std::uint64_t below = (v - kOnes * 0x20) & ~v;
  return ((zero_q | zero_s | below) & kHighs) != 0;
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

// ---------------------------------------------------------------------------
// The reader: one strict scanner, driven into a sink. The DOM builder, the
// visitor adapter and the validator are sinks.

namespace {

inline bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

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
      while (end_ - p_ >= 8 && !needs_attention(load8(p_))) p_ += 8;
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
    // Slow path: unescape into scratch, sized once for the literal (its text
    // up to the closing quote bounds the unescaped length), so that a long
    // literal is not copied again each time the scratch would have grown.
    scratch_.reserve(literal_length_bound(start));
    scratch_.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
    for (;;) {
      if (p_ >= end_) return false;
      const unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        out = scratch_;
        return true;
      }
      if (c == '\\') {
        if (!read_escape()) return false;
        continue;
      }
      const unsigned char* run = p_;
      if (!skip_plain_char(c)) return false;
      while (end_ - p_ >= 8 && !needs_attention(load8(p_))) p_ += 8;
      while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      scratch_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
    }
  }

  // The bytes from `start` to the closing quote of the literal whose first
  // backslash is at p_ (the rest of the input when there is none): a quote is
  // escaped when an odd run of backslashes precedes it.
  std::size_t literal_length_bound(const unsigned char* start) const {
    const unsigned char* q = p_;
    for (;;) {
      const void* hit = std::memchr(q, '"', static_cast<std::size_t>(end_ - q));
      if (hit == nullptr) return static_cast<std::size_t>(end_ - start);
      const auto* quote = static_cast<const unsigned char*>(hit);
      std::size_t backslashes = 0;
      for (const unsigned char* b = quote; b > start && b[-1] == '\\'; --b) ++backslashes;
      if (backslashes % 2 == 0) return static_cast<std::size_t>(quote - start);
      q = quote + 1;
    }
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

  bool read_hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex_value(p_[i]);
      if (h < 0) return false;
      cp = (cp << 4) | static_cast<std::uint32_t>(h);
    }
    p_ += 4;
    return true;
  }

  bool read_escape() {
    ++p_;  // the backslash
    if (p_ >= end_) return false;
    const unsigned char e = *p_++;
    switch (e) {
      case '"': scratch_.push_back('"'); return true;
      case '\\': scratch_.push_back('\\'); return true;
      case '/': scratch_.push_back('/'); return true;
      case 'b': scratch_.push_back('\b'); return true;
      case 'f': scratch_.push_back('\f'); return true;
      case 'n': scratch_.push_back('\n'); return true;
      case 'r': scratch_.push_back('\r'); return true;
      case 't': scratch_.push_back('\t'); return true;
      case 'u': {
        std::uint32_t cp;
        if (!read_hex4(cp)) return false;
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone low surrogate
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          std::uint32_t low;
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
          p_ += 2;
          if (!read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        unicode::append_utf8(static_cast<char32_t>(cp), scratch_);
        return true;
      }
      default: return false;
    }
  }

  const unsigned char* p_;
  const unsigned char* end_;
  Sink& sink_;
  std::string scratch_;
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

// Builds values. Children of open containers wait on two scratch stacks
// (array elements, object members); a closing container takes its children
// into a vector of exactly their number, so no container ever regrows.
class DomSink {
 public:
  bool null_value() { return put(Value()); }
  bool bool_value(bool b) { return put(Value::boolean(b)); }
  bool number_value(std::string_view lit) { return put(Value::number_literal(lit)); }
  bool string_value(std::string_view s) { return put(Value::string(std::string(s))); }
  bool begin_array() {
    open_.push_back({false, elements_.size()});
    return true;
  }
  bool begin_object() {
    open_.push_back({true, members_.size()});
    return true;
  }
  bool key(std::string_view k) {
    members_.push_back(Member{std::string(k), Value()});
    return true;
  }
  bool end_array() {
    const std::size_t start = open_.back().start;
    open_.pop_back();
    Value::Array items(std::make_move_iterator(elements_.begin() + static_cast<std::ptrdiff_t>(start)),
                       std::make_move_iterator(elements_.end()));
    elements_.resize(start);
    return put(Value::array(std::move(items)));
  }
  bool end_object() {
    const std::size_t start = open_.back().start;
    open_.pop_back();
    Value::Object members(std::make_move_iterator(members_.begin() + static_cast<std::ptrdiff_t>(start)),
                          std::make_move_iterator(members_.end()));
    members_.resize(start);
    if (dedupe_members(members)) duplicate_keys = true;
    return put(Value::object(std::move(members)));
  }

  Value take() { return std::move(root_); }

  bool duplicate_keys = false;  // some object repeated a key

 private:
  struct Open {
    bool object;
    std::size_t start;  // first child's index on its scratch stack
  };

  bool put(Value v) {
    if (open_.empty())
      root_ = std::move(v);
    else if (open_.back().object)
      members_.back().value = std::move(v);
    else
      elements_.push_back(std::move(v));
    return true;
  }

  std::vector<Open> open_;
  std::vector<Value> elements_;
  std::vector<Member> members_;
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
  DomSink sink;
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

// The writer over any output with append and push_back: a std::string, or a
// buffer that goes to a C caller as it is.
template <class Out>
void write_string_to(std::string_view text, Out& out, Escapes escapes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  const char* run = p;
  while (p < end) {
    if (end - p >= 8 && !needs_escape(load8(reinterpret_cast<const unsigned char*>(p)))) {
      p += 8;
      continue;
    }
    const auto c = static_cast<unsigned char>(*p);
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++p;
      continue;
    }
    out.append(run, static_cast<std::size_t>(p - run));
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case '\b':
      case '\f':
        if (escapes == Escapes::Wire) {
          out.append(c == '\b' ? "\\b" : "\\f");
          break;
        }
        [[fallthrough]];
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
    run = ++p;
  }
  out.append(run, static_cast<std::size_t>(end - run));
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
