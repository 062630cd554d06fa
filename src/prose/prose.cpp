#include "prose/prose.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/unicode.h"
#include "wires/wire.h"

namespace qb::prose {

namespace {

bool is_terminator(char c) { return c == '.' || c == '!' || c == '?' || c == '\n'; }

// The first sentence terminator at or after `from`; the text's size when
// there is none. Sixteen bytes are tested at a time where the machine can.
std::size_t next_terminator(std::string_view text, std::size_t from) {
  const char* p = text.data() + from;
  const char* const end = text.data() + text.size();
#if defined(__SSE2__)
  while (end - p >= 16) {
    __m128i v;
    std::memcpy(&v, p, 16);
    const __m128i hit =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')), _mm_cmpeq_epi8(v, _mm_set1_epi8('!'))),
                     _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('?')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
    const int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return static_cast<std::size_t>(p - text.data()) + __builtin_ctz(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  while (p < end && !is_terminator(*p)) ++p;
  return static_cast<std::size_t>(p - text.data());
}

// Calls `fn` with every key term of a sentence, repeats included: each
// white-space-separated word trimmed of characters that are neither
// alphabetic nor numeric, kept when it is longer than 5 bytes, holds an ASCII
// digit, or is at least 3 bytes long and starts with an upper-case letter.
template <class Fn>
void for_each_term(std::string_view sentence, Fn&& fn) {
  wire::WordCursor words(sentence);
  while (auto word = words.next()) {
    // One walk finds the first and the last alphanumeric character.
    std::size_t first = std::string_view::npos;
    std::size_t end = 0;
    char32_t first_char = 0;
    for (std::size_t pos = 0; pos < word->size();) {
      std::size_t len = 0;
      const char32_t c = unicode::decode(*word, pos, len);
      if (len == 0) break;
      if (unicode::is_alphanumeric(c)) {
        if (first == std::string_view::npos) {
          first = pos;
          first_char = c;
        }
        end = pos + len;
      }
      pos += len;
    }
    if (first == std::string_view::npos) continue;
    const std::string_view term = word->substr(first, end - first);
    bool keep = term.size() > 5;
    if (!keep) keep = term.find_first_of("0123456789") != std::string_view::npos;
    if (!keep) keep = term.size() >= 3 && unicode::is_uppercase(first_char);
    if (keep) fn(term);
  }
}

// The distinct key terms of every sentence as small integers, so that the
// ranking and the coverage count compare integers rather than strings.
// terms[start[i] .. start[i + 1]) are the term ids of sentence i, each once.
struct TermIndex {
  std::vector<std::uint32_t> terms;
  std::vector<std::size_t> start;
  std::size_t distinct = 0;
};

TermIndex index_terms(const std::vector<std::string_view>& sentences) {
  TermIndex index;
  std::unordered_map<std::string_view, std::uint32_t> ids;
  // last[id] is one past the last sentence that listed the term, which
  // drops repeats within a sentence without a set per sentence.
  std::vector<std::size_t> last;
  index.start.reserve(sentences.size() + 1);
  for (std::size_t i = 0; i < sentences.size(); ++i) {
    index.start.push_back(index.terms.size());
    for_each_term(sentences[i], [&](std::string_view term) {
      const auto [it, fresh] = ids.try_emplace(term, static_cast<std::uint32_t>(ids.size()));
      if (fresh) last.push_back(0);
      if (last[it->second] == i + 1) return;
      last[it->second] = i + 1;
      index.terms.push_back(it->second);
    });
  }
  index.start.push_back(index.terms.size());
  index.distinct = ids.size();
  return index;
}

}  // namespace

std::unordered_set<std::string_view> atoms(std::string_view sentence) {
  std::unordered_set<std::string_view> set;
  for_each_term(sentence, [&](std::string_view term) { set.insert(term); });
  return set;
}

bool is_prose(std::string_view sentence) {
  if (sentence.empty()) return false;
  const char last = sentence.back();
  if (last != '.' && last != '!' && last != '?') return false;
  std::size_t words = 0;
  std::size_t letters_or_space = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < sentence.size();) {
    std::size_t len = 0;
    const char32_t c = unicode::decode(sentence, pos, len);
    if (len == 0) break;
    pos += len;
    const std::uint8_t props = unicode::properties(c);
    const bool space = (props & unicode::kWhiteSpace) != 0;
    if (space || (props & unicode::kAlphabetic) != 0) ++letters_or_space;
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  // Characters against bytes: letters that take several bytes count against
  // the sentence, as intended.
  return words >= 8 && 4 * letters_or_space >= 3 * sentence.size();
}

std::vector<std::uint64_t> CoverageScorer::rank(
    const std::vector<std::string_view>& sentences) const {
  const std::size_t n = sentences.size();
  const TermIndex index = index_terms(sentences);
  // Which sentences hold each term, so covering a term lowers exactly the
  // gains it affects instead of recounting every set on every step.
  std::vector<std::size_t> holders_start(index.distinct + 1, 0);
  for (std::uint32_t t : index.terms) ++holders_start[t + 1];
  for (std::size_t t = 0; t < index.distinct; ++t) holders_start[t + 1] += holders_start[t];
  std::vector<std::uint32_t> holders(index.terms.size());
  {
    std::vector<std::size_t> fill(holders_start.begin(), holders_start.end() - 1);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t k = index.start[i]; k < index.start[i + 1]; ++k) {
        holders[fill[index.terms[k]]++] = static_cast<std::uint32_t>(i);
      }
    }
  }
  std::vector<std::size_t> gain(n);
  for (std::size_t i = 0; i < n; ++i) gain[i] = index.start[i + 1] - index.start[i];
  std::vector<bool> chosen(n, false);
  std::vector<bool> covered(index.distinct, false);
  std::vector<std::uint64_t> order;
  order.reserve(n);
  while (order.size() < n) {
    std::size_t best = n;
    for (std::size_t i = 0; i < n; ++i) {
      if (!chosen[i] && (best == n || gain[i] > gain[best])) best = i;
    }
    if (gain[best] == 0) {
      // Everything left adds nothing: ascending index order.
      for (std::size_t i = 0; i < n; ++i) {
        if (!chosen[i]) order.push_back(i);
      }
      break;
    }
    chosen[best] = true;
    order.push_back(best);
    for (std::size_t k = index.start[best]; k < index.start[best + 1]; ++k) {
      const std::uint32_t t = index.terms[k];
      if (covered[t]) continue;
      covered[t] = true;
      for (std::size_t h = holders_start[t]; h < holders_start[t + 1]; ++h) --gain[holders[h]];
    }
  }
  return order;
}

std::optional<Selection> select(std::string_view text, std::uint64_t budget,
                                const ProseScorer& scorer) {
  Selection sel;
  // The pieces first: when even all of them would not make up half the
  // text, no sentence needs the prose test (the answer is nothing either
  // way). A long text, of which only the first pieces are read, is mostly
  // that case.
  std::vector<std::string_view> pieces;
  std::size_t piece_bytes = 0;
  auto take = [&](std::string_view raw) {
    const std::string_view piece = wire::trim_white_space(raw);
    if (piece.empty()) return;
    pieces.push_back(piece);
    piece_bytes += piece.size();
  };
  std::size_t start = 0;
  for (std::size_t i = next_terminator(text, 0); i < text.size() && pieces.size() < kMaxPieces;
       i = next_terminator(text, i + 1)) {
    take(text.substr(start, i + 1 - start));
    start = i + 1;
  }
  if (pieces.size() < kMaxPieces && start < text.size()) take(text.substr(start));
  if (2 * piece_bytes < text.size()) return std::nullopt;
  std::size_t prose_bytes = 0;
  for (std::string_view piece : pieces) {
    if (is_prose(piece)) {
      sel.sentences.push_back(piece);
      prose_bytes += piece.size();
    }
  }

  if (sel.sentences.size() < 3) return std::nullopt;
  if (2 * prose_bytes < text.size()) return std::nullopt;
  const TermIndex index = index_terms(sel.sentences);
  sel.total_terms = index.distinct;
  if (sel.total_terms < 8) return std::nullopt;

  const std::vector<std::uint64_t> order = scorer.rank(sel.sentences);
  std::vector<bool> covered(index.distinct, false);
  std::vector<bool> taken(sel.sentences.size(), false);
  std::uint64_t total = 0;
  for (std::uint64_t i : order) {
    // A scorer that breaks its contract (an index out of range or repeated)
    // must neither read out of range nor keep a sentence twice.
    if (i >= sel.sentences.size() || taken[i]) continue;
    taken[i] = true;
    total += sel.sentences[i].size() + 1;
    if (!sel.kept.empty() && total > budget) break;
    sel.kept.push_back(i);
    for (std::size_t k = index.start[i]; k < index.start[i + 1]; ++k) {
      if (!covered[index.terms[k]]) {
        covered[index.terms[k]] = true;
        ++sel.covered;
      }
    }
  }
  if (sel.kept.empty()) return std::nullopt;
  std::sort(sel.kept.begin(), sel.kept.end());
  return sel;
}

std::optional<std::string> digest(std::string_view text, std::uint64_t budget) {
  const CoverageScorer scorer;
  const auto sel = select(text, budget, scorer);
  if (!sel) return std::nullopt;
  std::string out = std::to_string(sel->sentences.size());
  out.append(" sentences, ");
  out.append(std::to_string(sel->kept.size()));
  out.append(" shown covering ");
  out.append(std::to_string(sel->covered));
  out.append(" of ");
  out.append(std::to_string(sel->total_terms));
  out.append(" key terms");
  for (std::uint64_t i : sel->kept) {
    out.push_back('\n');
    out.append(sel->sentences[i]);
  }
  return out;
}

std::optional<std::string> summary(std::string_view text, std::uint64_t budget,
                                   const ProseScorer& scorer) {
  const auto sel = select(text, budget, scorer);
  if (!sel) return std::nullopt;
  const std::uint64_t n = sel->sentences.size();
  const std::uint64_t k = sel->kept.size();
  if (n == k) return std::nullopt;  // everything fitted: the summary would hide nothing
  // total_terms is at least 8 whenever select answers.
  const std::uint64_t percent = sel->covered * 100 / sel->total_terms;
  std::string out = "[prose summary: ";
  out.append(std::to_string(k));
  out.append(" of ");
  out.append(std::to_string(n));
  out.append(" sentences kept, ~");
  out.append(std::to_string(percent));
  out.append("% of key terms; ");
  out.append(std::to_string(n - k));
  out.append(" dropped, call resolve for the full text]\n");
  bool first = true;
  for (std::uint64_t i : sel->kept) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(sel->sentences[i]);
  }
  return out;
}

namespace {

// An offset at either end of the text or before a byte that starts a UTF-8
// sequence: a span cut there never splits a character.
bool on_boundary(std::string_view text, std::uint64_t offset) {
  if (offset == 0 || offset >= text.size()) return true;
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// Characters counted as the bytes that do not continue a sequence.
std::uint64_t characters(std::string_view text) {
  std::uint64_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

}  // namespace

std::optional<std::string> shrink(std::string_view text, std::span<const Span> spans) {
  std::vector<Span> usable;
  for (const Span& s : spans) {
    if (s.start < s.end && s.end <= text.size() && on_boundary(text, s.start) &&
        on_boundary(text, s.end)) {
      usable.push_back(s);
    }
  }
  if (usable.empty()) return std::nullopt;
  std::sort(usable.begin(), usable.end(), [](const Span& a, const Span& b) {
    return a.start != b.start ? a.start < b.start : a.end < b.end;
  });
  std::vector<Span> merged;
  for (const Span& s : usable) {
    if (!merged.empty() && s.start <= merged.back().end) {
      merged.back().end = std::max(merged.back().end, s.end);
    } else {
      merged.push_back(s);
    }
  }
  // Merged spans are disjoint, so their lengths add up to at most the text.
  std::uint64_t kept_bytes = 0;
  std::uint64_t kept_chars = 0;
  for (const Span& s : merged) {
    const std::string_view piece = text.substr(s.start, s.end - s.start);
    kept_bytes += piece.size();
    kept_chars += characters(piece);
  }
  if (kept_bytes >= text.size()) return std::nullopt;

  const bool cut_front = merged.front().start > 0;
  const bool cut_back = merged.back().end < text.size();
  std::string body;
  if (cut_front) body.append(kEllipsis).push_back(' ');
  for (std::size_t i = 0; i < merged.size(); ++i) {
    if (i > 0) body.append(" ").append(kEllipsis).push_back(' ');
    body.append(wire::trim_white_space(
        text.substr(merged[i].start, merged[i].end - merged[i].start)));
  }
  if (cut_back) body.append(" ").append(kEllipsis);

  const std::uint64_t dropped = merged.size() - 1 + (cut_front ? 1 : 0) + (cut_back ? 1 : 0);
  // A usable span starts on a character, so the text has at least one.
  const std::uint64_t percent = kept_chars * 100 / characters(text);
  std::string out = "[prose shrunk: ~";
  out.append(std::to_string(percent));
  out.append("% of characters kept, ");
  out.append(std::to_string(dropped));
  out.append(" spans dropped, call resolve for the full text]\n");
  out.append(wire::trim_white_space(body));
  return out;
}

}  // namespace qb::prose
