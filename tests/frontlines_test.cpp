#include "wires/frontlines.h"

#include <gtest/gtest.h>

#include <string>

#include "optimize/certificate.h"
#include "verify_call.h"

namespace qb::frontlines {
namespace {

TEST(FrontlinesDecode, Table) {
  const test::TextCase cases[] = {
      {"[fl]\n0 alpha\n3 ine\n10 s", "alpha\nalpine\nalpines"},
      // Counts are characters: 1 takes the two bytes of the first one.
      {"[fl]\n0 \u00e9\u00e0\n1 x", "\u00e9\u00e0\n\u00e9x"},
      {"[fl]\n0 a\u20ac\xf0\x9f\x98\x80z\n3 !", "a\u20ac\xf0\x9f\x98\x80z\na\u20ac\xf0\x9f\x98\x80!"},
      {"[fl]\n0 abc\n18446744073709551615 d", "abc\nabcd"},
      {"[fl]\n0 abc\n+02 ", "abc\nab"},
      // Rests keep their spaces and may be empty; the first line's
      // predecessor is empty.
      {"[fl]\n5 a b \n0 \n9 c", "a b \n\nc"},
      {"[fl]\n0 \r", "\r"},
      // Refused: no header, a line without a space, a bad count, a final
      // newline (an empty last line has no space).
      {"[fl]\n", nullptr},
      {"[fl]", nullptr},
      {"[fl] \n0 a", nullptr},
      {"[FL]\n0 a", nullptr},
      {"[fl]\n0 a\n", nullptr},
      {"[fl]\n0 a\n1", nullptr},
      {"[fl]\n-1 a", nullptr},
      {"[fl]\n a", nullptr},
      {"[fl]\n1\ta", nullptr},
      {"[fl]\n18446744073709551616 a", nullptr},
      {"[fl]\n0 \xe9", nullptr},
  };
  test::expect_text_cases(cases, [](std::string_view wire) { return decode(wire); });
}

// Every line copying a long predecessor would grow the output by its length
// per few bytes of wire: the copied prefixes are charged and the text
// refused once they pass the allowance.
TEST(FrontlinesDecode, RepeatedLongPrefixIsCharged) {
  const std::size_t size = 1 << 16;
  std::string wire = "[fl]\n0 " + std::string(size, 'x');
  for (int i = 0; i < 4; ++i) wire += "\n99999999 ";
  wire::CopyBudget four(4 * size);
  auto text = decode_within(wire, four);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 5 * size + 4);
  wire::CopyBudget less(4 * size);
  EXPECT_FALSE(decode_within(wire + "\n1 ", less));
}

TEST(FrontlinesDecode, VerifiesAgainstItsText) {
  EXPECT_TRUE(test::qb_verify_ok("[fl]\n0 alpha\n3 ine\n10 s", certificate::certify("alpha\nalpine\nalpines")));
  EXPECT_FALSE(test::qb_verify_ok("[fl]\n0 alpha\n3 ine", certificate::certify("[fl]\n0 alpha\n3 ine")));
  // Refused texts stand for themselves.
  EXPECT_TRUE(test::qb_verify_ok("[fl]\n0 a\n", certificate::certify("[fl]\n0 a\n")));
}

}  // namespace
}  // namespace qb::frontlines
