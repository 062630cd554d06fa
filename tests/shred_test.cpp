#include "wires/shred.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/atom.h"
#include "json_gen.h"
#include "optimize/certificate.h"
#include "platform/json.h"
#include "support.h"
#include "verify_call.h"

namespace qb::shred {
namespace {

std::string canonical_of(std::string_view wire) {
  auto v = decode(wire);
  return v ? atom::canonicalize(*v) : std::string("<refused>");
}

struct Case {
  const char* wire;
  const char* decoded;  // canonical JSON; nullptr: refused
};

void run(const Case* begin, const Case* end) {
  for (const Case* c = begin; c != end; ++c) {
    if (c->decoded == nullptr) {
      EXPECT_FALSE(decode(c->wire)) << c->wire;
    } else {
      EXPECT_EQ(canonical_of(c->wire), c->decoded) << c->wire;
    }
  }
}

TEST(ShredDecode, WorkedExamples) {
  const Case cases[] = {
      {"QBSHR V\nL\nconst\t7", "7"},
      {"QBSHR A 3\nN\n+1\nL\nstr\n,x,y", R"(["x",null,"y"])"},
      {"QBSHR A 2\nO\n1\n\"k\"\t*\nL\njson\n|1|2", R"([{"k":1},{"k":2}])"},
      {"QBSHR A 2\nO\n1\n\"k\"\t-0\nL\njson\n|2", R"([{},{"k":2}])"},
      {"QBSHR A 2\nA\n2,0\nL\njson\n|1|2", "[[1,2],[]]"},
      {"QBSHR A 5\nE", "[]"},
      {"QBSHR V\nE", nullptr},
      // An empty str cells line for no values; the separator alone is one
      // empty cell.
      {"QBSHR A 0\nL\nstr\n", "[]"},
      {"QBSHR A 0\nL\nstr\n,", nullptr},
      {"QBSHR A 1\nL\nstr\n,", R"([""])"},
      {"QBSHR A 2\nL\nstr\n,", nullptr},
      {"QBSHR A 1\nL\nstr", nullptr},  // the cells line is missing
  };
  run(std::begin(cases), std::end(cases));
}

TEST(ShredDecode, HeaderAndEnding) {
  const Case cases[] = {
      {"QBSHRV\nL\nconst\t1", "1"},
      {"QBSHR\t V \u00a0\nL\nconst\t1", "1"},
      {"QBSHR A +02\nL\nconst\t1", "[1,1]"},
      {"QBSHR V x\nL\nconst\t1", nullptr},
      {"QBSHR A\nL\nconst\t1", nullptr},
      {"QBSHR A  2\nL\nconst\t1", nullptr},
      {"QBSHR A 2 3\nL\nconst\t1", nullptr},
      {"QBSHR A -1\nE", nullptr},
      {"QBSHR A 18446744073709551616\nE", nullptr},
      {"QBSHR B\nE", nullptr},
      {"QBSH V\nE", nullptr},
      {"QBSHR V", nullptr},
      // After the root: one empty line may end the wire, and what follows it
      // is not read; anything else refuses.
      {"QBSHR V\nL\nconst\t7\n", "7"},
      {"QBSHR V\nL\nconst\t7\n\nwhatever\nfollows", "7"},
      {"QBSHR V\nL\nconst\t7\nx", nullptr},
      {"QBSHR V\nL\nconst\t7\n \n", nullptr},
  };
  run(std::begin(cases), std::end(cases));
}

TEST(ShredDecode, NodesAndCodecs) {
  const Case cases[] = {
      // Node letter lines are exactly one byte.
      {"QBSHR V\nLL\nconst\t1", nullptr},
      {"QBSHR V\n\nconst\t1", nullptr},
      {"QBSHR V\nZ", nullptr},
      {"QBSHR V\nl\nconst\t1", nullptr},
      // Every codec, a multi-byte separator, and cells that do not decode.
      {"QBSHR A 3\nL\ndict\t2\t\"a\"\t[1]\n,0,1,+0", R"(["a",[1],"a"])"},
      {"QBSHR A 1\nL\ndict\t2\t\"a\"\t[1]\n,2", nullptr},
      {"QBSHR A 2\nL\naffix\t\"ab\"\t\"yz\"\n;c;", R"(["abcyz","abyz"])"},
      {"QBSHR A 2\nL\nstr\n\u00e9a,b\u00e9", R"(["a,b",""])"},
      {"QBSHR A 2\nL\njson\n,1,", nullptr},
      {"QBSHR A 1\nL\njson\n|{\"a\":1,\"a\":2}", R"([{"a":2}])"},
      {"QBSHR A 1\nL\nbogus\n,1", nullptr},
      {"QBSHR A 2\nL\nstr\n,a,b,c", nullptr},
      // Null masks: the child holds the clear positions only, and must hold
      // all of them.
      {"QBSHR A 3\nN\n*\nE", "[null,null,null]"},
      {"QBSHR A 3\nN\n-1\nL\nconst\ttrue", "[null,true,null]"},
      {"QBSHR A 3\nN\n+2,0\nL\nconst\t1", "[null,1,null]"},
      {"QBSHR A 2\nN\n+\nE", nullptr},
      {"QBSHR A 2\nN\n+\nL\nstr\n,a", nullptr},
      {"QBSHR A 2\nN", nullptr},
      // Lengths: exactly n counts, the child holds their sum.
      {"QBSHR A 0\nA\n\nE", "[]"},
      {"QBSHR A 1\nA\n0\nE", "[[]]"},
      {"QBSHR A 2\nA\n1\nL\nconst\t1", nullptr},
      {"QBSHR A 1\nA\n1,1\nL\nconst\t1", nullptr},
      {"QBSHR A 1\nA\n1,\nL\nconst\t1", nullptr},
      {"QBSHR A 1\nA\n\nL\nconst\t1", nullptr},
      {"QBSHR A 1\nA\n2\nE", nullptr},
      {"QBSHR A 2\nA\n18446744073709551615,1\nE", nullptr},
      // Objects: keys in key order, rows no mask sets are empty.
      {"QBSHR V\nO\n2\n\"b\"\t*\n\"a\"\t*\nL\nconst\t1\nL\nconst\t2", R"({"a":2,"b":1})"},
      {"QBSHR A 2\nO\n1\n\"k\"\t+\nE", "[{},{}]"},
      {"QBSHR A 1\nO\n0\n", "[{}]"},
      {"QBSHR A 2\nO\n1\n\"k\"\t*\nE", nullptr},
      {"QBSHR A 1\nO\n1\n\"k\" *\nL\nconst\t1", nullptr},  // no tab
      {"QBSHR A 1\nO\n1\nk\t*\nL\nconst\t1", nullptr},     // not a string token
      {"QBSHR A 1\nO\n1\n\"k\"\t*\t\nL\nconst\t1", nullptr},
      {"QBSHR A 1\nO\n2\n\"k\"\t*", nullptr},
      {"QBSHR A 1\nO\nx\n", nullptr},
      // Nodes inside nodes.
      {"QBSHR V\nO\n1\n\"a\"\t*\nA\n3\nN\n+1\nL\njson\n|1|3", R"({"a":[1,null,3]})"},
      {"QBSHR A 2\nA\n1,2\nO\n1\n\"x\"\t-1\nL\nstr\n,p,q", R"([[{"x":"p"}],[{},{"x":"q"}]])"},
  };
  run(std::begin(cases), std::end(cases));
}

// A key listed twice: its later value replaces the earlier one in place, and
// a row that only the later mask sets receives the key at its own turn.
TEST(ShredDecode, RepeatedKeyKeepsFirstPosition) {
  const char* wire =
      "QBSHR A 2\nO\n3\n\"k\"\t+0\n\"j\"\t*\n\"k\"\t*\n"
      "L\nstr\n,a0\nL\nstr\n,b0,b1\nL\nstr\n,c0,c1";
  auto v = decode(wire);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v), R"([{"k":"c0","j":"b0"},{"j":"b1","k":"c1"}])");
}

TEST(ShredMask, Forms) {
  struct MaskCase {
    const char* text;
    std::uint64_t n;
    bool ok;
    std::uint64_t set;
  } cases[] = {
      {"*", 3, true, 3},     {"-", 3, true, 3},      {"+", 3, true, 0},     {"+0,0", 3, true, 1},
      {"-2,0,2", 3, true, 1}, {"+2", 3, true, 1},     {"++1", 3, true, 1},   {"*", 0, true, 0},
      {"*1", 3, false, 0},   {"+3", 3, false, 0},    {"+0", 0, false, 0},   {"", 3, false, 0},
      {"+1,", 3, false, 0},  {"+,1", 3, false, 0},   {"-1,,2", 3, false, 0}, {"1", 3, false, 0},
      {"\u00e9", 3, false, 0}, {"+ 1", 3, false, 0}, {"+-1", 3, false, 0},
  };
  for (const auto& c : cases) {
    auto mask = decode_mask(c.text, c.n);
    ASSERT_EQ(mask.has_value(), c.ok) << c.text;
    if (mask) {
      EXPECT_EQ(mask->count_set(), c.set) << c.text;
    }
  }
}

// Counts are claims and copies are charged: a few bytes that ask for a huge
// result are refused without building it.
TEST(ShredDecode, AmplificationIsRefused) {
  const std::string big = "\"" + std::string(1 << 20, 'x') + "\"";
  const std::string huge = "18446744073709551615";
  const std::string wires[] = {
      "QBSHR A " + huge + "\nL\nconst\t1",
      "QBSHR A " + huge + "\nN\n*\nE",
      "QBSHR A " + huge + "\nN\n+\nE",
      "QBSHR A " + huge + "\nO\n1\n\"k\"\t*\nE",
      "QBSHR A " + huge + "\nO\n" + huge + "\n\"k\"\t+\n",
      "QBSHR A " + huge + "\nL\nstr\n,a",
      "QBSHR V\nA\n" + huge + "\nL\nconst\t1",
      "QBSHR A 1000\nL\nconst\t" + big,
      "QBSHR A 1\nA\n100000000\nL\nconst\t" + big,
  };
  for (const std::string& wire : wires) EXPECT_FALSE(decode(wire)) << wire.substr(0, 60);
  // The "E" root of an array wire yields the empty array whatever it claims.
  EXPECT_EQ(canonical_of("QBSHR A " + huge + "\nE"), "[]");
}

// How many values a wire may build grows with its size: a few bytes do not
// buy a million objects, a wire large enough does.
TEST(ShredDecode, AllowanceGrowsWithTheWire) {
  EXPECT_TRUE(decode("QBSHR A 100000\nO\n0\n"));
  const std::string million = "QBSHR A 1000000\nO\n0\n";
  EXPECT_FALSE(decode(million));
  auto v = decode(million + "\n" + std::string(1 << 20, 'x'));  // lines after the empty one are not read
  ASSERT_TRUE(v);
  EXPECT_EQ(v->items().size(), 1000000u);
}

// Cells that copy a large dictionary value are charged one by one.
TEST(ShredDecode, DictionaryCopiesAreCharged) {
  const std::string value = "\"" + std::string(1 << 16, 'x') + "\"";
  const std::string wire = "L\ndict\t1\t" + value + "\n,0,0,0,0";
  const std::uint64_t four = 4 * wire::copy_size(*json::parse(value));
  wire::LineCursor lines(wire);
  wire::CopyBudget budget(four);
  auto values = decode_node(lines, 4, budget);
  ASSERT_TRUE(values);
  EXPECT_EQ(values->size(), 4u);
  wire::LineCursor again(wire);
  wire::CopyBudget less(four - 1);
  EXPECT_FALSE(decode_node(again, 4, less));
}

// Values nest as deep as the JSON reader reads back and no deeper, and "N"
// chains cannot recurse without end.
TEST(ShredDecode, NestingIsBounded) {
  auto nested_arrays = [](int depth) {
    std::string wire = "QBSHR V\n";
    for (int i = 0; i < depth; ++i) wire += "A\n1\n";
    return wire + "L\nconst\t1";
  };
  auto v = decode(nested_arrays(json::kMaxDepth - 1));
  ASSERT_TRUE(v);
  EXPECT_TRUE(json::parse(atom::canonicalize(*v)));
  EXPECT_FALSE(decode(nested_arrays(json::kMaxDepth)));
  EXPECT_FALSE(decode(nested_arrays(100000)));

  // A leaf's own nesting counts too.
  const std::string deep_leaf = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(decode("QBSHR V\nA\n1\nL\nconst\t" + deep_leaf));
  std::string wire = "QBSHR V\n";
  for (int i = 0; i < 30; ++i) wire += "A\n1\n";
  EXPECT_FALSE(decode(wire + "L\nconst\t" + deep_leaf));
  EXPECT_FALSE(decode(wire + "L\njson\n," + deep_leaf));

  std::string chain = "QBSHR V\n";
  for (int i = 0; i < 100000; ++i) chain += "N\n+\n";
  EXPECT_FALSE(decode(chain + "L\nconst\t1"));
}

TEST(ShredDecode, RefusesInvalidUtf8) {
  EXPECT_FALSE(decode("QBSHR A 1\nL\nstr\n,\xff"));
  EXPECT_FALSE(decode("QBSHR A 1\nL\nstr\n,\xc3"));
  EXPECT_FALSE(decode("QBSHR A 1\nL\nstr\n\xed\xa0\x80" "a"));
}

// Writes values as one shred node. Only the tests write this format; the
// writer varies the forms it picks so that every node kind and codec is read
// back.
class Shredder {
 public:
  explicit Shredder(testgen::Gen& gen) : gen_(gen) {}

  void node(const std::vector<const json::Value*>& values, std::string& out) {
    const std::size_t n = values.size();
    if (n == 0) {
      out += gen_.chance(50) ? "E\n" : "L\njson\n\n";
      return;
    }
    std::vector<std::uint64_t> nulls, others;
    std::vector<const json::Value*> present;
    for (std::size_t i = 0; i < n; ++i) {
      (values[i]->is_null() ? nulls : others).push_back(i);
      if (!values[i]->is_null()) present.push_back(values[i]);
    }
    if (!nulls.empty() && (!others.empty() || gen_.chance(50))) {
      out += "N\n";
      if (others.empty()) {
        out += gen_.chance(50) ? "*" : "-";
      } else {
        const bool listing_nulls = gen_.chance(50);
        out += listing_nulls ? '+' : '-';
        out += list(listing_nulls ? nulls : others);
      }
      out += "\n";
      node(present, out);
      return;
    }
    auto all = [&](bool (json::Value::*kind)() const) {
      for (const json::Value* v : values) {
        if (!(v->*kind)()) return false;
      }
      return true;
    };
    if (all(&json::Value::is_array) && gen_.chance(80)) {
      std::vector<const json::Value*> items;
      std::string lengths;
      for (const json::Value* v : values) {
        if (!lengths.empty()) lengths += ",";
        lengths += std::to_string(v->items().size());
        for (const json::Value& item : v->items()) items.push_back(&item);
      }
      out += "A\n";
      out += lengths;
      out += '\n';
      node(items, out);
      return;
    }
    if (all(&json::Value::is_object) && gen_.chance(80)) {
      std::vector<std::string> keys;
      for (const json::Value* v : values) {
        for (const json::Member& m : v->members()) {
          if (std::find(keys.begin(), keys.end(), m.key) == keys.end()) keys.push_back(m.key);
        }
      }
      out += "O\n";
      out += std::to_string(keys.size());
      out += '\n';
      std::vector<std::vector<const json::Value*>> children(keys.size());
      for (std::size_t k = 0; k < keys.size(); ++k) {
        std::vector<std::uint64_t> rows;
        for (std::size_t r = 0; r < n; ++r) {
          if (const json::Value* v = values[r]->find(keys[k])) {
            rows.push_back(r);
            children[k].push_back(v);
          }
        }
        out += wire::string_token(keys[k]);
        if (rows.size() == n && gen_.chance(50)) {
          out += "\t*\n";
        } else {
          out += "\t+";
          out += list(rows);
          out += '\n';
        }
      }
      for (const auto& child : children) node(child, out);
      return;
    }
    leaf(values, out);
  }

 private:
  static std::string list(const std::vector<std::uint64_t>& indices) {
    std::string out;
    for (std::uint64_t i : indices) {
      if (!out.empty()) out += ',';
      out += std::to_string(i);
    }
    return out;
  }

  void leaf(const std::vector<const json::Value*>& values, std::string& out) {
    std::vector<std::string> tokens;
    bool plain_strings = true;
    for (const json::Value* v : values) {
      tokens.emplace_back();
      wire::write_value_token(*v, tokens.back());
      plain_strings = plain_strings && v->is_string() && v->text().find_first_of("\t\n\x02") == std::string::npos;
    }
    if (std::all_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return t == tokens[0]; }) &&
        gen_.chance(50)) {
      out += "L\nconst\t";
      out += tokens[0];
      out += '\n';
      return;
    }
    // Raw control characters never occur in a token, so \x02 separates.
    std::string cells = "\x02";
    if (plain_strings && gen_.chance(60)) {
      out += "L\nstr\n";
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) cells += '\x02';
        cells += values[i]->text();
      }
    } else if (gen_.chance(40)) {
      std::vector<std::string> distinct;
      for (const std::string& t : tokens) {
        if (std::find(distinct.begin(), distinct.end(), t) == distinct.end()) distinct.push_back(t);
      }
      out += "L\ndict\t";
      out += std::to_string(distinct.size());
      for (const std::string& t : distinct) {
        out += '\t';
        out += t;
      }
      out += "\n";
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto at = std::find(distinct.begin(), distinct.end(), tokens[i]) - distinct.begin();
        if (i) cells += '\x02';
        cells += std::to_string(at);
      }
    } else {
      out += "L\njson\n";
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (i) cells += '\x02';
        cells += tokens[i];
      }
    }
    out += cells;
    out += '\n';
  }

  testgen::Gen& gen_;
};

// Records and documents shaped like tool outputs, shredded in varied ways,
// decode back to themselves and verify against their certificates.
TEST(ShredDecode, ShreddedValuesDecodeBack) {
  const std::string forms[] = {"\nE\n", "\nN\n", "\nA\n", "\nO\n", "\nL\nconst", "\nL\ndict", "\nL\nstr", "\nL\njson"};
  std::vector<int> seen(std::size(forms), 0);
  for (std::uint64_t seed = 0; seed < 400; ++seed) {
    testgen::Gen gen(seed);
    const json::Value value = seed % 2 ? gen.records() : gen.document();
    Shredder shredder(gen);
    std::string wire;
    if (value.is_array() && gen.chance(70)) {
      std::vector<const json::Value*> items;
      for (const json::Value& item : value.items()) items.push_back(&item);
      wire = "QBSHR A ";
      wire += std::to_string(items.size());
      wire += '\n';
      shredder.node(items, wire);
    } else {
      wire = "QBSHR V\n";
      shredder.node({&value}, wire);
    }
    for (std::size_t f = 0; f < std::size(forms); ++f) seen[f] += wire.find(forms[f]) != std::string::npos;
    if (gen.chance(50)) wire.pop_back();  // the final newline is optional
    auto back = decode(wire);
    ASSERT_TRUE(back) << "seed " << seed << "\n" << wire;
    EXPECT_EQ(atom::canonicalize(*back), atom::canonicalize(value)) << "seed " << seed << "\n" << wire;
    if (seed % 20 == 0) {
      EXPECT_TRUE(certificate::verify(wire, certificate::certify(json::to_string(value))));
    }
  }
  for (std::size_t f = 0; f < std::size(forms); ++f) EXPECT_GT(seen[f], 10) << forms[f];
}

TEST(ShredDecode, VerifiesAgainstTheValueItDecodesTo) {
  const std::string wire = "QBSHR A 2\nO\n2\n\"name\"\t*\n\"tags\"\t-0\nL\nstr\n,ann,bo\nA\n2\nL\nstr\n,x,y";
  const std::string value = R"([{"name":"ann"},{"tags":["x","y"],"name":"bo"}])";
  ASSERT_TRUE(decode(wire));
  const std::string cert = certificate::certify(value);
  EXPECT_TRUE(certificate::verify(wire, cert));
  EXPECT_TRUE(test::qb_verify_ok(wire, cert));
  EXPECT_FALSE(test::qb_verify_ok(wire, certificate::hash(wire)));
  // A refused wire is hashed as the text it is.
  const std::string refused = "QBSHR V\nE";
  EXPECT_TRUE(test::qb_verify_ok(refused, certificate::hash(refused)));
}

}  // namespace
}  // namespace qb::shred
