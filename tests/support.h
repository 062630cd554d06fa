// Helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "core/atom.h"
#include "optimize/certificate.h"
#include "core/transform.h"
#include "platform/files.h"
#include "platform/json.h"
#include "quillbrook.h"

namespace qb::test {

// The directories the build was configured with, unless the environment
// names copies: tools/test-as-user.sh runs the tests as a user who may not
// reach the checkout or its data packages.
inline std::string dir_from_env(const char* variable, const char* configured) {
  const char* dir = std::getenv(variable);
  return dir != nullptr && *dir != '\0' ? dir : configured;
}
inline std::string source_dir() { return dir_from_env("QB_TEST_SOURCE_DIR", QB_SOURCE_DIR); }
inline std::string npm_dir() { return dir_from_env("QB_TEST_NPM_DIR", QB_NPM_DIR); }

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

// Calls one exported function with a JSON request and parses its reply.
inline json::Value call_export(std::uint8_t* (*fn)(const std::uint8_t*, std::size_t, std::size_t*),
                               const json::Value& request) {
  const std::string text = json::to_string(request);
  std::size_t len = 0;
  std::uint8_t* buf = fn(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &len);
  if (buf == nullptr) {
    ADD_FAILURE() << "no reply";
    return json::Value();
  }
  auto reply = json::parse(std::string_view(reinterpret_cast<const char*>(buf), len));
  qb_free(buf, len);
  return reply ? std::move(*reply) : json::Value();
}

// Runs a bundled sample (tools/examples/NAME) through qb_compress, expects
// it compressed by the encoder `id`, and has qb_verify accept the wire
// against the reply's certificate. Returns the wire.
inline std::string expect_sample_compressed(const std::string& name, std::string_view id) {
  const auto text = files::read_file(source_dir() + "/tools/examples/" + name);
  if (!text) {
    ADD_FAILURE() << "cannot read " << name;
    return {};
  }
  json::Value request = json::Value::object();
  request.set("block", json::Value::string(*text));
  const json::Value reply = call_export(qb_compress, request);
  const json::Value* kind = reply.find("kind");
  const json::Value* transform = reply.find("transform");
  const json::Value* wire = reply.find("wire");
  const json::Value* cert = reply.find("certificate");
  if (kind == nullptr || kind->text() != "compressed" || transform == nullptr || transform->text() != id ||
      wire == nullptr || cert == nullptr || cert->find("hash") == nullptr) {
    ADD_FAILURE() << name << ": " << json::to_string(reply);
    return {};
  }
  EXPECT_EQ(cert->find("hash")->text(), certificate::certify(*text)) << name;
  json::Value check = json::Value::object();
  check.set("wire", *wire);
  check.set("hash", *cert->find("hash"));
  EXPECT_EQ(json::to_string(call_export(qb_verify, check)), R"({"ok":true})") << name;
  return wire->text();
}

}  // namespace qb::test
