// Generated JSON values through the nested and columnar encoders: every wire
// an encoder returns must decode to the value's canonical JSON, and decoders
// must survive mutated wires.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/atom.h"
#include "optimize/certificate.h"
#include "wires/columnar.h"
#include "wires/nested.h"
#include "wires/wire.h"
#include "platform/json.h"

namespace qb {
namespace {

class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  // Draws a 64-bit value and reduces it modulo `n`, so the result lies in [0, n). `n` must be
  // nonzero.
  std::size_t below(std::size_t n) { return static_cast<std::size_t>(rng_() % n); }
  // True for `percent` of the 100 equally likely outcomes; for example, `chance(30)` holds when
  // `below(100)` gives 0 through 29.
  bool chance(int percent) { return below(100) < static_cast<std::size_t>(percent); }

  std::string string_text() {
    static const char* pieces[] = {"a",  "b",  "xyz", "\t", "\n", "\r", "\"", "\\", "\x01", "\x1f",
                                   "\x7f", "\u00e9", "\U0001F600", "\u2028", " ", ".", "",
                                   "QBNEST 1 0 0", "\\t", "0"};
    std::string s;
    // Joins 0 to 4 pieces, so the text may be empty. The pieces mix control bytes, quotes,
    // backslashes and multi-byte UTF-8.
    std::size_t n = below(5);
    for (std::size_t i = 0; i < n; ++i) s += pieces[below(std::size(pieces))];
    return s;
  }
  // Quotes the text with the same token function the wires use.
  std::string string_literal() { return wire::string_token(string_text()); }

  std::string number_literal() {
    static const char* numbers[] = {"0", "1", "-5", "1.0", "1e2", "1E+2", "-0", "-0.0", "0.5",
                                    "123456789012345678901234567890", "18446744073709551615",
                                    "-9223372036854775808", "1.50", "42"};
    // Numbers stay as text, so spellings such as -0, 1.50 and 1E+2, and integers wider than 64
    // bits, reach the parser exactly as written.
    return numbers[below(std::size(numbers))];
  }

  std::string scalar() {
    // Of the six outcomes: 0 gives null, 1 gives a boolean, 2 and 3 give a number, and 4 and 5
    // give a string.
    switch (below(6)) {
      case 0: return "null";
      case 1: return chance(50) ? "true" : "false";
      case 2:
      case 3: return number_literal();
      default: return string_literal();
    }
  }

  std::string key() {
    static const char* keys[] = {"id", "name", "a", "b", "c", "d", "e", "\u00e9", "k\tx", "q\"",
                                 "x.y", "a.b", "", "tag", "m", "zz"};
    // Dotted keys and the empty key are rare: they make most encodings refuse.
    std::size_t i = below(std::size(keys));
    // Indices 10 to 12 are the two dotted keys and the empty key. They survive only in 10 of 100
    // draws; otherwise the key is redrawn from the first ten.
    if ((i >= 10 && i <= 12) && !chance(10)) i = below(10);
    return keys[i];
  }

  std::string value(int depth) {
    // At depth 0 a scalar is forced, which bounds the nesting. Otherwise 60% of values are
    // scalars; of the rest, 30% are arrays of 0 to 2 elements and the others are objects of 0 to 3
    // members.
    if (depth <= 0 || chance(60)) return scalar();
    if (chance(30)) {
      std::string a = "[";
      std::size_t n = below(3);
      // A comma goes before every element except the first.
      for (std::size_t i = 0; i < n; ++i) (a += i ? "," : "") += value(depth - 1);
      return a + "]";
    }
    return object(depth - 1, below(4));
  }

  // `members` counts attempts, not members: a repeated key is skipped, so the object can come out
  // smaller or empty.
  std::string object(int depth, std::size_t members) {
    std::string o = "{";
    std::vector<std::string> used;
    for (std::size_t i = 0; i < members; ++i) {
      std::string k = key();
      bool dup = false;
      for (const auto& u : used) dup = dup || u == k;
      if (dup) continue;
      // Pushing the key before appending makes `used.size()` equal 1 for the first kept member, so
      // only later members get a leading comma.
      used.push_back(k);
      (o += used.size() > 1 ? "," : "") += wire::string_token(k) + ":" + value(depth);
    }
    return o + "}";
  }

  // A flat table: same keys, scalars, sometimes shuffled member order.
  std::string flat_table() {
    std::vector<std::string> keys;
    // Draws 1 to 5 keys and drops repeats, so every row shares at least one key.
    for (std::size_t i = 0, n = 1 + below(5); i < n; ++i) {
      std::string k = key();
      if (std::find(keys.begin(), keys.end(), k) == keys.end()) keys.push_back(k);
    }
    std::string a = "[";
    // Builds 2 to 6 rows, each holding every key exactly once.
    for (std::size_t r = 0, n = 2 + below(5); r < n; ++r) {
      std::vector<std::string> order = keys;
      // The shuffle uses the same engine, so a seed still reproduces the member order.
      if (chance(30)) std::shuffle(order.begin(), order.end(), rng_);
      std::string o = "{";
      // A cell is a generated scalar 70% of the time, which may itself be a string; otherwise it
      // is a string.
      for (std::size_t i = 0; i < order.size(); ++i) {
        (o += i ? "," : "") += wire::string_token(order[i]) + ":" + (chance(70) ? scalar() : string_literal());
      }
      (a += r ? "," : "") += o + "}";
    }
    return a + "]";
  }

  // Nested records: a few shared sub-objects, sparse sub-paths, constants.
  std::string nested_table() {
    std::string a = "[";
    // Drawn once, so every row carries the same "kind".
    std::string constant = scalar();
    for (std::size_t r = 0, n = 2 + below(6); r < n; ++r) {
      std::string o = "{\"id\":";
      // Each id is the row index, so ids are distinct within a table.
      o += std::to_string(r);
      o += ",\"kind\":";
      o += constant;
      // Present in 80% of rows; "geo.lat" is always a number literal.
      if (chance(80)) o += ",\"addr\":{\"city\":" + scalar() + ",\"geo\":{\"lat\":" + number_literal() + "}}";
      if (chance(70)) {
        o += ",\"meta\":{";
        bool first = true;
        for (const char* sub : {"p", "q", "r", "s", "t"}) {
          // Each sub-key is kept with 25% chance, so "meta" is often {}. `first` places the
          // commas.
          if (!chance(25)) continue;
          (o += first ? "" : ",") += "\"";
          (o += sub) += "\":";
          o += value(1);
          first = false;
        }
        o += "}";
      }
      if (chance(20)) o += ",\"tags\":" + value(2);
      // A dotted member appears in 10% of rows.
      if (chance(10)) o += ",\"odd\":{\"x.y\":1}";
      (a += r ? "," : "") += o + "}";
    }
    return a + "]";
  }

  std::string any_value() {
    // Each of the four shapes is equally likely.
    switch (below(4)) {
      case 0: return flat_table();
      case 1: return nested_table();
      case 2: {
        std::string a = "[";
        // An array of 1 to 4 objects, each built at depth 3 from up to 4 member attempts.
        for (std::size_t r = 0, n = 1 + below(4); r < n; ++r) (a += r ? "," : "") += object(3, below(5));
        return a + "]";
      }
      default: return value(4);
    }
  }

  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
};

// Counts how many values each encoder accepted and how many had a sparse prefix. The tests compare
// these counts against minimums.
struct Outcome {
  int nested = 0;
  int columnar = 0;
  int sparse = 0;  // values whose records have a sparse prefix
};

// Returns false unless the value is an array whose elements are all objects that flatten. Only
// then does it ask for sparse prefixes.
bool has_sparse_prefix(const json::Value& value) {
  if (!value.is_array()) return false;
  std::vector<nested::FlatRecord> records;
  for (const auto& e : value.items()) {
    if (!e.is_object()) return false;
    auto r = nested::flatten(e, {});
    if (!r) return false;
    records.push_back(std::move(*r));
  }
  return !nested::sparse_prefixes(records).empty();
}

// Both encoders share one byte counter. An accepted wire must decode to the canonical form of the
// parsed value and must verify against the certificate of the original text. The accepted wires
// are returned as material for the mutation test.
std::vector<std::string> round_trip(int count, std::uint64_t seed, Outcome& outcome) {
  Gen gen(seed);
  auto counter = std::make_shared<ByteCounter>();
  Nested nested(counter);
  Columnar columnar(counter);
  std::vector<std::string> wires;
  for (int i = 0; i < count; ++i) {
    std::string text = gen.any_value();
    auto value = json::parse(text);
    // A generator bug is recorded and the value skipped; the remaining values still run.
    if (!value) {
      ADD_FAILURE() << "generator wrote bad JSON: " << text;
      continue;
    }
    if (has_sparse_prefix(*value)) ++outcome.sparse;
    const std::string canonical = atom::canonicalize(*value);
    // Certifies the raw text, not the canonical form.
    const std::string cert = certificate::certify(text);
    if (auto e = nested.try_encode(*value)) {
      ++outcome.nested;
      auto back = nested::decode(e->wire);
      EXPECT_TRUE(back) << text;
      if (back) {
        EXPECT_EQ(atom::canonicalize(*back), canonical) << text << "\n" << e->wire;
      }
      // The encoder's own decoded value must also match canonically.
      EXPECT_EQ(atom::canonicalize(e->decoded), canonical) << text;
      EXPECT_TRUE(certificate::verify(e->wire, cert)) << text;
      wires.push_back(e->wire);
    }
    if (auto e = columnar.try_encode(*value)) {
      ++outcome.columnar;
      auto back = columnar::decode(e->wire);
      EXPECT_TRUE(back) << text;
      if (back) {
        EXPECT_EQ(atom::canonicalize(*back), canonical) << text << "\n" << e->wire;
        // For columnar wires, the decoded value must equal the encoder's value exactly, not only
        // in canonical form.
        EXPECT_EQ(*back, e->decoded);
      }
      EXPECT_TRUE(certificate::verify(e->wire, cert)) << text;
      wires.push_back(e->wire);
    }
  }
  return wires;
}

TEST(WiresProperty, EveryReturnedWireDecodesToTheCanonicalValue) {
  Outcome outcome;
  // A fixed seed yields the same 3000 values on every run, so the thresholds below are
  // deterministic.
  round_trip(3000, 0x5eed, outcome);
  // The generator must actually reach both encoders.
  EXPECT_GT(outcome.nested, 300);
  EXPECT_GT(outcome.columnar, 200);
  EXPECT_GT(outcome.sparse, 50);
}

// Applies 1 to 3 random edits to a copy of a wire.
std::string mutate(std::string w, Gen& gen) {
  static const char* inserts[] = {"\n", "\t", "\"", "\\", "{", "}", "[", "0", "18446744073709551615",
                                  "99999999999999999999", ".", "a.b", "s", "j", "\xff", "\u00e9", " ",
                                  "null", "-"};
  for (std::size_t k = 0, n = 1 + gen.below(3); k < n; ++k) {
    // A position equal to `w.size()` means the end of the wire, which is valid for inserts.
    std::size_t pos = w.empty() ? 0 : gen.below(w.size() + 1);
    switch (gen.below(5)) {
      case 0:
        // Overwrites one byte with any value from 0 to 255.
        if (!w.empty() && pos < w.size()) w[pos] = static_cast<char>(gen.below(256));
        break;
      case 1:
        w.insert(pos, inserts[gen.below(std::size(inserts))]);
        break;
      case 2:
        // Removes 1 to 4 bytes; `erase` clamps the count at the end of the string.
        if (pos < w.size()) w.erase(pos, 1 + gen.below(4));
        break;
      case 3: {  // duplicate or drop a line
        std::size_t nl = w.find('\n', pos);
        if (nl == std::string::npos) break;
        // Searching back from `pos - 1` finds the newline that ends the previous line. For
        // example, in "ab\ncd\n" with `pos` 4: `nl` is 5, `start` is 3, and `line` is "cd\n".
        std::size_t start = w.rfind('\n', pos == 0 ? 0 : pos - 1);
        start = start == std::string::npos ? 0 : start + 1;
        std::string line = w.substr(start, nl - start + 1);
        if (gen.chance(50)) {
          w.insert(start, line);
        } else {
          w.erase(start, line.size());
        }
        break;
      }
      default: {  // rewrite a count in the header
        std::size_t space = w.find(' ');
        // When a space falls within the first 8 bytes, inserts "18446744073709551615" (1 time in
        // 4) or "0" right after it, prefixing the digits of whatever follows.
        if (space != std::string::npos && space < 8) w.insert(space + 1, inserts[gen.below(4) == 0 ? 8 : 7]);
        break;
      }
    }
  }
  return w;
}

TEST(WiresProperty, MutatedWiresNeverCrash) {
  Outcome outcome;
  // Uses a different seed and fewer values than the round-trip test.
  std::vector<std::string> wires = round_trip(400, 0xf022, outcome);
  ASSERT_FALSE(wires.empty());
  Gen gen(0xbadc0de);
  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string w = mutate(wires[gen.below(wires.size())], gen);
    // Each mutated wire goes through both decoders, whichever encoder produced it.
    for (auto decode : {&nested::decode, &columnar::decode}) {
      if (auto v = decode(w)) {
        ++accepted;
        // Whatever is accepted is a value the rest of the engine can handle.
        std::string canonical = atom::canonicalize(*v);
        EXPECT_TRUE(json::parse(canonical)) << w;
      }
    }
    // The result is ignored: the call only has to return on a damaged wire with a made-up hash.
    certificate::verify(w, "0");
  }
  // Some mutations (say, of a cell's text) still decode.
  EXPECT_GT(accepted, 0);
}

}  // namespace
}  // namespace qb
