// Asks the exported qb_verify, as a host would, whether a wire stands for a
// certificate; and checks text wires against tables of decode cases.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "optimize/certificate.h"
#include "platform/json.h"
#include "quillbrook.h"

namespace qb::test {

// True when qb_verify answers {"ok":true}; a reply that is neither answer
// fails the test.
inline bool qb_verify_ok(std::string_view wire, std::string_view hash) {
  json::Value request = json::Value::object();
  request.set("wire", json::Value::string(std::string(wire)));
  request.set("hash", json::Value::string(std::string(hash)));
  const std::string text = json::to_string(request);
  std::size_t len = 0;
  std::uint8_t* reply = qb_verify(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &len);
  EXPECT_NE(reply, nullptr);
  if (reply == nullptr) return false;
  const std::string answer(reinterpret_cast<const char*>(reply), len);
  qb_free(reply, len);
  EXPECT_TRUE(answer == R"({"ok":true})" || answer == R"({"ok":false})") << answer;
  return answer == R"({"ok":true})";
}

// The verifier takes the wire for the text it decodes to, not for itself.
inline void expect_verifies_as(std::string_view wire, std::string_view text) {
  EXPECT_TRUE(qb_verify_ok(wire, certificate::certify(text))) << wire;
  EXPECT_FALSE(qb_verify_ok(wire, certificate::certify(wire))) << wire;
}

// One decode case of a text wire: the text it decodes to, or nullptr when
// the wire must be refused.
struct TextCase {
  std::string text;
  const char* decoded;
};

// Checks every case against `decode`, which maps a wire to its text or to
// nothing.
template <class Decode>
void expect_text_cases(std::span<const TextCase> cases, Decode decode) {
  for (const auto& c : cases) {
    const std::optional<std::string> text = decode(c.text);
    if (c.decoded == nullptr) {
      EXPECT_FALSE(text) << c.text;
    } else {
      ASSERT_TRUE(text) << c.text;
      EXPECT_EQ(*text, c.decoded) << c.text;
    }
  }
}

}  // namespace qb::test
