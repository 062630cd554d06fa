/*
 * Tests the basic pieces of the text wire. LineCursor and FieldCursor split only at newline and
 * tab, and counts are parsed strictly. White space is trimmed and words are split on Unicode white
 * space, and string and value tokens are escaped, read and written. LineWriter joins lines without
 * a final newline, and CopyBudget limits copying. Several tests compare a fast path with a slow
 * reference: the trim against a decoder walk, has_tab_or_newline at each place around eight-byte
 * words, and reads_as_itself against reading and canonicalizing.
 */
#include "wires/wire.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/atom.h"
#include "platform/unicode.h"

namespace qb::wire {
namespace {

// An empty wire still yields one empty line, and a trailing newline yields a final empty line.
std::vector<std::string> all_lines(std::string_view wire) {
  std::vector<std::string> out;
  LineCursor lines(wire);
  while (auto l = lines.next()) out.emplace_back(*l);
  return out;
}

TEST(WireLines, SplitOnlyAtNewline) {
  using V = std::vector<std::string>;
  EXPECT_EQ(all_lines(""), V{""});
  EXPECT_EQ(all_lines("a\n"), (V{"a", ""}));
  // Only "\n" splits lines, so "\r" stays at the end of the line.
  EXPECT_EQ(all_lines("a\r\nb"), (V{"a\r", "b"}));
  EXPECT_EQ(all_lines("\n\n"), (V{"", "", ""}));
  // count_lines agrees with the number of lines that next hands out.
  EXPECT_EQ(count_lines("a\n"), 2u);
  EXPECT_EQ(count_lines(""), 1u);
}

TEST(WireLines, DoneIsTheExactEnding) {
  LineCursor lines("a\n");
  lines.next();
  EXPECT_FALSE(lines.done());  // the empty line after the newline is still there
  // done becomes true only after the last line, even an empty one, has been taken.
  EXPECT_EQ(lines.next(), std::string_view());
  EXPECT_TRUE(lines.done());
  EXPECT_EQ(lines.next(), std::nullopt);
}

TEST(WireLines, TakeGivesContiguousLinesAndHonoursClaims) {
  LineCursor lines("h\na\nb\n\nc");
  lines.next();
  EXPECT_EQ(lines.take(0), std::string_view());
  // After the header the cursor stands at "a\nb\n\nc". take(3) returns lines a, b and the empty
  // line as one view, keeping the newlines between them. The newline after the last taken line is
  // consumed, so next yields "c".
  EXPECT_EQ(lines.take(3), "a\nb\n");
  EXPECT_EQ(lines.next(), "c");
  LineCursor short_wire("x\ny");
  // A claim of more lines than remain is refused, and the cursor is left at the end.
  EXPECT_EQ(short_wire.take(UINT64_MAX), std::nullopt);
  EXPECT_TRUE(short_wire.done());
}

TEST(WireFields, SplitOnlyAtTab) {
  FieldCursor f("a\t\tb c");
  EXPECT_EQ(f.next(), "a");
  EXPECT_EQ(f.next(), "");
  EXPECT_EQ(f.next(), "b c");
  EXPECT_EQ(f.next(), std::nullopt);
  FieldCursor empty("");
  EXPECT_EQ(empty.next(), "");
  EXPECT_TRUE(empty.done());
  // One tab separates two empty fields.
  EXPECT_EQ(count_fields("\t"), 2u);
}

TEST(WireCount, AcceptsAndRefuses) {
  // Counts take an optional single plus sign and any number of leading zeros. Values above 2^64 -
  // 1 and any spaces are refused.
  EXPECT_EQ(parse_count("007"), 7u);
  EXPECT_EQ(parse_count("+5"), 5u);
  EXPECT_EQ(parse_count("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(parse_count("00000000000000000000018446744073709551615"), UINT64_MAX);
  for (const char* bad : {"", "+", "-1", " 1", "1 ", "18446744073709551616", "99999999999999999999",
                          "++1", "1a", "0x1"}) {
    EXPECT_EQ(parse_count(bad), std::nullopt) << bad;
  }
}

TEST(WireWhiteSpace, UnicodeTrimAndWords) {
  // The trim removes Unicode white space such as the no-break space and the ideographic space, not
  // just ASCII.
  EXPECT_EQ(trim_white_space("\u00a0 12\t\u3000"), "12");
  EXPECT_EQ(trim_white_space(" a b "), "a b");
  EXPECT_EQ(trim_white_space("  "), "");
  // Words are split on runs of Unicode white space, which here includes U+2003 and the newline.
  WordCursor words("  1\u2003 2\n3 ");
  EXPECT_EQ(words.next(), "1");
  EXPECT_EQ(words.next(), "2");
  EXPECT_EQ(words.next(), "3");
  EXPECT_EQ(words.next(), std::nullopt);
  // Ill-formed bytes are content, never white space.
  EXPECT_EQ(trim_white_space(" \xff "), "\xff");
}

// The trim reads the end backwards where it is ASCII. It must end where a
// walk over every character from the start ends (the long way, here with
// the decoder), on texts of ASCII and Unicode white space, other
// characters and ill-formed bytes, next to one another in every order.
TEST(WireWhiteSpace, TrimEndsWhereTheForwardWalkEnds) {
  const auto forward = [](std::string_view text) {
    // This reference decodes every character from the start. Ill-formed bytes decode to U+FFFD,
    // which is not white space, so they count as content. end marks the byte just past the last
    // character that is not white space.
    std::size_t pos = 0, len = 0;
    while (pos < text.size() && unicode::is_white_space(unicode::decode(text, pos, len))) pos += len;
    text.remove_prefix(pos);
    std::size_t end = 0;
    for (pos = 0; pos < text.size(); pos += len) {
      if (!unicode::is_white_space(unicode::decode(text, pos, len))) end = pos + len;
    }
    return text.substr(0, end);
  };
  // The atoms include truncated sequences, a lone lead byte and a lone continuation byte, so that
  // neighbouring atoms can join into whole characters or break them.
  const std::string_view atoms[] = {" ", "\t", "\n", "\r", "a", ".", "\xc2\xa0", "\xe2\x80\x83",
                                    "\xe3\x80\x80", "\xc3\xa9", "\xe2\x80", "\xe2", "\x80", "\xff", "\xf0\x9f\x98\x80"};
  // Every text of up to four atoms.
  std::vector<std::string> texts = {""};
  // level holds the texts of exactly the current length, and texts gathers all of them: 1 + 15 +
  // 225 + 3375 + 50625 = 54241 texts.
  std::vector<std::string> level = {""};
  for (int length = 1; length <= 4; ++length) {
    std::vector<std::string> longer;
    for (const std::string& text : level) {
      for (std::string_view a : atoms) longer.push_back(text + std::string(a));
    }
    texts.insert(texts.end(), longer.begin(), longer.end());
    level = std::move(longer);
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(trim_white_space(text), forward(text)) << ::testing::PrintToString(text);
  }
}

TEST(WireTokens, StringTokenEscapes) {
  EXPECT_EQ(string_token("a\tb\"c\x1f\u00e9"), "\"a\\tb\\\"c\\u001f\u00e9\"");
  EXPECT_EQ(string_token("\b\f\n\r\\\x7f"), "\"\\b\\f\\n\\r\\\\\x7f\"");
  // White space around the token is allowed, and a surrogate pair escape becomes one character. A
  // raw tab, trailing text or an ill-formed byte is refused.
  EXPECT_EQ(read_string_token(" \"a\\u00e9\\ud83d\\ude00\" "), "a\u00e9\U0001F600");
  EXPECT_EQ(read_string_token("\"plain\""), "plain");
  for (const char* bad : {"1", "null", "\"a", "\"\t\"", "\"a\" x", "", "\"\xff\""}) {
    EXPECT_EQ(read_string_token(bad), std::nullopt) << bad;
  }
}

TEST(WireTokens, ValueTokenRoundTrip) {
  // Writing must reproduce each text byte for byte, including a 30-digit integer, object key order
  // and "-0.0".
  for (const char* text : {"1.0", "1e2", "-5", "123456789012345678901234567890", "true", "null",
                           "\"x\\ty\"", "{\"b\":[1,{}],\"a\":\"\"}", "[]", "-0.0"}) {
    auto v = read_value_token(text);
    ASSERT_TRUE(v) << text;
    std::string out;
    write_value_token(*v, out);
    EXPECT_EQ(out, text);
  }
  EXPECT_EQ(read_value_token("-0")->text(), "0");
  EXPECT_EQ(read_value_token(" 1 ")->text(), "1");
  for (const char* bad : {"", "01", "1.", "-", "tru", "1 2", "\"a\" ,", "+1", ".5"}) {
    EXPECT_EQ(read_value_token(bad), std::nullopt) << bad;
  }
}

// Eight bytes at a time with a tail: a tab or line feed at each place of
// every length around the word edges, and bytes one off from either.
TEST(WireTokens, TabOrNewlineAtEachPlace) {
  // Lengths 0 to 40 cover several eight-byte words and every tail length. The bytes next to tab
  // and line feed, and the same two bytes with the high bit set, must not be taken for either.
  for (std::size_t length = 0; length <= 40; ++length) {
    EXPECT_FALSE(has_tab_or_newline(std::string(length, 'a')));
    for (std::size_t at = 0; at < length; ++at) {
      for (const char b : {'\t', '\n', '\x08', '\x0b', '\r', '\x00', '\x89', '\x8a'}) {
        std::string text(length, 'a');
        text[at] = b;
        EXPECT_EQ(has_tab_or_newline(text), b == '\t' || b == '\n') << length << " " << at << " " << int(b);
      }
    }
  }
}

// A token taken as its own canonical text must be exactly what reading it
// and writing the value's canonical text gives; the others go the long way.
TEST(WireTokens, ReadsAsItselfOnlyWhenCanonicalTextIsTheToken) {
  const struct {
    const char* token;
    bool itself;
  } cases[] = {
      {"0", true},          {"-0", false},       {"-0.0", true},         {"12", true},
      {"-12", true},        {"1.50", true},      {"1e5", true},          {"1E+5", true},
      {"18446744073709551616", true},            {"01", false},          {"1.", false},
      {"-", false},         {"+1", false},       {" 1", false},          {"1 ", false},
      {"true", true},       {"false", true},     {"null", true},         {"tru", false},
      {"nulls", false},     {"\"\"", true},      {"\"a b\"", true},      {"\"\xc3\xa9\x7f\"", true},
      {"\"\\u0041\"", false}, {"\"a\\\"b\"", false}, {"\"\xff\"", false}, {"\"a", false},
      {"\"", false},         {"{}", false},       {"", false},            {"[]", true},
      {"[1,\"a\",true,null]", true},               {"[\"a,b\",\"c]\"]", true},  {"[-0]", false},
      {"[1, 2]", false},    {"[ 1]", false},     {"[1,]", false},        {"[,1]", false},
      {"[,]", false},       {"[", false},        {"[1", false},          {"[1]x", false},
      {"[1]]", false},      {"[[1]]", false},    {"[{}]", false},        {"[\"a]", false},
      {"[\"a\\\"\"]", false}, {"[\"\\u0041\"]", false}, {"[1e5,\"\"]", true}, {"[]]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reads_as_itself(c.token), c.itself) << c.token;
    // Only tokens that read as themselves are checked to canonicalize back to the same text.
    if (!reads_as_itself(c.token)) continue;
    auto value = read_value_token(c.token);
    ASSERT_TRUE(value) << c.token;
    EXPECT_EQ(atom::canonicalize(*value), c.token);
  }
}

TEST(WireWriter, UnterminatedJoin) {
  std::string out;
  LineWriter w(out);
  // Every line after the first begins with a newline, so the output never ends in one; an empty
  // line still adds its separator.
  w.line() += "A";
  w.line() += "";
  EXPECT_EQ(out, "A\n");
  w.line() += "B";
  EXPECT_EQ(out, "A\n\nB");
  EXPECT_EQ(newline_flag("x\n"), '1');
  EXPECT_EQ(newline_flag("x"), '0');
  // Removes only one final newline.
  EXPECT_EQ(without_final_newline("x\n\n"), "x\n");
}

TEST(WireBudget, Exhausts) {
  // A charge succeeds only when it fits what remains, and a refused charge leaves the budget as it
  // was: 10 - 6 leaves 4, 5 is refused, 4 succeeds and leaves 0, then 1 is refused.
  CopyBudget b(10);
  EXPECT_TRUE(b.charge(6));
  EXPECT_FALSE(b.charge(5));
  EXPECT_TRUE(b.charge(4));
  EXPECT_FALSE(b.charge(1));
}

}  // namespace
}  // namespace qb::wire
