#include "wires/log.h"

#include <gtest/gtest.h>

#include <string>

#include "optimize/certificate.h"
#include "verify_call.h"

namespace qb::log {
namespace {

// Two templates: "user \u0000 logged in" (one slot) and "tick" (none).
const std::string kTemplates = "2\n\"user \\u0000 logged in\"\n\"tick\"\n";

TEST(LogDecode, Table) {
  struct Case {
    std::string wire;
    const char* text;  // nullptr: refused
  } cases[] = {
      {"QBLOG 3\n" + kTemplates + "0\talice\n1\n0\tbob", "user alice logged in\ntick\nuser bob logged in"},
      // Header: the count is trimmed of white space, the template count not.
      {"QBLOG3\n" + kTemplates + "0\talice\n1\n0\tbob", "user alice logged in\ntick\nuser bob logged in"},
      {"QBLOG\t1 \u2003\n" + kTemplates + "1", "tick"},
      {"QBLOG 1\n2 \n\"user \\u0000 logged in\"\n\"tick\"\n1", nullptr},
      {"QBLOG\n" + kTemplates + "1", nullptr},
      {"QBLOG 1 1\n" + kTemplates + "1", nullptr},
      {"QBLOGS 1\n" + kTemplates + "1", nullptr},
      {"QBLOG 1", nullptr},
      // Arguments: one per slot; a trailing tab is an empty argument.
      {"QBLOG 1\n" + kTemplates + "0\t", "user  logged in"},
      {"QBLOG 1\n" + kTemplates + "0", nullptr},
      {"QBLOG 1\n" + kTemplates + "0\ta\tb", nullptr},
      {"QBLOG 1\n" + kTemplates + "1\t", nullptr},
      {"QBLOG 1\n" + kTemplates + "+0\tx y\r", "user x y\r logged in"},
      // Template indices and template lines.
      {"QBLOG 1\n" + kTemplates + "2", nullptr},
      {"QBLOG 1\n" + kTemplates + " 1", nullptr},
      {"QBLOG 1\n" + kTemplates + "\tx", nullptr},
      {"QBLOG 1\n1\ntick\n0", nullptr},
      {"QBLOG 1\n2\n\"tick\"\n0", nullptr},
      {"QBLOG 1\n1\n\"\\u0000\\u0000=\\u0000\"\n0\ta\tb\tc", "ab=c"},
      {"QBLOG 1\n1\n\"two\\nlines \\u0000\"\n0\t\u00e9", "two\nlines \u00e9"},
      // Exact ending: nothing after the last argument line, not even "\n".
      {"QBLOG 1\n" + kTemplates + "1\n", nullptr},
      {"QBLOG 0\n0", ""},
      {"QBLOG 0\n0\n", nullptr},
      {"QBLOG 2\n" + kTemplates + "1", nullptr},
      // Counts are claims.
      {"QBLOG 18446744073709551615\n1\n\"a\"\n0", nullptr},
      {"QBLOG 1\n18446744073709551615\n\"a\"\n0", nullptr},
      {"QBLOG 18446744073709551616\n0", nullptr},
      // Wires are UTF-8 text.
      {"QBLOG 1\n" + kTemplates + "0\t\xff", nullptr},
  };
  for (const auto& c : cases) {
    auto text = decode(c.wire);
    if (c.text == nullptr) {
      EXPECT_FALSE(text) << c.wire;
    } else {
      ASSERT_TRUE(text) << c.wire;
      EXPECT_EQ(*text, c.text) << c.wire;
    }
  }
}

// A long template named by every line would copy it again and again: every
// copy is charged, and the wire refused once the copies pass the allowance.
TEST(LogDecode, RepeatedLongTemplateIsCharged) {
  const std::size_t size = 1 << 16;
  const std::string head = "1\n\"" + std::string(size, 'x') + "\\u0000\"";
  wire::CopyBudget four(4 * size);
  auto text = decode_within("QBLOG 4\n" + head + "\n0\ta\n0\tb\n0\tc\n0\td", four);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->size(), 4 * (size + 1) + 3);
  wire::CopyBudget less(4 * size);
  EXPECT_FALSE(decode_within("QBLOG 5\n" + head + "\n0\ta\n0\tb\n0\tc\n0\td\n0\te", less));
}

TEST(LogDecode, VerifiesAgainstItsText) {
  const std::string wire = "QBLOG 3\n" + kTemplates + "0\talice\n1\n0\tbob";
  const std::string text = "user alice logged in\ntick\nuser bob logged in";
  test::expect_verifies_as(wire, text);
  // A decoded text that is JSON is certified by its canonical form.
  const std::string json_wire = "QBLOG 1\n1\n\"{ \\\"b\\\": \\u0000, \\\"a\\\": 2 }\"\n0\t1";
  EXPECT_TRUE(test::qb_verify_ok(json_wire, certificate::certify(R"({"a":2,"b":1})")));
}

}  // namespace
}  // namespace qb::log
