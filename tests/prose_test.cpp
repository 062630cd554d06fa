#include "prose/prose.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wires/wire.h"

namespace qb {
namespace {

// Three prose sentences with 4, 5 and 4 key terms, none shared (13 in all):
// {The, parser, stream, quickly}, {Then, compiler, writes, optimized,
// machine}, {Finally, linker, objects, binary}.
const std::string kS0 = "The parser reads every token from the input stream quickly.";
const std::string kS1 = "Then the compiler writes optimized machine code to disk.";
const std::string kS2 = "Finally the linker joins all objects into one binary.";
const std::string kThree = kS0 + " " + kS1 + "\n\n" + kS2;

struct FixedScorer final : prose::ProseScorer {
  std::vector<std::uint64_t> order;
  std::vector<std::uint64_t> rank(const std::vector<std::string_view>&) const override {
    return order;
  }
};

TEST(Prose, IsProse) {
  const struct {
    std::string sentence;
    bool prose;
  } cases[] = {
      {"", false},
      {"One two three four five six seven.", false},  // seven words
      {"One two three four five six seven eight.", true},
      {"One two three four five six seven eight", false},  // no terminator
      {"One two three four five six seven eight;", false},
      {"Is this one a question with eight words?", true},
      // 36 letters and spaces against 57 bytes.
      {"Ports 8080 8081 8443 9090 and 3000 were open on the host!", false},
      // 58 letters and spaces against 64 bytes.
      {"The build finished in 2024 with 3 warnings and no errors at all.", true},
      // Every character a letter or a space, but two bytes per letter.
      {"\u041e\u0434\u0438\u043d \u0434\u0432\u0430 \u0442\u0440\u0438 "
       "\u0447\u0435\u0442\u044b\u0440\u0435 \u043f\u044f\u0442\u044c "
       "\u0448\u0435\u0441\u0442\u044c \u0441\u0435\u043c\u044c "
       "\u0432\u043e\u0441\u0435\u043c\u044c \u0434\u0435\u0432\u044f\u0442\u044c "
       "\u0434\u0435\u0441\u044f\u0442\u044c.",
       false},
      // Words are split on any Unicode white space, not only ASCII.
      {"One\u00a0two\u2003three four five six seven eight.", true},
  };
  for (const auto& c : cases) EXPECT_EQ(prose::is_prose(c.sentence), c.prose) << c.sentence;
}

TEST(Prose, AtomsKeepLongWordsDigitsAndCapitalised) {
  const struct {
    std::string word;
    std::string term;  // empty: not a key term
  } cases[] = {
      {"data", ""},
      {"database", "database"},
      {"IPv6", "IPv6"},
      {"API", "API"},
      {"Go", ""},
      {"Zo\u00eb", "Zo\u00eb"},
      {"\u00c9a", "\u00c9a"},
      {"(Parser),", "Parser"},
      {"--", ""},
      {"v2", "v2"},
      {"\"quoted\".", "quoted"},
  };
  for (const auto& c : cases) {
    const auto set = prose::atoms(c.word);
    if (c.term.empty()) {
      EXPECT_TRUE(set.empty()) << c.word;
    } else {
      EXPECT_EQ(set.size(), 1u) << c.word;
      EXPECT_TRUE(set.contains(c.term)) << c.word;
    }
  }
  // Terms compare byte for byte and count once.
  EXPECT_EQ(prose::atoms("Parser parser parser Parser.").size(), 2u);
}

TEST(Prose, TextsThatAreNotProseEnough) {
  const std::string two = kS0 + " " + kS1;
  std::string code;
  for (int i = 0; i < 20; ++i) {
    code.append("int value_")
        .append(std::to_string(i))
        .append(" = compute(")
        .append(std::to_string(i))
        .append(");\n");
  }
  for (const std::string& s : {kS0, kS1, kS2}) code.append("// ").append(s).append("\n");
  // Nine distinct key terms would pass; these three sentences share theirs.
  const std::string few_terms =
      "The cat sat on the mat and then it slept. The cat sat on the mat and then it slept again. "
      "The cat sat on the mat and then it slept once more.";
  for (const std::string& text : {std::string(), std::string(" \n\t "),
                                  std::string("no terminator at all here"), two, code, few_terms}) {
    EXPECT_FALSE(prose::digest(text, 1000)) << text;
  }
}

TEST(Prose, DigestOfThreeSentences) {
  // Greedy order: S1 (5 new terms), then S0 and S2 tie at 4 and the lower
  // index goes first.
  EXPECT_EQ(prose::CoverageScorer().rank({kS0, kS1, kS2}), (std::vector<std::uint64_t>{1, 0, 2}));

  EXPECT_EQ(prose::digest(kThree, 0),
            std::string("3 sentences, 1 shown covering 5 of 13 key terms\n") + kS1);
  EXPECT_EQ(prose::digest(kThree, kS1.size() + kS0.size() + 2),
            std::string("3 sentences, 2 shown covering 9 of 13 key terms\n") + kS0 + "\n" + kS1);
  // Everything fits: all shown, header still there.
  EXPECT_EQ(prose::digest(kThree, kThree.size() + 3),
            std::string("3 sentences, 3 shown covering 13 of 13 key terms\n") + kS0 + "\n" + kS1 +
                "\n" + kS2);
  // The walk stops at the first sentence that does not fit, even when a
  // shorter one after it would.
  ASSERT_GT(kS0.size(), kS2.size());
  EXPECT_EQ(prose::digest(kThree, kS1.size() + kS2.size() + 2),
            std::string("3 sentences, 1 shown covering 5 of 13 key terms\n") + kS1);
}

TEST(Prose, SentenceCut) {
  // A period inside a number cuts; a carriage return and a semicolon do not;
  // a closing quotation mark after a period opens the next piece.
  const std::string with_cr = "The parser reads every token; from the\rinput stream quickly.";
  const std::string quoted = std::string("\" ") + kS2;
  const std::string text =
      std::string("Version 3.14 is out. ") + with_cr + "\r\n" + kS1 + quoted + " trailing words";
  FixedScorer all;
  all.order = {0, 1, 2};
  const auto sel = prose::select(text, 1 << 20, all);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->sentences, (std::vector<std::string_view>{with_cr, kS1, quoted}));
  EXPECT_EQ(sel->kept, (std::vector<std::uint64_t>{0, 1, 2}));
}

// The cut looks for terminators sixteen bytes at a time. It must cut where
// a test of every byte cuts (the long way, below), with each terminator at
// every place in a block.
TEST(Prose, SentencesCutWhereEveryByteIsTested) {
  const auto long_way = [](std::string_view text) {
    std::vector<std::string_view> sentences;
    std::size_t start = 0, pieces = 0;
    const auto take = [&](std::string_view raw) {
      const std::string_view piece = wire::trim_white_space(raw);
      if (piece.empty()) return;
      ++pieces;
      if (prose::is_prose(piece)) sentences.push_back(piece);
    };
    for (std::size_t i = 0; i < text.size() && pieces < prose::kMaxPieces; ++i) {
      const char c = text[i];
      if (c != '.' && c != '!' && c != '?' && c != '\n') continue;
      take(text.substr(start, i + 1 - start));
      start = i + 1;
    }
    if (pieces < prose::kMaxPieces && start < text.size()) take(text.substr(start));
    return sentences;
  };
  FixedScorer all;
  all.order = {0, 1, 2, 3};
  std::size_t compared = 0;
  for (std::size_t pad = 0; pad < 40; ++pad) {
    for (const char cut : {'.', '!', '?', '\n'}) {
      std::string first = kS0;
      first.back() = cut == '\n' ? '!' : cut;
      const std::string text = std::string(pad, 'x') + cut + " " + first + std::string(pad % 7, ' ') + cut +
                               kS1 + "\n" + std::string(pad % 5, 'y') + "\t" + kS2 + cut;
      const auto sel = prose::select(text, 1 << 20, all);
      ASSERT_TRUE(sel) << text;
      EXPECT_EQ(sel->sentences, long_way(text)) << text;
      compared += sel->sentences.size();
    }
  }
  EXPECT_GE(compared, 40u * 4u * 3u);
}

TEST(Prose, SelectFollowsTheScorer) {
  FixedScorer scorer;
  scorer.order = {2, 0};
  auto sel = prose::select(kThree, 1 << 20, scorer);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->kept, (std::vector<std::uint64_t>{0, 2}));  // sorted
  EXPECT_EQ(sel->covered, 8u);
  EXPECT_EQ(sel->total_terms, 13u);
  // No index: nothing. Indices out of range or repeated are skipped.
  scorer.order = {};
  EXPECT_FALSE(prose::select(kThree, 1 << 20, scorer));
  scorer.order = {7, 1, 1, 99};
  sel = prose::select(kThree, 1 << 20, scorer);
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->kept, (std::vector<std::uint64_t>{1}));
}

TEST(Prose, OnlyTheFirstThousandPiecesCount) {
  // Short pieces, then three long prose sentences that make up more than
  // half of the text. With 997 pieces before them all three are tested; with
  // 998 the third is the 1001st piece and two sentences are too few.
  std::string long_tail;
  for (const std::string& s : {kS0, kS1, kS2}) {
    std::string sentence = s.substr(0, s.size() - 1);
    for (int i = 0; i < 30; ++i) sentence += " and again the parser writes its tokens";
    long_tail += sentence + ". ";
  }
  const auto text_with = [&](int pieces) {
    std::string text;
    for (int i = 0; i < pieces; ++i) text += "x.\n";
    return text + long_tail;
  };
  ASSERT_GT(long_tail.size(), 3 * 998u);
  const auto sel = prose::select(text_with(997), 1 << 20, prose::CoverageScorer());
  ASSERT_TRUE(sel);
  EXPECT_EQ(sel->sentences.size(), 3u);
  EXPECT_FALSE(prose::select(text_with(998), 1 << 20, prose::CoverageScorer()));
}

// Half the text is the bar for the prose among the first thousand pieces,
// and for the pieces themselves before any is tested: a text just at half
// gets its digest, one byte past it none, whether the unread rest is a long
// tail or the pieces that are no prose.
TEST(Prose, HalfTheTextAtTheEdge) {
  std::string prose;
  for (int i = 0; i < 1000; ++i) prose += (i % 3 == 0 ? kS0 : i % 3 == 1 ? kS1 : kS2) + " ";
  std::size_t prose_bytes = 0;
  for (int i = 0; i < 1000; ++i) prose_bytes += (i % 3 == 0 ? kS0 : i % 3 == 1 ? kS1 : kS2).size();
  const auto digest_of = [](const std::string& text) {
    return prose::select(text, 1 << 20, prose::CoverageScorer()).has_value();
  };
  // The rest, past the thousandth piece, is never read.
  const std::string rest(2 * prose_bytes - prose.size(), 'x');
  EXPECT_TRUE(digest_of(prose + rest));
  EXPECT_FALSE(digest_of(prose + rest + "x"));
  // Pieces that are no prose make up the rest: they are read and tested.
  std::string mixed;
  for (int i = 0; i < 9; ++i) mixed += (i % 3 == 0 ? kS0 : i % 3 == 1 ? kS1 : kS2) + " ";
  std::size_t mixed_prose = 0;
  for (int i = 0; i < 9; ++i) mixed_prose += (i % 3 == 0 ? kS0 : i % 3 == 1 ? kS1 : kS2).size();
  std::string filler;
  while (mixed.size() + filler.size() + 3 <= 2 * mixed_prose) filler += "no.";
  filler.append(2 * mixed_prose - mixed.size() - filler.size(), 'x');
  EXPECT_TRUE(digest_of(mixed + filler));
  EXPECT_FALSE(digest_of(mixed + filler + "x"));
}

// ---------------------------------------------------------------------------
// Summary and shrink

std::string summary_header(int k, int n, int percent, int dropped) {
  return "[prose summary: " + std::to_string(k) + " of " + std::to_string(n) +
         " sentences kept, ~" + std::to_string(percent) + "% of key terms; " +
         std::to_string(dropped) + " dropped, call resolve for the full text]\n";
}

TEST(ProseSummary, HeaderAndKeptSentences) {
  ASSERT_GT(kS1.size(), kS2.size());
  FixedScorer first_then_rest;
  first_then_rest.order = {0, 1, 2};
  FixedScorer two_only;
  two_only.order = {2, 0};
  const prose::CoverageScorer coverage;
  const struct {
    const char* name;
    const prose::ProseScorer& scorer;
    std::uint64_t budget;
    std::optional<std::string> want;
  } cases[] = {
      // Everything fits: a summary would hide nothing.
      {"all fit", coverage, 1 << 20, std::nullopt},
      // Budget 0 still keeps the scorer's first sentence, the one with the
      // most key terms (5 of 13: 38 %, the remainder discarded).
      {"budget 0", coverage, 0, summary_header(1, 3, 38, 2) + kS1},
      // The walk stops at sentence 1, which overflows; sentence 2 would
      // have fitted but is never looked at and counts as dropped.
      {"stop at overflow", first_then_rest, kS0.size() + 1 + kS2.size() + 1,
       summary_header(1, 3, 30, 2) + kS0},
      // A ranking shorter than the sentences: kept ones in text order, one
      // a line.
      {"short ranking", two_only, 1 << 20, summary_header(2, 3, 61, 1) + kS0 + "\n" + kS2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prose::summary(kThree, c.budget, c.scorer), c.want) << c.name;
  }
  EXPECT_FALSE(prose::summary("Not prose at all: 1, 2, 3.", 0, coverage));
}

TEST(ProseSummary, PercentOfEightTerms) {
  // Eight key terms in all: the kept sentence covers five of them.
  const std::string five = "Parsing handles tokens while Alpha and Omega wait here.";
  const std::string two = "The lexer then sees those two extra things appear here.";
  const std::string one = "The lexer then sees those tokens appear right there.";
  const std::string text = five + " " + two + " " + one;
  FixedScorer scorer;
  scorer.order = {0};
  const auto sel = prose::select(text, 0, scorer);
  ASSERT_TRUE(sel);
  ASSERT_EQ(sel->total_terms, 8u);
  ASSERT_EQ(sel->covered, 5u);
  EXPECT_EQ(prose::summary(text, 0, scorer), summary_header(1, 3, 62, 2) + five);
}

std::string shrunk_header(int percent, int dropped) {
  return "[prose shrunk: ~" + std::to_string(percent) + "% of characters kept, " +
         std::to_string(dropped) + " spans dropped, call resolve for the full text]\n";
}

TEST(ProseShrink, Spans) {
  using Spans = std::vector<prose::Span>;
  const std::string forty = "0123456789abcdefghijABCDEFGHIJklmnopqrst";
  const std::string e_acute = "\u00e9";  // two bytes
  const std::string accents = e_acute + e_acute + e_acute + e_acute + e_acute + "aaaaa";
  const std::string spaced = "Alpha.xx   yyBeta.";
  const std::string middle = "\u2026 abcdefghijABCDEFGHIJ \u2026";
  const struct {
    const char* name;
    std::string text;
    Spans spans;
    std::optional<std::string> want;
  } cases[] = {
      {"worked example", "Alpha beta. Gamma delta. Epsilon.", {{0, 11}, {25, 33}},
       shrunk_header(57, 1) + "Alpha beta. \u2026 Epsilon."},
      {"no spans", forty, {}, std::nullopt},
      // Empty, reversed, past the end, or cutting a character: unusable.
      {"only unusable", accents, {{3, 3}, {4, 2}, {8, 16}, {0, 1}, {1, 4}}, std::nullopt},
      {"unusable skipped", accents, {{0, 1}, {0, 4}}, shrunk_header(20, 1) + e_acute + e_acute + " \u2026"},
      {"touching spans merge", forty, {{20, 30}, {10, 20}}, shrunk_header(50, 2) + middle},
      {"contained span merges", forty, {{10, 30}, {12, 15}}, shrunk_header(50, 2) + middle},
      {"whole text, out of order", forty, {{20, 40}, {0, 25}, {5, 6}}, std::nullopt},
      // Trimmed pieces; a span of white space only leaves an empty piece.
      {"white space", spaced, {{0, 6}, {8, 11}, {13, 18}},
       shrunk_header(77, 2) + "Alpha. \u2026  \u2026 Beta."},
      {"trimmed piece", "one  two  three", {{3, 10}}, shrunk_header(46, 2) + "\u2026 two \u2026"},
      // The percentage counts characters, not bytes (10 of 15 bytes).
      {"characters", accents, {{0, 10}}, shrunk_header(50, 1) + e_acute + e_acute + e_acute +
                                               e_acute + e_acute + " \u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(prose::shrink(c.text, c.spans), c.want) << c.name;
  }
}
}  // namespace
}  // namespace qb
