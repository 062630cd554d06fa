// JSON values, a strict reader and the compact writer.
//
// Values keep object members in insertion order and hold numbers as text: a
// literal that is a plain integer fitting in 64 bits (unsigned without a
// minus sign, signed with one) is held in plain decimal, so "-0" becomes "0";
// every other literal (fractions, exponents, huge integers) keeps its text.
//
// The reader is strict RFC 8259: exactly one value with optional whitespace
// around it, no trailing commas, leading zeros, NaN, bare control characters,
// invalid UTF-8 or lone surrogate escapes. Arrays and objects nested 128 deep
// are refused (127 is accepted); the reader never recurses on the C++ stack.
// A parsed object never holds two members with the same key: a document with
// a repeated key keeps the last value at the position of the first.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/buffer.h"

namespace qb::json {

inline constexpr int kMaxDepth = 128;

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct Member;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  Value() noexcept : kind_(Kind::Null) {}  // null
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value null() { return Value(); }
  static Value boolean(bool b);
  // A number from a JSON number literal, normalised as described above. The
  // literal must be valid JSON number syntax (callers parse it first).
  static Value number_literal(std::string_view literal);
  static Value number(std::int64_t n);
  static Value number(std::uint64_t n);
  static Value string(std::string s);
  static Value array();
  static Value array(Array items);
  static Value object();
  static Value object(Object members);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::Null; }
  bool is_bool() const { return kind_ == Kind::Bool; }
  bool is_number() const { return kind_ == Kind::Number; }
  bool is_string() const { return kind_ == Kind::String; }
  bool is_array() const { return kind_ == Kind::Array; }
  bool is_object() const { return kind_ == Kind::Object; }
  bool is_scalar() const { return kind_ != Kind::Array && kind_ != Kind::Object; }

  bool as_bool() const { return kind_ == Kind::Bool && flag_; }

  // The content of a string, or the text of a number; empty for other kinds.
  // Defined inline below: every encoder and writer asks for them per value.
  const std::string& text() const;
  // The elements of an array; empty for other kinds.
  const Array& items() const;
  // The members of an object in insertion order; empty for other kinds.
  const Object& members() const;

  // Mutable access. A value of another kind first becomes an empty value of
  // the kind asked for (a string for text()).
  std::string& text();
  Array& items();
  Object& members();

  // Object member lookup by key (linear); nullptr when absent or not an object.
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);

  // Appends to an array (a non-array becomes an empty array first).
  void push(Value v) { items().push_back(std::move(v)); }
  // Appends a member to an object (a non-object becomes an empty object
  // first); replaces the value in place when the key is already present, so
  // keys stay distinct.
  void set(std::string key, Value v);

  // Structural equality: same kinds, equal texts, arrays element-wise, objects
  // member-wise in order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  void destroy() noexcept;
  void become(Kind kind);

  // The reader fills null slots in place through it (json.cpp).
  friend class SlotFiller;

  // What the accessors give for a value of another kind (out of line: a
  // static object in each, built on first use whatever the order in which
  // the library's globals are set up).
  static const std::string& no_text();
  static const Array& no_items();
  static const Object& no_members();

  Kind kind_;
  bool flag_ = false;
  // Which member is alive follows the kind: text_ for numbers and strings,
  // items_ for arrays, members_ for objects, none otherwise.
  union {
    std::string text_;
    Array items_;
    Object members_;
  };
};

struct Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

inline const std::string& Value::text() const {
  return kind_ == Kind::Number || kind_ == Kind::String ? text_ : no_text();
}
inline const Value::Array& Value::items() const { return kind_ == Kind::Array ? items_ : no_items(); }
inline const Value::Object& Value::members() const {
  return kind_ == Kind::Object ? members_ : no_members();
}

// Bytewise order (as unsigned bytes, the order of std::string's operator<),
// in which canonical text writes keys. The keys of one object mostly differ
// in their first byte, which then decides without a call to compare.
inline bool key_less(std::string_view a, std::string_view b) {
  if (!a.empty() && !b.empty() && a.front() != b.front()) {
    return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
  }
  return a < b;
}

// Parses exactly one JSON value surrounded by optional whitespace.
std::optional<Value> parse(std::string_view text);
// The same, also telling whether some object of the text repeated a key
// (compared after unescaping), which the value itself no longer shows.
std::optional<Value> parse(std::string_view text, bool& duplicate_keys);

// Streaming reader: the visitor sees each value while the text is read. The
// same strictness and nesting limit apply. `visit` returns false when the text
// is not one valid JSON value (visitor calls made before the error stand).
// The visitor may stop early by returning false from any callback; then
// `visit` returns false too.
class Visitor {
 public:
  virtual ~Visitor() = default;
  virtual bool null_value() { return true; }
  virtual bool bool_value(bool) { return true; }
  virtual bool number_value(std::string_view /*literal*/) { return true; }
  virtual bool string_value(std::string_view /*unescaped*/) { return true; }
  virtual bool begin_array() { return true; }
  virtual bool end_array() { return true; }
  virtual bool begin_object() { return true; }
  virtual bool key(std::string_view /*unescaped*/) { return true; }
  virtual bool end_object() { return true; }
};
bool visit(std::string_view text, Visitor& visitor);

// True when the text is one complete valid JSON value (whitespace around it
// allowed). Same rules as `parse`, without building a value.
bool is_valid(std::string_view text);

// Where the string literal whose body `text` continues ends: the offset of
// the first quote that no odd run of backslashes escapes, or text.size()
// when there is none. `text` starts between two characters of the body
// (not right after an escaping backslash). The reader sizes its buffer for
// an unescaped literal with it.
std::size_t closing_quote(std::string_view text);

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates,
// nothing above U+10FFFF).
bool is_utf8(std::string_view bytes);

// The compact writer of replies, wires and rewritten requests: members in
// insertion order, no whitespace, strings with the two-character escapes
// \" \\ \b \f \n \r \t, other controls as \u00xx (lowercase), all else raw.
void write(const Value& value, std::string& out);
// The same text into a buffer handed over to a C caller.
void write(const Value& value, buffer::Buffer& out);
std::string to_string(const Value& value);

// The two string forms of the library. Both escape the quotation mark, the
// backslash, line feed, carriage return and tab with two characters and keep
// U+007F and everything non-ASCII raw; they differ on backspace and form
// feed, which the wire form writes as \b and \f and the canonical form (what
// certificates hash) as \u0008 and \u000c. Other controls are \u00xx in both.
enum class Escapes { Wire, Canonical };
void write_string(std::string_view text, std::string& out, Escapes escapes = Escapes::Wire);

}  // namespace qb::json
