#include "core/atom.h"
#include "support.h"

#include <gtest/gtest.h>

namespace qb::atom {
namespace {

TEST(Canonical, WritesOneFixedForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {R"( { "b" : 1 , "a" : [ true , null ] } )", R"({"a":[true,null],"b":1})"},
      {R"({"a":1,"B":2,"aa":3,"ä":4})", R"({"B":2,"a":1,"aa":3,"ä":4})"},
      {R"({"x":{"z":[],"y":{}}})", R"({"x":{"y":{},"z":[]}})"},
      {"[-0,1.0,1.50,1e2,123456789012345678901]", "[0,1.0,1.50,1e2,123456789012345678901]"},
      {R"("\b\f\u001f\u007f )" "\xe2\x80\xa8" R"(\n\r\t\"\\\/")",
       "\"\\u0008\\u000c\\u001f\x7f \xe2\x80\xa8\\n\\r\\t\\\"\\\\/\""},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalize(test::parse_ok(c.in)), c.out) << c.in;
}

TEST(Atoms, WalkInDocumentOrder) {
  std::vector<Atom> atoms;
  walk(test::parse_ok(R"({"b":[1,"x"],"a":null,"c":false})"), atoms);
  const std::vector<Atom> want = {{"b", AtomKind::Key},  {"1", AtomKind::Number}, {"x", AtomKind::String},
                                  {"a", AtomKind::Key},  {"null", AtomKind::Null}, {"c", AtomKind::Key},
                                  {"false", AtomKind::Bool}};
  EXPECT_EQ(atoms, want);

  for (const char* empty : {"[]", "{}", "[[],{}]"}) {
    atoms.clear();
    walk(test::parse_ok(empty), atoms);
    EXPECT_TRUE(atoms.empty()) << empty;
  }
  atoms.clear();
  walk(test::parse_ok(R"("")"), atoms);
  EXPECT_EQ(atoms, (std::vector<Atom>{{"", AtomKind::String}}));
}

TEST(DuplicateKeys, FoundAtAnyDepthAfterUnescaping) {
  struct Case {
    std::string text;
    bool duplicate;
  } cases[] = {
      {R"({"a":1,"a":2})", true},
      {R"([{"x":{"k":1,"k":2}}])", true},
      {R"({"a":1,"\u0061":2})", true},
      {R"([{"a":1},{"a":2}])", false},
      {R"({"a":{"a":1}})", false},
      {R"({"a":1,"a":2)", false},          // not JSON
      {R"({"a":1,"a":2} trailing)", true},  // only the first value is read
      {"[" + std::string(200, '{') + "}", false},
      {"not json", false},
  };
  // An object large enough to leave the small-object path.
  std::string big = "{";
  for (int i = 0; i < 40; ++i) big += "\"k" + std::to_string(i) + "\":0,";
  cases[7] = {big + "\"k3\":1}", true};
  for (const Case& c : cases) {
    EXPECT_EQ(has_duplicate_keys(c.text), c.duplicate) << c.text;
    // The reader reports the same for every text it accepts.
    bool reported = false;
    if (json::parse(c.text, reported)) {
      EXPECT_EQ(reported, c.duplicate) << c.text;
    }
  }
  EXPECT_FALSE(has_duplicate_keys(big + "\"k40\":1}"));
  // The reader's nesting limit holds here too: a repeat at depth 127 counts,
  // one level deeper the text is not read at all.
  const auto deep = [](int depth) {
    return std::string(depth - 1, '[') + R"({"a":1,"a":2})" + std::string(depth - 1, ']');
  };
  EXPECT_TRUE(has_duplicate_keys(deep(127)));
  EXPECT_FALSE(has_duplicate_keys(deep(128)));
}

}  // namespace
}  // namespace qb::atom
