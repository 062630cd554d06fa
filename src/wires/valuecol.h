// Value columns, the run maps beside them, and the budgeted text writer: what
// the plain-text column wires (QBTC, QBKV, QBREC, QBGREP) share.
//
// A value column is a list of n small texts written as a header line and the
// lines its mode needs:
//
//   C<TAB>v          constant: v, n times (no further line)
//   D<TAB>k          dictionary: k entry lines, then one index line of
//                    space-separated indexes below k (exactly n of them)
//   R                raw: n lines, each taken whole
//   F                front-coded: n lines "p rest", each text the first p
//                    characters of the text before it (all of it when p is
//                    larger) followed by rest
//
// A column is checked whole when it is read, so every text it announces is
// there and well formed; its texts stay in the wire and a `Reader` hands them
// out one at a time, in order. Nothing is expanded ahead of use: a constant
// announced 10^18 times is one view, and the wires charge every text they
// write out to a `wire::CopyBudget` before writing any (see `build`), so a few
// bytes of wire cannot ask for gigabytes.
//
// A run map ("T2E1T1") gives one kind per line of a decoded text as runs of a
// letter and a count; it is kept as its runs and walked, never expanded.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wires/wire.h"

namespace qb::valuecol {

enum class Mode { kConstant, kDictionary, kRaw, kFrontCoded };

// One value column as it stands in the wire. Views point into the wire, which
// must outlive the column.
struct Column {
  Mode mode = Mode::kConstant;
  std::uint64_t size = 0;  // n, the number of texts
  // kConstant: the text; kDictionary: the index line.
  std::string_view text;
  // kRaw, kFrontCoded: positioned at the column's first line.
  wire::LineCursor lines{std::string_view()};
  // kDictionary: the entries, in order.
  std::vector<std::string_view> entries;
};

// Reads the column whose header line is `header`, taking exactly the further
// lines its mode needs from `lines`. Nothing when the header or a line it
// needs is malformed, or the wire runs out of lines. n is a claim: only the
// lines that are there are read, so a huge n fails as fast as the wire ends.
std::optional<Column> read(std::string_view header, wire::LineCursor& lines, std::uint64_t n);

// Hands out a column's texts in order. A text is valid until the next call;
// the reader keeps a pointer to the column, which must stay where it is.
class Reader {
 public:
  explicit Reader(const Column& column);
  // The next text; nothing once all n were handed out.
  std::optional<std::string_view> next();

 private:
  const Column* column_;
  std::uint64_t taken_ = 0;
  wire::LineCursor lines_;       // raw, front-coded
  wire::SplitCursor indexes_;    // dictionary: the index line's pieces
  std::string previous_;         // front-coded: the text before
};

// Number of characters (Unicode scalar values) of well-formed UTF-8.
std::uint64_t char_count(std::string_view text);

// One run of a run map: `count` lines of the kind named by `kind`.
struct Run {
  char kind;
  std::uint64_t count;
};

// A run map: its runs in order (runs of 0 dropped) and how many lines each
// letter stands for.
struct RunMap {
  std::vector<Run> runs;
  // Lines per letter, indexed like the `letters` the map was read with.
  std::vector<std::uint64_t> totals;
};

// Reads a run map whose letters are `letters`: each run a letter and one or
// more ASCII digits; nothing else may appear. Nothing when the text is
// malformed, a count overflows, or the runs do not total exactly n (refused
// as soon as they pass it). The empty text is the map of 0 lines.
std::optional<RunMap> parse_runs(std::string_view text, std::string_view letters, std::uint64_t n);

// Decoded texts are built in two walks over the same columns. The first,
// into a `Measure`, writes nothing: it charges every text to the copy budget
// and adds up the size of the text. Only a text within the budget is then
// written, into a `Write` reserved to that exact size. So a wire of a few
// bytes that asks for gigabytes is refused without touching memory for them,
// whatever its counts claim.
//
// A text is charged its size plus `kPieceOverhead`: empty texts are not
// free, so the steps of a walk are bounded along with its bytes, to at most
// budget / kPieceOverhead (4 Mi) texts. A wire of many empty or tiny pieces
// on many rows is so refused after a few million steps, while texts far
// larger than any tool output (tens of megabytes) still decode.
inline constexpr std::uint64_t kPieceOverhead = 64;

class Measure {
 public:
  // Charges the separators of a text of n lines up front, so that a count of
  // 2^64 - 1 lines is refused before a single line is walked.
  bool begin(std::uint64_t lines) {
    size_ = lines == 0 ? 0 : lines - 1;
    return budget_.charge(lines);
  }
  void new_line() {}
  bool put(std::string_view piece) { return spaces_or_text(piece.size()); }
  bool spaces(std::uint64_t n) { return spaces_or_text(n); }
  std::uint64_t size() const { return size_; }

 private:
  bool spaces_or_text(std::uint64_t n) {
    // n may be a padding width read from the wire: keep the sum from wrapping.
    if (n > UINT64_MAX - kPieceOverhead || !budget_.charge(n + kPieceOverhead)) return false;
    size_ += n;  // below the budget, so no overflow
    return true;
  }
  wire::CopyBudget budget_;
  std::uint64_t size_ = 0;
};

class Write {
 public:
  explicit Write(std::uint64_t size) { text_.reserve(static_cast<std::size_t>(size)); }
  bool begin(std::uint64_t) { return true; }
  void new_line() {
    if (started_) text_.push_back('\n');
    started_ = true;
  }
  bool put(std::string_view piece) {
    text_.append(piece);
    return true;
  }
  bool spaces(std::uint64_t n) {
    text_.append(static_cast<std::size_t>(n), ' ');
    return true;
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  bool started_ = false;
};

// Runs `walk(sink)` into a `Measure`, then into a `Write`; the walk makes
// fresh readers each time. Nothing when either walk fails.
template <class Walk>
std::optional<std::string> build(Walk&& walk) {
  Measure measure;
  if (!walk(measure)) return std::nullopt;
  Write write(measure.size());
  if (!walk(write)) return std::nullopt;
  return write.take();
}

// Reads the tab-separated header fields after a wire's tag: N unsigned
// counts, all required (further fields are left to the caller). `fields` is
// positioned after the tag. Nothing when one is missing or not a count.
template <std::size_t N>
std::optional<std::array<std::uint64_t, N>> read_counts(wire::FieldCursor& fields) {
  std::array<std::uint64_t, N> counts{};
  for (auto& count : counts) {
    auto field = fields.next();
    if (!field) return std::nullopt;
    auto value = wire::parse_count(*field);
    if (!value) return std::nullopt;
    count = *value;
  }
  return counts;
}

}  // namespace qb::valuecol
