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

// The comparison must agree with writing the text and comparing strings,
// also where it stops early or where the text crosses its buffer's size.
TEST(Canonical, EqualsAgreesWithTheWrittenText) {
  const std::string long_text(40000, 'x');  // past the comparison's buffer
  const std::string big = "[\"" + long_text + "\",{\"b\":1,\"a\":2}]";
  const std::string big_other = "[\"" + long_text + "\",{\"b\":1,\"a\":3}]";
  struct Case {
    std::string value;
    std::string expected;
  } cases[] = {
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1})"},
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":2})"},
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":1}x)"},  // expected longer
      {R"({"b":1,"a":[true,null]})", R"({"a":[true,null],"b":)"},     // expected shorter
      {R"({"b":1,"a":[true,null]})", ""},
      {R"(["\b\n\u0001"])", R"(["\u0008\n\u0001"])"},
      {R"(["\b"])", R"(["\b"])"},  // the wire form of backspace is not canonical
      {R"({"x":{"d":1,"c":{"f":2,"e":3}},"a":0})", R"({"a":0,"x":{"c":{"e":3,"f":2},"d":1}})"},
      {big, canonicalize(test::parse_ok(big))},
      {big, canonicalize(test::parse_ok(big_other))},
  };
  for (const Case& c : cases) {
    const json::Value value = test::parse_ok(c.value);
    EXPECT_EQ(canonical_equals(value, c.expected), canonicalize(value) == c.expected)
        << c.value << " vs " << c.expected.substr(0, 80);
  }
}

TEST(Canonical, ArrayMatcherTakesElementsOneByOne) {
  const json::Value rows = test::parse_ok(R"([{"b":1,"a":2},[3,{"d":4,"c":5}],"s",null])");
  const std::string text = canonicalize(rows);
  {
    ArrayMatcher m(text);
    for (const json::Value& row : rows.items()) EXPECT_TRUE(m.item(row));
    EXPECT_TRUE(m.finish());
  }
  {  // one element short, one too many, one different
    ArrayMatcher shorter(text);
    for (std::size_t i = 0; i + 1 < rows.items().size(); ++i) shorter.item(rows.items()[i]);
    EXPECT_FALSE(shorter.finish());
    ArrayMatcher longer(text);
    for (const json::Value& row : rows.items()) longer.item(row);
    longer.item(json::Value());
    EXPECT_FALSE(longer.finish());
    ArrayMatcher other(text);
    other.item(rows.items()[0]);
    other.item(test::parse_ok("[3]"));
    other.item(rows.items()[2]);
    other.item(rows.items()[3]);
    EXPECT_FALSE(other.finish());
  }
  {
    ArrayMatcher empty("[]");
    EXPECT_TRUE(empty.finish());
    ArrayMatcher not_empty("[1]");
    EXPECT_FALSE(not_empty.finish());
  }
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
