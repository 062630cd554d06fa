#include "wires/columnar.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/atom.h"
#include "optimize/certificate.h"
#include "platform/json.h"
#include "support.h"

namespace qb {
namespace {

Columnar make() { return Columnar(std::make_shared<ByteCounter>()); }

std::optional<std::string> wire_of(std::string_view json_text) {
  auto encoded = make().try_encode(test::parse_ok(json_text));
  if (!encoded) return std::nullopt;
  EXPECT_EQ(atom::canonicalize(encoded->decoded), atom::canonicalize(test::parse_ok(json_text)));
  return encoded->wire;
}

// The engine's form checks the wire record by record: a wire that carries
// the input keeps no decoded copy and says which text it was checked with.
TEST(Columnar, SharingFormGivesTheSameWireAndKeepsNoCopy) {
  const json::Value value = test::parse_ok(R"([{"b":"x","a":1},{"a":2.50,"b":"y\tz"}])");
  const Columnar c = make();
  const auto kept = c.try_encode(value);
  ASSERT_TRUE(kept);
  std::string canonical;
  const auto shared = c.try_encode_sharing(value, canonical);
  ASSERT_TRUE(shared);
  EXPECT_EQ(canonical, atom::canonicalize(value));
  EXPECT_EQ(shared->wire, kept->wire);
  EXPECT_TRUE(shared->decoded.is_null());
  EXPECT_EQ(shared->witnessed.data(), canonical.data());
  EXPECT_EQ(shared->witnessed.size(), canonical.size());

  // Checked against a text that is not the value's, the wire still comes
  // back, with its whole decoded value and nothing witnessed: admission
  // decides, as it did when every candidate carried its decoded value.
  std::string wrong = "[]";
  const auto unmatched = c.try_encode_sharing(value, wrong);
  ASSERT_TRUE(unmatched);
  EXPECT_EQ(unmatched->wire, kept->wire);
  EXPECT_EQ(unmatched->decoded, kept->decoded);
  EXPECT_TRUE(unmatched->witnessed.empty());
  EXPECT_EQ(wrong, "[]");
}

TEST(Columnar, Contract) {
  Columnar c = make();
  EXPECT_EQ(c.id(), "columnar");
  EXPECT_TRUE(c.trusted());
}

TEST(Columnar, WorkedExampleSortsKeys) {
  auto wire = wire_of(R"([{"b":2,"a":"x"},{"b":3,"a":"y"}])");
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, "QBCOL 2\n2\t\"a\"\t\"b\"\nstr\njson\nx\t2\ny\t3");
  // Members in another order per record still line up under their keys.
  wire = wire_of(R"([{"b":2,"a":"x"},{"a":"y","b":3}])");
  ASSERT_TRUE(wire);
  EXPECT_EQ(*wire, "QBCOL 2\n2\t\"a\"\t\"b\"\nstr\njson\nx\t2\ny\t3");
}

TEST(Columnar, CodecPerColumn) {
  struct Case {
    const char* input;
    const char* wire;
  } cases[] = {
      {R"([{"s":"a\tb"},{"s":"c"}])", "QBCOL 2\n1\t\"s\"\njson\n\"a\\tb\"\n\"c\""},
      {R"([{"s":"a"},{"s":null}])", "QBCOL 2\n1\t\"s\"\njson\n\"a\"\nnull"},
      {R"([{"s":"a\r"},{"s":"\u00e9\""}])", "QBCOL 2\n1\t\"s\"\nstr\na\r\n\u00e9\""},
      {R"([{"s":"a"},{"s":""}])", "QBCOL 2\n1\t\"s\"\nstr\na\n"},
      {R"([{"n":1.0,"z":true},{"n":-0,"z":false}])", "QBCOL 2\n2\t\"n\"\t\"z\"\njson\njson\n1.0\ttrue\n0\tfalse"},
      {R"([{"\u00e9":1,"B":2,"a":3,"aa":4},{"\u00e9":1,"B":2,"a":3,"aa":4}])",
       "QBCOL 2\n4\t\"B\"\t\"a\"\t\"aa\"\t\"\u00e9\"\njson\njson\njson\njson\n2\t3\t4\t1\n2\t3\t4\t1"},
  };
  for (const auto& c : cases) {
    auto wire = wire_of(c.input);
    ASSERT_TRUE(wire) << c.input;
    EXPECT_EQ(*wire, c.wire) << c.input;
  }
}

TEST(Columnar, RefusesWhatIsNotATable) {
  Columnar c = make();
  for (const char* text : {R"([{"a":1}])", R"([{"a":1},{"a":1,"b":2}])", R"([{"a":1,"b":2},{"a":1}])",
                           R"([{"a":1},{"b":1}])", R"([{"a":[1]},{"a":[2]}])", R"([{"a":1},{"a":{}}])",
                           R"([{},{}])", R"([{"a":1},3])", R"({"a":1})", "[]"}) {
    EXPECT_FALSE(c.try_encode(test::parse_ok(text))) << text;
  }
}

TEST(ColumnarDecode, Table) {
  struct Case {
    const char* wire;
    const char* decoded;  // nullptr: refused
  } cases[] = {
      {"QBCOL 2\n1\t\"k\"\nconst\t5\nanything\n", R"([{"k":5},{"k":5}])"},
      {"QBCOL2\n1\t\"k\"\njson\n1\n2", R"([{"k":1},{"k":2}])"},
      {"QBCOL \u00a0 2\t\n1\t\"k\"\njson\n1\n2", R"([{"k":1},{"k":2}])"},
      {"QBCOL\n1\t\"k\"\njson\n1\n2", nullptr},
      {"QBCOL -2\n1\t\"k\"\njson\n1\n2", nullptr},
      {"QBCOL 2 2\n1\t\"k\"\njson\n1\n2", nullptr},
      {"QBCO 2\n1\t\"k\"\njson\n1\n2", nullptr},
      {"QBCOL 2\n2\t\"k\"\njson\n1\n2", nullptr},
      {"QBCOL 2\n1\t\"k\"\t\"j\"\njson\n1\n2", nullptr},
      {"QBCOL 2\n1\tk\njson\n1\n2", nullptr},
      {"QBCOL 2\n1\t\"k\"\njson\n1\t3\n2", nullptr},
      {"QBCOL 2\n2\t\"k\"\t\"j\"\njson\njson\n1\n2\t3", nullptr},
      {"QBCOL 2\n1\t\"k\"\njson\n1\n2\n", nullptr},
      {"QBCOL 2\n1\t\"k\"\njson\n1", nullptr},
      {"QBCOL 2\n1\t\"k\"\nJSON\n1\n2", nullptr},
      {"QBCOL 3\n2\t\"d\"\t\"a\"\ndict\t2\t\"red\"\t{\"x\":1}\naffix\t\"ab\"\t\"yz\"\n0\tc\n1\t\n+1\t\u00e9",
       R"([{"d":"red","a":"abcyz"},{"d":{"x":1},"a":"abyz"},{"d":{"x":1},"a":"ab\u00e9yz"}])"},
      {"QBCOL 1\n1\t\"d\"\ndict\t1\t1\n1", nullptr},
      {"QBCOL 1\n2\t\"k\"\t\"k\"\njson\njson\n1\t2", R"([{"k":2}])"},
      {"QBCOL 0\n0", "[]"},
      {"QBCOL 1\n0\n\n", nullptr},  // the record line is there but one line too many
      {"QBCOL 1\n0\n", "[{}]"},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto decoded = columnar::decode(c.wire);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(decoded) << c.wire;
    } else {
      ASSERT_TRUE(decoded) << "refused: " << c.wire;
      EXPECT_EQ(atom::canonicalize(*decoded), atom::canonicalize(test::parse_ok(c.decoded))) << c.wire;
    }
  }
  // Members follow the column order.
  EXPECT_EQ(json::to_string(*columnar::decode("QBCOL 1\n2\t\"z\"\t\"a\"\njson\njson\n1\t2")),
            R"([{"z":1,"a":2}])");
}

TEST(ColumnarDecode, RepeatedKeysAmongManyColumns) {
  // 40 keys, then k3 and k39 again: each repeat takes the later value in its
  // first place.
  std::string wire = "QBCOL 1\n42";
  for (int k = 0; k < 40; ++k) wire += "\t\"k" + std::to_string(k) += "\"";
  wire += "\t\"k3\"\t\"k39\"";
  for (int k = 0; k < 42; ++k) wire += "\njson";
  wire += "\n0";
  for (int k = 1; k < 42; ++k) (wire += '\t') += std::to_string(k);
  std::string want = "[{";
  for (int k = 0; k < 40; ++k) {
    want += k ? ",\"k" : "\"k";
    want += std::to_string(k) + "\":";
    want += std::to_string(k == 3 ? 40 : k == 39 ? 41 : k);
  }
  want += "}]";
  auto decoded = columnar::decode(wire);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(json::to_string(*decoded), want);
}

TEST(ColumnarDecode, HugeCountsAreClaims) {
  for (const char* wire : {"QBCOL 18446744073709551615\n1\t\"k\"\njson\n1",
                           "QBCOL 18446744073709551615\n1\t\"k\"\nconst\t1\n",
                           "QBCOL 1\n18446744073709551615\t\"k\"\njson\n1",
                           "QBCOL 1\n1\t\"k\"\ndict\t18446744073709551615\t1\n0"}) {
    EXPECT_FALSE(columnar::decode(wire)) << wire;
  }
}

TEST(ColumnarDecode, RepeatedCopiesAreBounded) {
  std::string big = "\"" + std::string(1 << 20, 'x') + "\"";
  std::string rows;
  for (int i = 0; i < 300; ++i) rows += "\n0";
  EXPECT_FALSE(columnar::decode("QBCOL 300\n1\t\"k\"\ndict\t1\t" + big + rows));
  std::string lines(299, '\n');
  EXPECT_FALSE(columnar::decode("QBCOL 300\n1\t\"k\"\nconst\t" + big + "\n" + lines));
}

TEST(ColumnarDecode, KeysCopiedIntoEveryRecordAreCharged) {
  // One long key written once lands in every record: 300 empty Str cells
  // under a 1 MiB key would decode to 300 MiB.
  std::string key = "\"" + std::string(1 << 20, 'k') + "\"";
  EXPECT_FALSE(columnar::decode("QBCOL 300\n1\t" + key + "\nstr" + std::string(300, '\n')));
  // A constant's copies are priced by what they take in memory, not by their
  // text: an array of 2^18 zeros is far bigger decoded than written.
  std::string zeros = "[0";
  for (int i = 1; i < (1 << 18); ++i) zeros += ",0";
  zeros += "]";
  EXPECT_FALSE(columnar::decode("QBCOL 40\n1\t\"k\"\nconst\t" + zeros + "\n" + std::string(39, '\n')));
}

TEST(ColumnarDecode, VerifierHashesTheDecodedTable) {
  std::string wire = "QBCOL 2\n2\t\"a\"\t\"b\"\nstr\njson\nx\t2\ny\t3";
  std::string table = R"([{"a":"x","b":2},{"a":"y","b":3}])";
  EXPECT_TRUE(certificate::verify(wire, certificate::certify(table)));
  EXPECT_FALSE(certificate::verify(wire, certificate::hash(wire)));
}

}  // namespace
}  // namespace qb
