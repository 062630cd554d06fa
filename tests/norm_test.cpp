#include "wires/norm.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/atom.h"
#include "optimize/certificate.h"
#include "json_gen.h"
#include "support.h"

namespace qb {
namespace {

SharedCounter bytes() { return std::make_shared<ByteCounter>(); }

std::optional<Encoded> encode(std::string_view text) { return Normalize(bytes()).try_encode(test::parse_ok(text)); }

std::string canon(std::string_view text) { return atom::canonicalize(test::parse_ok(text)); }

std::optional<std::string> decoded_canon(std::string_view wire) {
  auto v = norm::decode(wire);
  if (!v) return std::nullopt;
  return atom::canonicalize(*v);
}

TEST(Norm, Identity) {
  Normalize n(bytes());
  EXPECT_EQ(n.id(), "norm");
  EXPECT_TRUE(n.trusted());
}

TEST(Norm, RecordsWithItemsGiveMainAndSideTable) {
  const char* input =
      R"([{"id":1,"name":"a","items":[{"sku":"x"},{"sku":"y"}]},)"
      R"( {"id":2,"name":"b","items":[{"sku":"z"}]}])";
  auto enc = encode(input);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->wire,
            "QBNORM\t\"id\"\t1\n"
            "@main\t5\n"
            "QBNEST 2 0 2\n\"id\"\t\"name\"\njs\n1\ta\n2\tb\n"
            "@side\t\"items\"\ta\t\"_fk\"\t6\n"
            "QBNEST 3 0 2\n\"sku\"\t\"_fk\"\nsj\nx\t1\ny\t1\nz\t2");
  EXPECT_EQ(atom::canonicalize(enc->decoded), canon(input));
  // The side field comes back after the record's other members.
  EXPECT_EQ(json::to_string(enc->decoded.items()[0]),
            R"({"id":1,"name":"a","items":[{"sku":"x"},{"sku":"y"}]})");
  EXPECT_TRUE(certificate::verify(enc->wire, certificate::certify(input)));
}

TEST(Norm, EncoderRefuses) {
  const char* cases[] = {
      R"({"id":1,"items":[{"a":1},{"a":2}]})",                                  // not an array
      R"([{"id":1,"items":[{"a":1},{"a":2}]}])",                                // one record
      R"([{"id":1,"items":[{"a":1}]},3])",                                      // non-object
      R"([{},{"id":1,"items":[{"a":1},{"a":2}]}])",                             // empty first record
      R"([{"id":1,"x":"a"},{"id":2,"x":"b"}])",                                 // no side field
      R"([{"ok":true,"i":[{"a":1}]},{"ok":false,"i":[{"a":2}]}])",              // bools are no key
      R"([{"id":1,"i":[{"a":1}]},{"id":1,"i":[{"a":2}]}])",                     // repeated key
      R"([{"id":1,"i":[{"a":1}]},{"id":2,"i":{"p":1,"q":2,"r":3,"s":4,"t":5}}])",  // mixed kinds
      R"([{"id":1,"i":[{"a":1}]},{"id":2,"i":[]}])",                            // a single side row
  };
  for (const char* c : cases) EXPECT_FALSE(encode(c)) << c;
}

TEST(Norm, PrimaryKeyChoice) {
  // id repeats a value, so code is the primary key.
  auto enc = encode(R"([{"id":1,"code":"A","i":[{"a":1}]},{"id":1,"code":"B","i":[{"a":2}]}])");
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->wire.substr(0, enc->wire.find('\n')), "QBNORM\t\"code\"\t1");
  // The number 1 and the string "1" are distinct key texts.
  enc = encode(R"([{"id":1,"i":[{"a":1}]},{"id":"1","i":[{"a":2}]}])");
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->wire.substr(0, enc->wire.find('\n')), "QBNORM\t\"id\"\t1");
  // A record without the first key rules it out even though it is unique.
  enc = encode(R"([{"id":1,"k":5,"i":[{"a":1}]},{"k":6,"i":[{"a":2}]}])");
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->wire.substr(0, enc->wire.find('\n')), "QBNORM\t\"k\"\t1");
}

TEST(Norm, ObjectsOfFourEntriesBecomeMapRows) {
  const char* input =
      R"([{"id":1,"m":{"a":1,"b":2,"c":3,"d":4},"small":{"x":1,"y":2,"z":3}},)"
      R"( {"id":2,"m":{"a":5,"b":6,"c":7,"d":8},"small":{"x":4,"y":5,"z":6}}])";
  auto enc = encode(input);
  ASSERT_TRUE(enc);
  EXPECT_NE(enc->wire.find("\n@side\t\"m\"\tm\t\"_fk\"\t"), std::string::npos);
  EXPECT_EQ(enc->wire.find("\"small\"\t"), std::string::npos);  // 3 entries stay in the main table
  EXPECT_NE(enc->wire.find("\"key\"\t\"value\"\t\"_fk\""), std::string::npos);
  EXPECT_EQ(atom::canonicalize(enc->decoded), canon(input));
}

TEST(Norm, FieldOrdinaryInSomeRecordsStaysThere) {
  const char* input =
      R"([{"id":1,"i":[{"a":1},{"a":2}]},{"id":2,"i":null},{"id":3,"i":[]},{"id":4,"i":[5]}])";
  auto enc = encode(input);
  ASSERT_TRUE(enc);
  EXPECT_EQ(atom::canonicalize(enc->decoded), canon(input));
}

TEST(Norm, FkNameAvoidsRowKeys) {
  std::vector<norm::SidePair> pairs;
  pairs.emplace_back(test::parse_ok("1"), test::parse_ok(R"({"_fk":1})"));
  pairs.emplace_back(test::parse_ok("2"), test::parse_ok(R"({"__fk":2,"x":3})"));
  EXPECT_EQ(norm::pick_sidefk(pairs), "___fk");
  EXPECT_EQ(norm::pick_sidefk({}), "_fk");
  auto enc = encode(R"([{"id":1,"i":[{"_fk":1}]},{"id":2,"i":[{"__fk":2}]}])");
  ASSERT_TRUE(enc);
  EXPECT_NE(enc->wire.find("\t\"___fk\"\t"), std::string::npos);
}

TEST(Norm, InnerCollection) {
  EXPECT_FALSE(norm::as_inner_collection(test::parse_ok("[]")));
  EXPECT_FALSE(norm::as_inner_collection(test::parse_ok(R"([{"a":1},2])")));
  EXPECT_FALSE(norm::as_inner_collection(test::parse_ok(R"({"a":1,"b":2,"c":3})")));
  EXPECT_FALSE(norm::as_inner_collection(test::parse_ok(R"("x")")));
  auto a = norm::as_inner_collection(test::parse_ok(R"([{"a":1},{}])"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->kind, 'a');
  EXPECT_EQ(a->rows.size(), 2u);
  auto m = norm::as_inner_collection(test::parse_ok(R"({"a":1,"b":[2],"c":{},"d":null})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, 'm');
  ASSERT_EQ(m->rows.size(), 4u);
  EXPECT_EQ(json::to_string(m->rows[1]), R"({"key":"b","value":[2]})");
}

TEST(Norm, Refold) {
  EXPECT_EQ(json::to_string(*norm::refold('a', {test::parse_ok("{}"), test::parse_ok("1")})), "[{},1]");
  // A repeated key replaces the value in its first place; other members are ignored.
  auto m = norm::refold('m', {test::parse_ok(R"({"key":"a","value":1})"), test::parse_ok(R"({"value":2,"key":"b","x":0})"),
                              test::parse_ok(R"({"key":"a","value":3})")});
  ASSERT_TRUE(m);
  EXPECT_EQ(json::to_string(*m), R"({"a":3,"b":2})");
  // Past the small-object path: 40 rows over 20 keys, the later value wins
  // and each key keeps its first place.
  json::Value::Array many;
  std::string want = "{";
  for (int round = 0; round < 2; ++round)
    for (int k = 0; k < 20; ++k) {
      json::Value row = json::Value::object();
      row.set("key", json::Value::string(std::to_string(k)));
      row.set("value", json::Value::number(static_cast<std::uint64_t>(100 * round + k)));
      many.push_back(std::move(row));
      if (round == 1) want += (k ? ",\"" : "\"") + std::to_string(k) + "\":" + std::to_string(100 + k);
    }
  auto big = norm::refold('m', std::move(many));
  ASSERT_TRUE(big);
  EXPECT_EQ(json::to_string(*big), want + "}");
  EXPECT_FALSE(norm::refold('m', {test::parse_ok(R"({"key":"a"})")}));
  EXPECT_FALSE(norm::refold('m', {test::parse_ok(R"({"key":1,"value":1})")}));
  EXPECT_FALSE(norm::refold('m', {test::parse_ok("[]")}));
  EXPECT_FALSE(norm::refold('z', {}));
}

// A hand-made wire: main table of records with ids 1 and 2, side rows for 1
// and for 3 (dropped: no record has it).
std::string wire_with(std::string_view kind, std::string_view tail = "") {
  std::string w =
      "QBNORM\t\"id\"\t1\n"
      "@main\t5\n"
      "QBNEST 2 0 2\n\"id\"\t\"n\"\njj\n1\t10\n2\t20\n"
      "@side\t\"f\"\t";
  w += kind;
  w += "\t\"_fk\"\t5\nQBNEST 2 0 3\n\"_fk\"\t\"key\"\t\"value\"\njjj\n1\t\"k\"\ttrue\n3\t\"q\"\tfalse";
  w += tail;
  return w;
}

TEST(NormDecode, SideHeaderKinds) {
  EXPECT_EQ(decoded_canon(wire_with("a")),
            R"([{"f":[{"key":"k","value":true}],"id":1,"n":10},{"id":2,"n":20}])");
  EXPECT_EQ(decoded_canon(wire_with("abc")), decoded_canon(wire_with("a")));
  EXPECT_EQ(decoded_canon(wire_with("m")), R"([{"f":{"k":true},"id":1,"n":10},{"id":2,"n":20}])");
  EXPECT_FALSE(decoded_canon(wire_with("z")));
  EXPECT_FALSE(decoded_canon(wire_with("")));
  EXPECT_FALSE(decoded_canon(wire_with("a", "\n")));
}

TEST(NormDecode, UnusedKindIsNotExamined) {
  // Side rows only for a key that no record has: kind z is never looked at.
  std::string w =
      "QBNORM\t\"id\"\t1\n@main\t5\nQBNEST 2 0 1\n\"id\"\nj\n1\n2\n"
      "@side\t\"f\"\tz\t\"_fk\"\t5\nQBNEST 2 0 1\n\"_fk\"\nj\n7\n8";
  EXPECT_EQ(decoded_canon(w), R"([{"id":1},{"id":2}])");
}

TEST(NormDecode, RecordsSharingAKeyEachGetTheRows) {
  std::string w =
      "QBNORM\t\"id\"\t1\n@main\t6\nQBNEST 2 1 0\n\"id\"\t1\n\n\n\n\n"
      "@side\t\"f\"\ta\t\"_fk\"\t4\nQBNEST 1 0 2\n\"_fk\"\t\"v\"\njj\n1\t9";
  EXPECT_EQ(decoded_canon(w), R"([{"f":[{"v":9}],"id":1},{"f":[{"v":9}],"id":1}])");
}

// n records with the same key, each claiming the same n side rows.
std::string shared_key_wire(int n) {
  const std::string count = std::to_string(n);
  std::string w = "QBNORM\t\"id\"\t1\n@main\t";
  w += std::to_string(n + 4);
  w += "\nQBNEST " + count + " 1 0\n\"id\"\t1\n\n";
  w.append(static_cast<std::size_t>(n), '\n');
  w += "\n@side\t\"f\"\ta\t\"_fk\"\t";
  w += std::to_string(n + 4);
  w += "\nQBNEST " + count + " 1 1\n\"_fk\"\t1\n\"v\"\nj";
  for (int i = 0; i < n; ++i) {
    w += '\n';
    w += std::to_string(i);
  }
  return w;
}

TEST(NormDecode, SharedKeysCannotMultiplyATable) {
  auto small = norm::decode(shared_key_wire(3));
  ASSERT_TRUE(small);
  EXPECT_EQ(json::to_string(*small), R"([{"id":1,"f":[{"v":0},{"v":1},{"v":2}]},)"
                                     R"({"id":1,"f":[{"v":0},{"v":1},{"v":2}]},)"
                                     R"({"id":1,"f":[{"v":0},{"v":1},{"v":2}]}])");
  // A wire of a few kilobytes asking for 16 million rows is refused.
  EXPECT_FALSE(norm::decode(shared_key_wire(4000)));
}

TEST(NormDecode, KeyTextsOfLongKeysAreCharged) {
  // Every side table looks every record up by its key's text: 20 records
  // sharing a 4 KB key, read against 20 side tables, write 1.6 MB of key
  // texts from a wire of about 6 KB.
  const std::string key = "\"" + std::string(4096, 'x') + "\"";
  std::string w = "QBNORM\t\"id\"\t20\n@main\t24\nQBNEST 20 1 0\n\"id\"\t" + key + "\n\n";
  w.append(20, '\n');
  for (int s = 0; s < 20; ++s) w += "\n@side\t\"f\"\ta\t\"_fk\"\t4\nQBNEST 1 0 1\n\"_fk\"\nj\n1";
  wire::CopyBudget ample(64 << 20);
  auto v = norm::decode_within(w, ample);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items().size(), 20u);
  wire::CopyBudget small(1 << 20);
  EXPECT_FALSE(norm::decode_within(w, small));
}

TEST(NormDecode, LookupsInWideRecordsAreCharged) {
  // Two records of 2000 constant members with the key last, read against
  // 500 side tables: each table searches every record for its key, about
  // 2 million member comparisons from a wire of about 50 KB.
  std::string w = "QBNORM\t\"id\"\t500\n@main\t2006\nQBNEST 2 2001 0";
  for (int c = 0; c < 2000; ++c) (w += "\n\"c") += std::to_string(c) += "\"\t1";
  w += "\n\"id\"\t7\n\n\n\n";
  for (int s = 0; s < 500; ++s) w += "\n@side\t\"f\"\ta\t\"_fk\"\t4\nQBNEST 1 0 1\n\"_fk\"\nj\n1";
  wire::CopyBudget ample(64 << 20);
  auto v = norm::decode_within(w, ample);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items().size(), 2u);
  wire::CopyBudget small(1 << 20);
  EXPECT_FALSE(norm::decode_within(w, small));
}

TEST(NormDecode, Refusals) {
  const std::string main5 = "@main\t5\nQBNEST 2 0 1\n\"id\"\nj\n1\n2";
  const std::string ok = "QBNORM\t\"id\"\t0\n" + main5;
  EXPECT_EQ(decoded_canon(ok), R"([{"id":1},{"id":2}])");
  // With no side table the primary key is never looked up.
  EXPECT_EQ(decoded_canon("QBNORM\t\"zz\"\t0\n" + main5), R"([{"id":1},{"id":2}])");
  const std::string bad[] = {
      ok + "\n",
      "QBNORM\t\"id\"\t0\tx\n" + main5,
      "QBNORM\t\"id\"\n" + main5,
      "QBNORMX\t\"id\"\t0\n" + main5,
      "QBNORM\tid\t0\n" + main5,
      "QBNORM\t\"id\"\t-0\n" + main5,
      "QBNORM\t\"id\"\t0\n@MAIN\t5\nQBNEST 2 0 1\n\"id\"\nj\n1\n2",
      "QBNORM\t\"id\"\t0\n@main\t5\t1\nQBNEST 2 0 1\n\"id\"\nj\n1\n2",
      "QBNORM\t\"id\"\t0\n@main\t6\nQBNEST 2 0 1\n\"id\"\nj\n1\n2",
      "QBNORM\t\"id\"\t0\n@main\t4\nQBNEST 2 0 1\n\"id\"\nj\n1\n2",
      "QBNORM\t\"id\"\t0\n@main\t0",
      "QBNORM\t\"id\"\t0",
      "QBNORM\t\"id\"\t1\n" + main5,  // a side table announced, none there
      // A record without the primary key, once a side table is read.
      "QBNORM\t\"k\"\t1\n" + main5 + "\n@side\t\"f\"\ta\t\"_fk\"\t5\nQBNEST 2 0 1\n\"_fk\"\nj\n1\n2",
      // A side row without the fk member.
      "QBNORM\t\"id\"\t1\n" + main5 + "\n@side\t\"f\"\ta\t\"_fk\"\t5\nQBNEST 2 0 1\n\"x\"\nj\n1\n2",
      // A side header with four fields.
      "QBNORM\t\"id\"\t1\n" + main5 + "\n@side\t\"f\"\ta\t5\nQBNEST 2 0 1\n\"_fk\"\nj\n1\n2",
      "",
  };
  for (const auto& w : bad) EXPECT_FALSE(norm::decode(w)) << w;
}

TEST(NormDecode, CountsAreClaims) {
  const std::string huge = "18446744073709551615";
  EXPECT_FALSE(norm::decode("QBNORM\t\"id\"\t" + huge + "\n@main\t5\nQBNEST 2 0 1\n\"id\"\nj\n1\n2"));
  EXPECT_FALSE(norm::decode("QBNORM\t\"id\"\t0\n@main\t" + huge));
  EXPECT_FALSE(norm::decode("QBNORM\t\"id\"\t0\n@main\t5\nQBNEST " + huge + " 0 1\n\"id\"\nj\n1\n2"));
  EXPECT_FALSE(norm::decode("QBNORM\t\"id\"\t1\n@main\t5\nQBNEST 2 0 1\n\"id\"\nj\n1\n2\n@side\t\"f\"\ta\t\"_fk\"\t" +
                            huge));
}

TEST(NormDecode, TakeJoinsLines) {
  wire::LineCursor lines("a\nb\n\nc");
  EXPECT_EQ(norm::take(lines, 0), std::string_view());
  EXPECT_EQ(norm::take(lines, 3), std::string_view("a\nb\n"));
  EXPECT_EQ(norm::take(lines, 2), std::nullopt);
}

TEST(NormProperty, EveryWireDecodesToTheInput) {
  testgen::Gen gen(20261214);
  Normalize n(bytes());
  int encoded = 0;
  for (int i = 0; i < 600; ++i) {
    const json::Value input = gen.records();
    auto enc = n.try_encode(input);
    if (!enc) continue;
    ++encoded;
    test::expect_round_trip(*enc, input, norm::decode);
  }
  // The generator must reach the encoder's success path often.
  EXPECT_GT(encoded, 100);
}

TEST(NormProperty, MutatedWiresNeverCrash) {
  testgen::Gen gen(7);
  Normalize n(bytes());
  int wires = 0;
  for (int i = 0; i < 400 && wires < 60; ++i) {
    auto enc = n.try_encode(gen.records());
    if (!enc) continue;
    ++wires;
    std::string w = enc->wire;
    for (int step = 0; step < 40; ++step) {
      gen.mutate(w);
      if (auto v = norm::decode(w)) {
        EXPECT_TRUE(v->is_array());
      }
      certificate::verify(w, "");
    }
  }
  EXPECT_EQ(wires, 60);
}

}  // namespace
}  // namespace qb
