/*
 * Tests that qb::search::decode turns a QBGREP wire into grep-style text lines or refuses it,
 * running a table of named cases through the shared WireCase helper.
 */
#include "wires/search.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "textwire.h"

namespace {

using qb::test::join;

using Case = qb::test::WireCase;

// A match line, a path line whose suffix carries its own colon, a separator.
std::string grep(std::string_view header = "QBGREP\t3\t1\t1", std::string_view map = "M1P1V1") {
  // Header and map are parameters so the refusal cases can vary only those two lines against the
  // same columns.
  return join({header, map, "--", "R", "src/a.rs", "src/b.rs", "C\t12", "R", "fn main() {", "C\t:3"});
}
// The text grep() must decode to with its default header and map: the match line joins path,
// number 12 and text with colons, and the path line takes its suffix ":3" as written.
const std::string kGrepText = join({"src/a.rs:12:fn main() {", "src/b.rs:3", "--"});

TEST(Search, Decodes) {
  // A case expecting std::nullopt must be refused, including counts the map claims beyond what the
  // columns hold and header numbers at the 64-bit maximum.
  const std::vector<Case> cases = {
      {"match, path and verbatim lines", grep(), kGrepText},
      {"later header fields ignored", grep("QBGREP\t3\t1\t1\tx"), kGrepText},
      {"lines after the columns", grep() + "\n\nmore", kGrepText},
      {"more matches written than used",
       join({"QBGREP\t3\t5\t0", "M3", "R", "a", "a", "b", "c", "c", "R", "1", "2", "3", "4", "5", "C\tx", "R"}),
       join({"a:1:x", "a:2:x", "b:3:x"})},
      {"paths shared in order", join({"QBGREP\t3\t1\t2", "P1M1P1", "D\t2", "x", "y", "0 1 1", "C\t7",
                                      "C\tt", "R", "/", ":"}),
       join({"x/", "y:7:t", "y:"})},
      {"no lines", join({"QBGREP\t0\t0\t0", "", "R", "R", "R", "R"}), ""},
      {"more matches used than written", grep("QBGREP\t4\t1\t1", "M2P1V1"), std::nullopt},
      {"more path lines used than written", grep("QBGREP\t4\t1\t1", "M1P2V1"), std::nullopt},
      {"missing suffix column", join({"QBGREP\t0\t0\t0", "", "R", "R", "R"}), std::nullopt},
      {"A + B overflows", join({"QBGREP\t0\t18446744073709551615\t1", "", "C\t", "C\t", "C\t", "C\t"}),
       std::nullopt},
      {"map letter of another format", grep("QBGREP\t3\t1\t1", "M1K1V1"), std::nullopt},
      {"missing B", join({"QBGREP\t0\t0", "", "R", "R", "R", "R"}), std::nullopt},
      {"tag with more", grep("QBGREPS\t3\t1\t1"), std::nullopt},
      {"2^64-1 lines", join({"QBGREP\t18446744073709551615\t0\t18446744073709551615", "P18446744073709551615",
                             "C\t", "R", "R", "C\t"}),
       std::nullopt},
  };
  // The helper decodes each wire and compares it with the expected text or the expected refusal.
  qb::test::expect_wire_cases(cases, [](std::string_view wire) { return qb::search::decode(wire); });
}

}  // namespace
