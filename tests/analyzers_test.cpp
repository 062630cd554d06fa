#include "analyzers/analyzers.h"

#include <gtest/gtest.h>

namespace qb::analyzers {
namespace {

TEST(Analyzers, AllListsTheThreeInOrder) {
  const auto a = all();
  const auto b = all();
  ASSERT_EQ(a.size(), 3u);
  ASSERT_EQ(b.size(), 3u);
  const char* ids[] = {"fabrication", "numeric-drift", "artifact-loss"};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a[i]->id(), ids[i]);
    EXPECT_EQ(b[i]->id(), ids[i]);
    EXPECT_NE(a[i].get(), b[i].get());  // each call builds a fresh list
  }
}

TEST(Analyzers, KindsMatchTheAnalyzers) {
  // One segment that triggers each analyzer once: an invented claim, a
  // changed named number and a dropped path that a later turn uses.
  std::vector<core::Turn> turns;
  turns.emplace_back(0, std::vector<core::Segment>{
                            core::Segment("x/y.c:1:z\nretries=4\n", std::string("retries=3 see a/b.c"))});
  turns.emplace_back(1, std::vector<core::Segment>{core::Segment("open a/b.c")});
  const core::Trace trace("k", "test", std::move(turns));
  const auto list = all();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto f = list[i]->analyze(trace);
    ASSERT_EQ(f.size(), 1u) << list[i]->id();
    EXPECT_EQ(f[0].kind, i);
    EXPECT_EQ(f[0].trace_id, "k");
  }
}

}  // namespace
}  // namespace qb::analyzers
