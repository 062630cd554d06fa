/*
 * Tests the built-in word-piece model: its vocabulary table, building a model from
 * newline-separated text, splitting text into vocabulary ids, turning text into vectors, and the
 * embedder that scores documents against a query. The helper id_in looks an entry up and records a
 * failure when it is absent, id_of does the same on the shared model(), cosine compares two texts
 * through encode and dot, and length measures a vector's Euclidean norm. The last test checks that
 * concurrent calls to semantic on one embedder match a single-threaded result exactly.
 */
#include "prose/distilled.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qb::distilled {
namespace {

// A missing entry records a failure and yields 0, so the test keeps running and compares against a
// wrong id instead of dereferencing null.
std::uint32_t id_in(const Model& m, std::string_view entry) {
  const std::uint32_t* id = m.vocab.find(entry);
  EXPECT_NE(id, nullptr) << entry;
  return id == nullptr ? 0 : *id;
}

std::uint32_t id_of(std::string_view entry) {
  return id_in(model(), entry);
}

double cosine(std::string_view a, std::string_view b) { return dot(encode(a), encode(b)); }

// Squares are summed in double before the square root; EncodeGivesUnitOrZero compares the result
// with 1.0 within 1e-5 and with exactly 0.0 for blank text.
double length(const Vector& v) {
  double s = 0;
  for (const float x : v) s += static_cast<double>(x) * x;
  return std::sqrt(s);
}

TEST(Distilled, BuiltInVocabulary) {
  const Model& m = model();
  EXPECT_EQ(&m, &model());  // built once
  EXPECT_EQ(m.vocab.size(), 29525u);
  EXPECT_EQ(m.rows, 29525u);
  EXPECT_EQ(m.unk, 1u);
  EXPECT_EQ(m.longest, 18u);
  EXPECT_EQ(id_of("[PAD]"), 0u);
  EXPECT_EQ(id_of("!"), 2u);
  EXPECT_EQ(id_of("~"), 69u);
  EXPECT_EQ(id_of("the"), 999u);
  EXPECT_FALSE(m.vocab.contains("A"));
  EXPECT_FALSE(m.vocab.contains("[CLS]"));
  std::size_t continuations = 0;
  // Counts entries beginning with "##", the continuation pieces that follow the first piece of a
  // word in WordPieces.
  m.vocab.for_each([&](std::string_view entry, std::uint32_t) { continuations += entry.starts_with("##"); });
  EXPECT_EQ(continuations, 5828u);
}

TEST(Distilled, BuildFromText) {
  // CR before LF belongs to no line, an empty line takes an id without an
  // entry, a repeated line keeps the later id, the last line needs no LF.
  const std::string text = "[PAD]\r\nalpha\n\nbeta\nalpha\n[UNK]\ngamma";
  const Model m = build(text);
  EXPECT_EQ(m.vocab.size(), 5u);
  EXPECT_EQ(id_in(m, "[PAD]"), 0u);
  EXPECT_EQ(id_in(m, "alpha"), 4u);
  EXPECT_EQ(id_in(m, "beta"), 3u);
  EXPECT_EQ(id_in(m, "gamma"), 6u);
  EXPECT_EQ(m.unk, 5u);
  EXPECT_EQ(m.longest, 5u);
  EXPECT_EQ(build("a\nb\n").vocab.size(), 2u);
  EXPECT_EQ(build("alpha\nbeta").unk, 0u);  // no [UNK] entry
  EXPECT_EQ(build("").vocab.size(), 0u);
  EXPECT_FALSE(build("").vocab.contains("x"));
}

TEST(Distilled, VocabGrowsAndReassigns) {
  std::vector<std::string> keys;
  // Key i is "k" plus its number plus i % 20 x's, from k0 at 2 bytes up to 23 bytes for k999, so
  // the table sees many key lengths on its way to 1000 entries.
  for (int i = 0; i < 1000; ++i) {
    std::string& k = keys.emplace_back("k");
    k.append(std::to_string(i)).append(static_cast<std::size_t>(i % 20), 'x');
  }
  Vocab v;
  for (std::size_t i = 0; i < keys.size(); ++i) v.insert_or_assign(keys[i], static_cast<std::uint32_t>(i));
  // Every third key is reassigned to 5000; the size must stay 1000, showing that reassigning never
  // adds an entry.
  for (std::size_t i = 0; i < keys.size(); i += 3) v.insert_or_assign(keys[i], 5000);
  EXPECT_EQ(v.size(), 1000u);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_NE(v.find(keys[i]), nullptr) << keys[i];
    EXPECT_EQ(*v.find(keys[i]), i % 3 == 0 ? 5000u : i) << keys[i];
  }
  // k0 is stored with no x (0 % 20 = 0) and k2 as k2xx, so each probe differs from a stored key
  // only in length.
  EXPECT_EQ(v.find("k0x"), nullptr);  // a key with more, or less, is not the key
  EXPECT_EQ(v.find("k2"), nullptr);
}

TEST(Distilled, WordPieces) {
  // Ids follow line order: token 2, ##izer 3, ##s 4, hello 5, the comma 6, ! 7, ##é 8.
  const std::string small_text = "[PAD]\n[UNK]\ntoken\n##izer\n##s\nhello\n,\n!\n##\xc3\xa9";
  const Model small = build(small_text);
  using Ids = std::vector<std::uint32_t>;
  // The word is lower-cased and then covered by token, ##izer and ##s in that order.
  EXPECT_EQ(pieces(small, "Tokenizers"), (Ids{2, 3, 4}));
  EXPECT_EQ(pieces(small, "Hello, hello!"), (Ids{5, 6, 5, 7}));
  EXPECT_EQ(pieces(small, "tokenx"), (Ids{1}));  // the pieces before the miss are dropped
  EXPECT_EQ(pieces(small, "Token\xc3\x89"), (Ids{2, 8}));  // 'É' lower-cased before the lookup

  const Model& m = model();
  const auto ids = [&](std::initializer_list<std::string_view> entries) {
    Ids out;
    for (const auto e : entries) out.push_back(id_of(e));
    return out;
  };
  EXPECT_EQ(pieces(m, "Hello, World!"), ids({"hello", ",", "world", "!"}));
  EXPECT_EQ(pieces(m, "Tokenizers"), ids({"token", "##izer", "##s"}));
  EXPECT_EQ(pieces(m, "caf\xc3\xa9"), (Ids{m.unk}));  // no '##é'
  EXPECT_EQ(pieces(m, "price: 5\xe2\x82\xac"), ids({"price", ":", "5", "\xe2\x82\xac"}));
  EXPECT_EQ(pieces(m, "a\x01" "b"), (Ids{id_of("a"), m.unk, id_of("b")}));  // a control is a word
  EXPECT_TRUE(pieces(m, " \n\t\xc2\xa0\xe3\x80\x80").empty());
  // Ill-formed bytes are U+FFFD, a word of its own.
  EXPECT_EQ(pieces(m, "cat\xff" "dog"), (Ids{id_of("cat"), m.unk, id_of("dog")}));

  // Length limit in characters: 100 are split, 101 are unknown whole.
  const std::string hundred(100, 'a');
  const Ids split = pieces(m, hundred);
  EXPECT_GT(split.size(), 1u);
  EXPECT_EQ(std::count(split.begin(), split.end(), m.unk), 0);
  EXPECT_EQ(pieces(m, hundred + "a"), (Ids{m.unk}));
  std::string wide;
  for (int i = 0; i < 101; ++i) wide += "\xc3\xa0";  // 'à', 2 bytes each
  EXPECT_EQ(pieces(m, wide), (Ids{m.unk}));
  // A word of 1 << 20 bytes becomes a single unknown id, and the word after it is still looked up
  // normally.
  EXPECT_EQ(pieces(m, std::string(1 << 20, 'z') + " cat"), (Ids{m.unk, id_of("cat")}));
}

// Blank text yields the zero vector, whose dot with any vector is exactly 0; other text, even
// ill-formed bytes that become an unknown id, is normalised to length 1.
TEST(Distilled, EncodeGivesUnitOrZero) {
  for (const std::string_view blank : {"", "   ", "\n\n \t"}) {
    const Vector v = encode(blank);
    EXPECT_EQ(length(v), 0.0) << blank;
    EXPECT_EQ(dot(v, encode("cat")), 0.0f);
  }
  for (const std::string_view text : {"cat", "Hello, World!", "caf\xc3\xa9", "\xff\xfe"}) {
    EXPECT_NEAR(length(encode(text)), 1.0, 1e-5) << text;
  }
  // The two texts differ only in case, which pieces removes before lookup, so they encode alike.
  EXPECT_NEAR(cosine("The server is down", "the server is down"), 1.0, 1e-5);
}

TEST(Distilled, IdsWithoutRowCountButAddNothing) {
  // A vocabulary longer than the matrix: its extra entry has no row.
  const std::string text = "[PAD]\n[UNK]\ncat\n" + std::string(29522, '\n') + "beyond";
  // After [PAD], [UNK] and cat, the 29522 newlines make empty lines with ids 3 to 29524, so beyond
  // gets 29525, one past the 29525 rows counted in BuiltInVocabulary.
  const Model m = build(text);
  ASSERT_EQ(id_in(m, "beyond"), 29525u);
  // An id with no row contributes nothing, so the text holding only that word encodes to the zero
  // vector.
  EXPECT_EQ(length(encode(m, "beyond")), 0.0);
  // The mean halves the row of "cat", normalising restores it.
  const Vector both = encode(m, "cat beyond");
  const Vector cat = encode(m, "cat");
  for (std::size_t k = 0; k < kDimensions; ++k) EXPECT_NEAR(both[k], cat[k], 1e-6);
}

TEST(Distilled, RelatedWordsScoreHigher) {
  struct Case {
    std::string_view word, related, unrelated;
  };
  const std::vector<Case> cases = {
      {"cat", "dog", "tax"},
      {"error", "failure", "banana"},
      {"server", "host", "banana"},
      {"file", "directory", "apple"},
      {"database", "query", "giraffe"},
  };
  for (const Case& c : cases) {
    // The related word must win by a margin of 0.1, not merely score higher.
    EXPECT_GT(cosine(c.word, c.related), cosine(c.word, c.unrelated) + 0.1)
        << c.word << " / " << c.related << " vs " << c.unrelated;
  }
}

TEST(Distilled, EmbedderScoresDocuments) {
  const DistilledEmbedder e;
  EXPECT_TRUE(e.dominant());
  // With no documents there is nothing to score, so the result is empty.
  EXPECT_TRUE(e.semantic("anything", {}).empty());
  const std::vector<std::string_view> docs = {
      "user uploaded a new profile picture",
      "database connection failed with a timeout error",
      "",
  };
  const auto s = e.semantic("why did the db connection time out?", docs);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_GT(s[1], s[0]);
  // The empty document encodes to the zero vector, so its score is exactly 0 rather than merely
  // low.
  EXPECT_EQ(s[2], 0.0);
  // select picks index 1, the database document that semantic scored highest above.
  EXPECT_EQ(relevance::select(docs, "why did the db connection time out?", 1, e),
            (std::vector<std::uint64_t>{1}));
}

TEST(Distilled, ConcurrentUseAgrees) {
  const std::vector<std::string_view> docs = {"disk full", "network unreachable", "permission denied"};
  const DistilledEmbedder e;
  // The single-threaded scores are the reference; four threads then call semantic on the same
  // const embedder and each result must equal it exactly.
  const auto want = e.semantic("no space left on device", docs);
  std::vector<std::vector<double>> got(4);
  std::vector<std::thread> threads;
  for (auto& g : got) threads.emplace_back([&] { g = e.semantic("no space left on device", docs); });
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, want);
}

}  // namespace
}  // namespace qb::distilled
