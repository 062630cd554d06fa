/*
 * Scores documents against a query. `rank` tokenises the query and either returns the embedder's
 * scores as they are, or calls `rank_lexical`. That path tokenises each document once, runs `bm25`
 * with the query tokens, and adds terms that `feedback` draws from the best first-pass documents.
 * It then runs `bm25` again, adds a trigram-share bonus and adds the embedder's scores. `select`
 * keeps up to k of the documents that score at least a share of the best. The counting loops stamp
 * each slot with d + 1, so a term counts once per document without clearing any array between
 * documents.
 */
#include "prose/relevance.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <functional>
#include <unordered_map>
#include <utility>

#include "platform/unicode.h"

namespace qb::relevance {

namespace {

// Besides the BM25 k1 and b, these set the feedback limits (3 documents, 8 terms, top weight 0.4),
// the trigram bonus (earned at a 34% share and worth 0.6 times that share) and select's threshold
// of 15% of the best score.
constexpr double kK1 = 1.5;
constexpr double kB = 0.75;
constexpr std::size_t kFeedbackDocuments = 3;
constexpr std::size_t kFeedbackTerms = 8;
constexpr double kFeedbackWeight = 0.4;
constexpr double kTrigramShare = 0.34;
constexpr double kTrigramBonus = 0.6;
constexpr double kSelectShare = 0.15;

// Used for bytes below 0x80, so ASCII text never goes through the decoder.
bool ascii_alphanumeric(unsigned char b) {
  return (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
}

// The standard string hash under another name: libstdc++ scans small
// tables of keys with a standard hash linearly, comparing bytes with every
// key, while the per-document lookups here want the hash to decide.
struct TokenHash {
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TokenMap = std::unordered_map<std::string_view, V, TokenHash>;
using TokenSet = std::unordered_set<std::string_view, TokenHash>;

// With n = 10 documents, df = 10 gives ln(0.5 / 10.5 + 1) ≈ 0.047, still above zero, and df = 0
// gives ln(22) ≈ 3.09.
double idf(double n, double df) { return std::log((n - df + 0.5) / (df + 0.5) + 1.0); }

// Calls f(c) for each character of a token (tokens are well-formed UTF-8).
template <class F>
void for_each_char(std::string_view token, F&& f) {
  for (std::size_t pos = 0; pos < token.size();) {
    std::size_t len = 0;
    const char32_t c = unicode::decode(token, pos, len);
    pos += len;
    f(c);
  }
}

// Calls f(trigram) for each window of 3 characters in the token.
template <class F>
void for_each_trigram(std::string_view token, F&& f) {
  // a and b hold the two previous characters and f fires from the third character on, so "abcd"
  // yields (a,b,c) and (b,c,d) and a two-character token yields nothing.
  char32_t a = 0, b = 0;
  std::size_t seen = 0;
  for_each_char(token, [&](char32_t c) {
    if (++seen >= 3) f(trigram(a, b, c));
    a = b;
    b = c;
  });
}

// Stable order of indices by score, highest first; ties keep ascending index.
void sort_by_score(std::vector<std::size_t>& indices, std::span<const double> scores) {
  // Callers pass indices in ascending order, so the stable sort is what makes equal scores prefer
  // the lower index.
  std::stable_sort(indices.begin(), indices.end(),
                   [&](std::size_t x, std::size_t y) { return scores[x] > scores[y]; });
}

}  // namespace

std::vector<std::string> tokens(std::string_view text) {
  std::vector<std::string> out;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Skip to the start of a run, then find its end.
    std::size_t start = pos;
    bool in_run = false;
    bool ascii = true;
    // Before a run starts this loop skips non-alphanumeric characters. Inside a run it stops on
    // the first one and leaves pos there, so the outer loop resumes from that character.
    while (pos < text.size()) {
      std::size_t len = 1;
      bool alnum;
      if (s[pos] < 0x80) {
        alnum = ascii_alphanumeric(s[pos]);
      } else {
        // decode sets len to the character's byte length. A non-ASCII alphanumeric can only start
        // or extend the current run, so ascii describes the word alone.
        alnum = unicode::is_alphanumeric(unicode::decode(text, pos, len));
        if (alnum) ascii = false;
      }
      if (alnum && !in_run) {
        in_run = true;
        start = pos;
      } else if (!alnum && in_run) {
        break;
      }
      pos += len;
    }
    // The length is in bytes: "ab" is dropped, but "éé" (4 bytes, two characters) is kept.
    if (!in_run || pos - start < 3) continue;
    const std::string_view word = text.substr(start, pos - start);
    // Pure-ASCII words are lower-cased byte by byte in place; any other word goes through
    // unicode::to_lower.
    if (ascii) {
      std::string& t = out.emplace_back(word);
      for (char& ch : t) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
    } else {
      out.push_back(unicode::to_lower(word));
    }
  }
  return out;
}

std::vector<std::string> unique(std::span<const std::string> tokens) {
  std::vector<std::string> out;
  TokenSet seen;
  for (const std::string& t : tokens) {
    if (seen.insert(t).second) out.push_back(t);
  }
  return out;
}

std::unordered_set<Trigram> trigrams(std::span<const std::string> tokens) {
  std::unordered_set<Trigram> out;
  for (const std::string& t : tokens) for_each_trigram(t, [&](Trigram g) { out.insert(g); });
  return out;
}

std::vector<double> bm25(std::span<const std::vector<std::string>> document_tokens,
                         std::span<const double> lengths, std::span<const QueryTerm> terms,
                         double average_length) {
  // Distinct term tokens get slots; a slot lists its terms in list order, so
  // a term given twice counts twice, as it would written out.
  TokenMap<std::uint32_t> slot_of;
  std::vector<std::vector<std::uint32_t>> slot_terms;
  std::vector<std::uint32_t> term_slot(terms.size());
  for (std::size_t i = 0; i < terms.size(); ++i) {
    // A new token gets the next slot number. For terms ["cat", "dog", "cat"], cat gets slot 0 with
    // terms {0, 2} and dog gets slot 1 with term {1}.
    const auto [it, fresh] = slot_of.try_emplace(terms[i].token, static_cast<std::uint32_t>(slot_terms.size()));
    if (fresh) slot_terms.emplace_back();
    slot_terms[it->second].push_back(static_cast<std::uint32_t>(i));
    term_slot[i] = it->second;
  }
  const std::size_t slots = slot_terms.size();

  // Document frequencies: a stamp per slot counts each document once.
  std::vector<double> df(slots, 0.0);
  // Stamps hold d + 1, so the initial zero never matches document 0.
  std::vector<std::size_t> stamp(slots, 0);
  for (std::size_t d = 0; d < document_tokens.size(); ++d) {
    for (const std::string& t : document_tokens[d]) {
      const auto it = slot_of.find(t);
      if (it == slot_of.end() || stamp[it->second] == d + 1) continue;
      stamp[it->second] = d + 1;
      df[it->second] += 1.0;
    }
  }
  const double n = static_cast<double>(document_tokens.size());
  std::vector<double> slot_idf(slots);
  for (std::size_t s = 0; s < slots; ++s) slot_idf[s] = idf(n, df[s]);

  // Document frequencies above count every tokenised document, but only the first `count`
  // documents receive a score.
  const std::size_t count = std::min(document_tokens.size(), lengths.size());
  std::vector<double> scores(count, 0.0);
  std::vector<double> tf(slots, 0.0);
  std::vector<std::uint32_t> touched;
  std::vector<std::uint32_t> present;
  for (std::size_t d = 0; d < count; ++d) {
    touched.clear();
    for (const std::string& t : document_tokens[d]) {
      const auto it = slot_of.find(t);
      if (it == slot_of.end()) continue;
      // A zero tf marks the slot's first hit in this document. The touched list lets the reset at
      // the end of the loop clear only those slots, which keeps tf all zero before the next
      // document.
      if (tf[it->second] == 0.0) touched.push_back(it->second);
      tf[it->second] += 1.0;
    }
    // Sum in term-list order, visiting only the terms this document holds.
    present.clear();
    for (const std::uint32_t s : touched) present.insert(present.end(), slot_terms[s].begin(), slot_terms[s].end());
    // Sorting by term index makes the floating-point sum run in term-list order, whatever order
    // the tokens have in the document.
    std::sort(present.begin(), present.end());
    // This is k1 · (1 − b + b · len / avg). With len 20 and avg 10, k = 2.625, and a term seen
    // twice adds 2 · 2.5 / 4.625 ≈ 1.08 times its idf and weight.
    const double k = ((lengths[d] * kB) / average_length + (1.0 - kB)) * kK1;
    double score = 0.0;
    for (const std::uint32_t i : present) {
      const double f = tf[term_slot[i]];
      score += (f * (kK1 + 1.0)) * (slot_idf[term_slot[i]] * terms[i].weight) / (k + f);
    }
    scores[d] = score;
    for (const std::uint32_t s : touched) tf[s] = 0.0;
  }
  return scores;
}

std::vector<QueryTerm> feedback(std::span<const std::string> query_tokens,
                                std::span<const std::vector<std::string>> document_tokens,
                                std::span<const double> first_pass) {
  const std::size_t n = std::min(document_tokens.size(), first_pass.size());
  std::vector<std::size_t> top;
  for (std::size_t i = 0; i < n; ++i) {
    if (first_pass[i] > 0.0) top.push_back(i);
  }
  // When no document scored above zero, no terms are added and the second pass repeats the first.
  if (top.empty()) return {};
  sort_by_score(top, first_pass);
  if (top.size() > kFeedbackDocuments) top.resize(kFeedbackDocuments);

  const TokenSet query(query_tokens.begin(), query_tokens.end());
  // Counted tokens in order of first occurrence, so that ties are decided
  // the same way on every run.
  TokenMap<std::size_t> index_of;
  std::vector<std::string_view> counted;
  std::vector<double> weight;
  for (const std::size_t d : top) {
    for (const std::string& t : document_tokens[d]) {
      // Query tokens are skipped, so feedback never adds a second copy of a query term.
      if (query.contains(t)) continue;
      const auto [it, fresh] = index_of.try_emplace(t, counted.size());
      if (fresh) {
        counted.push_back(t);
        weight.push_back(0.0);
      }
      // This counts raw occurrences in the top documents; the count is multiplied by idf over all
      // documents below.
      weight[it->second] += 1.0;
    }
  }
  if (counted.empty()) return {};

  std::vector<double> df(counted.size(), 0.0);
  std::vector<std::size_t> stamp(counted.size(), 0);
  for (std::size_t d = 0; d < document_tokens.size(); ++d) {
    for (const std::string& t : document_tokens[d]) {
      const auto it = index_of.find(t);
      if (it == index_of.end() || stamp[it->second] == d + 1) continue;
      stamp[it->second] = d + 1;
      df[it->second] += 1.0;
    }
  }
  const double docs = static_cast<double>(document_tokens.size());
  for (std::size_t i = 0; i < counted.size(); ++i) weight[i] = weight[i] * idf(docs, df[i]);

  std::vector<std::size_t> order(counted.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  sort_by_score(order, weight);
  if (order.size() > kFeedbackTerms) order.resize(kFeedbackTerms);
  // order is sorted, so its front holds the largest weight; the 1e-9 floor avoids a division by
  // zero. Weights 6 and 3 become 0.4 and 0.2.
  const double max = std::max(weight[order.front()], 1e-9);
  std::vector<QueryTerm> out;
  out.reserve(order.size());
  for (const std::size_t i : order) out.push_back({std::string(counted[i]), (weight[i] * kFeedbackWeight) / max});
  return out;
}

std::vector<double> rank_lexical(std::span<const std::string_view> documents,
                                 std::span<const std::string> query_tokens,
                                 std::string_view query, const Embedder& embedder) {
  const std::size_t n = documents.size();
  // Each document is tokenised once; both passes, the feedback and the
  // trigram bonus reuse the lists.
  std::vector<std::vector<std::string>> doc_tokens;
  doc_tokens.reserve(n);
  std::vector<double> lengths;
  lengths.reserve(n);
  double total = 0.0;
  for (const std::string_view d : documents) {
    doc_tokens.push_back(tokens(d));
    lengths.push_back(static_cast<double>(doc_tokens.back().size()));
    total += lengths.back();
  }
  // Flooring the average at 1 keeps bm25's division sound even when no document has a token.
  const double average = n == 0 ? 1.0 : std::max(total / static_cast<double>(n), 1.0);

  std::vector<QueryTerm> terms;
  terms.reserve(query_tokens.size() + kFeedbackTerms);
  for (const std::string& t : query_tokens) terms.push_back({t, 1.0});
  const std::vector<double> first = bm25(doc_tokens, lengths, terms, average);
  // The second pass weighs the query tokens again at 1.0 alongside the feedback terms.
  for (QueryTerm& t : feedback(query_tokens, doc_tokens, first)) terms.push_back(std::move(t));
  std::vector<double> scores = bm25(doc_tokens, lengths, terms, average);

  // Trigram bonus. Counting the query's trigrams met in a document, each
  // once, gives the size of the intersection of the two trigram sets
  // without building the document's set.
  std::unordered_map<Trigram, std::uint32_t> query_trigram;
  for (const std::string& t : query_tokens) {
    for_each_trigram(t, [&](Trigram g) {
      // The value is a dense index into the stamp array. A repeated trigram keeps its first index,
      // so the set of distinct trigrams is what gets counted.
      query_trigram.try_emplace(g, static_cast<std::uint32_t>(query_trigram.size()));
    });
  }
  if (!query_trigram.empty()) {
    const double total_trigrams = static_cast<double>(query_trigram.size());
    std::vector<std::size_t> stamp(query_trigram.size(), 0);
    for (std::size_t d = 0; d < n; ++d) {
      std::size_t shared = 0;
      for (const std::string& t : doc_tokens[d]) {
        for_each_trigram(t, [&](Trigram g) {
          const auto it = query_trigram.find(g);
          if (it == query_trigram.end() || stamp[it->second] == d + 1) return;
          stamp[it->second] = d + 1;
          ++shared;
        });
      }
      const double share = static_cast<double>(shared) / total_trigrams;
      // With 10 distinct query trigrams, a document sharing 4 gets share 0.4 and a bonus of 0.24,
      // while one sharing 3 (0.3) gets nothing.
      if (share >= kTrigramShare) scores[d] += kTrigramBonus * share;
    }
  }

  const std::vector<double> semantic = embedder.semantic(query, documents);
  // Semantic scores are added only where both lists have an entry; surplus entries on either side
  // are ignored.
  for (std::size_t i = 0; i < std::min(scores.size(), semantic.size()); ++i) scores[i] += semantic[i];
  return scores;
}

std::vector<double> rank(std::span<const std::string_view> documents, std::string_view query,
                         const Embedder& embedder) {
  // Repeats are removed so that a word written twice in the query does not get two slots' worth of
  // weight in bm25.
  const std::vector<std::string> query_tokens = unique(tokens(query));
  if (documents.empty()) return {};
  if (query_tokens.empty()) return std::vector<double>(documents.size(), 0.0);
  if (embedder.dominant()) {
    // One score per document whatever the embedder answers: a missing score
    // counts as no relevance, and extra ones must not name documents that do
    // not exist.
    std::vector<double> scores = embedder.semantic(query, documents);
    scores.resize(documents.size(), 0.0);
    return scores;
  }
  return rank_lexical(documents, query_tokens, query, embedder);
}

std::vector<std::uint64_t> select(std::span<const std::string_view> documents,
                                  std::string_view query, std::uint64_t k,
                                  const Embedder& embedder) {
  const std::vector<double> scores = rank(documents, query, embedder);
  // max starts at 0, so when every score is zero or negative, nothing is selected.
  double max = 0.0;
  for (const double s : scores) {
    if (s > max) max = s;  // false for NaN
  }
  if (!(max > 0.0)) return {};
  // For a best score of 10, documents need at least 1.5 to qualify.
  const double threshold = kSelectShare * max;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (scores[i] >= threshold) candidates.push_back(i);
  }
  sort_by_score(candidates, scores);
  if (candidates.size() > k) candidates.resize(static_cast<std::size_t>(k));
  // Candidates are truncated by score first and then put back in ascending index order for the
  // result.
  std::sort(candidates.begin(), candidates.end());
  return {candidates.begin(), candidates.end()};
}

}  // namespace qb::relevance
