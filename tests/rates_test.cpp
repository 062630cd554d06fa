/*
 * Checks that rates_for maps each exact model name to one fixed row of five prices, and returns
 * null for any other spelling. The first test compares every field of each listed row, and the
 * second feeds near misses of a known name.
 */
#include "ledger/rates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::ledger {
namespace {

TEST(Rates, EveryRow) {
  struct Case {
    const char* model;
    Rates rates;
  };
  const std::vector<Case> cases = {
      {"claude-fable-5", {10, 50, 1, 12.5, 20}},    {"claude-mythos-5", {10, 50, 1, 12.5, 20}},
      {"claude-opus-4-8", {5, 25, 0.5, 6.25, 10}},  {"claude-sonnet-5", {2, 10, 0.2, 2.5, 4}},
      {"claude-sonnet-4-6", {3, 15, 0.3, 3.75, 6}}, {"claude-sonnet-4-5", {3, 15, 0.3, 3.75, 6}},
      {"claude-haiku-4-5", {1, 5, 0.1, 1.25, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const Rates* r = rates_for(c.model);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->input, c.rates.input);
    EXPECT_EQ(r->output, c.rates.output);
    EXPECT_EQ(r->cache_read, c.rates.cache_read);
    EXPECT_EQ(r->cache_write, c.rates.cache_write);
    EXPECT_EQ(r->cache_write_long, c.rates.cache_write_long);
    // In every row the long cache write price is double the input price; for example, an input of
    // 5 gives 10.
    EXPECT_EQ(r->cache_write_long, 2 * r->input);
    EXPECT_EQ(rates_for(c.model), r);  // the same static row every time
  }
}

TEST(Rates, OnlyExactNamesMatch) {
  const std::string sonnet = "claude-sonnet-4-5";
  // The 18-byte name keeps a trailing NUL, so a match must compare the full length. The substr
  // calls give "claude-sonnet-4" and "claude-sonnet-4-".
  for (const std::string& name : {std::string("CLAUDE-SONNET-4-5"), std::string("Claude-sonnet-4-5"),
                                  sonnet + " ", " " + sonnet, sonnet + "-20250929", sonnet.substr(0, 15),
                                  sonnet.substr(0, 16), std::string(""), std::string("claude"),
                                  std::string("claude-sonnet-4-5\0", 18), std::string("gpt-4o")}) {
    EXPECT_EQ(rates_for(name), nullptr) << '"' << name << '"';
  }
}

}  // namespace
}  // namespace qb::ledger
