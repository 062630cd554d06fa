// The conventions every wire format shares, implemented once.
//
// A wire is UTF-8 text made of lines. The helpers here are the only place
// where lines, fields, counts and tokens are split, read or written, so all
// encoders and decoders agree on them:
//
//   1. Line splitting     `LineCursor`: lines end at "\n" and nowhere else; n
//                         newlines give n + 1 lines (an empty wire is one
//                         empty line; a carriage return is content).
//   2. Field splitting    `FieldCursor`, `count_fields`: fields end at tab and
//                         nowhere else; an empty line is one empty field.
//   3. Unsigned count     `parse_count`: ASCII digits with an optional single
//                         leading "+", leading zeros allowed, below 2^64.
//   4. String token       `write_string_token` / `read_string_token`: a JSON
//                         string literal (never holds a raw tab or newline).
//   5. Value token        `write_value_token` / `read_value_token`: the
//                         compact JSON text of a value.
//   6. Exact ending       `LineCursor::done`: after the last announced line of
//                         an exact format no line may follow, not even an
//                         empty one.
//   7. Unterminated wire  `LineWriter`: lines joined with "\n", nothing after
//                         the last one (so an empty last line leaves the wire
//                         ending in "\n").
//   8. Trailing newline   `newline_flag`, `without_final_newline`.
//   9. Silent refusal     every reader answers std::optional; nothing throws,
//                         logs or returns a partial result.
//  10. Counts are claims  cursors hand out one line or field at a time; a
//                         count from a header is only ever used as a loop
//                         bound, never to reserve memory, so the wire's size
//                         bounds the work. `LineCursor::take(n)` follows the
//                         same rule.
//
// Decoders also guard against amplification: a constant or dictionary value
// written once may be copied into every record, so decoders charge such copies
// to a `CopyBudget` and refuse once it runs out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/json.h"

namespace qb::wire {

// Splits a text at one separator byte, handing out the pieces one at a time
// as views into the text (no copies). n separators give n + 1 pieces.
class SplitCursor {
 public:
  SplitCursor(std::string_view text, char separator) : text_(text), sep_(separator) {}

  // The next piece, or nothing when every piece was handed out.
  std::optional<std::string_view> next() {
    if (done_) return std::nullopt;
    std::size_t end = text_.find(sep_, pos_);
    std::string_view piece;
    if (end == std::string_view::npos) {
      piece = text_.substr(pos_);
      pos_ = text_.size();
      done_ = true;
    } else {
      piece = text_.substr(pos_, end - pos_);
      pos_ = end + 1;
    }
    return piece;
  }

  // True when every piece was handed out: for lines, the exact-ending test.
  bool done() const { return done_; }

  // The next n pieces as one view, separators between them included, exactly
  // as they stand in the text; nothing when fewer than n pieces remain (the
  // pieces read are consumed either way). n = 0 gives the empty text and
  // consumes nothing. Used to hand an embedded table to its own decoder.
  std::optional<std::string_view> take(std::uint64_t n) {
    if (n == 0) return std::string_view();
    std::size_t start = pos_;
    std::string_view last;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto piece = next();
      if (!piece) return std::nullopt;
      last = *piece;
    }
    std::size_t end = static_cast<std::size_t>(last.data() - text_.data()) + last.size();
    return text_.substr(start, end - start);
  }

  // The unread rest of the text (empty once done).
  std::string_view rest() const { return done_ ? std::string_view() : text_.substr(pos_); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  char sep_;
  bool done_ = false;
};

// Rule 1: the lines of a wire.
class LineCursor : public SplitCursor {
 public:
  explicit LineCursor(std::string_view wire) : SplitCursor(wire, '\n') {}
};

// Rule 2: the fields of a line.
class FieldCursor : public SplitCursor {
 public:
  explicit FieldCursor(std::string_view line) : SplitCursor(line, '\t') {}
};

// Number of lines of a wire (newlines + 1). What embedding formats announce.
std::uint64_t count_lines(std::string_view wire);
// Number of fields of a line (tabs + 1).
std::uint64_t count_fields(std::string_view line);

// Splits a line at its first tab: the text before and the text after it.
// Nothing when the line has no tab.
std::optional<std::pair<std::string_view, std::string_view>> split_first_tab(std::string_view line);

// Rule 3: an unsigned 64-bit decimal, used unchanged (no trimming).
std::optional<std::uint64_t> parse_count(std::string_view text);

// Unicode White_Space handling, for the few headers that split or trim on
// white space. Ill-formed UTF-8 is never white space.
std::string_view trim_white_space(std::string_view text);
// Pieces between runs of white space, empty pieces skipped.
class WordCursor {
 public:
  explicit WordCursor(std::string_view text) : text_(text) {}
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Rule 4: appends the string token of a text. Escapes \" \\ \b \t \n \f \r
// and every other control below U+0020 as \u00xx (lowercase); all else raw.
void write_string_token(std::string_view text, std::string& out);
std::string string_token(std::string_view text);
// Reads a string token: one complete JSON text (JSON white space around it
// allowed) that must be a string. Gives its content.
std::optional<std::string> read_string_token(std::string_view token);
// True when the text holds a tab or a line feed: a string cell that can be
// written bare must hold neither.
bool has_tab_or_newline(std::string_view text);

// Rule 5: appends the value token (compact JSON text) of a value.
void write_value_token(const json::Value& value, std::string& out);
// Reads a value token: one complete JSON text, white space around it allowed,
// the reader's nesting limit applies.
std::optional<json::Value> read_value_token(std::string_view token);
// True when the token reads as a value whose canonical text is the token
// itself: a plain string token, a number literal other than "-0", true,
// false, null, or an array of those with nothing else between them. A
// checker comparing canonical text can then take the token as it stands
// instead of reading it into a value.
bool reads_as_itself(std::string_view token);

// Rule 7: joins lines with "\n", writing nothing after the last one.
//   LineWriter w(out); w.line() += "A"; w.line() += "B";  // out == "A\nB"
class LineWriter {
 public:
  explicit LineWriter(std::string& out) : out_(out), first_(out.empty()) {}
  // Starts a new line and returns the text to append it to.
  std::string& line() {
    if (!first_) out_.push_back('\n');
    first_ = false;
    return out_;
  }

 private:
  std::string& out_;
  bool first_;
};

// Rule 8: '1' when the text ends with "\n", else '0'.
inline char newline_flag(std::string_view text) {
  return !text.empty() && text.back() == '\n' ? '1' : '0';
}
// The text without its one final "\n" (unchanged when it has none).
inline std::string_view without_final_newline(std::string_view text) {
  return !text.empty() && text.back() == '\n' ? text.substr(0, text.size() - 1) : text;
}

// Wires are UTF-8 text; decoders refuse anything else up front so every
// string they build is well formed.
bool is_text(std::string_view wire);

// Memory that one decode may spend on copies of text written once into many
// records (constants, dictionary values, affixes). A wire of a few bytes could
// otherwise announce a copy of a large constant into millions of records.
// Each copy is charged its text's size plus `kCopyOverhead`, the footprint of
// one member of a decoded record.
inline constexpr std::uint64_t kCopyBudgetBytes = std::uint64_t{256} << 20;
inline constexpr std::uint64_t kCopyOverhead = sizeof(json::Member);

// About the memory a copy of a value takes: what a budget is charged for
// each copy of a value decoded once and handed to many records.
std::uint64_t copy_size(const json::Value& value);

class CopyBudget {
 public:
  explicit CopyBudget(std::uint64_t bytes = kCopyBudgetBytes) : left_(bytes) {}
  // Charges a copy of n bytes; false once the budget is exhausted.
  bool charge(std::uint64_t n) {
    if (n > left_) return false;
    left_ -= n;
    return true;
  }

 private:
  std::uint64_t left_;
};

// Where an encoder's self-check decodes to, in place of a string: each piece
// the decoder writes is compared with the text the wire must give back, so
// no second copy of that text is built.
class ReadBack {
 public:
  explicit ReadBack(std::string_view expected) : rest_(expected) {}
  void reserve(std::size_t) {}
  void append(std::string_view s) {
    ok_ = ok_ && rest_.starts_with(s);
    if (ok_) rest_.remove_prefix(s.size());
  }
  void push_back(char c) { append(std::string_view(&c, 1)); }
  // True when what was written is the whole expected text.
  bool matched() const { return ok_ && rest_.empty(); }

 private:
  std::string_view rest_;
  bool ok_ = true;
};

}  // namespace qb::wire
