/*
 * Tests the column codecs Str, Json, Const, Dict and Affix. It covers the helpers that turn JSON
 * scalars into tokens, the one-line header written by codec_header and read by parse_codec, and
 * how cells are rendered and decoded. It also tests choose_codec, which in plain mode judges the
 * tokens' content and in cost mode prices each candidate's header plus cells with a TokenCounter.
 * A header read back from codec_header must decode the rendered cells into the original tokens.
 */
#include "wires/column.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json.h"
#include "support.h"

namespace qb::column {
namespace {

// Tokens and string flags of a JSON array of scalars.
struct Col {
  std::vector<std::string> tokens;
  std::vector<bool> flags;
};
// Every item must be a scalar because scalar_token's result is dereferenced. Each flag marks
// whether its item is a JSON string.
Col column_of(std::string_view array) {
  Col c;
  json::Value values = test::parse_ok(array);
  for (const auto& v : values.items()) {
    c.tokens.push_back(*scalar_token(v));
    c.flags.push_back(v.is_string());
  }
  return c;
}

TEST(ColumnTokens, UnquoteAndScalarToken) {
  // unquote decodes a JSON string's escapes and returns any other token unchanged.
  EXPECT_EQ(unquote("\"a\\tb\""), "a\tb");
  EXPECT_EQ(unquote("12"), "12");
  EXPECT_EQ(unquote("{\"a\":1}"), "{\"a\":1}");
  EXPECT_EQ(scalar_token(test::parse_ok("\"x\\u0008\"")), "\"x\\b\"");
  EXPECT_EQ(scalar_token(test::parse_ok("1.50")), "1.50");
  EXPECT_EQ(string_token("k"), "\"k\"");
}

TEST(ColumnCodecHeader, WriteAndParse) {
  ColumnCodec dict;
  dict.kind = CodecKind::Dict;
  dict.values = {"\"x\"", "\"y\""};
  dict.cells = {0, 1, 0};
  // A dict header lists its count and then each value, separated by tabs. Cells are indexes into
  // that list, so "x","y","x" render as 0,1,0.
  EXPECT_EQ(codec_header(dict), "dict\t2\t\"x\"\t\"y\"");
  EXPECT_EQ(render_cells(dict, {"\"x\"", "\"y\"", "\"x\""}), (std::vector<std::string>{"0", "1", "0"}));

  ColumnCodec affix;
  affix.kind = CodecKind::Affix;
  affix.prefix = "ab";
  affix.suffix = "yz";
  EXPECT_EQ(codec_header(affix), "affix\t\"ab\"\t\"yz\"");
  // An affix cell holds the unquoted content between prefix and suffix, so "abcyz" leaves c.
  EXPECT_EQ(render_cells(affix, {"\"abcyz\""}), std::vector<std::string>{"c"});

  ColumnCodec konst;
  konst.kind = CodecKind::Const;
  konst.token = "5";
  EXPECT_EQ(codec_header(konst), "const\t5");
  // A const column needs no cells, so rendering yields none.
  EXPECT_EQ(render_cells(konst, {"5"}), std::nullopt);

  auto parsed = parse_codec(codec_header(dict));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->kind, CodecKind::Dict);
  // Parsed dict values come back as JSON values rather than token text.
  EXPECT_EQ(parsed->values, (std::vector<json::Value>{test::parse_ok("\"x\""), test::parse_ok("\"y\"")}));
  parsed = parse_codec(codec_header(affix));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->prefix, "ab");
  EXPECT_EQ(parsed->suffix, "yz");
}

// Kind names are case-sensitive, str and json ignore extra fields, and const ignores fields after
// its value, whose surrounding spaces are allowed. A dict needs exactly as many values as its
// count, which may carry '+' but not a leading space. An affix needs exactly two quoted strings
// and no further field.
TEST(ColumnCodecHeader, ParseTable) {
  struct Case {
    const char* line;
    std::optional<CodecKind> kind;
  } cases[] = {
      {"str", CodecKind::Str},
      {"str\tanything", CodecKind::Str},
      {"json\tx\ty", CodecKind::Json},
      {"const\t 5 ", CodecKind::Const},
      {"const\t5\tignored", CodecKind::Const},
      {"const", std::nullopt},
      {"const\t", std::nullopt},
      {"const\tnope", std::nullopt},
      {"dict\t0", CodecKind::Dict},
      {"dict\t2\t1\t2", CodecKind::Dict},
      {"dict\t+2\t1\t2", CodecKind::Dict},
      {"dict\t2\t1", std::nullopt},
      {"dict\t2\t1\t2\t3", std::nullopt},
      {"dict\t0\t", std::nullopt},
      {"dict\t 1\t1", std::nullopt},
      {"dict\t1\tx", std::nullopt},
      {"dict\t18446744073709551615", std::nullopt},
      {"dict", std::nullopt},
      {"affix\t\"a\"\t\"b\"", CodecKind::Affix},
      {"affix\t\"a\"\t\"b\"\t", std::nullopt},
      {"affix\t\"a\"", std::nullopt},
      {"affix\t1\t\"b\"", std::nullopt},
      {"Str", std::nullopt},
      {"", std::nullopt},
      {"raw", std::nullopt},
  };
  for (const auto& c : cases) {
    auto codec = parse_codec(c.line);
    // has_value is asserted first so that *c.kind is never read from an empty optional.
    ASSERT_EQ(codec.has_value(), c.kind.has_value()) << c.line;
    if (codec) {
      EXPECT_EQ(codec->kind, *c.kind) << c.line;
    }
  }
}

TEST(ColumnDecodeCell, PerCodec) {
  auto dict = *parse_codec("dict\t2\t\"a\"\t\"b\"");
  // A dict cell is an index and '+' is allowed. An index past the last value, an empty cell or a
  // missing cell decodes to nothing.
  EXPECT_EQ(decode_cell(dict, "1"), test::parse_ok("\"b\""));
  EXPECT_EQ(decode_cell(dict, "+1"), test::parse_ok("\"b\""));
  EXPECT_EQ(decode_cell(dict, "2"), std::nullopt);
  EXPECT_EQ(decode_cell(dict, ""), std::nullopt);
  EXPECT_EQ(decode_cell(dict, std::nullopt), std::nullopt);

  auto json_codec = *parse_codec("json");
  // A json cell must itself parse as JSON, so an empty cell and a bare word fail.
  EXPECT_EQ(decode_cell(json_codec, ""), std::nullopt);
  EXPECT_EQ(decode_cell(json_codec, "[1]"), test::parse_ok("[1]"));
  EXPECT_EQ(decode_cell(json_codec, "x"), std::nullopt);

  auto str = *parse_codec("str");
  // A str cell is raw string content: empty means the empty string, and a quote is escaped on the
  // way back.
  EXPECT_EQ(decode_cell(str, ""), test::parse_ok("\"\""));
  EXPECT_EQ(decode_cell(str, "a\"b"), test::parse_ok("\"a\\\"b\""));
  EXPECT_EQ(decode_cell(str, std::nullopt), std::nullopt);

  auto affix = *parse_codec("affix\t\"ab\"\t\"yz\"");
  EXPECT_EQ(decode_cell(affix, "c"), test::parse_ok("\"abcyz\""));

  auto konst = *parse_codec("const\t{\"k\":[1]}");
  // A const column returns its value whatever the cell holds, even when there is no cell.
  EXPECT_EQ(decode_cell(konst, std::nullopt), test::parse_ok("{\"k\":[1]}"));
  EXPECT_EQ(decode_cell(konst, "garbage"), test::parse_ok("{\"k\":[1]}"));
}

// In plain mode, a tab or line feed inside a string, a null or a number forces Json. Strings
// without either character, carriage returns included, and the empty column stay Str, and a
// repeated value does not make a Dict.
TEST(ColumnChoose, PlainMode) {
  ByteCounter counter;
  struct Case {
    const char* column;
    CodecKind kind;
  } cases[] = {
      {"[\"a\",\"b\\tc\"]", CodecKind::Json},
      {"[\"a\",null]", CodecKind::Json},
      {"[\"a\\r\",\"b\\r\"]", CodecKind::Str},
      {"[\"a\\nb\"]", CodecKind::Json},
      {"[\"a\\\\tb\"]", CodecKind::Str},  // backslash then t, no tab
      {"[1,2]", CodecKind::Json},
      {"[]", CodecKind::Str},
      {"[\"x\",\"x\"]", CodecKind::Str},
  };
  for (const auto& c : cases) {
    Col col = column_of(c.column);
    EXPECT_EQ(choose_codec(col.tokens, col.flags, counter, true).kind, c.kind) << c.column;
  }
}

TEST(ColumnChoose, CostModeConstAndTies) {
  ByteCounter counter;
  Col same = column_of("[\"q\",\"q\",\"q\"]");
  // In cost mode, three equal tokens give Const, which carries the token itself.
  auto codec = choose_codec(same.tokens, same.flags, counter, false);
  EXPECT_EQ(codec.kind, CodecKind::Const);
  EXPECT_EQ(codec.token, "\"q\"");

  // Dict header "dict\t2\t1\t2" (10) + cells 0,1 (2) = 12; Json "json" (4) + 1 + 1 = 6.
  Col nums = column_of("[1,2]");
  EXPECT_EQ(choose_codec(nums.tokens, nums.flags, counter, false).kind, CodecKind::Json);

  // Repeated long tokens favour Dict.
  Col rep = column_of("[1234567890,1234567890,1234567890,1234567890,9]");
  codec = choose_codec(rep.tokens, rep.flags, counter, false);
  EXPECT_EQ(codec.kind, CodecKind::Dict);
  // Cells index the values in order of first appearance.
  EXPECT_EQ(codec.cells, (std::vector<std::uint64_t>{0, 0, 0, 0, 1}));
  EXPECT_EQ(column_cost(codec, rep.tokens, counter), 19 + 5u);  // "dict\t2\t1234567890\t9" + five 1-byte cells

  // A tie between Dict and Json keeps Dict: with a counter that counts every
  // text as 1, Dict costs 1 + 2 and Json costs 1 + 2.
  class One final : public TokenCounter {
   public:
    std::uint64_t count(std::string_view) const override { return 1; }
    bool native() const override { return false; }
  } one;
  Col two = column_of("[1,2]");
  EXPECT_EQ(choose_codec(two.tokens, two.flags, one, false).kind, CodecKind::Dict);
}

// Prices headers at nothing (dict at a lot) and cells by bytes, so that Affix
// wins exactly when it is a candidate and Str otherwise.
class CellBytes final : public TokenCounter {
 public:
  // Each header is recognised by its opening text: any dict header costs 1000, the affix, str and
  // json headers cost 0, and all other text costs its length in bytes.
  std::uint64_t count(std::string_view text) const override {
    if (text.substr(0, 5) == "dict\t") return 1000;
    if (text.substr(0, 6) == "affix\t" || text == "str" || text == "json") return 0;
    return text.size();
  }
  bool native() const override { return false; }
};

// é and è share their first UTF-8 byte, yet Str wins even though a one-byte prefix would cost
// less, so affixes stop at character boundaries. When a one-character token could serve as prefix
// or suffix ("aXa", "a"), the prefix is taken. A tab or a non-string cell leaves Affix out, so
// Json wins.
TEST(ColumnChoose, CostModeAffixBoundaries) {
  CellBytes counter;
  struct Case {
    const char* column;
    CodecKind kind;
    const char* prefix;
    const char* suffix;
  } cases[] = {
      {"[\"\u00e91\",\"\u00e92\"]", CodecKind::Affix, "\u00e9", ""},
      {"[\"\u00e9\",\"\u00e8\"]", CodecKind::Str, "", ""},
      {"[\"ab\",\"b\"]", CodecKind::Affix, "", "b"},
      {"[\"aXa\",\"a\"]", CodecKind::Affix, "a", ""},
      {"[\"x\u00e9\",\"y\u00e9\"]", CodecKind::Affix, "", "\u00e9"},
      {"[\"x\u00e9\",\"y\u00e8\"]", CodecKind::Str, "", ""},
      {"[\"pre-1-suf\",\"pre-22-suf\",\"pre--suf\"]", CodecKind::Affix, "pre-", "-suf"},
      {"[\"a\",\"b\\tc\"]", CodecKind::Json, "", ""},
      {"[\"ab\",1]", CodecKind::Json, "", ""},
  };
  for (const auto& c : cases) {
    Col col = column_of(c.column);
    auto codec = choose_codec(col.tokens, col.flags, counter, false);
    EXPECT_EQ(codec.kind, c.kind) << c.column;
    if (codec.kind != CodecKind::Affix) continue;
    EXPECT_EQ(codec.prefix, c.prefix) << c.column;
    EXPECT_EQ(codec.suffix, c.suffix) << c.column;
    // The rendered cells rebuild the column through the decoder.
    auto cells = render_cells(codec, col.tokens);
    auto decoded = parse_codec(codec_header(codec));
    ASSERT_TRUE(cells && decoded);
    for (std::size_t i = 0; i < cells->size(); ++i) {
      EXPECT_EQ(*scalar_token(*decode_cell(*decoded, (*cells)[i])), col.tokens[i]);
    }
  }
}

}  // namespace
}  // namespace qb::column
