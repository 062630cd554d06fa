#include "wires/grouped.h"

#include <string.h>  // memrchr

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "wires/wire.h"

namespace qb::grouped {

namespace {

constexpr std::string_view kTag = "QBGRP ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Everything up to and including the last "/", or empty.
std::string_view dir_of(std::string_view path) {
  // memrchr, unlike rfind, scans a word at a time.
  const void* slash = path.empty() ? nullptr : ::memrchr(path.data(), '/', path.size());
  if (slash == nullptr) return {};
  return path.substr(0, static_cast<std::size_t>(static_cast<const char*>(slash) - path.data()) + 1);
}

// The directory of a grep line: that of the path before its first colon.
std::string_view grep_dir(std::string_view line) { return dir_of(line.substr(0, line.find(':'))); }

}  // namespace

bool grep_like(std::string_view line) {
  // Each colon is tried as the first one; a digit run that fails is skipped
  // whole, so every byte is looked at a bounded number of times.
  std::size_t i = line.find(':');
  while (i != std::string_view::npos) {
    std::size_t j = i + 1;
    while (j < line.size() && is_digit(line[j])) ++j;
    if (j > i + 1 && j < line.size() && line[j] == ':') return true;
    i = line.find(':', j == i + 1 ? i + 1 : j);
  }
  return false;
}

std::vector<std::string_view> encode_listing(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> dirs;
  dirs.reserve(lines.size());
  for (std::string_view line : lines) dirs.push_back(dir_of(line));
  return dirs;
}

std::vector<std::string_view> encode_grep_dirs(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> dirs;
  dirs.reserve(lines.size());
  for (std::string_view line : lines) dirs.push_back(grep_dir(line));
  return dirs;
}

namespace {

// The decoder's steps, writing into a std::string or anything with its
// reserve, append and push_back.
template <class Out>
bool decode_into(std::string_view text, Out& out) {
  if (text.substr(0, kTag.size()) != kTag || !wire::is_text(text)) return false;
  wire::LineCursor lines(text);
  auto header = lines.next();
  if (!header || header->size() != 7 || ((*header)[6] != '0' && (*header)[6] != '1')) {
    return false;
  }
  const bool final_newline = (*header)[6] == '1';

  // Each entry copies its directory, which the wire writes once: a few bytes
  // of wire could otherwise ask for gigabytes. The copies are charged in a
  // first pass, so a wire that asks too much is refused before anything is
  // written, and the output is then allocated once at its exact size.
  wire::CopyBudget budget;
  const std::string_view entries = lines.rest();
  std::uint64_t size = 0;
  {
    wire::LineCursor pass(entries);
    std::string_view dir;
    while (auto line = pass.next()) {
      if (line->empty() || line->front() != '\t') {
        dir = *line;
        continue;
      }
      if (!budget.charge(dir.size() + 1)) return false;
      size += dir.size() + line->size();  // the tab's byte pays for the "\n"
    }
  }

  out.reserve(size + 1);
  std::string_view dir;
  bool first = true;
  wire::LineCursor pass(entries);
  while (auto line = pass.next()) {
    if (line->empty() || line->front() != '\t') {
      dir = *line;
      continue;
    }
    if (!first) out.push_back('\n');
    first = false;
    out.append(dir);
    out.append(line->substr(1));
  }
  if (final_newline) out.push_back('\n');
  return true;
}

// The bytes the encoder's scan looks at (newlines, slashes, colons and
// tabs), 32 at a time: each block of the text is read once into one mask of
// each, and a line is read block by block from the masks. The scan also
// notes whether any byte is not ASCII.
class Blocks {
 public:
  explicit Blocks(std::string_view text) : at_(text.data()), end_(text.data() + text.size()) { load(); }

  // What one line holds, as the encoder needs it.
  struct Line {
    const char* end = nullptr;         // its newline, or the end of the text
    const char* last_slash = nullptr;  // its last "/"
    const char* path_slash = nullptr;  // its last "/" before its first colon
    bool tab = false;
    bool grep = false;                 // as grep_like
  };

  // Reads the line that starts where the last one ended.
  Line line() {
    Line l;
    bool colon = false;
    while (true) {
      const std::uint32_t below = newline_ != 0 ? (newline_ & (0u - newline_)) - 1 : ~std::uint32_t{0};
      const std::uint32_t slashes = slash_ & below;
      std::uint32_t colons = colon_ & below;
      if (slashes != 0) l.last_slash = at_ + highest(slashes);
      if (!colon) {
        const std::uint32_t before = colons != 0 ? slashes & ((colons & (0u - colons)) - 1) : slashes;
        if (before != 0) l.path_slash = at_ + highest(before);
        colon = colons != 0;
      }
      l.tab = l.tab || (tab_ & below) != 0;
      // As grep_like: a colon, one or more digits and a colon.
      for (; colons != 0 && !l.grep; colons &= colons - 1) {
        const char* const p = at_ + __builtin_ctz(colons);
        const char* q = p + 1;
        while (q < end_ && is_digit(*q)) ++q;
        l.grep = q > p + 1 && q < end_ && *q == ':';
      }
      if (newline_ != 0) {
        const int bit = __builtin_ctz(newline_);
        l.end = at_ + bit;
        const std::uint32_t rest = ~((std::uint32_t{2} << bit) - 1);
        newline_ &= rest;
        slash_ &= rest;
        colon_ &= rest;
        tab_ &= rest;
        return l;
      }
      at_ += 32;
      if (at_ >= end_) {
        l.end = end_;
        return l;
      }
      load();
    }
  }

  bool all_ascii() const { return high_ == 0; }

 private:
  static int highest(std::uint32_t bits) { return 31 - __builtin_clz(bits); }

  void load() {
    if (end_ - at_ >= 32) {
      load(at_);
    } else {
      // The last bytes, with zeros after them: a zero is none of the four.
      char tail[32] = {};
      std::memcpy(tail, at_, static_cast<std::size_t>(end_ - at_));
      load(tail);
    }
  }
  void load(const char* p) {
#if defined(__SSE2__)
    __m128i lo, hi;
    std::memcpy(&lo, p, 16);
    std::memcpy(&hi, p + 16, 16);
    const auto mask = [&](char c) {
      const __m128i b = _mm_set1_epi8(c);
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(lo, b))) |
             static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(hi, b))) << 16;
    };
    newline_ = mask('\n');
    slash_ = mask('/');
    colon_ = mask(':');
    tab_ = mask('\t');
    high_ |= static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(lo, hi)));
#else
    newline_ = slash_ = colon_ = tab_ = 0;
    for (int i = 0; i < 32; ++i) {
      const std::uint32_t bit = std::uint32_t{1} << i;
      if (p[i] == '\n') newline_ |= bit;
      if (p[i] == '/') slash_ |= bit;
      if (p[i] == ':') colon_ |= bit;
      if (p[i] == '\t') tab_ |= bit;
      high_ |= static_cast<unsigned char>(p[i]) >> 7;
    }
#endif
  }

  const char* at_;
  const char* end_;
  std::uint32_t newline_ = 0, slash_ = 0, colon_ = 0, tab_ = 0;
  std::uint32_t high_ = 0;
};

}  // namespace

std::optional<std::string> encode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char flag = wire::newline_flag(text);
  const std::string_view body = wire::without_final_newline(text);
  if (body.empty()) return std::nullopt;

  // One pass reads each line once and writes its entry. The first line
  // settles the mode: a grep line rules out a listing, any other line rules
  // out grep output, and every later line must fit that mode.
  //
  // The wire is not decoded to check it. It reads back exactly when no
  // directory line starts with a tab (one would read as an entry, adding a
  // line), the decoder's copy budget covers the entries, and the text is
  // UTF-8: the wire holds the text's bytes cut only beside ASCII bytes, so
  // it is UTF-8 exactly when the text is. No directory is ever a lone NUL,
  // so the first line always gets its directory line (an empty one for the
  // empty directory).
  const std::string_view no_dir("\0", 1);
  const char* const end = body.data() + body.size();
  std::string out;
  // An entry costs at most three bytes more than its line; most share
  // their directory and cost less. Room is added when a line needs it.
  out.resize(kTag.size() + 1 + body.size() + body.size() / 8 + 64);
  char* w = out.data();
  std::memcpy(w, kTag.data(), kTag.size());
  w += kTag.size();
  *w++ = flag;

  bool grep_mode = false;
  bool any_slash = false;
  bool shared = false;
  std::uint64_t copies = 0;
  std::size_t n_lines = 0;
  std::string_view last = no_dir;
  const char* line = body.data();
  Blocks blocks(body);
  while (true) {
    const Blocks::Line scan = blocks.line();
    const bool grep = scan.grep, tab = scan.tab;
    const char* const last_slash = scan.last_slash;
    const char* const path_slash = scan.path_slash;
    const char* const eol = scan.end;

    if (n_lines == 0) grep_mode = grep;
    if (grep_mode ? !grep : (grep || tab || eol == line)) return std::nullopt;
    const char* const slash = grep_mode ? path_slash : last_slash;
    any_slash = any_slash || last_slash != nullptr;
    const std::size_t dir_size = slash == nullptr ? 0 : static_cast<std::size_t>(slash - line) + 1;
    if (dir_size != 0 && *line == '\t') return std::nullopt;
    copies += dir_size + 1;
    const std::size_t rest_size = static_cast<std::size_t>(eol - line) - dir_size;

    const std::size_t need = 3 + dir_size + rest_size;
    const std::size_t at = static_cast<std::size_t>(w - out.data());
    if (out.size() - at < need) {
      out.resize(std::max(out.size() * 2, at + need));
      w = out.data() + at;
    }
    const std::string_view dir(line, dir_size);
    if (dir == last) {
      shared = true;
    } else {
      *w++ = '\n';
      std::memcpy(w, line, dir_size);
      w += dir_size;
      last = dir;
    }
    *w++ = '\n';
    *w++ = '\t';
    std::memcpy(w, line + dir_size, rest_size);
    w += rest_size;
    ++n_lines;
    if (eol == end) break;
    line = eol + 1;
  }
  if (n_lines < 3 || (!grep_mode && !any_slash)) return std::nullopt;
  if (copies > wire::kCopyBudgetBytes) return std::nullopt;
  // No two consecutive lines share a directory: two further apart must.
  if (!shared) {
    auto dir_of_line = [grep_mode](std::string_view l) { return grep_mode ? grep_dir(l) : dir_of(l); };
    std::unordered_set<std::string_view> distinct;
    wire::LineCursor cursor(body);
    while (!shared) {
      auto l = cursor.next();
      if (!l) return std::nullopt;
      shared = !distinct.insert(dir_of_line(*l)).second;
    }
  }
  if (!blocks.all_ascii() && !wire::is_text(body)) return std::nullopt;
  out.resize(static_cast<std::size_t>(w - out.data()));
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out;
  if (!decode_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace qb::grouped
