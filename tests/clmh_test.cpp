/*
 * Tests Clmh, an XOR fold of one hash per atom occurrence walked from parsed JSON. Member and item
 * order therefore do not matter, while repeats, value kinds and key/value roles do, and empty
 * containers fold to a default Clmh.
 */
#include "core/clmh.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/atom.h"
#include "platform/json.h"
#include "support.h"

namespace qb {
namespace {

// Parses the text, walks it into atoms and folds them.
Clmh print(std::string_view text) {
  std::vector<atom::Atom> atoms;
  atom::walk(test::parse_ok(text), atoms);
  return Clmh::of(atoms);
}

TEST(Clmh, OrderIndependentButCountsRepeatsAndKinds) {
  EXPECT_EQ(print(R"({"a":1,"b":2})"), print(R"({"b":2,"a":1})"));
  EXPECT_EQ(print("[1,2]"), print("[2,1]"));
  EXPECT_NE(print("[1,1]"), print("[1]"));
  EXPECT_NE(print("[1,1]"), print("[]"));  // repeats must not cancel out
  EXPECT_NE(print(R"({"a":"b"})"), print(R"({"b":"a"})"));
  EXPECT_NE(print("[1]"), print(R"(["1"])"));
  EXPECT_NE(print("[1]"), print("[1.0]"));
}

TEST(Clmh, EmptyIsZeroAndNullIsNot) {
  const Clmh zero;
  EXPECT_EQ(print("[]"), zero);
  EXPECT_EQ(print("{}"), zero);
  EXPECT_EQ(Clmh::of({}), zero);
  EXPECT_NE(print("null"), zero);
}

// A fixed value guards the hashing layout: tag byte = kind + 1, then text;
// the term hashes the digest and the occurrence count, little-endian.
TEST(Clmh, MatchesHandComputedFold) {
  auto term = [](std::uint8_t tag, std::string_view text, std::uint32_t k) {
    const hashing::Digest d = hashing::Hasher().update(&tag, 1).update(text).finalize();
    // Only the low byte holds k, which is enough for counts below 256.
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(k), 0, 0, 0};
    return hashing::Hasher().update(d.data(), d.size()).update(le, 4).finalize();
  };
  hashing::Digest want{};
  // Key "a" takes tag 1 and both 7s take tag 2. The second 7 carries count 1, so the two terms
  // differ and do not cancel under XOR.
  for (const auto& t : {term(1, "a", 0), term(2, "7", 0), term(2, "7", 1)}) {
    for (std::size_t i = 0; i < want.size(); ++i) want[i] ^= t[i];
  }
  EXPECT_EQ(print(R"({"a":[7,7]})").bytes, want);
}

// of_value must match walking the value into atoms first.
TEST(Clmh, OfValueAgreesWithWalk) {
  for (const char* text : {"null", "[]", R"({"k":{"k":[true,false,null,"x",1e5]}})",
                           R"([{"a":1},{"a":1},{"b":"a"}])", R"("")"}) {
    EXPECT_EQ(Clmh::of_value(test::parse_ok(text)), print(text)) << text;
  }
}

}  // namespace
}  // namespace qb
