/*
 * Tests the decoder of the QBTC plain-text column wire, which turns a header, a line map and
 * per-column data into text. Each wire here is assembled line by line with join, so a case's
 * expected text can be checked against the layout by eye. Decodes runs every case through
 * expect_wire_cases, which also requires each decoded wire to verify as its text.
 * AmplificationIsRefused checks that small wires describing huge output fail, while the same
 * shapes within budget succeed.
 */
#include "wires/text_columnar.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "textwire.h"

namespace {

using qb::test::join;
using qb::text_columnar::decode;

// The wire of a table of two columns with an extra line between its rows;
// `gap1` is the line of gap column 1 and `header` the first line.
std::string table(std::string_view header = "QBTC\t4\t2\t3", std::string_view gap1 = "P\t>\t4") {
  // The map T2E1T1 gives two table rows, the one extra line "--", then the last row. Two R columns
  // follow, then three gap lines: before, between and after the columns. The default gap1
  // "P\t>\t4" pads the left cell on its right to four characters, giving kLeftAligned.
  return join({header, "T2E1T1", "--", "R", "id", "1", "22", "R", "name", "ann", "bo", "C\t", gap1, "C\t"});
}

// "id" is padded with two spaces, "1" with three, and "22" with two, each to width 4.
const std::string kLeftAligned = join({"id  name", "1   ann", "--", "22  bo"});

using Case = qb::test::WireCase;

TEST(TextColumnar, Decodes) {
  const std::vector<Case> cases = {
      {"left-aligned", table(), kLeftAligned},
      {"right-aligned", table("QBTC\t4\t2\t3", "P\t<\t4"), join({"idname", "1 ann", "--", "22  bo"})},
      // With the tail flag there are two gap columns; the last line is the tail.
      {"tail", table("QBTC\t4\t2\t3\t1"), kLeftAligned},
      {"tail, later fields ignored", table("QBTC\t4\t2\t3\t1\tx"), kLeftAligned},
      {"fifth field 0", table("QBTC\t4\t2\t3\t0"), kLeftAligned},
      {"fifth field not 1", table("QBTC\t4\t2\t3\t01"), kLeftAligned},
      {"lines after the columns", table() + "\nanything\n\n", kLeftAligned},
      {"padding fields after width", table("QBTC\t4\t2\t3", "P\t>\t4\tx"), kLeftAligned},
      {"cell wider than padding", table("QBTC\t4\t2\t3", "P\t>\t1"), join({"idname", "1ann", "--", "22bo"})},
      {"padding counts characters",
       join({"QBTC\t2\t1\t2", "T2", "R", "\xC3\xA9t\xC3\xA9", "ab", "P\t<\t4", "C\t|"}),
       join({" \xC3\xA9t\xC3\xA9|", "  ab|"})},
      {"padding front-coded cells",
       join({"QBTC\t2\t2\t2", "T2", "F", "0 abc", "2 x", "F", "0 q", "1 r", "C\t", "P\t>\t4", "P\t>\t3"}),
       join({"abc q  ", "abx qr "})},
      {"more rows than used",
       join({"QBTC\t2\t1\t5", "T1E1", "x", "R", "a", "b", "c", "d", "e", "C\t", "D\t1", "", "0 0 0 0 0"}),
       join({"a", "x"})},
      {"more rows than used, one malformed",
       join({"QBTC\t2\t1\t5", "T1E1", "x", "R", "a", "b", "c", "d", "e", "C\t", "D\t1", "", "0 0 0 0 1"}),
       std::nullopt},
      {"no cell columns", join({"QBTC\t2\t0\t2", "T2", "R", "a", "b"}), join({"a", "b"})},
      {"no lines", join({"QBTC\t0\t0\t0", "", "R"}), ""},
      {"only extra lines", join({"QBTC\t2\t0\t0", "E2", "x", "", "C\t"}), join({"x", ""})},
      {"carriage returns are content", join({"QBTC\t1\t1\t1", "T1", "R", "a\r", "C\t", "C\t\r"}), "a\r\r"},
      // Refusals.
      {"gap 0 pads to the left",
       join({"QBTC\t4\t2\t3", "T2E1T1", "--", "R", "id", "1", "22", "R", "name", "ann", "bo", "P\t>\t4",
             "P\t>\t4", "C\t"}),
       std::nullopt},
      {"gap C pads to the right of nothing",
       join({"QBTC\t1\t1\t1", "T1", "R", "a", "C\t", "P\t<\t4"}), std::nullopt},
      {"padding without width", table("QBTC\t4\t2\t3", "P\t>"), std::nullopt},
      {"padding with bad width", table("QBTC\t4\t2\t3", "P\t>\t-4"), std::nullopt},
      {"padding with other direction", table("QBTC\t4\t2\t3", "P\t<>\t4"), std::nullopt},
      {"P and tab alone", table("QBTC\t4\t2\t3", "P\t"), std::nullopt},
      {"map short of N", table("QBTC\t5\t2\t3"), std::nullopt},
      {"more table rows than R", table("QBTC\t4\t2\t2"), std::nullopt},
      {"missing tail column", table("QBTC\t4\t2\t3\t1").substr(0, table().rfind('\n')), std::nullopt},
      {"missing gap column", table().substr(0, table().rfind('\n')), std::nullopt},
      {"missing extra line", join({"QBTC\t1\t0\t0", "E1"}), std::nullopt},
      {"missing line map", "QBTC\t0\t0\t0", std::nullopt},
      {"missing R", join({"QBTC\t0\t0", "", "C\t"}), std::nullopt},
      {"tag only", "QBTC", std::nullopt},
      {"tag with more", join({"QBTCX\t0\t0\t0", "", "C\t"}), std::nullopt},
      {"count with space", join({"QBTC\t0 \t0\t0", "", "C\t"}), std::nullopt},
      {"invalid UTF-8", join({"QBTC\t1\t0\t1", "T1", "C\t\xC3("}), std::nullopt},
  };
  // Cases that decode are also checked to verify as their expected text.
  qb::test::expect_wire_cases(cases, [](std::string_view wire) { return decode(wire); });
}

TEST(TextColumnar, VerifiesAsItsText) {
  // A text that is JSON is hashed in its canonical form.
  qb::test::expect_verifies_as(join({"QBTC\t1\t1\t1", "T1", "C\t1, 2", "C\t[", "C\t ]"}), "[1,2]");
}

TEST(TextColumnar, AmplificationIsRefused) {
  // Each wire is a few bytes or one large text, and would decode to far more
  // than the copy budget allows.
  const std::string mb(1 << 20, 'x');
  // Every case here must decode to nullopt.
  const std::vector<Case> cases = {
      {"2^64-1 lines", join({"QBTC\t18446744073709551615\t0\t18446744073709551615",
                             "T18446744073709551615", "C\t"}), std::nullopt},
      {"a megabyte cell on a thousand rows", join({"QBTC\t1000\t1\t1000", "T1000", std::string("C\t").append(mb), "C\t", "C\t"}),
       std::nullopt},
      {"a huge padding", join({"QBTC\t1\t1\t1", "T1", "C\ta", "P\t<\t18446744073709551615", "C\t"}),
       std::nullopt},
      {"the largest padding of an empty cell",
       join({"QBTC\t1\t1\t1", "T1", "C\t", "P\t<\t18446744073709551615", "C\t"}), std::nullopt},
      {"a padding just short of wrapping",
       join({"QBTC\t1\t1\t1", "T1", "C\t", "P\t<\t18446744073709551605", "C\t"}), std::nullopt},
      {"many empty columns on many rows",
       [] {
         // One C line is given per cell column and one per gap, so 1000 columns need 1000 + 1001 =
         // 2001 C lines. Even with every cell empty, the 100000000 rows alone exceed the budget.
         std::string wire = "QBTC\t100000000\t1000\t100000000\nT100000000";
         for (int i = 0; i < 2001; ++i) wire += "\nC\t";
         return wire;
       }(),
       std::nullopt},
  };
  // Plain EXPECT_EQ is used because no case decodes, so there is nothing to verify.
  for (const auto& c : cases) EXPECT_EQ(decode(c.wire), c.want) << c.name;
  // Within the budget the same shapes decode.
  auto text = decode(join({"QBTC\t100\t1\t100", "T100", qb::test::join({"C\t"}).append(mb, 0, 1000), "C\t", "C\t"}));
  ASSERT_TRUE(text);
  // 100 rows of 1000 bytes each, with the 99 newlines between them.
  EXPECT_EQ(text->size(), 100 * 1000 + 99u);
}

}  // namespace
