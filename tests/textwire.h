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

}  // namespace qb::test
