// Row relevance ranking: scores a list of documents (one per record of a JSON
// array) against the user's query and picks the few worth keeping inline.
// Scores come from an `Embedder` alone when it says it dominates, otherwise
// from Okapi BM25 with pseudo-relevance feedback, a bonus for shared character
// trigrams, plus the embedder's scores.
//
// Everything here is a pure function of its arguments; results that hold one
// value per document keep the documents' order. Hash tables serve counting and
// membership only: no result takes its order from them.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace qb {

// Scores documents by meaning rather than by shared words.
class Embedder {
 public:
  virtual ~Embedder() = default;
  // One similarity per document, in document order. Implementations must
  // answer exactly one score per document; callers still cope with fewer
  // or more.
  virtual std::vector<double> semantic(std::string_view query,
                                       std::span<const std::string_view> documents) const = 0;
  // True when `semantic` replaces the lexical ranking entirely.
  virtual bool dominant() const = 0;
};

namespace relevance {

// A weighted query word: the query's own tokens weigh 1.0, feedback terms
// less (at most 0.4).
struct QueryTerm {
  std::string token;
  double weight = 1.0;
};

// Three consecutive characters of one token, packed 21 bits each.
using Trigram = std::uint64_t;
constexpr Trigram trigram(char32_t a, char32_t b, char32_t c) {
  return (std::uint64_t{a} << 42) | (std::uint64_t{b} << 21) | std::uint64_t{c};
}

// The lower-cased words of the text: maximal runs of Alphabetic or Numeric
// characters of at least 3 bytes (measured before lower-casing), in text
// order with repeats. Ill-formed UTF-8 separates words.
std::vector<std::string> tokens(std::string_view text);
// The first occurrence of each token, in order.
std::vector<std::string> unique(std::span<const std::string> tokens);
// Every window of 3 characters inside each token of 3 or more characters.
std::unordered_set<Trigram> trigrams(std::span<const std::string> tokens);

// Okapi BM25 (k1 = 1.5, b = 0.75) of each document for the weighted terms;
// one score per document, as many as the shorter of `document_tokens` and
// `lengths`. idf(t) = ln((N - df + 0.5) / (df + 0.5) + 1) stays positive even
// for a term every document holds.
std::vector<double> bm25(std::span<const std::vector<std::string>> document_tokens,
                         std::span<const double> lengths, std::span<const QueryTerm> terms,
                         double average_length);

// Pseudo-relevance feedback: up to 8 terms drawn from the (at most 3) best
// documents of the first pass, none of them a query token, weighted by count
// times idf and scaled so the strongest weighs 0.4. Nothing when no document
// scored above 0. Terms of equal weight keep the order of their first
// occurrence in those documents.
std::vector<QueryTerm> feedback(std::span<const std::string> query_tokens,
                                std::span<const std::vector<std::string>> document_tokens,
                                std::span<const double> first_pass);

// The lexical ranking for the query's unique tokens (not empty): BM25 with
// feedback, plus the trigram bonus, plus the embedder's scores.
std::vector<double> rank_lexical(std::span<const std::string_view> documents,
                                 std::span<const std::string> query_tokens,
                                 std::string_view query, const Embedder& embedder);

// One score per document, higher is more relevant: all 0.0 when the query has
// no token; the embedder's scores when it dominates; the lexical ranking
// otherwise.
std::vector<double> rank(std::span<const std::string_view> documents, std::string_view query,
                         const Embedder& embedder);

// At most k document indices in ascending order: the best-scoring documents
// among those scoring at least 0.15 times the best score (which must be
// above 0; scores that are not numbers never qualify). Equal scores prefer
// the lower index.
std::vector<std::uint64_t> select(std::span<const std::string_view> documents,
                                  std::string_view query, std::uint64_t k,
                                  const Embedder& embedder);

}  // namespace relevance
}  // namespace qb
