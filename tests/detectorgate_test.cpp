#include "analyzers/detectorgate.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace qb::detectorgate
