// Helpers for the tests of the plain-text column wires (QBTC, QBKV, QBREC,
// QBGREP), which nothing in the library writes: the tests write them here.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "optimize/certificate.h"
#include "platform/json.h"
#include "verify_call.h"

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

// One decode case of a column wire: the text it stands for, or nothing when
// it must be refused.
struct WireCase {
  const char* name;
  std::string wire;
  std::optional<std::string> want;
};

// Checks every case against `decode`; a wire that decodes must also verify
// as its text.
template <class Decode>
void expect_wire_cases(std::span<const WireCase> cases, Decode decode) {
  for (const auto& c : cases) {
    EXPECT_EQ(decode(c.wire), c.want) << c.name;
    if (c.want) expect_verifies_as(c.wire, *c.want);
  }
}

}  // namespace qb::test
