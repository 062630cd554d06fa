// Asks the exported qb_verify, as a host would, whether a wire stands for a
// certificate.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

}  // namespace qb::test
