/*
 * Tests the doc encoding, which writes a JSON object as a QBDOC header with an entry count
 * followed by one entry per member: an L line with a quoted key and literal JSON, or a T line with
 * a key, a kind letter, a key column field and a line count, followed by an embedded nested or
 * norm table of that many lines. FnCounter lets a test choose what each text costs, and
 * tables_free makes any text starting with QB cost 1 so that every member that can be a table
 * becomes one. decoded turns a wire back into JSON text or nullopt, table_headers collects the T
 * lines, and objects builds an object of n small objects. The property tests run generated
 * documents through encode and decode and mutate wires to check that decoding never crashes.
 */
#include "wires/doc.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/atom.h"
#include "optimize/certificate.h"
#include "wires/nested.h"
#include "wires/norm.h"
#include "json_gen.h"
#include "support.h"

namespace qb {
namespace {

// A counter with a chosen measure, to steer the table-or-literal decisions.
class FnCounter final : public TokenCounter {
 public:
  explicit FnCounter(std::function<std::uint64_t(std::string_view)> f) : f_(std::move(f)) {}
  std::uint64_t count(std::string_view text) const override { return f_(text); }
  bool native() const override { return true; }

 private:
  std::function<std::uint64_t(std::string_view)> f_;
};

SharedCounter bytes() { return std::make_shared<ByteCounter>(); }
// Every table wire costs 1, so any member that has one becomes a table.
SharedCounter tables_free() {
  return std::make_shared<FnCounter>([](std::string_view t) -> std::uint64_t {
    return t.substr(0, 2) == "QB" ? 1 : t.size() + 1;
  });
}

// Returns JSON text, or nullopt when decode refuses the wire, so the cases can compare both
// outcomes with one EXPECT_EQ.
std::optional<std::string> decoded(std::string_view wire) {
  auto v = doc::decode(wire);
  if (!v) return std::nullopt;
  return json::to_string(*v);
}

// The header lines of the table entries of a wire, in order.
std::vector<std::string> table_headers(const std::string& wire) {
  std::vector<std::string> out;
  wire::LineCursor lines(wire);
  while (auto l = lines.next())
    if (l->substr(0, 2) == "T\t") out.emplace_back(*l);
  return out;
}

// objects(2) gives {"k0":{"n":0},"k1":{"n":1}}; extra is pasted inside each inner object after n.
std::string objects(int n, std::string_view extra = "") {
  std::string s = "{";
  for (int i = 0; i < n; ++i) {
    if (i) s += ',';
    s += "\"k" + std::to_string(i) + "\":{\"n\":" + std::to_string(i) + std::string(extra) + "}";
  }
  return s + "}";
}

TEST(Doc, Identity) {
  Doc d(bytes());
  EXPECT_EQ(d.id(), "doc");
  EXPECT_TRUE(d.trusted());
}

TEST(Doc, LiteralsAndATable) {
  const char* input =
      R"({"meta":"x","items":[{"id":1,"name":"alpha"},{"id":2,"name":"beta"},{"id":3,"name":"gamma"}]})";
  // Under byte counts the three uniform records are cheaper as a table than as literal JSON, while
  // meta stays a literal entry.
  auto enc = Doc(bytes()).try_encode(test::parse_ok(input));
  ASSERT_TRUE(enc);
  // The header count 2 is the number of entries; the T line names items, kind a, an empty key
  // column field, and 6, the line count of the QBNEST text: its header, names, types and three
  // rows.
  EXPECT_EQ(enc->wire,
            "QBDOC 2\n"
            "L\t\"meta\"\t\"x\"\n"
            "T\t\"items\"\ta\t\t6\n"
            "QBNEST 3 0 2\n\"id\"\t\"name\"\njs\n1\talpha\n2\tbeta\n3\tgamma");
  EXPECT_EQ(json::to_string(enc->decoded), json::to_string(test::parse_ok(input)));
  // The wire must also pass the certificate made from the original input text.
  EXPECT_TRUE(certificate::verify(enc->wire, certificate::certify(input)));
}

TEST(Doc, EncoderRefuses) {
  // Even when any table costs 1, a top-level array, an empty object, an object of scalars only or
  // a bare number gives no encoding.
  const char* cases[] = {"[1,2]", "{}", R"({"a":1,"b":"x","c":null})", "3"};
  for (const char* c : cases) EXPECT_FALSE(Doc(tables_free()).try_encode(test::parse_ok(c))) << c;
}

TEST(Doc, TableKinds) {
  struct Case {
    std::string value;
    std::string header;  // the table header, or empty for a literal entry
  };
  // Seven inner objects stay literal while eight become kind o; the key column is named key, or
  // gains one more leading underscore for each of key and _key already present in the records.
  // Mixed values give kind v. When m gets no table both members are literals, and the encoder
  // refuses as in EncoderRefuses.
  const Case cases[] = {
      {objects(7), ""},
      {objects(8), "T\t\"m\"\to\t\"key\"\t"},
      {objects(8, ",\"key\":0"), "T\t\"m\"\to\t\"_key\"\t"},
      {objects(8, ",\"key\":0,\"_key\":1"), "T\t\"m\"\to\t\"__key\"\t"},
      {R"({"a":{},"b":{},"c":{},"d":{},"e":{},"f":{},"g":{},"h":3})", "T\t\"m\"\tv\t\t"},
      {R"([{"a":1}])", ""},
      {R"([{"a":1},"s"])", ""},
      {R"([{"a":1},{"a":2}])", "T\t\"m\"\ta\t\t"},
  };
  for (const auto& c : cases) {
    std::string input = R"({"s":1,"m":)" + c.value + "}";
    auto enc = Doc(tables_free()).try_encode(test::parse_ok(input));
    if (c.header.empty()) {
      EXPECT_FALSE(enc) << input;
      continue;
    }
    ASSERT_TRUE(enc) << input;
    auto headers = table_headers(enc->wire);
    ASSERT_EQ(headers.size(), 1u) << enc->wire;
    EXPECT_EQ(headers[0].substr(0, c.header.size()), c.header) << enc->wire;
    // Canonical forms are compared because refolded records can hold their members in a different
    // order, as Refold shows.
    EXPECT_EQ(atom::canonicalize(enc->decoded), atom::canonicalize(test::parse_ok(input)));
  }
}

TEST(Doc, Tablify) {
  auto v = test::parse_ok(R"({"a":{"x":1},"b":{"y":2}})");
  // With a key name, each member's object gets the member name appended under that key; with
  // nullopt, each member becomes a key/value object.
  auto o = doc::tablify(v, "key");
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(json::to_string(o[1]), R"({"y":2,"key":"b"})");
  auto kv = doc::tablify(test::parse_ok(R"({"a":1,"b":[2]})"), std::nullopt);
  ASSERT_EQ(kv.size(), 2u);
  EXPECT_EQ(json::to_string(kv[1]), R"({"key":"b","value":[2]})");
}

TEST(Doc, TieGivesLiteral) {
  // Every text costs the same: no table is strictly cheaper, so nothing.
  auto flat = std::make_shared<FnCounter>([](std::string_view) -> std::uint64_t { return 5; });
  EXPECT_FALSE(Doc(flat).try_encode(test::parse_ok(R"({"m":[{"a":1},{"a":2}]})")));
}

TEST(Doc, EqualCountsTakeTheShorterWire) {
  // Records with a side collection suit both table encodings; with equal
  // counts the shorter wire wins.
  const char* rows =
      R"([{"id":1,"t":[{"a":1},{"a":2}]},{"id":2,"t":[{"a":3},{"a":4}]},{"id":3,"t":[{"a":5}]}])";
  // Encoding the records alone with both table encoders shows which wire is shorter under byte
  // counts.
  auto nested = Nested(bytes()).try_encode(test::parse_ok(rows));
  auto normed = Normalize(bytes()).try_encode(test::parse_ok(rows));
  ASSERT_TRUE(nested && normed);
  ASSERT_NE(nested->wire.size(), normed->wire.size());
  const std::string& shorter = normed->wire.size() < nested->wire.size() ? normed->wire : nested->wire;
  auto enc = Doc(tables_free()).try_encode(test::parse_ok(std::string(R"({"m":)") + rows + "}"));
  ASSERT_TRUE(enc);
  // The shorter table must follow a newline and end the doc wire, so it is the table that was
  // embedded.
  EXPECT_NE(enc->wire.find("\n" + shorter), std::string::npos);
  EXPECT_EQ(enc->wire.size(), enc->wire.find('\n' + shorter) + 1 + shorter.size());
}

TEST(Doc, NormTableInsideADocument) {
  // A norm table is the one embedded when it costs less.
  auto cheap_norm = std::make_shared<FnCounter>([](std::string_view t) -> std::uint64_t {
    if (t.substr(0, 6) == "QBNORM") return 1;
    if (t.substr(0, 6) == "QBNEST") return 2;
    // Other text costs its length plus 10, so either table beats literals, and the norm table at 1
    // beats the nested one at 2.
    return t.size() + 10;
  });
  const char* input =
      R"({"v":1,"m":[{"id":1,"t":[{"a":1},{"a":2}]},{"id":2,"t":[{"a":3},{"a":4}]}]})";
  auto enc = Doc(cheap_norm).try_encode(test::parse_ok(input));
  ASSERT_TRUE(enc);
  EXPECT_NE(enc->wire.find("\nQBNORM\t"), std::string::npos);
  EXPECT_EQ(atom::canonicalize(enc->decoded), atom::canonicalize(test::parse_ok(input)));
}

TEST(DocDecode, Headers) {
  // Spaces around the count are allowed and none is needed, but a non-digit, a second number, a
  // missing count, a shortened tag or a newline after a zero count is refused.
  EXPECT_EQ(decoded("QBDOC1\nL\t\"a\"\t1"), R"({"a":1})");
  EXPECT_EQ(decoded("QBDOC   1 \nL\t\"a\"\t1"), R"({"a":1})");
  EXPECT_EQ(decoded("QBDOC 0"), "{}");
  EXPECT_FALSE(decoded("QBDOCx\nL\t\"a\"\t1"));
  EXPECT_FALSE(decoded("QBDOC 1 2\nL\t\"a\"\t1"));
  EXPECT_FALSE(decoded("QBDOC\nL\t\"a\"\t1"));
  EXPECT_FALSE(decoded("QBDO 1\nL\t\"a\"\t1"));
  EXPECT_FALSE(decoded("QBDOC 0\n"));
}

TEST(DocDecode, Entries) {
  // The leading 5 is the T line's count, matching the five lines of the nested table after it.
  const std::string table = "5\nQBNEST 2 0 1\n\"n\"\nj\n1\n2";
  struct Case {
    std::string wire;
    std::optional<std::string> result;
  };
  // Literal values may carry spaces and are parsed as JSON, keys must be quoted, the header count
  // must match the entries and no newline may follow the last one. A table's line count must match
  // its text exactly, a quoted key column may stand beside kind a, and for kind o the key column
  // is taken out of each record while a repeated key keeps the later record.
  const Case cases[] = {
      {"QBDOC 1\nL\t\"a\"\t [1, 2] ", R"({"a":[1,2]})"},
      {"QBDOC 2\nL\t\"a\"\t1\nL\t\"b\"\t2", R"({"a":1,"b":2})"},
      {"QBDOC 3\nL\t\"a\"\t1\nL\t\"b\"\t2\nL\t\"a\"\t3", R"({"a":3,"b":2})"},  // replaced in place
      {"QBDOC 1\nL\t\"a\"", std::nullopt},
      {"QBDOC 1\nL", std::nullopt},
      {"QBDOC 1\nLL\t\"a\"\t1", std::nullopt},
      {"QBDOC 1\nX\t\"a\"\t1", std::nullopt},
      {"QBDOC 1\nL\ta\t1", std::nullopt},
      {"QBDOC 1\nL\t\"a\"\t1\n", std::nullopt},
      {"QBDOC 2\nL\t\"a\"\t1", std::nullopt},
      {"QBDOC 1\nT\t\"t\"\ta\t\t" + table, R"({"t":[{"n":1},{"n":2}]})"},
      {"QBDOC 1\nT\t\"t\"\tabc\t\"zz\"\t" + table, R"({"t":[{"n":1},{"n":2}]})"},
      {"QBDOC 1\nT\t\"t\"\ta\tzz\t" + table, std::nullopt},
      {"QBDOC 1\nT\t\"t\"\t\t\t" + table, std::nullopt},
      {"QBDOC 1\nT\t\"t\"\ta\t" + table, std::nullopt},
      {"QBDOC 1\nT\t\"t\"\ta\t\t\t" + table, std::nullopt},
      {"QBDOC 1\nT\t\"t\"\to\t\t" + table, std::nullopt},        // kind o needs a key column
      {"QBDOC 1\nT\t\"t\"\to\t\"n\"\t" + table, std::nullopt},   // key column must hold strings
      {"QBDOC 1\nT\t\"t\"\tq\t\t" + table, std::nullopt},
      {"QBDOC 1\nT\t\"t\"\ta\t\t0", std::nullopt},
      {"QBDOC 1\nT\t\"t\"\ta\t\t6\nQBNEST 2 0 1\n\"n\"\nj\n1\n2", std::nullopt},
      {"QBDOC 1\nT\t\"t\"\tv\t\t5\nQBNEST 2 0 2\n\"key\"\t\"value\"\nsj\nx\t1\ny\t[]",
       R"({"t":{"x":1,"y":[]}})"},
      {"QBDOC 1\nT\t\"t\"\to\t\"k\"\t5\nQBNEST 2 0 2\n\"k\"\t\"v\"\nsj\nx\t1\nx\t2",
       R"({"t":{"x":{"v":2}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(decoded(c.wire), c.result) << c.wire;
}

TEST(DocDecode, Refold) {
  // Kind o moves the last member into the key column's place.
  auto o = doc::refold('o', "k", {test::parse_ok(R"({"k":"x","a":1,"b":2})")});
  ASSERT_TRUE(o);
  EXPECT_EQ(json::to_string(*o), R"({"x":{"b":2,"a":1}})");
  // Refused: kind o without a key column or with a record lacking it, kind v with a record that
  // has no value member, and kind m; kind a wraps the records in an array whatever key column is
  // given.
  EXPECT_FALSE(doc::refold('o', std::nullopt, {}));
  EXPECT_FALSE(doc::refold('o', "k", {test::parse_ok(R"({"a":1})")}));
  EXPECT_EQ(json::to_string(*doc::refold('a', "ignored", {test::parse_ok("1")})), "[1]");
  EXPECT_FALSE(doc::refold('v', std::nullopt, {test::parse_ok(R"({"key":"a"})")}));
  EXPECT_FALSE(doc::refold('m', std::nullopt, {}));
}

// A document of `tables` members, each a table of `rows` records that all
// receive one constant of `bytes` bytes written once.
std::string constant_tables(int tables, int rows, std::size_t bytes) {
  std::string table = "QBNEST " + std::to_string(rows) + " 1 0\n\"c\"\t\"" + std::string(bytes, 'x') + "\"\n\n";
  table.append(static_cast<std::size_t>(rows), '\n');
  std::string w = "QBDOC " + std::to_string(tables);
  for (int t = 0; t < tables; ++t) {
    // The table text holds rows + 3 newlines and so rows + 4 lines, the last one empty and ended
    // by the next entry's newline, which is the count this T line gives.
    w += "\nT\t\"t" + std::to_string(t) + "\"\ta\t\t" + std::to_string(rows + 4) + "\n";
    w += table;  // ends in the newline before its last, empty, record line
  }
  return w;
}

TEST(DocDecode, TablesShareOneCopyAllowance) {
  // Two tables of two records with a three-byte constant stay far below the allowance and decode
  // normally.
  auto small = doc::decode(constant_tables(2, 2, 3));
  ASSERT_TRUE(small);
  EXPECT_EQ(json::to_string(*small), R"({"t0":[{"c":"xxx"},{"c":"xxx"}],"t1":[{"c":"xxx"},{"c":"xxx"}]})");
  // Three tables of 100 MB of copies each: any one would fit the allowance,
  // together they do not.
  EXPECT_FALSE(doc::decode(constant_tables(3, 500, 200000)));
}

TEST(DocDecode, CountsAreClaims) {
  // The largest unsigned 64-bit value; such a count is refused in a bare header, in a header with
  // entries, and as a table's line count.
  const std::string huge = "18446744073709551615";
  EXPECT_FALSE(doc::decode("QBDOC " + huge));
  EXPECT_FALSE(doc::decode("QBDOC " + huge + "\nL\t\"a\"\t1"));
  EXPECT_FALSE(doc::decode("QBDOC 1\nT\t\"t\"\ta\t\t" + huge + "\nQBNEST 2 0 1"));
}

TEST(DocProperty, EveryWireDecodesToTheInput) {
  testgen::Gen gen(1214);
  int encoded = 0;
  // Each of the 300 documents is tried under both counters, so at least 150 of 600 attempts must
  // encode, and every wire must decode back to its input.
  for (const SharedCounter& counter : {bytes(), tables_free()}) {
    Doc d(counter);
    for (int i = 0; i < 300; ++i) {
      const json::Value input = gen.document();
      auto enc = d.try_encode(input);
      if (!enc) continue;
      ++encoded;
      test::expect_round_trip(*enc, input, doc::decode);
    }
  }
  EXPECT_GT(encoded, 150);
}

TEST(DocProperty, MutatedWiresNeverCrash) {
  testgen::Gen gen(99);
  Doc d(tables_free());
  int wires = 0;
  // At most 400 documents are drawn until 60 wires exist; each wire is mutated 40 times in a row,
  // and every mutated wire must be refused or decode to an object, and verifying it against an
  // empty certificate must return.
  for (int i = 0; i < 400 && wires < 60; ++i) {
    auto enc = d.try_encode(gen.document());
    if (!enc) continue;
    ++wires;
    std::string w = enc->wire;
    for (int step = 0; step < 40; ++step) {
      gen.mutate(w);
      if (auto v = doc::decode(w)) {
        EXPECT_TRUE(v->is_object());
      }
      certificate::verify(w, "");
    }
  }
  // All 60 wires must have been found within the 400 documents.
  EXPECT_EQ(wires, 60);
}

}  // namespace
}  // namespace qb
