// Canonical JSON and atoms: one fixed way of writing a value (what
// certificates hash and admission compares), and the flat list of its keys
// and scalars (what the content fingerprint folds).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"

namespace qb::atom {

// Codes are part of the content fingerprint and must never change.
enum class AtomKind : std::uint8_t { Key = 0, Number = 1, String = 2, Bool = 3, Null = 4 };

struct Atom {
  std::string text;
  AtomKind kind;
  friend bool operator==(const Atom&, const Atom&) = default;
};

// Appends the canonical text: keys sorted bytewise, no whitespace, numbers as
// held, strings as `write_json_string` writes them.
void write_canonical(const json::Value& value, std::string& out);
std::string canonicalize(const json::Value& value);
// True when the canonical text of `value` is exactly `expected`. The text is
// compared piece by piece as it would be written, never held whole, and the
// comparison stops at the first difference.
bool canonical_equals(const json::Value& value, std::string_view expected);

// Compares the text as it is written with an expected text, a buffer at a
// time, and stops at the first difference: the whole text never exists.
class MatchSink {
 public:
  explicit MatchSink(std::string_view expected) : expected_(expected) {}
  std::string& out() { return buffer_; }
  void wrote() {
    if (buffer_.size() >= kFlushAt) flush();
  }
  bool stopped() const { return !same_; }
  // True when everything written equals the whole expected text.
  bool finish() {
    flush();
    return same_ && done_ == expected_.size();
  }

 private:
  static constexpr std::size_t kFlushAt = 16 << 10;

  void flush() {
    if (!same_) return;
    same_ = expected_.substr(done_, buffer_.size()) == buffer_;
    done_ += buffer_.size();
    buffer_.clear();
  }

  std::string_view expected_;
  std::string buffer_;
  std::size_t done_ = 0;  // bytes of `expected_` already matched
  bool same_ = true;
};

// The same comparison for an array handed over one element at a time, so
// that a decoder can check its records as it builds them and drop each one:
// the array never exists whole. After the last element, `finish` tells
// whether "[" + the elements' canonical texts joined by "," + "]" is exactly
// the expected text. The expected text must outlive the matcher.
class ArrayMatcher {
 public:
  explicit ArrayMatcher(std::string_view expected);
  ~ArrayMatcher();
  ArrayMatcher(const ArrayMatcher&) = delete;
  ArrayMatcher& operator=(const ArrayMatcher&) = delete;

  // False once a difference from the expected text has been found (then
  // every later call is false too). Text is compared a buffer at a time, so
  // a difference may show only at a later element or at `finish`.
  bool item(const json::Value& element);
  bool finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
  bool first_ = true;
};
// Appends the canonical string form: \" \\ \n \r \t, every other control as
// \u00xx (backspace and form feed included), everything else raw.
void write_json_string(std::string_view text, std::string& out);
// Appends the value's atoms, depth first in document order.
void walk(const json::Value& value, std::vector<Atom>& atoms);
// True when the text reads as JSON and some object, at any depth, repeats a
// key (compared after unescaping). False for text that is not JSON.
bool has_duplicate_keys(std::string_view text);

}  // namespace qb::atom
