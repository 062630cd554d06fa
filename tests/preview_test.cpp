#include "offload/preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/atom.h"
#include "platform/json.h"

namespace qb {
namespace {

// "[{len} bytes offloaded, {what}]\n{body}" for a text of that length.
std::string headed(const std::string& text, const char* what, const std::string& body) {
  return std::string("[")
      .append(std::to_string(text.size()))
      .append(" bytes offloaded, ")
      .append(what)
      .append("]\n")
      .append(body);
}

constexpr const char* kDiff = "diff summary, call resolve for the full patch";
constexpr const char* kIndex = "json index, values omitted, call resolve for any value";

TEST(Preview, Budgets) {
  const struct {
    std::uint64_t len, preview, prose;
  } cases[] = {{0, 160, 400},    {1600, 160, 400},   {1604, 160, 401},  {3000, 160, 750},
               {3220, 161, 805}, {10000, 500, 2500}, {12345, 617, 3086}};
  for (const auto& c : cases) {
    EXPECT_EQ(offload::preview_budget(c.len), c.preview) << c.len;
    EXPECT_EQ(offload::prose_budget(c.len), c.prose) << c.len;
  }
}

TEST(Preview, RenderAndKeyList) {
  const offload::FileChange change{"p", {"aaaa", "bb"}, 1, 2};
  EXPECT_EQ(change.render(100), "p  +1 -2  aaaa, bb");
  EXPECT_EQ(change.render(14), "p  +1 -2  aaaa, +1 more");
  // The first section does not fit: the counts are still written.
  EXPECT_EQ(change.render(13), "p  +1 -2, +2 more");
  EXPECT_EQ((offload::FileChange{"p", {}, 0, 0}).render(0), "p  +0 -0");

  const struct {
    std::vector<std::string> keys;
    std::uint64_t budget;
    const char* list;
  } cases[] = {
      {{}, 0, ""},
      {{"a", "b"}, 160, "a, b"},
      {{"alpha", "beta", "gamma"}, 11, "alpha, beta, +1 more"},
      {{"alpha", "beta", "gamma"}, 0, "alpha, +2 more"},
      {{"", "x"}, 0, ", x"},  // an empty first key never stops the list
  };
  for (const auto& c : cases) EXPECT_EQ(offload::key_list(c.keys, c.budget), c.list) << c.budget;
}

const std::string kPatch =
    "From 1234 Mon Sep 17 00:00:00 2001\n"
    "+not counted: no file is open yet\n"
    "diff --git a/src/lib.rs b/src/lib.rs\n"
    "index 1234..5678 100644\n"
    "--- a/src/lib.rs\n"
    "+++ b/src/lib.rs\n"
    "@@ -10,6 +10,7 @@ impl Parser {\n"
    "-    pub async fn run(&self) {\n"
    "+    pub async fn run(&mut self) {\n"
    "+    let x = 1;\n"
    " context\n"
    "-    pub async fn run(&self) {\r\n"
    "diff --git a/README.md b/README.md\n"
    "--- a/README.md\n"
    "+++ b/README.md\n"
    "@@ -1,2 +1,2 @@\n"
    "-old\n"
    "+new\n"
    "++\n"
    "+x = 1\n"
    "diff --git a/x.py b/x.py\n"
    "@@ -1 +1 @@ class VeryLongClassNameThatDoesNotFitInTheBudgetAtAll:\n"
    "-y = 2\n";

TEST(Preview, DiffSummary) {
  // Three files in a short text: B = 160, P = 53 per file.
  EXPECT_EQ(offload::preview(kPatch), headed(kPatch, kDiff,
                                             "a/src/lib.rs  +2 -2  impl Parser {, +3 more\n"
                                             "a/README.md  +3 -1\n"
                                             "a/x.py  +0 -1, +1 more"));
  // With room for all: sections once each in first-seen order, modifiers
  // kept, hunks without context and plain assignments give none.
  EXPECT_EQ(offload::diff_summary(kPatch, 3000),
            "a/src/lib.rs  +2 -2  impl Parser {, pub async fn run(&self) {, pub async fn run(&mut "
            "self) {, "
            "let x = 1;\n"
            "a/README.md  +3 -1\n"
            "a/x.py  +0 -1  class VeryLongClassNameThatDoesNotFitInTheBudgetAtAll:");
  // A patch without "diff --git " lines is no diff.
  const std::string bare = "--- a/x\n+++ b/x\n@@ -1 +1 @@ fn main() {\n-a\n+b\n";
  EXPECT_FALSE(offload::diff_summary(bare, 160));
}

TEST(Preview, DiffSummaryStopsAtTheBudget) {
  // Twenty lines of 19 bytes: eight fit in 160, twelve are summed up.
  std::string patch;
  for (int i = 10; i < 30; ++i) {
    patch.append("diff --git a/file")
        .append(std::to_string(i))
        .append(".txt b/file")
        .append(std::to_string(i));
    patch.append(".txt\n+x\n");
  }
  const auto summary = offload::diff_summary(patch, 160);
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary,
            "a/file10.txt  +1 -0\na/file11.txt  +1 -0\na/file12.txt  +1 -0\na/file13.txt  +1 -0\n"
            "a/file14.txt  +1 -0\na/file15.txt  +1 -0\na/file16.txt  +1 -0\na/file17.txt  +1 "
            "-0\n+12 more files");
}

TEST(Preview, JsonIndex) {
  std::string numbers = "[0";
  for (int i = 1; i < 700; ++i) numbers += ",0";
  numbers += "]";
  std::string wide = "{";
  for (int i = 0; i < 100; ++i) {
    if (i > 0) wide += ",";
    wide.append("\"k").append(std::to_string(100 + i).substr(1)).append("\":0");
  }
  wide += "}";
  std::string wide_keys = "k00";
  for (int i = 1; i < 32; ++i) wide_keys.append(", k").append(std::to_string(100 + i).substr(1));
  wide_keys += ", +68 more";

  const struct {
    std::string text;
    std::string index;
  } cases[] = {
      {R"([1,"s",{"a":2,"b":1}])", "array of 3 objects, fields: a, b"},
      {R"([[{"z":1}],{"k":1},2,3])", "array of 4 objects, fields: k"},
      {numbers, "array of 700 values"},
      {"[]", "array of 0 values"},
      {R"({"a":[1],"b":{"x":1}})", "object with 2 fields: a, b"},
      {R"({"a":1,"a":2})", "object with 1 fields: a"},
      {wide, std::string("object with 100 fields: ") + wide_keys},
  };
  for (const auto& c : cases)
    EXPECT_EQ(offload::preview(c.text), headed(c.text, kIndex, c.index)) << c.text;
}

TEST(Preview, FirstCharacters) {
  // A JSON string gets no index; 600 two-byte characters show 80 of them.
  std::string chars;
  for (int i = 0; i < 600; ++i) chars += "\u00e9";
  const std::string string_json = std::string("\"").append(1000, 'x').append("\"");
  for (const std::string& text : {chars, string_json, std::string("--- a/x\n+++ b/x\n-a\n+b\n")}) {
    std::string head = text.substr(0, 80);
    if (text == chars) head = chars.substr(0, 160);
    EXPECT_EQ(offload::preview(text), std::string("[")
                                          .append(std::to_string(text.size()))
                                          .append(" bytes offloaded, preview: ")
                                          .append(head)
                                          .append(" ...]"));
  }
}

TEST(Preview, KindsInOrder) {
  const std::string grep_and_code = "fn a() {}\nfn b() {}\nfn c() {}\nx.rs:1:y\nx.rs:2:z\n";
  EXPECT_EQ(offload::preview(grep_and_code),
            headed(grep_and_code, "match map, call resolve for the matched lines",
                   "2 matches in 1 files:\nx.rs: 1, 2"));

  const std::string code = "fn a() {}\nfn b() {}\nfn c() {}\n";
  EXPECT_EQ(offload::preview(code), headed(code, "code outline, call resolve for the full body",
                                           "3 lines\nL1 fn a() {}\nL2 fn b() {}\nL3 fn c() {}"));

  const std::string s0 = "The parser reads every token from the input stream quickly.";
  const std::string s1 = "Then the compiler writes optimized machine code to disk.";
  const std::string s2 = "Finally the linker joins all objects into one binary.";
  const std::string prose = s0 + " " + s1 + " " + s2;
  EXPECT_EQ(offload::preview(prose),
            headed(prose, "prose digest, partial and not verbatim, call resolve for exact text",
                   std::string("3 sentences, 3 shown covering 13 of 13 key terms\n") + s0 + "\n" +
                       s1 + "\n" + s2));
}

// Passes once the content table lands: an array of records is previewed by
// the table, which carries its own header.
TEST(Preview, ContentTable) {
  const std::string records =
      R"([{"id":1,"name":"ada"},{"id":2,"name":"bob"},{"id":3,"name":"cy"}])";
  EXPECT_EQ(
      offload::preview(records),
      std::string("[")
          .append(std::to_string(records.size()))
          .append(" bytes offloaded, content table (3 of 3 rows, 2 fields), call resolve "
                  "(select=field=value for one "
                  "record) for omitted fields and full detail]\nid\tname\n1\tada\n2\tbob\n3\tcy"));
}

// A caller that holds the value gets the preview of its canonical text
// without the text being read again: the two must agree for every kind a
// JSON value can preview as, whatever order or spelling the raw text had.
TEST(Preview, FromTheValueAgreesWithTheCanonicalText) {
  std::string rows = "[";
  for (int i = 0; i < 60; ++i) {
    if (i > 0) rows += ",";
    // Keys out of order, a nested record whose name collides with a dotted
    // key, escapes, a tab to replace, minus zero and an exponent.
    rows.append(R"({"z":)").append(std::to_string(i));
    rows.append(R"(,"a.b":"x\ty","a":{"b":-0,"c":1E+2},)");
    rows.append(R"("name":"n\u00e9)").append(std::to_string(i % 7));
    rows.append(R"(","tags":[1,2],"url":"u"})");
  }
  rows += "]";
  std::string wide_object = "{";
  for (int i = 0; i < 80; ++i) {
    if (i > 0) wide_object += ",";
    wide_object.append("\"k").append(std::to_string(80 - i)).append("\":[");
    wide_object.append(std::to_string(i)).append("]");
  }
  wide_object += "}";
  std::string long_string = "\"";
  long_string.append(700, 'w').push_back('"');
  const std::string texts[] = {
      rows,
      R"([{"b":1,"a":2},{"a":3},7,[{"q":1}]])",
      R"([1,2,3,"x"])",
      "[]",
      "{}",
      wide_object,
      long_string,
      "-0",
      R"([{"only":"one row"}])",
  };
  for (const std::string& text : texts) {
    const auto value = json::parse(text);
    ASSERT_TRUE(value) << text;
    const std::string canonical = atom::canonicalize(*value);
    EXPECT_EQ(offload::preview(*value, canonical), offload::preview(canonical)) << text;
  }
  const std::string canonical_rows = atom::canonicalize(*json::parse(rows));
  EXPECT_TRUE(offload::preview(canonical_rows).find("content table") != std::string::npos);
}

}  // namespace
}  // namespace qb
