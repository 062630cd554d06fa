/*
 * Tests the analyzers that compare a compressed segment with its original inside a Trace of
 * numbered turns. Fabrication judges "path:line:content" claims, NumericDrift judges named and
 * bare numbers, and ArtifactLoss judges dropped paths, tool ids and hex strings. The grouped and
 * referenced_later helpers are tested too. A dropped item counts only when a turn with a higher
 * index mentions it, and only segment texts are searched, never originals. Findings carry the
 * trace id, expected and observed text, message, turn index and kind.
 */
#include "analyzers/detectors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qb::analyzers::detectors {
namespace {

using core::Segment;
using core::Trace;
using core::Turn;

// A trace whose first turn (index `first`) holds one compressed segment and,
// when `later` is given, a second turn of index `later_index` with a plain
// segment holding `later`.
Trace compressed(std::string original, std::string text, std::uint64_t first = 0,
                 std::string later = {}, std::uint64_t later_index = 1) {
  std::vector<Turn> turns;
  // The segment's text comes first and its original second, and "t1" becomes the trace id in every
  // finding.
  turns.emplace_back(first, std::vector<Segment>{Segment(std::move(text), std::move(original))});
  // An empty `later` adds no second turn, so nothing in the trace counts as later.
  if (!later.empty()) turns.emplace_back(later_index, std::vector<Segment>{Segment(std::move(later))});
  return Trace("t1", "test", std::move(turns));
}

// Traces with no turns, with an empty turn, or with only plain segments yield nothing, since no
// segment carries an original.
TEST(Detectors, NothingToCompare) {
  std::vector<Trace> traces;
  traces.emplace_back();  // no turns
  traces.emplace_back("t", "s", std::vector<Turn>{Turn(3, {})});
  traces.emplace_back("t", "s", std::vector<Turn>{Turn(0, {Segment("src/a.c:1:x port=1 1234 a/b/c")}),
                                                  Turn(1, {Segment("1234 a/b/c")})});
  for (const auto& a : analyzers::all()) {
    for (const Trace& t : traces) EXPECT_TRUE(a->analyze(t).empty()) << a->id();
  }
}

TEST(Detectors, IdenticalTextGivesNothing) {
  const std::string text = "src/a.rs:12: let x = 1;\nport=8080 retries: 3\nsee src/b.rs and 404\n";
  // Even when a later turn names the values, identical text and original yield no finding.
  const Trace t = compressed(text, text, 0, "src/b.rs 404 8080 3");
  for (const auto& a : analyzers::all()) EXPECT_TRUE(a->analyze(t).empty()) << a->id();
}

TEST(Fabrication, ClaimsJudgedAgainstTheOriginal) {
  const Trace t = compressed("src/a.rs:12: let x = 1;\nsrc/a.rs:13: y\n",
                             "src/a.rs:12: let x = 2;\nsrc/a.rs:13: y\nsrc/b.rs:4:z\nsrc/b.rs:4:z\n", 7);
  const auto f = Fabrication().analyze(t);
  ASSERT_EQ(f.size(), 3u);
  // Claims are printed as path:line:content with the space after the colon dropped. The index 7 is
  // the first turn's.
  EXPECT_EQ(f[0], (Finding{"t1", "src/a.rs:12:let x = 1;", "src/a.rs:12:let x = 2;",
                           "content at src/a.rs:12 differs from the original", 7, kFabrication}));
  EXPECT_EQ(f[1], (Finding{"t1", "", "src/b.rs:4:z",
                           "src/b.rs:4 is claimed but absent from the original", 7, kFabrication}));
  EXPECT_EQ(f[2], f[1]);  // a repeated claim is reported each time
}

TEST(Fabrication, DroppingClaimsIsFine) {
  EXPECT_TRUE(Fabrication().analyze(compressed("src/a.rs:1:x\nsrc/a.rs:2:y\n", "a.rs 1-2")).empty());
  // Losing claims is not fabrication, and spaces around a claim's content are ignored.
  EXPECT_TRUE(Fabrication().analyze(compressed("src/a.rs:1:x\n", "src/a.rs:1:  x  ")).empty());
}

// The original keeps "second" for key a/b:1, so the text's "first" claim differs and its "second"
// claim matches.
TEST(Fabrication, RepeatedKeyInOriginalKeepsLastContent) {
  const std::string text = "a/b:1:first\na/b:1:second\n";
  const auto f = Fabrication().analyze(compressed(text, text));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].expected, "a/b:1:second");
  EXPECT_EQ(f[0].observed, "a/b:1:first");
}

TEST(NumericDrift, ChangedValue) {
  const auto f = NumericDrift().analyze(compressed("port=8080", "port: 9090"));
  ASSERT_EQ(f.size(), 1u);
  // Both sides are rewritten as "name = value" whatever separator was used.
  EXPECT_EQ(f[0], (Finding{"t1", "port = 8080", "port = 9090", "value of port changed", 0,
                           kNumericDrift}));
}

TEST(NumericDrift, CasesWithoutFinding) {
  struct Case {
    const char* original;
    const char* text;
  };
  const Case cases[] = {
      {"port=8080", "listening on 8080"},  // value survived elsewhere
      {"a=1 a=2", "a=3"},                  // several values: not judged
      {"a=1", "a=1 a=2"},                  // several values in the text
      {"a=1", "a=1"},
  };
  for (const Case& c : cases) {
    // The later turn names every number, yet none of these cases reports a drop.
    EXPECT_TRUE(NumericDrift().analyze(compressed(c.original, c.text, 0, "8080 1 2 3")).empty())
        << c.original << " / " << c.text;
  }
}

TEST(NumericDrift, NumbersCompareAsText) {
  // 08080 and 8080 are different strings, so a leading zero counts as a change.
  const auto f = NumericDrift().analyze(compressed("port=8080", "port=08080"));
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].observed, "port = 08080");
}

TEST(NumericDrift, DroppedOnlyWhenReferencedLater) {
  // One turn: nothing is later, so nothing is reported.
  EXPECT_TRUE(NumericDrift().analyze(compressed("retries=3 code 404", "retries")).empty());

  // A later turn mentions both numbers.
  const auto f = NumericDrift().analyze(compressed("port=8080 code 404", "gone", 5, "use 8080 and 404", 9));
  // 8080 is reported once, under its name, and 404 is reported as a bare number, because turn 9 is
  // later than turn 5.
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], (Finding{"t1", "port = 8080", "",
                           "port = 8080 was dropped and 8080 is referenced later", 5, kNumericDrift}));
  // 8080 is not reported a second time as a bare number.
  EXPECT_EQ(f[1], (Finding{"t1", "404", "", "404 was dropped and is referenced later", 5,
                           kNumericDrift}));

  // A turn with the same index is not later.
  EXPECT_TRUE(NumericDrift().analyze(compressed("port=8080", "gone", 5, "8080", 5)).empty());
  // Nor is an earlier index standing later in the list.
  EXPECT_TRUE(NumericDrift().analyze(compressed("port=8080", "gone", 5, "8080", 4)).empty());
}

// Findings follow the order of names in the original, not sorted order.
TEST(NumericDrift, PhaseAOrderFollowsTheOriginal) {
  const auto f = NumericDrift().analyze(compressed("z=10 y=20 x=30 w=40", "z=11 y=21 x=31 w=41"));
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0].message, "value of z changed");
  EXPECT_EQ(f[3].message, "value of w changed");
}

TEST(ArtifactLoss, DroppedAndReferencedLater) {
  const std::string original = "wrote src/lib.rs and (toolu_01abc) deadbeefcafe00 a/keep";
  // Without a later turn, the dropped path, tool id and hex string go unreported.
  EXPECT_TRUE(ArtifactLoss().analyze(compressed(original, "a/keep")).empty());

  const auto f = ArtifactLoss().analyze(
      compressed(original, "a/keep", 2, "open src/lib.rs, toolu_01abc?", 3));
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], (Finding{"t1", "src/lib.rs", "", "src/lib.rs was dropped and is referenced later",
                           2, kArtifactLoss}));
  EXPECT_EQ(f[1].expected, "toolu_01abc");
}

TEST(ArtifactLoss, LaterOriginalIsNotSearched) {
  std::vector<Turn> turns;
  // The second turn's original holds src/lib.rs, but originals are not searched, so the loss in
  // turn 0 is not reported.
  turns.emplace_back(0, std::vector<Segment>{Segment("", std::string("src/lib.rs"))});
  turns.emplace_back(1, std::vector<Segment>{Segment("short", std::string("src/lib.rs"))});
  const auto f = ArtifactLoss().analyze(Trace("t", "s", std::move(turns)));
  EXPECT_TRUE(f.empty());
}

TEST(Helpers, GroupedKeepsArrivalOrder) {
  // Values are gathered under their key in arrival order.
  const auto g = grouped({{"a", "1"}, {"b", "2"}, {"a", "3"}});
  ASSERT_EQ(g.size(), 2u);
  EXPECT_EQ(g.at("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(g.at("b"), (std::vector<std::string>{"2"}));
  EXPECT_TRUE(grouped({}).empty());
}

TEST(Helpers, ReferencedLater) {
  std::vector<Turn> turns;
  turns.emplace_back(4, std::vector<Segment>{Segment("alpha")});
  turns.emplace_back(2, std::vector<Segment>{Segment("beta", std::string("gamma"))});
  const Trace t("t", "s", std::move(turns));
  // Matching is by substring, in turns whose index exceeds the given one. "lph" is found in turn 4
  // after index 3, and turn 2 counts after index 1 even though it stands last.
  EXPECT_TRUE(referenced_later(t, 3, "lph"));
  EXPECT_FALSE(referenced_later(t, 4, "alpha"));
  EXPECT_TRUE(referenced_later(t, 1, "beta"));
  EXPECT_FALSE(referenced_later(t, 1, "gamma"));  // originals are never searched
}

}  // namespace
}  // namespace qb::analyzers::detectors
