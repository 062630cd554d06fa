#include "core/tokens.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/tokenizer.h"

namespace qb {

Tiktoken Tiktoken::cl100k() { return Tiktoken(&tokenizer::cl100k()); }

std::uint64_t Tiktoken::count(std::string_view text) const { return tokenizer_->count(text); }

// Counting a text beside another that it mostly repeats (a wire beside its
// block: the same lines under another prefix) counts the stretches they
// share once, with the base.
//
// The cl100k split always ends a piece between two ASCII bytes a and b when
// a is no white space and b cannot continue a's piece: a letter followed by
// a byte that is no letter (only letter runs and contractions hold letters,
// and both end there), a digit followed by a byte that is no digit (only
// digit runs hold digits), or other punctuation followed by a digit or a
// space (its run takes neither, and it prefixes a letter run only). No piece
// reads back across such a cut, and none reads ahead of it: the split's
// lookaheads belong to runs of white space, and a piece ending in white
// space never ends at one. So a text cut there counts as the sum of its
// parts, and parts glued where the two bytes meeting make such a cut count
// as their sum.
//
// Each shared stretch lies inside a common line suffix, cut on each side
// with both bytes of each cut inside the suffix, so the cuts hold in both
// texts alike; and its first byte's predecessor and its last byte's
// successor make a cut too, so the texts without it glue at a cut. Then,
// with G(x) the text x without the shared stretches,
//   count(text) = count(base) - count(G(base)) + count(G(text)).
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

// Whether the split ends a piece between the bytes a and b, whatever
// surrounds them.
bool cut_between(char a, char b) {
  const std::uint8_t x = kClasses[static_cast<unsigned char>(a)];
  const std::uint8_t y = kClasses[static_cast<unsigned char>(b)];
  if (y == kHigh) return false;
  switch (x) {
    case kLetter: return y != kLetter;
    case kDigit: return y != kDigit;
    case kOther: return y == kDigit || b == ' ';
    default: return false;
  }
}

struct Stretch {
  std::size_t base_at;
  std::size_t text_at;
  std::size_t size;
};

// Lines whose common suffix is shorter than this are not paired.
constexpr std::size_t kMinSuffix = 8;
// A text line that pairs with no base line is tried against the next ones
// this far ahead (the directory lines of a grouped listing, a header).
constexpr int kLookAhead = 2;

struct Line {
  std::size_t begin;
  std::size_t end;  // before its line feed
};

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

// Counting the unshared rest of both texts pays while it is at most 3/5 of
// the text (the counter's cost follows its pieces more than its bytes, and
// the rest has many short ones). Pairing gives up at each probe of this
// many bytes of the text where what was read falls short of that.
constexpr std::size_t kProbe = 64 * 1024;
bool worth(std::size_t base_read, std::size_t text_read, std::size_t shared) {
  return 5 * (base_read + text_read - 2 * shared) <= 3 * text_read;
}

// The shared stretches of `text` and `base`, in the order of both, and
// their total size; zero when they share too little to be worth it.
std::size_t shared_stretches(std::string_view text, std::string_view base, std::vector<Stretch>& out) {
  std::size_t total = 0;
  std::size_t t = 0;
  std::size_t b = 0;
  std::size_t next_probe = kProbe;
  while (t < text.size() && b < base.size()) {
    if (t >= next_probe) {
      if (!worth(b, t, total)) return 0;
      next_probe += kProbe;
    }
    const Line lb = line_at(base, b);
    Line lt = line_at(text, t);
    std::size_t suffix = common_suffix(text, lt, base, lb);
    // A text line with no partner here may be an extra one before it.
    Line probe = lt;
    for (int ahead = 0; suffix < kMinSuffix && ahead < kLookAhead && probe.end < text.size(); ++ahead) {
      probe = line_at(text, probe.end + 1);
      const std::size_t s = common_suffix(text, probe, base, lb);
      if (s >= kMinSuffix) {
        lt = probe;
        suffix = s;
      }
    }
    if (suffix >= kMinSuffix) {
      // The suffix as it stands in the text; the first cut past its first
      // byte, the last before its last byte.
      const char* r0 = text.data() + lt.end - suffix;
      const char* r1 = text.data() + lt.end;
      // The first cut past the suffix's first byte; the last before its last
      // byte whose successor glues to the first's predecessor.
      const char* first = r0 + 1;
      while (first < r1 && !cut_between(first[-1], first[0])) ++first;
      const char* last = r1 - 1;
      while (last > first && !(cut_between(last[-1], last[0]) && cut_between(first[-1], last[0]))) --last;
      if (first < last) {
        const auto text_at = static_cast<std::size_t>(first - text.data());
        const auto size = static_cast<std::size_t>(last - first);
        const std::size_t base_at = lb.end - static_cast<std::size_t>(r1 - first);
        out.push_back({base_at, text_at, size});
        total += size;
      }
    }
    t = lt.end + 1;
    b = lb.end + 1;
  }
  return total;
}

// The text without the stretches (whose places `at` picks), into `out`.
template <class At>
void without(std::string_view s, const std::vector<Stretch>& stretches, At at, std::string& out) {
  out.clear();
  std::size_t from = 0;
  for (const Stretch& st : stretches) {
    out.append(s.substr(from, at(st) - from));
    from = at(st) + st.size;
  }
  out.append(s.substr(from));
}

}  // namespace

std::uint64_t Tiktoken::count_beside(std::string_view text, std::string_view base,
                                     std::uint64_t base_count) const {
  std::vector<Stretch> stretches;
  const std::size_t shared = shared_stretches(text, base, stretches);
  if (shared == 0 || !worth(base.size(), text.size(), shared)) return count(text);
  std::string rest;
  rest.reserve(std::max(text.size(), base.size()) - shared);
  without(base, stretches, [](const Stretch& s) { return s.base_at; }, rest);
  const std::uint64_t base_rest = count(rest);
  without(text, stretches, [](const Stretch& s) { return s.text_at; }, rest);
  return base_count - base_rest + count(rest);
}

}  // namespace qb
