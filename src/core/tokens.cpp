#include "core/tokens.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/tokenizer.h"

namespace qb {

Tiktoken Tiktoken::cl100k() { return Tiktoken(&tokenizer::cl100k()); }

std::uint64_t Tiktoken::count(std::string_view text) const { return tokenizer_->count(text); }

// Counting a text beside another that it mostly repeats (a wire beside its
// block: the same lines under another prefix) counts the stretches they
// share once, with the base.
//
// Both texts are cut into parts at the edges of the shared stretches, and
// each unshared part is counted on its own. That is exact when every edge
// is a place i where, for the text s that starts at the previous edge,
//   count(s) = count(s[0, i)) + count(s[i, end)),
// that is, where the split ends a piece, the pieces before i come out the
// same when s ends at i, and those after i the same when s starts there.
// The split reads ahead only in runs of white space and never back, so the
// second holds at any end of a piece. The edges used (`splits_at`):
//
// A. Between two ASCII bytes a and b when a is no white space and b cannot
//    continue a's piece: a letter followed by a byte that is no letter
//    (only letter runs and contractions hold letters, and both end there),
//    a digit followed by a byte that is no digit (only digit runs hold
//    digits), or other punctuation followed by a digit or a space (its run
//    takes neither, and it prefixes a letter run only). A piece ending in
//    white space never ends at a, so nothing before reads past a.
// B. Before a space or tab b followed by an ASCII byte c that is no white
//    space, when the bytes between b and the last ASCII byte before it that
//    is no white space (or the start of s) are spaces and tabs. Such a run
//    ends its piece before its last character, whatever comes before it
//    (that character prefixes c's letters, a space prefixes c's
//    punctuation, else it stands alone), and cut there the run ends the
//    text, where the split takes it whole: the same piece. A line feed in
//    the run would not do: the split ends a run's piece after its last line
//    feed unless the run ends the text, when it takes the run whole.
// C. After a carriage return or line feed followed by spaces and tabs and
//    then an ASCII byte that is no white space. The piece holding the line
//    feed ends after it: punctuation takes the line feeds that follow it
//    and no more, and a run of white space up to its last line feed, the
//    rest of the run holding none and not ending the text; cut there, the
//    line feed ends the text, where the piece ends too.
// D. After a space or tab that follows an ASCII byte that is no white space
//    (or starts s) and comes before a digit. The byte before ends its piece
//    there (by A, or as punctuation, whose run takes no white space); the
//    split takes a lone blank before a digit as a piece of its own, and so
//    it does when the blank ends the text.
//
// The rules read only s[from, end), and hold for any from up to i where they
// hold for a smaller one: so more cuts may be made between two.
//
// Each shared stretch lies inside a common line suffix (with the line feed
// after it when both lines have one) and its two edges are such places in
// each text, read in its own bytes; then, with R(x) the unshared parts of x,
//   count(text) = count(base) - sum of count(R(base)) + sum of count(R(text)).
// The parts are short and repeat (the indentation between the lines' shared
// middles, a directory before a file name): their counts are kept by their
// bytes, and a pair of parts equal in both texts is not counted at all. A
// long part is cut once more at an edge just before its line's shared
// suffix, so that what comes before (a directory) repeats on its own.
namespace {

enum : std::uint8_t { kOther, kLetter, kDigit, kSpace, kHigh };

constexpr std::array<std::uint8_t, 256> byte_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 256; ++c) {
    if (c >= 0x80) {
      t[c] = kHigh;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      t[c] = kLetter;
    } else if (c >= '0' && c <= '9') {
      t[c] = kDigit;
    } else if (c == ' ' || (c >= '\t' && c <= '\r')) {
      t[c] = kSpace;
    } else {
      t[c] = kOther;
    }
  }
  return t;
}
constexpr std::array<std::uint8_t, 256> kClasses = byte_classes();

std::uint8_t class_of(char c) { return kClasses[static_cast<unsigned char>(c)]; }

// An ASCII byte that is no white space.
bool solid(char c) {
  const std::uint8_t k = class_of(c);
  return k != kSpace && k != kHigh;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

constexpr std::uint64_t kEightSpaces = 0x2020202020202020ULL;

// The end of the run of blanks at j; indentation eight spaces at a time.
std::size_t blanks_from(std::string_view s, std::size_t j) {
  while (j + 8 <= s.size()) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + j, 8);
    if (w != kEightSpaces) break;
    j += 8;
  }
  while (j < s.size() && blank(s[j])) ++j;
  return j;
}

// The start of the run of blanks that ends at j, from `from` on.
std::size_t blanks_back_to(std::string_view s, std::size_t from, std::size_t j) {
  while (j >= from + 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + j - 8, 8);
    if (w != kEightSpaces) break;
    j -= 8;
  }
  while (j > from && blank(s[j - 1])) --j;
  return j;
}

// Whether s[from, end) counts as the sum of its parts cut at i, by the
// rules above; the rules sorted by the class of the byte before i.
[[gnu::always_inline]] inline bool splits(std::string_view s, std::size_t from, std::size_t i) {
  if (i == from || i == s.size()) return true;
  const char a = s[i - 1];
  const char b = s[i];
  const std::uint8_t y = class_of(b);
  if (y == kHigh) return false;  // no rule cuts before a byte past ASCII
  switch (class_of(a)) {
    case kLetter: return y != kLetter;                    // A
    case kDigit: return y != kDigit;                      // A
    case kOther:                                          // A, or B after punctuation
      return y == kDigit || b == ' ' || (b == '\t' && i + 1 < s.size() && solid(s[i + 1]));
    case kSpace: break;
    default: return false;  // past ASCII: A, C and D need a byte of ASCII before i, B a blank or none
  }
  if (a == '\n' || a == '\r') {  // C
    const std::size_t j = blanks_from(s, i);
    return j < s.size() && solid(s[j]);
  }
  if (blank(b)) {  // B
    if (i + 1 >= s.size() || !solid(s[i + 1])) return false;
    const std::size_t j = blanks_back_to(s, from, i);
    return j == from || solid(s[j - 1]);
  }
  return y == kDigit && blank(a) && (i - 1 == from || solid(s[i - 2]));  // D
}

struct Line {
  std::size_t begin;
  std::size_t end;  // before its line feed
};

// The end of the spaces that open the line.
std::size_t spaces_in(std::string_view s, Line l) {
  std::size_t j = l.begin;
  while (j + 8 <= l.end) {
    std::uint64_t w;
    std::memcpy(&w, s.data() + j, 8);
    if (w != kEightSpaces) break;
    j += 8;
  }
  while (j < l.end && s[j] == ' ') ++j;
  return j;
}

// Whether a line feed ending at i makes a cut there by rule C (or ends s).
bool line_follows(std::string_view s, std::size_t i) {
  if (i == s.size()) return true;
  const std::size_t j = blanks_from(s, i);
  return j < s.size() && solid(s[j]);
}

// Indentation longer than this takes the general way.
constexpr std::size_t kMostSpaces = 64;

Line line_at(std::string_view s, std::size_t at) {
  const void* nl = at < s.size() ? std::memchr(s.data() + at, '\n', s.size() - at) : nullptr;
  const std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - s.data()) : s.size();
  return {at, end};
}

std::size_t common_suffix(std::string_view a, Line la, std::string_view b, Line lb) {
  const std::size_t most = std::min(la.end - la.begin, lb.end - lb.begin);
  std::size_t k = 0;
  // Eight bytes at a time while they agree.
  while (k + 8 <= most) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a.data() + la.end - k - 8, 8);
    std::memcpy(&y, b.data() + lb.end - k - 8, 8);
    if (x != y) break;
    k += 8;
  }
  while (k < most && a[la.end - 1 - k] == b[lb.end - 1 - k]) ++k;
  return k;
}

// Lines whose common suffix is shorter than this are tried against the
// next text lines first.
constexpr std::size_t kMinSuffix = 8;
// A text line that pairs with no base line is tried against the next ones
// this far ahead (the directory lines of a grouped listing, a header).
constexpr int kLookAhead = 2;
// How far before a line's shared suffix an unshared part may be cut again.
constexpr std::size_t kMidReach = 4;
// Parts this short are not cut again.
constexpr std::size_t kMidLeast = 24;

// Counts of short unshared parts, by their bytes (views into the two texts,
// which outlive it): each slot holds the last part whose hash led there.
class PartCounts {
 public:
  static constexpr std::size_t kLongest = 64;

  // Room for the parts of about `bytes` of text: a short text, which has
  // few parts, is not made to clear the whole table first.
  PartCounts(const tokenizer::Tokenizer& tok, std::size_t bytes)
      : tok_(tok), slots_(std::clamp<std::size_t>(std::bit_ceil(bytes / 16 + 1), kLeastSlots, kMostSlots)) {}

  // The count of `part`, a view into `whole`.
  std::uint64_t count(std::string_view whole, std::size_t at, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view part = whole.substr(at, size);
    if (size > kLongest) return fresh(part);
    // The first eight bytes, packed: all of a short part (read as a word
    // when the text goes on that far).
    std::uint64_t head = 0;
    if (at + 8 <= whole.size()) {
      std::memcpy(&head, part.data(), 8);
      if (size < 8) head &= (std::uint64_t{1} << (8 * size)) - 1;
    } else {
      for (std::size_t i = 0; i < std::min<std::size_t>(size, 8); ++i) {
        head |= std::uint64_t{static_cast<unsigned char>(part[i])} << (8 * i);
      }
    }
    std::uint64_t h = (head ^ (part.size() * 0x9E3779B97F4A7C15ULL)) * 0xFF51AFD7ED558CCDULL;
    for (std::size_t i = 8; i + 8 <= part.size(); i += 8) {
      std::uint64_t x;
      std::memcpy(&x, part.data() + i, 8);
      h = (h ^ (h >> 32) ^ x) * 0xC4CEB9FE1A85EC53ULL;
    }
    // The last eight bytes too: names of one length and one opening
    // (worker_6.cpp, worker_7.cpp) differ in their tail alone.
    if (part.size() > 8) {
      std::uint64_t x;
      std::memcpy(&x, part.data() + part.size() - 8, 8);
      h = (h ^ (h >> 32) ^ x) * 0xC4CEB9FE1A85EC53ULL;
    }
    // Two slots per hash, the one used last first: two parts that meet in
    // one place and come in turns (names in every directory) stay apart.
    Slot* set = &slots_[(h ^ (h >> 29)) & (slots_.size() - 2)];
    const auto holds = [&](const Slot& s) {
      return s.size == part.size() && s.head == head &&
             (part.size() <= 8 || std::memcmp(s.data + 8, part.data() + 8, part.size() - 8) == 0);
    };
    if (holds(set[0])) return set[0].count;
    if (holds(set[1])) {
      std::swap(set[0], set[1]);
      return set[0].count;
    }
    set[1] = set[0];
    set[0] = Slot{part.data(), head, static_cast<std::uint32_t>(part.size()), static_cast<std::uint32_t>(fresh(part))};
    return set[0].count;
  }

  // Bytes handed to the tokenizer so far.
  std::size_t counted() const { return counted_; }

 private:
  // A power of two, so that a hash masked with all but its lowest bit
  // picks the first of two slots.
  static constexpr std::size_t kLeastSlots = 64;
  static constexpr std::size_t kMostSlots = 4096;
  struct Slot {
    const char* data = nullptr;
    std::uint64_t head = 0;
    std::uint32_t size = 0;  // 0: empty
    std::uint32_t count = 0;
  };

  std::uint64_t fresh(std::string_view part) {
    counted_ += part.size();
    return tok_.count(part);
  }

  const tokenizer::Tokenizer& tok_;
  std::vector<Slot> slots_;
  std::size_t counted_ = 0;
};

// Counting beside pays while its work is less than counting the text: that
// is measured in bytes counted, the bytes counted afresh and those of the
// parts still open, plus kLineCost for each line paired (the pairing's own
// work). Pairing gives up where what was
// read falls short of that, at a first probe after kFirstProbe bytes of the
// text (lines too short to pay tell soon) and then every kProbe bytes.
constexpr std::size_t kLineCost = 16;
constexpr std::size_t kFirstProbe = 2 * 1024;
constexpr std::size_t kProbe = 64 * 1024;
bool worth(std::size_t counted, std::size_t lines, std::size_t text_read) {
  return counted + kLineCost * lines <= text_read;
}

// The count of text[from, end) as the sum of its lines' counts: it is cut
// after each line feed where rule C holds, and the parts, short and often
// repeated (the names of a grouped listing), are counted through `parts`.
// Where few parts repeat the rest is counted in one go, at a probe every
// kProbe bytes (the first parts of a listing are all new, so not sooner):
// when fewer than one byte in kRepeatShare was met before.
constexpr std::size_t kRepeatShare = 8;
std::uint64_t count_in_lines(const tokenizer::Tokenizer& tok, PartCounts& parts, std::string_view text) {
  std::uint64_t total = 0;
  const std::size_t counted_before = parts.counted();
  std::size_t from = 0;
  std::size_t next_probe = kProbe;
  for (std::size_t at = 0; at < text.size();) {
    const void* nl = std::memchr(text.data() + at, '\n', text.size() - at);
    if (nl == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
    if (at == text.size() || !splits(text, from, at)) continue;
    total += parts.count(text, from, at - from);
    from = at;
    if (from >= next_probe) {
      const std::size_t fresh = parts.counted() - counted_before;
      if (fresh > from - from / kRepeatShare) return total + tok.count(text.substr(from));
      next_probe = (from / kProbe + 1) * kProbe;
    }
  }
  return total + parts.count(text, from, text.size() - from);
}

}  // namespace

namespace detail {

bool splits_at(std::string_view s, std::size_t from, std::size_t i) { return splits(s, from, i); }

std::uint64_t count_in_lines(const Tiktoken& counter, std::string_view text) {
  PartCounts parts(counter.tokenizer(), text.size());
  return qb::count_in_lines(counter.tokenizer(), parts, text);
}

}  // namespace detail

std::uint64_t Tiktoken::count_beside(std::string_view text, std::string_view base,
                                     std::uint64_t base_count) const {
  PartCounts parts(*tokenizer_, text.size() + base.size());
  // Counts of runs of spaces by length; -1 until counted.
  std::array<std::int32_t, kMostSpaces> space_counts;
  space_counts.fill(-1);
  const auto spaces_count = [&](std::size_t n) -> std::uint64_t {
    if (space_counts[n] < 0) {
      static constexpr std::string_view kSpaces = "                                                                ";
      static_assert(kSpaces.size() >= kMostSpaces);
      space_counts[n] = static_cast<std::int32_t>(count(kSpaces.substr(0, n)));
    }
    return static_cast<std::uint64_t>(space_counts[n]);
  };
  // The unshared parts' counts: the text's less the base's.
  std::int64_t gain = 0;
  std::size_t text_part = 0;  // where the current unshared part starts
  std::size_t base_part = 0;
  // A part cut once more at a cut just before its line's shared suffix, when
  // there is one: what comes before (a directory) repeats apart from what
  // follows (a file name's first word).
  const auto part_count = [&](std::string_view s, std::size_t from, std::size_t to, std::size_t suffix_at) {
    if (suffix_at < to && to - from > kMidLeast) {
      const std::size_t lowest = std::max(from + 1, suffix_at > kMidReach ? suffix_at - kMidReach : 0);
      for (std::size_t mid = suffix_at; mid >= lowest; --mid) {
        if (splits(s, from, mid)) return parts.count(s, from, mid - from) + parts.count(s, mid, to - mid);
      }
    }
    return parts.count(s, from, to - from);
  };
  const auto close_parts = [&](std::size_t text_to, std::size_t base_to, std::size_t text_mid, std::size_t base_mid) {
    if (text.substr(text_part, text_to - text_part) == base.substr(base_part, base_to - base_part)) return;
    gain += static_cast<std::int64_t>(part_count(text, text_part, text_to, text_mid)) -
            static_cast<std::int64_t>(part_count(base, base_part, base_to, base_mid));
  };

  std::size_t t = 0;
  std::size_t b = 0;
  std::size_t next_probe = kFirstProbe;
  std::size_t lines = 0;
  while (t < text.size() && b < base.size()) {
    if (t >= next_probe) {
      if (!worth(parts.counted() + (t - text_part) + (b - base_part), lines, t)) {
        return count_in_lines(*tokenizer_, parts, text);
      }
      next_probe = (t / kProbe + 1) * kProbe;
    }
    ++lines;
    const Line lb = line_at(base, b);
    Line lt = line_at(text, t);
    const char t0 = text[lt.begin];  // a line feed at worst: t < text.size()
    const char b0 = base[lb.begin];
    if (text_part == lt.begin && base_part == lb.begin && lt.end < text.size() && lb.end < base.size() &&
        ((t0 == ' ' && b0 == ' ') || (t0 == b0 && solid(t0)))) {
      // Lines that differ only in how many spaces indent them (code beside
      // its narrowed wire): the stretch runs from the last space (rule B,
      // the part before it being spaces alone) or the line's start when
      // neither is indented, through the line feed (rule C), and the parts
      // are spaces whose counts are kept by their length.
      const std::size_t ti = spaces_in(text, lt);
      const std::size_t bi = spaces_in(base, lb);
      const std::size_t nt = ti - lt.begin;
      const std::size_t nb = bi - lb.begin;
      if ((nt == 0) == (nb == 0) && nt <= kMostSpaces && nb <= kMostSpaces && ti < lt.end && solid(text[ti]) &&
          lt.end - ti == lb.end - bi && std::memcmp(text.data() + ti, base.data() + bi, lt.end - ti) == 0) {
        // Empty lines after it in both texts join the stretch: a cut right
        // after a line feed that an empty line follows is no cut by rule C.
        std::size_t te = lt.end + 1;
        std::size_t be = lb.end + 1;
        while (te < text.size() && be < base.size() && text[te] == '\n' && base[be] == '\n') {
          ++te;
          ++be;
        }
        if (line_follows(text, te) && line_follows(base, be)) {
          if (nt != nb) {
            gain += static_cast<std::int64_t>(spaces_count(nt - 1)) - static_cast<std::int64_t>(spaces_count(nb - 1));
          }
          t = text_part = te;
          b = base_part = be;
          continue;
        }
      }
    }
    std::size_t suffix = common_suffix(text, lt, base, lb);
    // A text line with no partner here may be an extra one before it; not
    // one that ends the base line.
    Line probe = lt;
    const bool whole = suffix > 0 && suffix == lt.end - lt.begin;
    for (int ahead = 0; !whole && suffix < kMinSuffix && ahead < kLookAhead && probe.end < text.size(); ++ahead) {
      probe = line_at(text, probe.end + 1);
      const std::size_t s = common_suffix(text, probe, base, lb);
      if (s >= kMinSuffix) {
        lt = probe;
        suffix = s;
      }
    }
    if (suffix > 0) {
      // The shared bytes [r0, r1) in the text, with the line feed after
      // them when both lines have one; base position of a text position.
      const std::size_t r0 = lt.end - suffix;
      const std::size_t r1 = lt.end < text.size() && lb.end < base.size() ? lt.end + 1 : lt.end;
      const auto in_base = [&](std::size_t x) { return x - lt.end + lb.end; };
      std::size_t first = r0;
      while (first < r1 && !(splits(text, text_part, first) && splits(base, base_part, in_base(first)))) {
        // Inside a run of blanks no rule holds before its last blank.
        std::size_t next = first + 1;
        if (blank(text[first])) next = std::max(first + 1, std::min(blanks_from(text, first), r1) - 1);
        first = next;
      }
      std::size_t last = r1;
      while (last > first && !(splits(text, first, last) && splits(base, in_base(first), in_base(last)))) {
        --last;
      }
      if (first < last) {
        close_parts(first, in_base(first), r0, in_base(r0));
        text_part = last;
        base_part = in_base(last);
      }
    }
    t = lt.end + 1;
    b = lb.end + 1;
  }
  // The parts still open are counted too: not when that is more work than
  // counting the text.
  if (!worth(parts.counted() + (text.size() - text_part) + (base.size() - base_part), lines, text.size())) {
    return count_in_lines(*tokenizer_, parts, text);
  }
  close_parts(text.size(), base.size(), 0, 0);
  return static_cast<std::uint64_t>(static_cast<std::int64_t>(base_count) + gain);
}

}  // namespace qb
