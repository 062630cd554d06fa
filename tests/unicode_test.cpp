#include "platform/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qb::unicode {
namespace {

struct PropertyCase {
  char32_t c;
  bool letter, number, space, alphabetic, uppercase;
};

TEST(Unicode, PropertyTable) {
  const std::vector<PropertyCase> cases = {
      // c        L      N      WS     Alpha  Upper
      {U'a', true, false, false, true, false},
      {U'Z', true, false, false, true, true},
      {U'7', false, true, false, false, false},
      {U' ', false, false, true, false, false},
      {U'\t', false, false, true, false, false},
      {U'\r', false, false, true, false, false},
      {U'_', false, false, false, false, false},
      {U'\'', false, false, false, false, false},
      {0x0085, false, false, true, false, false},   // NEXT LINE is white space
      {0x00A0, false, false, true, false, false},   // no-break space
      {0xFEFF, false, false, false, false, false},  // BOM is not white space
      {0x200B, false, false, false, false, false},  // zero width space is not either
      {0x3000, false, false, true, false, false},   // ideographic space
      {0x2028, false, false, true, false, false},
      {0x00AA, true, false, false, true, false},    // ª is Lo
      {0x00B2, false, true, false, false, false},   // ² is No
      {0x00BD, false, true, false, false, false},   // ½ is No
      {0x2160, false, true, false, true, true},     // Ⅰ is Nl, Alphabetic and Uppercase
      {0x3007, false, true, false, true, false},    // 〇 is Nl
      {0x0660, false, true, false, false, false},   // Arabic-Indic zero, Nd
      {0x4E2D, true, false, false, true, false},    // 中
      {0x3042, true, false, false, true, false},    // あ
      {0xAC00, true, false, false, true, false},    // 가
      {0x20000, true, false, false, true, false},   // CJK extension B
      {0x0130, true, false, false, true, true},     // İ
      {0x01C5, true, false, false, true, false},    // ǅ is Lt, not Uppercase
      {0x0345, false, false, false, true, false},   // combining ypogegrammeni: Mn but Alphabetic
      {0x0301, false, false, false, false, false},  // combining acute
      {0x00E9, true, false, false, true, false},    // é
      {0x1F600, false, false, false, false, false}, // emoji
      {0x1F130, false, false, false, true, true},   // squared Latin capital A: So, Alphabetic, Uppercase
      {0x10FFFF, false, false, false, false, false},
      {0x110000, false, false, false, false, false},
      // New in Unicode 16.0: Garay letters and digits.
      {0x10D50, true, false, false, true, true},
      {0x10D40, false, true, false, false, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<unsigned>(k.c));
    EXPECT_EQ(is_letter(k.c), k.letter);
    EXPECT_EQ(is_number(k.c), k.number);
    EXPECT_EQ(is_numeric(k.c), k.number);
    EXPECT_EQ(is_white_space(k.c), k.space);
    EXPECT_EQ(is_alphabetic(k.c), k.alphabetic);
    EXPECT_EQ(is_uppercase(k.c), k.uppercase);
    EXPECT_EQ(is_alphanumeric(k.c), k.alphabetic || k.number);
  }
}

TEST(Unicode, LowerMappings) {
  struct Case {
    char32_t c;
    std::string lower;
  };
  const std::vector<Case> cases = {
      {U'A', "a"},           {U'z', "z"},           {U'1', "1"},
      {0x0130, "i\xCC\x87"},  // İ lowers to i + combining dot above
      {0x00C9, "\xC3\xA9"},   // É
      {0x00DF, "\xC3\x9F"},   // ß stays
      {0x03A3, "\xCF\x83"},   // Σ alone: σ, no context
      {0x0410, "\xD0\xB0"},   // Cyrillic А
      {0x212A, "k"},          // Kelvin sign
      {0x2160, "\xE2\x85\xB0"},
      {0x1E9E, "\xC3\x9F"},   // capital sharp s
      {0x10400, "\xF0\x90\x90\xA8"},
      {0x4E2D, "\xE4\xB8\xAD"},
  };
  for (const auto& k : cases) {
    std::string out;
    append_lower(k.c, out);
    EXPECT_EQ(out, k.lower) << std::hex << static_cast<unsigned>(k.c);
  }
}

TEST(Unicode, ToLowerText) {
  EXPECT_EQ(to_lower(""), "");
  EXPECT_EQ(to_lower("Hello WORLD"), "hello world");
  EXPECT_EQ(to_lower("\xC4\xB0stanbul"), "i\xCC\x87stanbul");
  // Final sigma: ΟΔΟΣ -> οδος (ς at the end), ΣΑΣ ΣΑ -> σας σα.
  EXPECT_EQ(to_lower("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3"), "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82");
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3\xCE\x91"),
            "\xCF\x83\xCE\xB1\xCF\x82 \xCF\x83\xCE\xB1");
  // A lone capital sigma is not word-final (nothing cased before it).
  EXPECT_EQ(to_lower("\xCE\xA3"), "\xCF\x83");
  // Case-ignorable characters between the letters do not break the rule.
  EXPECT_EQ(to_lower("A\xCE\xA3'"), "a\xCF\x82'");
  EXPECT_EQ(to_lower("A\xCE\xA3'B"), "a\xCF\x83'b");
  // Invalid bytes are copied; U+FFFD written in the text is kept.
  EXPECT_EQ(to_lower("A\xFF" "B\xC3"), "a\xFF" "b\xC3");
  EXPECT_EQ(to_lower("\xEF\xBF\xBDX"), "\xEF\xBF\xBDx");
}

TEST(Unicode, DecodeWellFormed) {
  struct Case {
    std::string bytes;
    char32_t c;
  };
  const std::vector<Case> cases = {
      {"A", U'A'},
      {std::string(1, '\0'), 0},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBB\xBF", 0xFEFF},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& k : cases) {
    std::size_t len = 99;
    EXPECT_EQ(decode(k.bytes, 0, len), k.c);
    EXPECT_EQ(len, k.bytes.size());
    std::string back;
    append_utf8(k.c, back);
    EXPECT_EQ(back, k.bytes);
  }
}

TEST(Unicode, DecodeIllFormedTakesMaximalPrefix) {
  struct Case {
    std::string bytes;
    std::size_t len;  // length of the first (replacement) character
  };
  const std::vector<Case> cases = {
      {"\x80", 1},                  // lone continuation
      {"\xBF\x80", 1},
      {"\xC0\xAF", 1},              // overlong lead bytes are never valid
      {"\xC1\xBF", 1},
      {"\xC2", 1},                  // truncated at end
      {"\xC2" "A", 1},
      {"\xE0\x80\x80", 1},          // overlong three-byte form
      {"\xE0\xA0", 2},              // truncated, valid prefix of two
      {"\xE0\xA0" "A", 2},
      {"\xED\xA0\x80", 1},          // surrogate U+D800
      {"\xED\xBF\xBF", 1},
      {"\xF0\x80\x80\x80", 1},      // overlong four-byte form
      {"\xF0\x90\x80", 3},          // truncated
      {"\xF0\x90\x80" "A", 3},
      {"\xF4\x90\x80\x80", 1},      // above U+10FFFF
      {"\xF5\x80\x80\x80", 1},
      {"\xFE", 1},
      {"\xFF", 1},
  };
  for (const auto& k : cases) {
    std::size_t len = 0;
    EXPECT_EQ(decode(k.bytes, 0, len), char32_t{0xFFFD});
    EXPECT_EQ(len, k.len) << testing::PrintToString(k.bytes);
  }
}

TEST(Unicode, DecodeWalksAnyBytes) {
  // Every two-byte string and a sample of three-byte strings are walked to the
  // end in steps of at least one byte.
  std::string s(3, '\0');
  for (unsigned a = 0; a < 256; ++a) {
    for (unsigned b = 0; b < 256; b += 3) {
      s[0] = static_cast<char>(a);
      s[1] = static_cast<char>(b);
      s[2] = static_cast<char>((a * 7 + b) & 0xFF);
      std::size_t pos = 0;
      while (pos < s.size()) {
        std::size_t len = 0;
        decode(s, pos, len);
        ASSERT_GE(len, 1u);
        ASSERT_LE(pos + len, s.size());
        pos += len;
      }
    }
  }
  std::size_t len = 7;
  EXPECT_EQ(decode("abc", 3, len), char32_t{0xFFFD});
  EXPECT_EQ(len, 0u);
}

}  // namespace
}  // namespace qb::unicode
