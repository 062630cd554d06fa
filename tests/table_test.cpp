#include "offload/table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/atom.h"
#include "support.h"

namespace qb::offload {
namespace {

// Joins texts; g++ 12 warns falsely on "literal" + std::string.
template <class... Parts>
std::string cat(const Parts&... parts) {
  std::string out;
  (out.append(std::string_view(parts)), ...);
  return out;
}

constexpr std::string_view kHeadTail =
    " fields), call resolve (select=field=value for one record) for omitted fields and full "
    "detail]\n";

std::string head(std::size_t len, std::size_t shown, std::size_t rows, std::size_t fields) {
  std::string h = cat("[", std::to_string(len), " bytes offloaded, content table (",
                      std::to_string(shown), " of ", std::to_string(rows), " rows");
  if (shown < rows) h += cat(", ", std::to_string(rows - shown), " more rows");
  h += cat(", ", std::to_string(fields), kHeadTail);
  return h;
}

// The table below the bracketed first line.
std::string body(const std::optional<std::string>& preview) {
  if (!preview) return "<none>";
  return preview->substr(preview->find('\n') + 1);
}

std::string repeat_objects(int n, const std::string& object) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (!out.empty()) out += ",";
    out += object;
  }
  return out;
}

TEST(ContentTable, WholePreview) {
  const std::string text =
      R"([{"id":1,"name":"alpha","ok":true},{"id":2,"name":"beta"},{"name":"gamma","id":3,"ok":false}])";
  const auto t = content_table(text);
  ASSERT_TRUE(t);
  // id and name appear in every row; id and name tie on frequency and
  // distinct values, so the name order decides; ok has fewer cells.
  EXPECT_EQ(*t, head(text.size(), 3, 3, 3) + "id\tname\tok\n1\talpha\ttrue\n2\tbeta\t\n3\tgamma\tfalse");
}

TEST(ContentTable, Refusals) {
  const std::string obj = R"({"id":1,"name":"x"})";
  const std::string nums11 = "1,2,3,4,5,6,7,8,9,10,11";
  const std::string nums10 = "1,2,3,4,5,6,7,8,9,10";
  struct Case {
    const char* name;
    std::string text;
    bool table;
  };
  const std::vector<Case> cases = {
      {"not json", "id\tname\n1\tx", false},
      {"object", R"({"rows":[{"a":1},{"a":2}]})", false},
      {"one object", cat("[", obj, "]"), false},
      {"10 objects among 21 elements", cat("[", repeat_objects(10, obj), ",", nums11, "]"), false},
      {"10 objects among 20 elements", cat("[", nums10, ",", repeat_objects(10, obj), "]"), true},
      {"only null, arrays and noise", R"([{"a":null,"url":"u","b":[1]},{"a":null,"sha":"0a"}])", false},
      {"every column too wide",
       cat("[", repeat_objects(2, cat(R"({"a":")", std::string(161, 'w'), R"("})")), "]"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(content_table(c.text).has_value(), c.table) << c.name;
  // The rows counted are the objects only.
  const std::string mixed = cat("[", nums10, ",", repeat_objects(10, obj), "]");
  EXPECT_EQ(content_table(mixed)->substr(0, head(mixed.size(), 10, 10, 2).size()),
            head(mixed.size(), 10, 10, 2));
}

TEST(ContentTable, WhichNamesBecomeColumns) {
  const std::string text = R"([
    {"id":1,"html_url":"h","Avatar_URL":"a","sha256":"s","sharpness":2,"_links":"l",
     "owner":{"login":"ann","id":7,"avatar_url":"x","deep":{"k":1},"list":[1]},"tags":["a"],
     "gone":null},
    {"id":2,"owner":{"login":"bob","id":8}}])";
  EXPECT_EQ(body(content_table(text)), "id\towner.id\towner.login\n1\t7\tann\n2\t8\tbob");
}

TEST(ContentTable, CellsAndWidths) {
  // Tabs and line feeds in a cell become spaces; a carriage return stays.
  const std::string text = R"([{"s":"a\tb\nc\rd","n":1.50,"big":123456789012345678901234,"neg":-0},
                               {"s":"x","n":2e3,"big":1,"neg":1}])";
  EXPECT_EQ(body(content_table(text)),
            "big\tn\tneg\ts\n123456789012345678901234\t1.50\t0\ta b c\rd\n1\t2e3\t1\tx");

  // Width counts characters: 160 two-byte characters keep the column, 161
  // characters drop it (and only it).
  std::string e160;
  for (int i = 0; i < 160; ++i) e160 += "\xc3\xa9";
  const std::string keep = cat(R"([{"a":")", e160, R"(","b":1},{"a":"x","b":2}])");
  EXPECT_EQ(body(content_table(keep)), cat("a\tb\n", e160, "\t1\nx\t2"));
  const std::string drop = cat(R"([{"a":")", e160, R"(e","b":1},{"a":"x","b":2}])");
  EXPECT_EQ(body(content_table(drop)), "b\n1\n2");
}

TEST(ContentTable, ColumnOrderAndLimit) {
  // Frequency first, then distinct values, then names bytewise (upper case
  // before lower case).
  const std::string text = R"([{"z":1,"b":1,"B":1,"a":5,"rare":1},{"z":1,"b":1,"B":1,"a":6},
                               {"z":2,"b":1,"B":1,"a":7}])";
  EXPECT_EQ(body(content_table(text)).substr(0, 14), "a\tz\tB\tb\trare\n5");

  // Twenty columns in every row: the sixteen first by name are shown.
  std::string row = "{";
  for (int i = 0; i < 20; ++i) row += cat(i ? "," : "", "\"c", std::string(1, char('a' + i)), "\":1");
  row += "}";
  const std::string wide = cat("[", repeat_objects(2, row), "]");
  const auto t = content_table(wide);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->substr(0, head(wide.size(), 2, 2, 16).size()), head(wide.size(), 2, 2, 16));
  EXPECT_EQ(body(t).substr(0, body(t).find('\n')),
            "ca\tcb\tcc\tcd\tce\tcf\tcg\tch\tci\tcj\tck\tcl\tcm\tcn\tco\tcp");
}

// Distinct cells are counted with short cells hashed and compared as words
// that must cover every byte. For every short length (and the first long
// one) and every position, column "b" holds three cells that differ only at
// that position and column "a" two cells: counted right, "b" has more
// distinct cells and comes first; a count that misses the differing byte
// ties them and the names put "a" first.
TEST(ContentTable, DistinctCellsDifferingInOneByte) {
  for (std::size_t len = 1; len <= 17; ++len) {
    for (std::size_t at = 0; at < len; ++at) {
      std::string rows;
      for (int r = 0; r < 6; ++r) {
        std::string b(len, 'm');
        b[at] = static_cast<char>('a' + r % 3);
        const std::string a(len, r % 2 == 0 ? 'p' : 'q');
        rows += cat(r ? "," : "", R"({"a":")", a, R"(","b":")", b, R"("})");
      }
      const std::string text = cat("[", rows, "]");
      const std::string table = body(content_table(text));
      EXPECT_EQ(table.substr(0, table.find('\n')), "b\ta") << "length " << len << ", byte " << at;
      const auto value = json::parse(text);
      ASSERT_TRUE(value);
      const std::string from_value = body(content_table(*value, atom::canonicalize(*value)));
      EXPECT_EQ(from_value.substr(0, from_value.find('\n')), "b\ta") << "length " << len << ", byte " << at;
    }
  }
}

TEST(ContentTable, MissingCellsAreEmpty) {
  const std::string text = R"([{"a":1,"b":2,"c":3},{"b":4},{"a":5},{"c":6}])";
  EXPECT_EQ(body(content_table(text)), "a\tb\tc\n1\t2\t3\n\t4\t\n5\t\t\n\t\t6");
}

TEST(ContentTable, RowBudget) {
  // Under 5120 bytes the budget is 1024: a header of one byte and lines of
  // nine bytes fit (1024 - 1) / 10 = 102 rows.
  std::string small = "[";
  for (int i = 0; i < 120; ++i) small += cat(i ? "," : "", R"({"k":"v)", std::to_string(10000000 + i), "\"}");
  small += "]";
  ASSERT_LT(small.size(), 5120u);
  const auto t = content_table(small);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->substr(0, t->find('\n') + 1), head(small.size(), 102, 120, 1));
  EXPECT_EQ(body(t).size(), 1 + 102 * 10);

  // At 20000 bytes and more the budget is a fifth of the text.
  std::string large = "[";
  for (int i = 0; i < 800; ++i) large += cat(i ? "," : "", R"({"k":"v)", std::to_string(10000000 + i), "\"}");
  large += "]";
  large.append(20000 - large.size(), ' ');
  const auto l = content_table(large);
  ASSERT_TRUE(l);
  EXPECT_EQ(body(l).size(), 1 + 399 * 10);  // (4000 - 1) / 10 rows
  EXPECT_EQ(l->substr(0, l->find('\n') + 1), head(20000, 399, 800, 1));

  // The header is written whatever its length.
  std::string names = "{";
  for (int i = 0; i < 16; ++i) names += cat(i ? "," : "", "\"", std::string(150, char('a' + i)), "\":1");
  names += "}";
  const std::string wide = cat("[", repeat_objects(2, names), "]");
  const auto w = content_table(wide);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->substr(0, w->find('\n') + 1), head(wide.size(), 0, 2, 16));
}

TEST(ContentTable, ReplacedCellStillCounts) {
  // "a.b" next to an object a with a member b: the later cell of the row
  // wins, and both count toward the column's frequency (2 per row here, so
  // it sorts before c, which is in every row once).
  const std::string text = R"([{"c":0,"a":{"b":1},"a.b":2},{"c":0,"a.b":3,"a":{"b":4}}])";
  EXPECT_EQ(body(content_table(text)), "a.b\tc\n2\t0\n4\t0");
}

TEST(ContentTable, RefusedByTheDetectorGate) {
  // A grep-style cell makes the table claim "src/a.rs:12" with the content
  // " boom", while in the JSON text that line goes on past the string: the
  // gate reports a fabrication and no table is offered.
  const std::string text = R"([{"line":"src/a.rs:12: boom"},{"line":"src/b.rs:3: bang"}])";
  EXPECT_FALSE(content_table(text).has_value());
  const std::string plain = R"([{"line":"src/a.rs line 12 boom"},{"line":"src/b.rs line 3 bang"}])";
  EXPECT_EQ(body(content_table(plain)), "line\nsrc/a.rs line 12 boom\nsrc/b.rs line 3 bang");
}

TEST(RenderScalar, Kinds) {
  struct Case {
    const char* json;
    std::optional<std::string> cell;
  };
  const std::vector<Case> cases = {
      {"true", "true"},     {"false", "false"},      {"-0", "0"},
      {"1.0", "1.0"},       {"1E+2", "1E+2"},        {"18446744073709551616", "18446744073709551616"},
      {R"("a\tb\nc\r")", "a b c\r"}, {"null", std::nullopt}, {"[1]", std::nullopt},
      {R"({"a":1})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(render_scalar(test::parse_ok(c.json)), c.cell) << c.json;
}

TEST(CoveringPreview, FloorAndCanonicalForm) {
  // About 330 bytes of canonical JSON, much longer indented.
  std::string rows = "[";
  for (int i = 0; i < 12; ++i)
    rows += cat(i ? "," : "", "\n    {\n      \"name\": \"n", std::to_string(i),
                "\",\n      \"size\": ", std::to_string(i), "\n    }");
  rows += "\n]";
  const std::string canonical = atom::canonicalize(test::parse_ok(rows));
  ASSERT_LT(canonical.size(), 512u);
  ASSERT_GE(rows.size(), 512u);
  EXPECT_FALSE(covers_content(rows));
  EXPECT_FALSE(covering_preview(rows));

  std::string more = rows.substr(0, rows.size() - 2);
  for (int i = 12; i < 40; ++i)
    more += cat(",{\"size\": ", std::to_string(i), ", \"name\": \"n", std::to_string(i), "\"}");
  more += "]";
  const std::string canon = atom::canonicalize(test::parse_ok(more));
  ASSERT_GE(canon.size(), 512u);
  EXPECT_TRUE(covers_content(more));
  // The preview is the table of the canonical text: its length counts the
  // canonical bytes.
  EXPECT_EQ(covering_preview(more), content_table(canon));
  EXPECT_FALSE(covers_content(cat("not json at all ", std::string(600, 'x'))));
}

TEST(CoveringPreview, WalksMembersInCanonicalOrder) {
  // The raw order puts "a.b" first, so the table of the raw text ends the
  // row with a's member; the canonical text sorts "a" before "a.b".
  std::string text = "[";
  for (int i = 0; i < 30; ++i)
    text += cat(i ? "," : "", R"({"a.b":"late)", std::to_string(i), R"(","a":{"b":"early"}})");
  text += "]";
  EXPECT_EQ(body(content_table(text)).substr(0, 12), "a.b\nearly\nea");
  EXPECT_EQ(body(covering_preview(text)).substr(0, 11), "a.b\nlate0\nl");
}

// The table read straight from a text must be the table of the value read
// from it. Every text here has each row's and record's keys ascending, so
// walking the value in key order is walking it in text order; the table of
// the value (given the text itself for its length and gate) is the reference.
TEST(ContentTable, ReadFromTheTextAsFromTheValue) {
  auto rows = [](const std::string& row, int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += cat(i ? ",\n  " : "", row);
    return out + "]";
  };
  const std::string texts[] = {
      rows(R"({"a":1,"b":"two"})", 5),
      // Spacing, escapes in keys and values, minus zero, an exponent.
      rows(R"( { "\u0061" : -0 , "b" : "x\ty\nz\"q\u00e9" , "c" : 1E+2 , "d" : true } )", 6),
      // Records inside rows, names that collide with a dotted key, lists and
      // deeper records (whose repeated keys the table never reads).
      rows(R"({"a":{"b":1,"c":null,"d":[1],"e":{"x":1,"x":2}},"a.b":"late","z":[{"q":1}]})", 4),
      // The empty key, noise names, a cell too wide to show.
      rows(cat(R"({"":0,"avatar_url":"u","w":")", std::string(200, 'w'), R"(","x":false})"), 3),
      // Elements that are no records, up to half of them.
      R"([{"a":1},2,{"a":3},"s",null,{"a":[]}])",
      R"([{"a":1},2,3,4,{"a":3}])",
      R"([{"a":1}])",
      "[]",
      R"({"a":[{"b":1},{"b":2}]})",
      "7",
      R"([{"a":1},{"a":2})",
      R"([{"a":1},{"a":2}]x)",
  };
  for (const std::string& text : texts) {
    const auto value = json::parse(text);
    const auto want = value ? content_table(*value, text) : std::nullopt;
    EXPECT_EQ(content_table(text), want) << text;
  }
}

// Walking a value's members in key order tries the order the previous row
// (or record) needed before sorting. Rows whose keys come in one order, in
// another, in the same number but other names, already sorted, and records
// inside them likewise, mixed: the table of the value must be the table of
// its canonical text, which is read in text order.
TEST(ContentTable, RowsInChangingKeyOrdersReadAsTheirCanonicalText) {
  const char* shapes[] = {
      R"({"id":%,"name":"n%","city":"c%"})",          R"({"name":"n%","id":%,"city":"c%"})",
      R"({"city":"c%","id":%,"name":"n%"})",          R"({"id":%,"zone":"z%","city":"c%"})",
      R"({"b":%,"a":{"y":"%","x":%},"c":"%"})",        R"({"b":%,"a":{"x":%,"y":"%"},"c":"%"})",
      R"({"a":{"y":"%","w":%},"b":%,"c":"%"})",        R"({"city":"c%","id":%,"name":"n%","x":1})",
      // A dotted key and a record's member give one column; the one walked
      // last fills the cell, so the order decides what the table shows.
      R"({"a.b":"late%","a":{"b":"early%"},"c":%})",   R"({"a":{"b":"early%"},"a.b":"late%","c":%})",
  };
  auto fill = [](std::string_view shape, int i) {
    const std::string number = std::to_string(i);
    std::string out;
    for (const char c : shape) {
      if (c == '%') {
        out.append(number);
      } else {
        out.push_back(c);
      }
    }
    return out;
  };
  for (const std::vector<int>& pattern :
       {std::vector<int>{0, 1}, {0, 0, 1, 1, 2}, {0, 3, 0, 3}, {4, 5, 6, 4}, {2, 7, 2, 0}, {8, 9}, {9, 8, 8},
        {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}) {
    std::string text = "[";
    for (int i = 0; i < 60; ++i) {
      text += cat(i ? "," : "", fill(shapes[pattern[static_cast<std::size_t>(i) % pattern.size()]], i));
    }
    text += "]";
    const auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    const std::string canonical = atom::canonicalize(*value);
    const auto from_value = content_table(*value, canonical);
    EXPECT_TRUE(from_value) << text;
    EXPECT_EQ(from_value, content_table(canonical)) << text;
  }
}

}  // namespace
}  // namespace qb::offload
