// Helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <string_view>
#include <utility>

#include "core/atom.h"
#include "optimize/certificate.h"
#include "core/transform.h"
#include "platform/json.h"

namespace qb::test {

// Parses a JSON text that the test states as valid. A text that does not
// parse fails the test and yields null, so the test goes on to report more.
inline json::Value parse_ok(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

// Checks one successful encoding of `input`: the wire decodes with `decode`
// to the input's canonical JSON, so does the witness the encoder returned,
// and the verifier accepts the wire against the input's certificate.
template <class Decode>
void expect_round_trip(const Encoded& encoded, const json::Value& input, Decode decode) {
  const std::string want = atom::canonicalize(input);
  auto back = decode(encoded.wire);
  ASSERT_TRUE(back) << encoded.wire;
  EXPECT_EQ(atom::canonicalize(*back), want) << encoded.wire;
  EXPECT_EQ(atom::canonicalize(encoded.decoded), want) << encoded.wire;
  EXPECT_TRUE(certificate::verify(encoded.wire, certificate::hash(want))) << encoded.wire;
}

}  // namespace qb::test
