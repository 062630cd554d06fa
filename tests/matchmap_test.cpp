#include "offload/matchmap.h"

#include <gtest/gtest.h>

#include <string>

namespace qb {
namespace {

TEST(MatchMap, SplitMatch) {
  const struct {
    const char* line;
    bool match;
    const char* path;
    const char* number;
    const char* rest;
  } cases[] = {
      {"src/lib.rs:12:fn main", true, "src/lib.rs", "12", "fn main"},
      {"./a:7:", true, "./a", "7", ""},
      {"notes.txt:3:x: y", true, "notes.txt", "3", "x: y"},
      {"dir\twith tab/x:1:a", false, "", "", ""},  // a space in the path
      {"dir\ttab/x:1:a", true, "dir\ttab/x", "1", "a"},
      {"lib rs:1:x", false, "", "", ""},
      {"Makefile:3:x", false, "", "", ""},
      {"src/a.rs:x:1", false, "", "", ""},
      {"src/a.rs::1", false, "", "", ""},
      {"src/a.rs:12", false, "", "", ""},
      {":1:x", false, "", "", ""},
      {"src/a.rs:1a:x", false, "", "", ""},
      {" src/a.rs:1:x", false, "", "", ""},  // indented: a space opens the path
      {"    let x: u8 = 1;", false, "", "", ""},
      {"\tsrc/a.rs:1:x", true, "\tsrc/a.rs", "1", "x"},
  };
  for (const auto& c : cases) {
    const auto m = search::split_match(c.line);
    ASSERT_EQ(m.has_value(), c.match) << c.line;
    if (m) {
      EXPECT_EQ(*m, (search::MatchLine{c.path, c.number, c.rest})) << c.line;
    }
  }
  EXPECT_EQ(search::grep_path("src/a.rs:x:1"), "src/a.rs");
  EXPECT_FALSE(search::grep_path("no colon/here"));
}

TEST(MatchMap, NeedsTwoMatches) {
  EXPECT_FALSE(search::location_map("", 160));
  EXPECT_FALSE(search::location_map("src/a.rs:1:x\nplain text\nsrc/a.rs::2\nsrc/a.rs:y:2\n", 160));
  EXPECT_EQ(search::location_map("src/a.rs:1:x\nsrc/a.rs:9:y\r\n", 160),
            "2 matches in 1 files:\nsrc/a.rs: 1, 9");
}

TEST(MatchMap, FilesInFirstSeenOrderWithRepeatsKept) {
  EXPECT_EQ(search::location_map("b/x.c:3:a\na/y.c:1:b\nb/x.c:3:c\nb/x.c:10:d", 160),
            "4 matches in 2 files:\nb/x.c: 3, 3, 10\na/y.c: 1");
}

TEST(MatchMap, BudgetCutsNumbersAndFiles) {
  // "40 matches in 2 files:" is 22 bytes; a.c's numbers are chosen while
  // chosen*(len+2) + 22 + 2 + 3 + len <= 35: 1, 2 and 3. Then the map is
  // past the budget and b.c is summed up.
  std::string text;
  for (int i = 1; i <= 39; ++i) text.append("a.c:").append(std::to_string(i)).append(":hit\n");
  text.append("b.c:5:hit\n");
  EXPECT_EQ(search::location_map(text, 35),
            "40 matches in 2 files:\na.c: 1, 2, 3, +36 more\n+1 more files");
  // The first number is shown even when nothing fits.
  EXPECT_EQ(search::location_map(text, 0), "40 matches in 2 files:\n+2 more files");
  EXPECT_EQ(search::location_map(text, 23),
            "40 matches in 2 files:\na.c: 1, +38 more\n+1 more files");
}

}  // namespace
}  // namespace qb
