#include "wires/lines.h"

#include <gtest/gtest.h>

#include <string>

#include "optimize/certificate.h"
#include "verify_call.h"

namespace qb::lines {
namespace {

TEST(LinesDecode, Table) {
  const test::TextCase cases[] = {
      {"[lines]\nh=GET / 200\n==\nfirst\nh\nlast", "first\nGET / 200\nlast"},
      // Only whole lines match; a "\r" in the body is content.
      {"[lines]\nh=X\n==\nh \nh\r\nh", "h \nh\r\nX"},
      {"[lines]\nh=X\n==\nh\n", "X\n"},
      // The empty key replaces every empty line, the one after a final
      // newline included.
      {"[lines]\n=E\nh=X\n==\n\nh\n", "E\nX\nE"},
      {"[lines]\n=E\n==\n", "E"},
      {"[lines]\nh=X\n==\n", ""},
      // Section rules are those of "[dict]".
      {"[lines]\nh=1\r\nh=2\n==\nh", "2"},
      {"[lines]\nh=1\r\n==\nh", "1\r"},
      {"[lines]\na=b\nb=c\n==\na\nb", "b\nc"},
      {"[lines]\nno entry\n==\nh", nullptr},
      {"[lines]\n==\nh=1", nullptr},
      {"[lines]\nh=1\n--\nh", nullptr},
      {"[lines]h=1\n==\nh", nullptr},
      {"[lines]\nh=1\n==\n\xc3", nullptr},
  };
  test::expect_text_cases(cases, [](std::string_view wire) { return decode(wire); });
}

// Empty body lines are one byte of wire each; the empty key turns every one
// into a copy of its value, and those copies are charged.
TEST(LinesDecode, RepeatedLargeValueIsCharged) {
  const std::size_t size = 1 << 16;
  const std::string head = "[lines]\n=" + std::string(size, 'v') + "\n==\n";
  wire::CopyBudget four(4 * size);
  auto text = decode_within(head + "\n\n\n", four);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 4 * size + 3);
  wire::CopyBudget less(4 * size);
  EXPECT_FALSE(decode_within(head + "\n\n\n\n", less));
}


TEST(LinesDecode, VerifiesAgainstItsText) {
  const std::string text = "[lines]\nh=GET / 200\n==\nh\nh";
  test::expect_verifies_as(text, "GET / 200\nGET / 200");
}

}  // namespace
}  // namespace qb::lines
