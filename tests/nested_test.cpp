#include "wires/nested.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/atom.h"
#include "platform/json.h"
#include "support.h"

namespace qb {
namespace {

Nested make() { return Nested(std::make_shared<ByteCounter>()); }

std::optional<std::string> wire_of(std::string_view json_text) {
  auto encoded = make().try_encode(test::parse_ok(json_text));
  if (!encoded) return std::nullopt;
  EXPECT_EQ(atom::canonicalize(encoded->decoded), atom::canonicalize(test::parse_ok(json_text)));
  return encoded->wire;
}

TEST(Nested, Contract) {
  Nested n = make();
  EXPECT_EQ(n.id(), "nested");
  EXPECT_TRUE(n.trusted());
}

// The engine's form checks the wire record by record and keeps no decoded
// value; the wire is the same, and the canonical text is shared: written
// when empty, used as given otherwise.
TEST(Nested, SharingFormGivesTheSameWireAndKeepsNoCopy) {
  const char* inputs[] = {
      R"([{"id":1,"tag":"a","m":{"x":true}},{"id":2,"tag":"a","m":{"x":false}}])",
      R"([{"a":{"b":1,"c":2,"d":3,"e":4}},{"z":1},{"z":2},{"z":3},{"z":4},{"z":5}])",  // sparse group
      R"([{"":1,"k":{"":{"x":2}}},{"":2,"k":{"":{"x":3}}}])",
      R"([{"a":[1,{"b":2}]},{"a":{}}])",
  };
  const Nested n = make();
  for (const char* text : inputs) {
    const json::Value value = test::parse_ok(text);
    const auto kept = n.try_encode(value);
    ASSERT_TRUE(kept) << text;
    EXPECT_TRUE(kept->witnessed.empty());
    std::string canonical;
    const auto shared = n.try_encode_sharing(value, canonical);
    ASSERT_TRUE(shared) << text;
    EXPECT_EQ(canonical, atom::canonicalize(value));
    EXPECT_EQ(shared->wire, kept->wire);
    EXPECT_TRUE(shared->decoded.is_null());
    EXPECT_EQ(shared->witnessed.data(), canonical.data());
    EXPECT_EQ(shared->witnessed.size(), canonical.size());
    // A canonical text already there is taken as the value's: a wrong one
    // fails the check.
    std::string wrong = canonical;
    wrong.back() = ' ';
    EXPECT_FALSE(n.try_encode_sharing(value, wrong)) << text;
  }
}

TEST(Nested, DecodeEachHandsOverTheRecordsDecodeGathers) {
  const std::string wire = *wire_of(R"([{"id":1,"m":{"x":true}},{"id":2,"m":{"x":false}},{"id":3}])");
  const auto whole = nested::decode(wire);
  ASSERT_TRUE(whole);
  std::vector<json::Value> records;
  wire::CopyBudget budget;
  EXPECT_TRUE(nested::decode_each(wire, budget, [&](json::Value&& r) {
    records.push_back(std::move(r));
    return true;
  }));
  EXPECT_EQ(json::Value::array(records), *whole);
  std::size_t seen = 0;
  wire::CopyBudget again;
  EXPECT_FALSE(nested::decode_each(wire, again, [&](json::Value&&) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2u);  // stopped at the second record
  wire::CopyBudget third;
  EXPECT_FALSE(nested::decode_each(wire + "\nextra", third, [](json::Value&&) { return true; }));
}

TEST(Nested, WorkedExampleWithConstantAndNestedColumn) {
  auto wire = wire_of(
      R"([{"id":1,"tag":"a","m":{"x":true}},{"id":2,"tag":"a","m":{"x":false}}])");
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire,
            "QBNEST 2 1 2\n"
            "\"tag\"\t\"a\"\n"
            "\"id\"\t\"m.x\"\n"
            "jj\n"
            "1\ttrue\n"
            "2\tfalse");
}

TEST(Nested, OnlyConstantsEndsWithEmptyRecordLines) {
  auto wire = wire_of(R"([{"a":1},{"a":1}])");
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, "QBNEST 2 1 0\n\"a\"\t1\n\n\n\n");
  EXPECT_EQ(nested::decode(*wire), test::parse_ok(R"([{"a":1},{"a":1}])"));
}

TEST(Nested, StringColumnsAndAbsentCells) {
  // s: present plain strings everywhere; j: an absent cell is empty, strings
  // are tokens; a column missing from the first record is never constant.
  auto wire = wire_of(R"([{"s":"x y","t":"a"},{"s":"","t":"b","u":7},{"s":"z","u":7}])");
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire,
            "QBNEST 3 0 3\n"
            "\"s\"\t\"t\"\t\"u\"\n"
            "sjj\n"
            "x y\t\"a\"\t\n"
            "\t\"b\"\t7\n"
            "z\t\t7");
  // A tab in a string makes its column "j".
  wire = wire_of(R"([{"s":"a\tb"},{"s":"c"}])");
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, "QBNEST 2 0 1\n\"s\"\nj\n\"a\\tb\"\n\"c\"");
}

TEST(Nested, ConstantEqualityIgnoresMemberOrderButNotNumberText) {
  auto wire = wire_of(R"([{"o":{"a":[1,{"p":1,"q":2}],"b":2}},{"o":{"b":2,"a":[1,{"q":2,"p":1}]}}])");
  ASSERT_TRUE(wire);
  // "o.a" and "o.b" are both constant (objects compared by key set).
  EXPECT_EQ(wire->substr(0, 13), "QBNEST 2 2 0\n");
  wire = wire_of(R"([{"n":1.0},{"n":1}])");
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, "QBNEST 2 0 1\n\"n\"\nj\n1.0\n1");
}

TEST(Nested, RefusesWhatItCannotEncode) {
  Nested n = make();
  for (const char* text : {R"([{"a":1}])", R"({"a":1})", R"([{"a":1},2])", R"([{},{}])",
                           R"([{"a.b":1},{"a.b":2}])", "[]", "7"}) {
    EXPECT_FALSE(n.try_encode(test::parse_ok(text))) << text;
  }
}

TEST(Nested, DottedKeyBelowTopLevelMakesALeaf) {
  auto wire = wire_of(R"([{"x":{"a.b":1},"y":1},{"x":{"a.b":2},"y":2}])");
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, "QBNEST 2 0 2\n\"x\"\t\"y\"\njj\n{\"a.b\":1}\t1\n{\"a.b\":2}\t2");
}

TEST(Nested, EmptyTopLevelKeyNeverReadsBack) {
  // Members under "" are flattened as if top-level; the self-check refuses.
  EXPECT_FALSE(make().try_encode(test::parse_ok(R"([{"":{"x":1},"x":2},{"":{"x":3},"x":4}])")));
  json::Value record = test::parse_ok(R"({"x":2,"":{"x":1,"y":3}})");  // leaves point into it
  auto flat = nested::flatten(record, {});
  ASSERT_TRUE(flat);
  ASSERT_EQ(flat->entries.size(), 2u);
  EXPECT_EQ(flat->entries[0].path, "x");
  EXPECT_EQ(flat->entries[0].value->text(), "1");  // replaced in place
  EXPECT_EQ(flat->entries[1].path, "y");
}

TEST(Nested, SparsePrefixes) {
  // 4 sub-paths, each in 1 of 3 records: 20 < 24, so p is kept whole.
  auto sparse = wire_of(
      R"([{"id":1,"p":{"a":1}},{"id":2,"p":{"b":1}},{"id":3,"p":{"c":1,"d":1}}])");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(*sparse,
            "QBNEST 3 0 2\n\"id\"\t\"p\"\njj\n1\t{\"a\":1}\n2\t{\"b\":1}\n3\t{\"c\":1,\"d\":1}");
  // Each sub-path in 2 of 3 records: 40 < 24 is false, so p is flattened.
  auto dense = wire_of(
      R"([{"p":{"a":1,"b":1,"c":1,"d":1}},{"p":{"a":2,"b":2}},{"p":{"c":3,"d":3}}])");
  ASSERT_TRUE(dense);
  EXPECT_EQ(dense->substr(0, dense->find('\n', 13)),
            "QBNEST 3 0 4\n\"p.a\"\t\"p.b\"\t\"p.c\"\t\"p.d\"");
  // Three sub-paths are never sparse.
  auto three = wire_of(R"([{"p":{"a":1}},{"p":{"b":1}},{"p":{"c":1}},{"p":{"a":2}},{"p":{"b":2}}])");
  ASSERT_TRUE(three);
  EXPECT_NE(three->find("\"p.a\""), std::string::npos);
}

// Records that each hold their own key make a table whose empty cells grow
// with records times columns. Past a bound tied to the input's size the
// encoder gives up instead of writing a wire quadratic in the input (one that
// could never measure fewer tokens than the block).
TEST(Nested, SparseTableWiderThanTheInputAllows) {
  auto records = [](int n) {
    std::string text = "[";
    for (int i = 0; i < n; ++i) {
      if (i > 0) text += ',';
      text += R"({"f)" + std::to_string(i) + R"(":"ok"})";
    }
    return text + "]";
  };
  EXPECT_TRUE(wire_of(records(100)).has_value());
  EXPECT_FALSE(make().try_encode(test::parse_ok(records(2000))).has_value());
}

TEST(Nested, InsertPath) {
  json::Value o = test::parse_ok(R"({"a":{"b":1},"n":5})");
  EXPECT_TRUE(nested::insert_path(o, "a.c", test::parse_ok("2")));
  EXPECT_TRUE(nested::insert_path(o, "a.b", test::parse_ok("3")));
  EXPECT_TRUE(nested::insert_path(o, "x..y", test::parse_ok("4")));
  EXPECT_EQ(json::to_string(o), R"({"a":{"b":3,"c":2},"n":5,"x":{"":{"y":4}}})");
  EXPECT_FALSE(nested::insert_path(o, "n.z", test::parse_ok("1")));
  std::string deep(400, 'a');  // 200 parts
  for (std::size_t i = 1; i < deep.size(); i += 2) deep[i] = '.';
  EXPECT_FALSE(nested::insert_path(o, deep, test::parse_ok("1")));
}

TEST(NestedDecode, HeaderAndLineChecks) {
  struct Case {
    const char* wire;
    const char* decoded;  // nullptr: refused
  } cases[] = {
      {"QBNEST 2 0 1\n\"a\"\nj\n1\n2", R"([{"a":1},{"a":2}])"},
      {"QBNEST2 0 1\n\"a\"\nj\n1\n2", R"([{"a":1},{"a":2}])"},
      {"QBNEST\u3000 2\t0  1 \n\"a\"\nj\n1\n2", R"([{"a":1},{"a":2}])"},
      {"QBNEST 2 0\n\"a\"\nj\n1\n2", nullptr},
      {"QBNEST 2 0 1 0\n\"a\"\nj\n1\n2", nullptr},
      {"QBNES 2 0 1\n\"a\"\nj\n1\n2", nullptr},
      {"QBNEST 2 0 -1\n\"a\"\nj\n1\n2", nullptr},
      {"QBNEST 2 0 1\n\"a\"\nj\n1\n2\n", nullptr},    // one line too many
      {"QBNEST 2 0 1\n\"a\"\nj\n1", nullptr},          // one line too few
      {"QBNEST 2 0 1\n\"a\"\njj\n1\n2", nullptr},      // type line longer than V
      {"QBNEST 2 0 1\n\"a\"\nj\nx\n2", nullptr},       // not a value token
      {"QBNEST 2 0 1\n\"a\"\nx\n1\n2", nullptr},       // unknown type char
      {"QBNEST 0 0 1\n\"a\"\nx", "[]"},                // ...only refused on a record
      {"QBNEST 2 0 1\n\"a\"\n\u00e9\n1\n2", nullptr},  // one char, but not s or j
      {"QBNEST 2 0 1\na\nj\n1\n2", nullptr},           // name not a string token
      {"QBNEST 2 0 1\n\"a\"\nj\n1\t2\n2", nullptr},    // too many cells
      {"QBNEST 1 0 2\n\"a\"\t\"b\"\njs\n\t", R"([{"b":""}])"},
      {"QBNEST 1 0 0\nanything at all\n\nignored", "[{}]"},
      {"QBNEST 1 1 0\n\"a\"\t1\n\n\n", R"([{"a":1}])"},
      {"QBNEST 1 1 0\n\"a\" 1\n\n\n", nullptr},        // constant without a tab
      {"QBNEST 1 1 0\n\"a\"\t\n\n\n", nullptr},        // constant without a value
      {"QBNEST 1 1 1\n\"a\"\t1\n\"a.b\"\nj\n2", nullptr},  // a.b meets the number at a
      {"QBNEST 1 1 1\n\"a\"\t{}\n\"a.b\"\nj\n2", R"([{"a":{"b":2}}])"},
      {"QBNEST 1 0 1\n\"a\"\ns\n\xff", nullptr},       // not UTF-8
      {"", nullptr},
      {"QBNEST", nullptr},
  };
  for (const auto& c : cases) {
    auto decoded = nested::decode(c.wire);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(decoded) << c.wire;
    } else {
      ASSERT_TRUE(decoded) << "refused: " << c.wire;
      EXPECT_EQ(json::to_string(*decoded), c.decoded) << c.wire;
    }
  }
}

TEST(NestedDecode, WideRecordsAndValuesWalkedInto) {
  // 30 columns under w, then w.k7 again (replaced in its place), v, and w.k30.
  std::string names, cells;
  for (int k = 0; k < 30; ++k) {
    names += "\"w.k" + std::to_string(k) += "\"\t";
    cells += std::to_string(k) += '\t';
  }
  names += "\"w.k7\"\t\"v\"\t\"w.k30\"";
  cells += "70\t99\t30";
  std::string wire = "QBNEST 1 0 33\n" + names + '\n' + std::string(33, 'j') + '\n' + cells;
  std::string want = "[{\"w\":{";
  for (int k = 0; k <= 30; ++k) {
    want += k ? ",\"k" : "\"k";
    want += std::to_string(k) + "\":";
    want += k == 7 ? "70" : std::to_string(k);
  }
  want += "},\"v\":99}]";
  auto decoded = nested::decode(wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(json::to_string(*decoded), want);

  // A constant object of 20 members that later paths walk into: o15 is
  // replaced in place, new is added at the end; the second record has no
  // cell for o.new.
  std::string o = "{";
  for (int k = 0; k < 20; ++k) {
    o += k ? ",\"o" : "\"o";
    o += std::to_string(k) + "\":0";
  }
  o += "}";
  decoded = nested::decode("QBNEST 2 1 2\n\"o\"\t" + o + "\n\"o.o15\"\t\"o.new\"\njj\n1\t2\n3\t");
  ASSERT_TRUE(decoded);
  std::string first = o, second = o;
  first.replace(first.find("\"o15\":0"), 7, "\"o15\":1");
  first.insert(first.size() - 1, ",\"new\":2");
  second.replace(second.find("\"o15\":0"), 7, "\"o15\":3");
  EXPECT_EQ(json::to_string(*decoded), "[{\"o\":" + first + "},{\"o\":" + second + "}]");

  // A whole value replaces what paths built below it; a path then walking
  // into a number refuses.
  EXPECT_EQ(json::to_string(*nested::decode("QBNEST 1 0 3\n\"a.b\"\t\"a\"\t\"c\"\njjj\n1\t{\"z\":2}\t3")),
            R"([{"a":{"z":2},"c":3}])");
  EXPECT_FALSE(nested::decode("QBNEST 1 0 2\n\"a\"\t\"a.b\"\njj\n5\t1"));
}

TEST(NestedDecode, HugeCountsAreClaims) {
  // 2^64 - 1 records, constants or columns with no lines behind them.
  for (const char* wire : {"QBNEST 18446744073709551615 0 0\n\n", "QBNEST 1 18446744073709551615 0",
                           "QBNEST 0 0 18446744073709551615\n\"a\"\nj"}) {
    EXPECT_FALSE(nested::decode(wire)) << wire;
  }
}

TEST(NestedDecode, ConstantsCopiedIntoManyRecordsAreBounded) {
  // A 1 MiB constant announced into 300 records would decode to 300 MiB.
  std::string wire = "QBNEST 300 1 0\n\"k\"\t\"" + std::string(1 << 20, 'x') + "\"\n\n";
  for (int i = 0; i < 300; ++i) wire += "\n";
  wire.pop_back();
  EXPECT_FALSE(nested::decode(wire));
}

TEST(NestedDecode, PathsCopiedIntoEveryRecordAreCharged) {
  // Each wire decodes under a generous allowance and is refused under 1 MiB.
  auto within = [](const std::string& wire, std::uint64_t bytes) {
    wire::CopyBudget budget(bytes);
    return nested::decode_within(wire, budget).has_value();
  };
  // A varying column's path is written once and copied into every record
  // that has a cell: under "s" even the empty cell inserts it.
  std::string wide = "QBNEST 20 0 1\n\"";
  wide.append(1 << 16, 'p').append("\"\ns").append(20, '\n');
  // A path of 127 parts builds 127 nested objects in every record.
  std::string deep = "a";
  for (int i = 1; i < 127; ++i) deep += ".a";
  std::string tall = "QBNEST 200 0 1\n\"" + deep + "\"\ns" + std::string(200, '\n');
  // Constants are priced by their decoded size, not by their text.
  std::string zeros = "[0";
  for (int i = 1; i < (1 << 12); ++i) zeros += ",0";
  zeros += "]";
  std::string big = "QBNEST 20 1 0\n\"k\"\t" + zeros + "\n\n" + std::string(20, '\n');
  for (const std::string* w : {&wide, &tall, &big}) {
    EXPECT_TRUE(within(*w, 64 << 20)) << w->substr(0, 40);
    EXPECT_FALSE(within(*w, 1 << 20)) << w->substr(0, 40);
  }
}

// The streamed check that the encoder runs on its own wire refuses exactly
// where decoding would: it builds no record, yet a wire it passes must
// decode. Wires whose records repeat a long path, a deep path (written
// straight from the cells) or paths that nest in one another (built and
// compared), and a constant, under budgets on either side of what decoding
// them takes.
TEST(NestedDecode, MatchesCanonicalIsChargedAsDecodingIs) {
  const auto lines = [](std::string_view line, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out.append("\n").append(line);
    return out;
  };
  std::string deep = "a";
  for (int i = 1; i < 100; ++i) deep += ".a";
  const std::string wires[] = {
      "QBNEST 20 0 1\n\"" + std::string(1 << 16, 'p') + "\"\ns" + lines("x", 20),
      "QBNEST 200 0 1\n\"" + deep + "\"\nj" + lines("1", 200),
      "QBNEST 200 0 2\n\"" + deep + "\"\t\"" + deep + ".b\"\njs" + lines("\tx", 200),
      "QBNEST 20 1 0\n\"" + deep + "\"\t\"" + std::string(1 << 12, 'v') + "\"\n\n" + lines("", 20),
  };
  for (const std::string& wire : wires) {
    wire::CopyBudget plenty(64 << 20);
    const std::optional<json::Value> decoded = nested::decode_within(wire, plenty);
    ASSERT_TRUE(decoded) << wire.substr(0, 40);
    const std::string expected = atom::canonicalize(*decoded);
    // The least budget that decodes the wire.
    std::uint64_t low = 0;
    std::uint64_t high = 64 << 20;
    while (low + 1 < high) {
      const std::uint64_t mid = low + (high - low) / 2;
      wire::CopyBudget budget(mid);
      (nested::decode_within(wire, budget) ? high : low) = mid;
    }
    for (const std::uint64_t bytes : {high, high - 1, high / 2}) {
      wire::CopyBudget decoding(bytes);
      wire::CopyBudget checking(bytes);
      EXPECT_EQ(nested::matches_canonical(wire, expected, checking),
                nested::decode_within(wire, decoding).has_value())
          << wire.substr(0, 40) << " under " << bytes;
    }
  }
}

// The streamed comparison the long way: every record built, then its
// canonical text compared.
bool matches_by_building(std::string_view wire, std::string_view expected) {
  wire::CopyBudget budget;
  atom::ArrayMatcher matcher(expected);
  return nested::decode_each(wire, budget, [&matcher](json::Value&& r) { return matcher.item(r); }) &&
         matcher.finish();
}

// The streamed comparison against the long way (every record built and its
// canonical text compared), on wires and expected texts that differ in one
// byte at each place: key order, number forms, escapes, absent and
// constant columns, paths that nest in one another and budgets run out.
TEST(NestedDecode, MatchesCanonicalAgreesWithBuildingTheRecords) {
  std::vector<std::string> wires;
  for (const char* json_text : {
           R"([{"b":1,"a":"x"},{"a":"y","b":-0}])",
           R"([{"id":1,"meta":{"z":1.50,"a":"q\"uote"},"tags":["a"]},{"id":2,"meta":{"z":1e5}}])",
           R"([{"k":"tab\there","é":true,"e":null},{"k":"back\\slash\b\f","é":false,"e":null}])",
           R"([{"o":{"p":{"q":1}},"c":7,"s":""},{"o":{"p":{"r":2}},"c":7,"s":"x"},{"c":7,"s":"y"}])",
           R"([{"a":{},"b":[{"x":1}]},{"a":{"":1},"b":[]},{"a":{"x":18446744073709551616}}])",
           R"([{"u":"\u2028 \u0001","v":12345678901234567890},{"u":"plain","v":-12}])",
       }) {
    auto encoded = make().try_encode(test::parse_ok(json_text));
    ASSERT_TRUE(encoded) << json_text;
    wires.push_back(encoded->wire);
  }
  for (const char* w : {
           "QBNEST 2 0 1\n\"a\"\nj\n1\n2", "QBNEST 1 0 2\n\"a\"\t\"b\"\njs\n\t",
           "QBNEST 1 1 1\n\"a\"\t{}\n\"a.b\"\nj\n2",            // walks into a constant object
           "QBNEST 1 0 3\n\"a.b\"\t\"a\"\t\"c\"\njjj\n1\t{\"z\":2}\t3",  // a whole value over a path
           "QBNEST 1 0 2\n\"a\"\t\"a.b\"\njj\n5\t1",           // walks into a number
           "QBNEST 2 0 2\n\"a.b\"\t\"a.c\"\njj\n1\t\n\t",       // an object of no filled leaf
           "QBNEST 2 0 2\n\"a\"\t\"a\"\njj\n1\t2\n3\t",         // a path repeated
           "QBNEST 1 0 2\n\"x..y\"\t\"\"\njs\n1\tz",             // empty parts
           "QBNEST 0 0 1\n\"a\"\nx", "QBNEST 1 0 0\nanything at all\n\nignored",
       }) {
    wires.emplace_back(w);
  }
  std::string big = "QBNEST 300 1 0\n\"k\"\t\"" + std::string(1 << 20, 'x') + "\"\n\n";
  big.append(299, '\n');
  wires.push_back(big);

  std::size_t agreed_true = 0;
  std::size_t checked = 0;
  auto check = [&](const std::string& wire, const std::string& expected) {
    const bool want = matches_by_building(wire, expected);
    ASSERT_EQ(nested::matches_canonical(wire, expected), want) << wire << "\n" << expected;
    agreed_true += want ? 1 : 0;
    ++checked;
  };
  const char subs[] = {'1', '"', '\t', '\n', 'a', '.', '{', '\\', ','};
  for (const std::string& wire : wires) {
    if (wire.size() > 4096) {  // the budget case, which never decodes
      check(wire, "[]");
      continue;
    }
    std::string expected = "[]";
    if (auto decoded = nested::decode(wire)) expected = atom::canonicalize(*decoded);
    check(wire, expected);
    check(wire, expected + " ");
    check(wire, expected.substr(0, expected.size() - 1));
    for (std::size_t i = 0; i < expected.size(); ++i) {
      for (const char c : subs) {
        if (expected[i] == c) continue;
        std::string e = expected;
        e[i] = c;
        check(wire, e);
      }
    }
    for (std::size_t i = 0; i < wire.size(); ++i) {
      for (const char c : subs) {
        if (wire[i] == c) continue;
        std::string w = wire;
        w[i] = c;
        check(w, expected);
      }
    }
  }
  // Both answers must be reached, or the comparison proves little.
  EXPECT_GT(agreed_true, 20u);
  EXPECT_GT(checked - agreed_true, 1000u);
}

// Cells whose canonical text is their own are taken as they stand; every
// other cell is read into a value first. At the edge between the two (minus
// zero, white space, escapes that read as plain characters, cells that do
// not read), the comparison must answer as building the records does, for
// the text the records give and for the cell's own text.
TEST(NestedDecode, CellsTakenAsTheyStandAgreeWithReadingThem) {
  for (const char* cell : {"-0", "0", "-0.0", " 1", "1 ", "01", "1.", "1e5", "\"\\u0041\"", "\"A\"",
                           "\"a\\\"b\"", "\"\xff\"", "true", " true", "nul", "null", "[1, 2]", "{}",
                           "[]", "[1,\"a\"]", "[-0]", "[1,]", "[[1]]", "[\"a,b\"]", "[\"\\u0041\"]",
                           "{\"b\":1,\"a\":2}"}) {
    const std::string wire = std::string("QBNEST 2 0 2\n\"a\"\t\"b\"\njs\n") + cell + "\tx\n2\ty";
    std::string as_written = "[{\"a\":";
    as_written.append(cell).append(",\"b\":\"x\"},{\"a\":2,\"b\":\"y\"}]");
    std::vector<std::string> expected_texts = {as_written};
    if (auto decoded = nested::decode(wire)) expected_texts.push_back(atom::canonicalize(*decoded));
    for (const std::string& expected : expected_texts) {
      EXPECT_EQ(nested::matches_canonical(wire, expected), matches_by_building(wire, expected)) << cell << "\n" << expected;
    }
  }
}

TEST(NestedDecode, EmbeddedByLineCount) {
  std::string outer = "HEAD\nQBNEST 2 0 1\n\"a\"\nj\n1\n2\nTAIL";
  wire::LineCursor lines(outer);
  lines.next();
  auto table = nested::decode_embedded(lines, 5);
  ASSERT_TRUE(table);
  EXPECT_EQ(json::to_string(*table), R"([{"a":1},{"a":2}])");
  EXPECT_EQ(lines.next(), "TAIL");

  wire::LineCursor again(outer);
  again.next();
  EXPECT_FALSE(nested::decode_embedded(again, 6));  // takes TAIL too: extra line
  wire::LineCursor zero(outer);
  EXPECT_FALSE(nested::decode_embedded(zero, 0));
  wire::LineCursor huge(outer);
  EXPECT_FALSE(nested::decode_embedded(huge, UINT64_MAX));
}

}  // namespace
}  // namespace qb
