// Prose selection and digests: whether a text is prose and, when it is, which
// of its sentences together cover the most key terms within a byte budget.
// The offload preview shows the digest of a prose text; summaries build on
// the same selection with a scorer of their own. Summaries and shrunk copies
// stand in front of an offload marker for a long prose block, each opening
// with a line that says how much was left out.
//
// Everything here is a pure function of its inputs. Lengths and budgets are
// UTF-8 byte counts; white space is Unicode White_Space.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qb::prose {

// At most this many pieces of a text are tested for prose; the rest of the
// text is never looked at, which bounds the quadratic greedy ranking.
inline constexpr std::size_t kMaxPieces = 1000;

// The sentences picked from a text. Holds views into the caller's text and
// must not outlive it.
struct Selection {
  // The prose sentences among the first kMaxPieces pieces, in text order.
  std::vector<std::string_view> sentences;
  // Indices into `sentences` of the picked ones: ascending, distinct, never
  // empty.
  std::vector<std::uint64_t> kept;
  // Distinct key terms of the kept sentences.
  std::uint64_t covered = 0;
  // Distinct key terms of all sentences (at least 8).
  std::uint64_t total_terms = 0;
};

// Orders prose sentences by preference; `select` takes them in that order
// until the budget is spent. Every index returned must be below the number of
// sentences and occur at most once; the list may be shorter than that.
class ProseScorer {
 public:
  virtual ~ProseScorer() = default;
  virtual std::vector<std::uint64_t> rank(const std::vector<std::string_view>& sentences) const = 0;
};

// Greedy coverage: each step takes the sentence that adds the most key terms
// not yet covered, the lowest index on ties. Returns a permutation of all
// indices. Stateless, so one instance may be shared by any number of threads.
class CoverageScorer final : public ProseScorer {
 public:
  std::vector<std::uint64_t> rank(const std::vector<std::string_view>& sentences) const override;
};

// The key terms of one sentence, as views into it. Terms compare byte for
// byte ("Parser" and "parser" are two terms).
std::unordered_set<std::string_view> atoms(std::string_view sentence);

// Whether one trimmed piece counts as a prose sentence: it ends in ".", "!"
// or "?", has at least 8 words, and letters and white space make up at least
// three quarters of its bytes.
bool is_prose(std::string_view sentence);

// The sentences of a prose text that fit the budget, in the scorer's order of
// preference (the first one always). Nothing when the text is not prose
// enough: fewer than 3 sentences, sentences under half of the text's bytes,
// or fewer than 8 distinct key terms.
std::optional<Selection> select(std::string_view text, std::uint64_t budget,
                                const ProseScorer& scorer);

// The selection of a CoverageScorer rendered under the header line
// "{n} sentences, {k} shown covering {c} of {t} key terms", one sentence per
// line in text order. Nothing when `select` gives nothing.
std::optional<std::string> digest(std::string_view text, std::uint64_t budget);

// A stretch of a text to keep, in bytes: [start, end). Usable only when
// start < end <= the text's length and both offsets fall on character
// boundaries; anything else is skipped.
struct Span {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// The selection rendered under "[prose summary: k of n sentences kept, ~p%
// of key terms; d dropped, call resolve for the full text]", one kept
// sentence a line in text order. Nothing when `select` gives nothing or
// every sentence fitted (nothing would be left out).
std::optional<std::string> summary(std::string_view text, std::uint64_t budget,
                                   const ProseScorer& scorer);

// The text of the usable spans, merged where they overlap or touch, trimmed
// and joined by a spaced ellipsis (with a leading or trailing one where text
// was dropped at an end), under "[prose shrunk: ~p% of characters kept, d
// spans dropped, call resolve for the full text]". Nothing when no span is
// usable or the spans keep every byte.
std::optional<std::string> shrink(std::string_view text, std::span<const Span> spans);

}  // namespace qb::prose

namespace qb {

// Chooses the spans of a long prose block worth keeping in front of its
// offload marker. The library ships no implementation; an engine holds one
// only when its owner installs it.
class ProseShrinker {
 public:
  virtual ~ProseShrinker() = default;
  // Spans in any order, overlapping or not, usable or not (`prose::shrink`
  // skips the unusable); nothing when there is no proposal.
  virtual std::optional<std::vector<prose::Span>> keep_spans(std::string_view text) const = 0;
};

}  // namespace qb
