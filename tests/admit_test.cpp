#include "optimize/admit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/atom.h"
#include "platform/json.h"
#include "support.h"

namespace qb {
namespace {

// A transform whose answers the test decides.
class Scripted final : public Transform {
 public:
  explicit Scripted(bool trusted, std::vector<std::optional<Encoded>> answers)
      : trusted_(trusted), answers_(std::move(answers)) {}
  std::string_view id() const override { return "scripted"; }
  std::optional<Encoded> try_encode(const json::Value&) const override {
    if (calls_ >= answers_.size()) return std::nullopt;
    return answers_[calls_++];
  }
  bool trusted() const override { return trusted_; }
  mutable std::size_t calls_ = 0;

 private:
  bool trusted_;
  std::vector<std::optional<Encoded>> answers_;
};

TEST(Admit, RefusalKinds) {
  const json::Value value = test::parse_ok("[1,2]");
  const Scripted trusted(true, {});
  struct Case {
    const char* decoded;
    std::optional<RefusalKind> want;
  } cases[] = {
      {"[1,2]", std::nullopt},
      {"[2,1]", RefusalKind::Witness},  // same atoms, other canonical text
      {"[1]", RefusalKind::Clmh},
      {"[1.0,2]", RefusalKind::Clmh},   // number texts differ
      {R"([1,"2"])", RefusalKind::Clmh},
  };
  for (const Case& c : cases) {
    const Admission a = admit::admit(value, Encoded{"w", test::parse_ok(c.decoded)}, trusted, false);
    EXPECT_EQ(a.refusal, c.want) << c.decoded;
  }
  EXPECT_EQ(trusted.calls_, 0u);
}

// An encoder's own comparison stands in for admission's only when it was
// made against the very text admission holds.
TEST(Admit, WitnessedOnlyAgainstTheSameText) {
  const json::Value value = test::parse_ok(R"([{"b":1,"a":2}])");
  const std::string canonical = atom::canonicalize(value);
  const std::string copy = canonical;  // same bytes, another text
  const Scripted trusted(true, {});
  admit::Admitter admitter(value, canonical);

  Encoded witnessed{"w", json::Value(), canonical};  // decoded not kept
  EXPECT_TRUE(admitter.admit(witnessed, trusted, false).admitted());

  Encoded elsewhere{"w", test::parse_ok(R"([{"a":2,"b":2}])"), copy};
  EXPECT_EQ(admitter.admit(elsewhere, trusted, false).refusal, RefusalKind::Clmh);
  Encoded shorter{"w", test::parse_ok(R"([{"a":2,"b":2}])"),
                  std::string_view(canonical).substr(0, canonical.size() - 1)};
  EXPECT_EQ(admitter.admit(shorter, trusted, false).refusal, RefusalKind::Clmh);
}

TEST(Admit, NumberTextsThatMimicStructureAreCaught) {
  // A decoder that held "1,2" as one number would write the same canonical
  // text as [1,2], but its atoms differ.
  json::Value forged = json::Value::array();
  json::Value n = json::Value::number(std::uint64_t{1});
  n.text() = "1,2";
  ASSERT_TRUE(n.is_number());
  forged.push(n);
  const Scripted t(true, {});
  EXPECT_EQ(admit::admit(test::parse_ok("[1,2]"), Encoded{"w", forged}, t, false).refusal, RefusalKind::Clmh);

  // The same forgery on the side of the value that was encoded.
  EXPECT_EQ(admit::admit(forged, Encoded{"w", test::parse_ok("[1,2]")}, t, false).refusal, RefusalKind::Clmh);

  // Well-formed number texts of every shape are admitted on the text alone.
  const json::Value value = test::parse_ok(R"([0,-0.5,1e5,1E+2,2.50e-3,123456789012345678901234567890])");
  EXPECT_TRUE(admit::admit(value, Encoded{"w", value}, t, false).admitted());
}

TEST(Admit, SharedAdmitterKeepsTheOrderOfTests) {
  const json::Value value = test::parse_ok(R"({"a":[1,2],"b":"x"})");
  const std::string canonical = R"({"a":[1,2],"b":"x"})";
  admit::Admitter admitter(value, canonical);
  const Scripted t(true, {});
  EXPECT_EQ(admitter.admit(Encoded{"w", test::parse_ok(R"({"a":[2,1],"b":"x"})")}, t, false).refusal,
            RefusalKind::Witness);
  EXPECT_EQ(admitter.admit(Encoded{"w", test::parse_ok(R"({"a":[1,2],"b":"y"})")}, t, false).refusal,
            RefusalKind::Clmh);
  EXPECT_TRUE(admitter.admit(Encoded{"w", test::parse_ok(R"({"b":"x","a":[1,2]})")}, t, false).admitted());
}

TEST(Admit, WitnessComparesCanonicalTexts) {
  // Key order and whitespace do not matter to the witness.
  const Scripted t(true, {});
  EXPECT_TRUE(admit::admit(test::parse_ok(R"({"a":1,"b":2})"), Encoded{"w", test::parse_ok(R"({ "b":2, "a":1 })")}, t,
                           false)
                  .admitted());
}

TEST(Admit, IdempotencyReEncodesOnlyWhenAsked) {
  const json::Value value = test::parse_ok(R"({"a":[1,2]})");
  {
    Scripted same(false, {Encoded{"wire", value}});
    EXPECT_TRUE(admit::admit(value, Encoded{"wire", value}, same, true).admitted());
    EXPECT_EQ(same.calls_, 1u);
  }
  {
    Scripted other(false, {Encoded{"wire2", value}});
    EXPECT_EQ(admit::admit(value, Encoded{"wire", value}, other, true).refusal,
              RefusalKind::Idempotency);
  }
  {
    Scripted nothing(false, {std::nullopt});
    EXPECT_EQ(admit::admit(value, Encoded{"wire", value}, nothing, true).refusal,
              RefusalKind::Idempotency);
  }
  {
    Scripted skipped(false, {std::nullopt});
    EXPECT_TRUE(admit::admit(value, Encoded{"wire", value}, skipped, false).admitted());
    EXPECT_EQ(skipped.calls_, 0u);
  }
  {
    // The fingerprint refuses before any re-encode is attempted.
    Scripted never(false, {Encoded{"wire", value}});
    EXPECT_EQ(admit::admit(value, Encoded{"wire", test::parse_ok("[]")}, never, true).refusal,
              RefusalKind::Clmh);
    EXPECT_EQ(never.calls_, 0u);
  }
}

}  // namespace
}  // namespace qb
