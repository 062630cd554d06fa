#include "prose/relevance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace qb::relevance {
namespace {

// Answers fixed scores and records whether it was asked.
class FixedEmbedder final : public Embedder {
 public:
  FixedEmbedder(std::vector<double> scores, bool dominant) : scores_(std::move(scores)), dominant_(dominant) {}
  std::vector<double> semantic(std::string_view, std::span<const std::string_view>) const override {
    ++calls;
    return scores_;
  }
  bool dominant() const override {
    ++calls;
    return dominant_;
  }
  mutable int calls = 0;

 private:
  std::vector<double> scores_;
  bool dominant_;
};

const FixedEmbedder kSilent({}, false);

std::vector<std::vector<std::string>> tokenize_all(const std::vector<std::string_view>& docs) {
  std::vector<std::vector<std::string>> out;
  for (const auto d : docs) out.push_back(tokens(d));
  return out;
}

TEST(Relevance, Tokens) {
  struct Case {
    std::string_view text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"to be or not", {"not"}},
      {"a b c", {}},
      {"Hello, World! hello", {"hello", "world", "hello"}},
      {"foo_bar-baz.qux", {"foo", "bar", "baz", "qux"}},
      {"404 Not-Found x9z", {"404", "not", "found", "x9z"}},
      {"\xc3\x89" "a ab", {"\xc3\xa9" "a"}},                   // 'Éa' is 3 bytes and stays
      {"abc\xff" "def\xc3", {"abc", "def"}},                   // ill-formed bytes separate words
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3 x",                   // ΟΔΟΣ: final sigma at the end
       {"\xce\xbf\xce\xb4\xce\xbf\xcf\x82"}},
      {"\xe4\xb8\xad\xe6\x96\x87\xe2\x82\xac\xe5\xad\x97",  // 中文€字: '€' splits; '字' alone is 3 bytes
       {"\xe4\xb8\xad\xe6\x96\x87", "\xe5\xad\x97"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.text), c.want) << c.text;
}

TEST(Relevance, UniqueAndTrigrams) {
  const std::vector<std::string> toks = {"parser", "ab", "parser", "\xc3\xa9t\xc3\xa9", "xyz"};
  EXPECT_EQ(unique(toks), (std::vector<std::string>{"parser", "ab", "\xc3\xa9t\xc3\xa9", "xyz"}));
  const auto set = trigrams(toks);
  // par ars rse ser, 'été' by characters, xyz; "ab" gives nothing.
  EXPECT_EQ(set.size(), 6u);
  EXPECT_TRUE(set.contains(trigram(U'r', U's', U'e')));
  EXPECT_TRUE(set.contains(trigram(U'é', U't', U'é')));
  EXPECT_TRUE(set.contains(trigram(U'x', U'y', U'z')));
}

TEST(Relevance, Bm25ExactValues) {
  // One document holding the term once at average length: K = 1.5 and the
  // score is (1 * 2.5) * idf / (1.5 + 1) = idf.
  const std::vector<std::vector<std::string>> one = {{"alpha", "beta"}};
  const std::vector<double> len = {2.0};
  const std::vector<QueryTerm> terms = {{"alpha", 1.0}};
  const double idf_all = std::log(0.5 / 1.5 + 1.0);
  EXPECT_DOUBLE_EQ(bm25(one, len, terms, 2.0)[0], idf_all);
  EXPECT_GT(idf_all, 0.0);  // a term every document holds still counts

  // Three documents, the term in one: idf = ln(2.5 / 1.5 + 1); weight scales
  // linearly; a repeated term counts twice; absent terms add nothing.
  const std::vector<std::vector<std::string>> three = {{"alpha", "beta"}, {"gamma", "delta"}, {"beta", "beta"}};
  const std::vector<double> lens = {2.0, 2.0, 2.0};
  const double idf1 = std::log(2.5 / 1.5 + 1.0);
  const std::vector<QueryTerm> weighted = {{"alpha", 0.5}, {"omega", 1.0}, {"alpha", 0.5}};
  const auto s = bm25(three, lens, weighted, 2.0);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_DOUBLE_EQ(s[0], idf1);
  EXPECT_EQ(s[1], 0.0);
  EXPECT_EQ(s[2], 0.0);
  // As many scores as the shorter list.
  EXPECT_EQ(bm25(three, std::vector<double>{2.0}, terms, 2.0).size(), 1u);
  EXPECT_TRUE(bm25({}, {}, terms, 1.0).empty());
}

TEST(Relevance, Bm25SaturatesAndNormalisesLength) {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "needle ";
  std::string once = "needle";
  for (int i = 0; i < 9; ++i) once += " hay";
  const std::string longer = once + " more hay here and there";
  const std::vector<std::string_view> docs = {ten, once, longer, "nothing relevant"};
  const auto toks = tokenize_all(docs);
  std::vector<double> lens;
  double total = 0;
  for (const auto& t : toks) {
    lens.push_back(static_cast<double>(t.size()));
    total += lens.back();
  }
  const std::vector<QueryTerm> terms = {{"needle", 1.0}};
  const auto s = bm25(toks, lens, terms, total / 4);
  EXPECT_GT(s[0], s[1]);
  EXPECT_LT(s[0], 10 * s[1]);
  EXPECT_GT(s[1], s[2]);
  EXPECT_EQ(s[3], 0.0);
}

TEST(Relevance, Feedback) {
  // Five documents match the query token "disk" with falling strength; only
  // the best three lend terms.
  const std::vector<std::string_view> docs = {
      "disk disk disk full quota exceeded",
      "disk disk full inode",
      "disk full volume",
      "disk unrelated zebra",
      "nothing here at all",
  };
  const auto toks = tokenize_all(docs);
  const std::vector<std::string> query = {"disk"};
  std::vector<double> lens;
  for (const auto& t : toks) lens.push_back(static_cast<double>(t.size()));
  const std::vector<QueryTerm> q = {{"disk", 1.0}};
  const auto first = bm25(toks, lens, q, 4.0);
  const auto terms = feedback(query, toks, first);
  ASSERT_FALSE(terms.empty());
  EXPECT_LE(terms.size(), 8u);
  EXPECT_EQ(terms[0].token, "full");  // in all three, so the most counted
  EXPECT_DOUBLE_EQ(terms[0].weight, 0.4);
  for (const auto& t : terms) {
    EXPECT_NE(t.token, "disk");
    EXPECT_NE(t.token, "zebra");  // fourth-best document
    EXPECT_LE(t.weight, 0.4);
    EXPECT_GT(t.weight, 0.0);
  }

  // No positive first pass: no feedback.
  EXPECT_TRUE(feedback(query, toks, std::vector<double>(5, 0.0)).empty());

  // At most 8 terms, even from a document with many distinct words.
  const std::vector<std::vector<std::string>> wide = {
      {"key", "w1", "w2", "w3", "w4", "w5", "w6", "w7", "w8", "w9", "w10"}};
  const std::vector<std::string> key = {"key"};
  const auto capped = feedback(key, wide, std::vector<double>{1.0});
  EXPECT_EQ(capped.size(), 8u);
  EXPECT_EQ(capped[0].token, "w1");  // equal weights keep first occurrence order
}

TEST(Relevance, RankEdgeCases) {
  FixedEmbedder dominant({0.7, 0.1}, true);
  EXPECT_TRUE(rank({}, "disk full", dominant).empty());
  EXPECT_TRUE(select({}, "disk full", 3, dominant).empty());

  // No query token: zeros, and the embedder is never asked.
  const std::vector<std::string_view> docs = {"disk full", "cpu idle"};
  EXPECT_EQ(rank(docs, "a b c", dominant), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(dominant.calls, 0);
  EXPECT_TRUE(select(docs, "a b c", 3, dominant).empty());

  // Dominant: exactly the embedder's scores.
  EXPECT_EQ(rank(docs, "to be or not", dominant), (std::vector<double>{0.7, 0.1}));

  // A dominant embedder answering too few or too many scores still yields
  // one score per document, so no index past the documents is selected.
  const FixedEmbedder longer({0.0, 0.0, 0.0, 9.0}, true);
  EXPECT_EQ(rank(docs, "disk", longer), (std::vector<double>{0.0, 0.0}));
  EXPECT_TRUE(select(docs, "disk", 3, longer).empty());
  const FixedEmbedder shorter({0.5}, true);
  EXPECT_EQ(rank(docs, "disk", shorter), (std::vector<double>{0.5, 0.0}));
}

TEST(Relevance, LexicalAddsEmbedderScores) {
  const std::vector<std::string_view> docs = {"disk full on volume", "cpu idle", "disk quota exceeded"};
  const auto base = rank(docs, "Disk space", kSilent);
  ASSERT_EQ(base.size(), 3u);
  EXPECT_GT(base[0], 0.0);
  EXPECT_EQ(base[1], 0.0);
  EXPECT_GT(base[2], 0.0);
  const FixedEmbedder extra({1.0, 2.0, 3.0}, false);
  const auto plus = rank(docs, "Disk space", extra);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_DOUBLE_EQ(plus[i], base[i] + static_cast<double>(i + 1));
}

TEST(Relevance, TrigramBonus) {
  // No document holds the token "parser", so BM25 and feedback give 0 and
  // only the bonus remains: parsers shares 4/4, parsing 2/4, arson 1/4.
  const std::vector<std::string_view> docs = {"parsers", "parsing", "arson", "lexer"};
  const auto s = rank(docs, "parser", kSilent);
  ASSERT_EQ(s.size(), 4u);
  EXPECT_DOUBLE_EQ(s[0], 0.6);
  EXPECT_DOUBLE_EQ(s[1], 0.3);
  EXPECT_EQ(s[2], 0.0);
  EXPECT_EQ(s[3], 0.0);
}

TEST(Relevance, Select) {
  const std::vector<std::string_view> docs = {"a", "b", "c", "d"};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::vector<double> scores;
    std::uint64_t k;
    std::vector<std::uint64_t> want;
  };
  const std::vector<Case> cases = {
      {{10, 2, 1.4, 0}, 4, {0, 1}},  // threshold 1.5
      {{10, 2, 1.4, 0}, 1, {0}},
      {{10, 2, 1.4, 0}, 0, {}},
      {{5, 1, 5, 0}, 1, {0}},        // equal top scores: the lower index
      {{1, 1, 9, 8}, 2, {2, 3}},     // ascending even when a later one scored higher
      {{1, 3, 9, 8}, 2, {2, 3}},
      {{0, 0, 0, 0}, 4, {}},
      {{-1, -2, -3, -4}, 4, {}},
      {{nan, 2, nan, 1}, 4, {1, 3}},  // not a number never qualifies nor sets the top
      {{nan, nan, nan, nan}, 4, {}},
  };
  for (const Case& c : cases) {
    const FixedEmbedder e(c.scores, true);
    EXPECT_EQ(select(docs, "query", c.k, e), c.want) << c.scores[0] << "," << c.scores[1] << " k=" << c.k;
  }
}

TEST(Relevance, SelectLexical) {
  const std::vector<std::string_view> docs = {
      R"({"host":"web-1","status":"ok","message":"served request"})",
      R"({"host":"db-1","status":"error","message":"connection timeout to replica"})",
      R"({"host":"web-2","status":"ok","message":"served request"})",
      R"({"host":"db-2","status":"error","message":"replica lag high"})",
  };
  EXPECT_EQ(select(docs, "why is the replica timing out?", 1, kSilent), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(select(docs, "replica errors", 2, kSilent), (std::vector<std::uint64_t>{1, 3}));
}

}  // namespace
}  // namespace qb::relevance
