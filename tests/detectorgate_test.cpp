#include "analyzers/detectorgate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "analyzers/analyzers.h"

namespace qb::detectorgate {
namespace {

TEST(DetectorGate, Decisions) {
  struct Case {
    const char* name;
    std::string original;
    std::string candidate;
    bool refused;
  };
  const std::string block = "{\"path\":\"src/main.rs\",\"retries\":3,\"ids\":[404,2024]}";
  const Case cases[] = {
      {"identical", block, block, false},
      {"invented claim", "[1,2]", "src/a.rs:12:fn main()", true},
      {"claim kept", "src/a.rs:12:fn main()\n", "src/a.rs:12: fn main()", false},
      {"claim changed", "src/a.rs:12:fn main()\n", "src/a.rs:12:fn man()", true},
      {"named number changed", "retries = 3", "retries = 4", true},
      {"path and numbers dropped", block, "{}", false},
      {"empty", "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(!detector_findings(c.original, c.candidate).empty(), c.refused) << c.name;
  }
}

TEST(DetectorGate, FindingsJoinedInAnalyzerOrder) {
  const auto f = detector_findings("retries=3", "retries=4\nsrc/a.rs:12:x\n");
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(f[0], (analyzers::Finding{"gate", "", "src/a.rs:12:x",
                                      "src/a.rs:12 is claimed but absent from the original", 0,
                                      analyzers::kFabrication}));
  EXPECT_EQ(f[1], (analyzers::Finding{"gate", "retries = 3", "retries = 4",
                                      "value of retries changed", 0, analyzers::kNumericDrift}));
}

// The gate reads the pair where it stands; each analyzer must find there
// exactly what it finds in the one-turn trace of copies that the pair stands
// for (the base class's reading).
TEST(DetectorGate, PairReadingMatchesTheTraceOfCopies) {
  const std::pair<std::string, std::string> pairs[] = {
      {"retries=3\nlimit: 10\n", "retries=4\nlimit: 10\n"},
      {"retries=3\nretries=5\n", "retries=4\n"},           // several values: not judged
      {"a.b=3 c=4", "a.b=5 c=4"},                              // a dotted member is no name
      {"src/a.rs:12:fn main()\nsrc/b.rs:3:x\n", "src/a.rs:12:fn man()\nsrc/c.rs:1:y\n"},
      {"src/a.rs:12:fn main()\n", "\tsrc/a.rs:12:fn main()\n"},
      {"id 404 toolu_abc123 /srv/data/x.json deadbeefcafe1234", "id"},  // losses need a later turn
      {"ratio = 1.5, count: '7'", "ratio = 1.25, count: '8'"},
      {"", "x=1"},
      {"x=1", ""},
  };
  for (const auto& analyzer : analyzers::all()) {
    for (const auto& [original, sent] : pairs) {
      EXPECT_EQ(analyzer->analyze_pair("gate", original, sent),
                analyzer->analyzers::Analyzer::analyze_pair("gate", original, sent))
          << analyzer->id() << ": " << original << " -> " << sent;
    }
  }
}

// The gate's own reading (views, no trace) against the analyzers' whole
// answer, on pairs built around what each analyzer can report of one turn:
// claims kept, invented, changed or repeated, named numbers with one or
// several values on either side, and things only a later turn could report.
TEST(DetectorGate, PassesAgreesWithTheFindings) {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"", ""},
      {"src/a.rs:12:x\n", "src/a.rs:12:x"},
      {"src/a.rs:12:x\nsrc/a.rs:12:y\n", "src/a.rs:12:y"},   // the last claim of a key counts
      {"src/a.rs:12:x\nsrc/a.rs:12:y\n", "src/a.rs:12:x"},
      {"src/a.rs:12:x\r\n", "src/a.rs:12:  x  \r\nsrc/a.rs:12:x"},
      {"src/a.rs:12:x", "src/a.rs:13:x"},
      {"a.rs:7:x", "a.rs:07:x"},
      {"retries = 3", "retries = 3"},
      {"retries = 3", "retries = 4"},
      {"retries = 3, retries = 4", "retries = 5"},      // several values: not judged
      {"retries = 3", "retries = 4, retries = 3"},      // several in the candidate
      {"retries = 3", "tries = 4"},
      {"count: 10 size=20", "size=20 count: 11"},
      {"{\"retries\":3}", "retries\t3"},
      {"build 20241 at /usr/lib/x.so", "build at"},     // dropped: a later turn would be needed
      {"retries=3", "retries=4\nsrc/a.rs:12:x\n"},
  };
  // Every one-byte change of a pair that holds claims and named numbers on
  // both sides: each position of a key, a line number, a content or a value.
  const std::string original = "src/main.rs:10:let retries = 3;\nsrc/lib.rs:2:timeout: 30\n";
  const std::string candidate = "src/lib.rs:2:timeout: 30\nsrc/main.rs:10:let retries = 3;";
  for (std::size_t i = 0; i < candidate.size(); ++i) {
    for (const char c : {'4', 'x', ':', '\n', ' '}) {
      std::string changed = candidate;
      changed[i] = c;
      pairs.emplace_back(original, changed);
      std::string other = original;
      if (i < other.size()) other[i] = c;
      pairs.emplace_back(other, candidate);
    }
  }
  std::size_t refused = 0;
  for (const auto& [o, c] : pairs) {
    const bool empty = detector_findings(o, c).empty();
    EXPECT_EQ(passes(o, c), empty) << o << " | " << c;
    refused += empty ? 0 : 1;
  }
  // The changes must reach both answers, or the table proves nothing.
  EXPECT_GT(refused, 20u);
  EXPECT_LT(refused, pairs.size() - 20);
}

}  // namespace
}  // namespace qb::detectorgate
