// Helpers for the tests of the plain-text column wires (QBTC, QBKV, QBREC,
// QBGREP), which nothing in the library writes: the tests write them here.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "optimize/certificate.h"
#include "platform/json.h"
#include "quillbrook.h"

namespace qb::test {

// Joins lines with "\n", nothing after the last one: a wire or a text.
inline std::string join(std::initializer_list<std::string_view> lines) {
  std::string out;
  bool first = true;
  for (std::string_view line : lines) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(line);
  }
  return out;
}

// What qb_verify answers for a wire and a certificate: true for {"ok":true}.
inline bool qb_verify_ok(std::string_view wire, std::string_view hash) {
  json::Value request = json::Value::object();
  request.set("wire", json::Value::string(std::string(wire)));
  request.set("hash", json::Value::string(std::string(hash)));
  const std::string text = json::to_string(request);
  std::size_t len = 0;
  std::uint8_t* buf = qb_verify(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &len);
  const std::string reply(reinterpret_cast<char*>(buf), len);
  qb_free(buf, len);
  EXPECT_TRUE(reply == R"({"ok":true})" || reply == R"({"ok":false})") << reply;
  return reply == R"({"ok":true})";
}

// The verifier takes the wire for the text it decodes to, not for itself.
inline void expect_verifies_as(std::string_view wire, std::string_view text) {
  EXPECT_TRUE(qb_verify_ok(wire, certificate::certify(text))) << wire;
  EXPECT_FALSE(qb_verify_ok(wire, certificate::certify(wire))) << wire;
}

}  // namespace qb::test
