#include "analyzers/detectorgate.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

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

}  // namespace
}  // namespace qb::detectorgate
