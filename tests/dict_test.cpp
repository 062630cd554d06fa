#include "wires/dict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "optimize/certificate.h"
#include "verify_call.h"

namespace qb::dict {
namespace {

TEST(DictDecode, Table) {
  const test::TextCase cases[] = {
      {"[dict]\nk1=hello world\n--\nk1 k1\n", "hello world hello world\n"},
      // Only whole runs are keys; a run of blanks can be one.
      {"[dict]\nk1=X\n--\nk1, k1", "k1, X"},
      {"[dict]\n  =_\n--\na  b c\t\u00a0 d", "a_b c\t\u00a0 d"},
      {"[dict]\n\u00a0=nbsp\n--\na\u00a0b", "anbspb"},
      {"[dict]\n\u200b=zw\n--\na\u200b \u200b", "a\u200b zw"},  // U+200B is no white space
      // Section lines: without "=" ignored, later entries win, values keep
      // further "=" signs, "=" alone is the empty key (never a run).
      {"[dict]\nnote\na=1\na=2\n--\na", "2"},
      {"[dict]\na=b=c\n--\na", "b=c"},
      {"[dict]\n=x\n--\n a ", " a "},
      {"[dict]\nk=\n--\nk k", " "},
      // A "\r" before a newline leaves with it; the last line keeps its own.
      {"[dict]\na=1\r\nb=2\r\n--\na b", "1 2\r"},
      {"[dict]\na=1\r\n\n--\na", "1"},
      // Values are not expanded again.
      {"[dict]\na=b\nb=a\n--\na b", "b a"},
      {"[dict]\na=1\n--\n", ""},
      {"[dict]\na=1\n--\n\n--\na", "\n--\n1"},
      // Refused: header, separator, no entry; a separator right after the
      // header is no separator.
      {"[dict]\nnote\n--\na", nullptr},
      {"[dict]\n--\na=1", nullptr},
      {"[dict]\n--\na=1\n--\na", "1"},
      {"[dict]\na=1\n-- \na", nullptr},
      {"[dict] \na=1\n--\na", nullptr},
      {"[lines]\na=1\n--\na", nullptr},
      {"[dict]\na=1\n--\n\xff", nullptr},
  };
  test::expect_text_cases(cases, [](std::string_view wire) { return decode(wire); });
}

TEST(DictRuns, SplitsAtUnicodeWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(runs(""), V{});
  EXPECT_EQ(runs("a"), V{"a"});
  EXPECT_EQ(runs(" a\t\n\rb\v\f"), (V{" ", "a", "\t\n\r", "b", "\v\f"}));
  EXPECT_EQ(runs("x\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000y"),
            (V{"x", "\u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "y"}));
  EXPECT_EQ(runs("a\u200b\ufeff\x1c" "b"), V{"a\u200b\ufeff\x1c" "b"});
}

// A large value named by many short words is charged per copy; the text is
// refused once the copies pass the allowance instead of growing without
// bound.
TEST(DictDecode, RepeatedLargeValueIsCharged) {
  const std::size_t size = 1 << 16;
  const std::string head = "[dict]\nk=" + std::string(size, 'v') + "\n--\n";
  wire::CopyBudget four(4 * size);
  auto text = decode_within(head + "k k\tk\nk", four);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 4 * size + 3);
  wire::CopyBudget less(4 * size);
  EXPECT_FALSE(decode_within(head + "k k k k k", less));
}

TEST(DictDecode, VerifiesAgainstItsText) {
  const std::string text = "[dict]\nk1=hello world\n--\nk1 k1\n";
  test::expect_verifies_as(text, "hello world hello world\n");
}

}  // namespace
}  // namespace qb::dict
