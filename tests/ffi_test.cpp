/*
 * Exercises the C exports, each of which takes input bytes and a length and hands back a heap
 * buffer whose length it writes through an out pointer; the buffer must be released with qb_free
 * and that same length. The call helper wraps this contract once, checking for a non-null buffer
 * and a JSON reply, so each test compares whole reply texts. Sessions come from qb_session_new or
 * its variants, are passed to qb_rewrite, and are released with qb_session_free.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "optimize/certificate.h"
#include "platform/json.h"
#include "quillbrook.h"

namespace {

using Export = uint8_t* (*)(const uint8_t*, size_t, size_t*);

// Calls an export, checks the reply's buffer contract and returns its text.
std::string call(Export fn, const uint8_t* input, size_t len) {
  // Starts at a nonzero value so that the text built below depends on the export writing the real
  // reply length.
  size_t out_len = 12345;
  uint8_t* buf = fn(input, len, &out_len);
  EXPECT_NE(buf, nullptr);
  std::string text(reinterpret_cast<char*>(buf), out_len);
  // Freed before the JSON check, with the length the export reported, so a failed expectation
  // still releases the buffer.
  qb_free(buf, out_len);
  EXPECT_TRUE(qb::json::is_valid(text)) << text;
  return text;
}

// Passes the view's bytes and size only, with no terminating NUL, as a request on the wire would
// be.
std::string call(Export fn, std::string_view input) {
  return call(fn, reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// Goes through the JSON writer so that tabs or quotes in the wire text arrive escaped in the
// request.
std::string verify_request(std::string_view wire, std::string_view hash) {
  qb::json::Value v = qb::json::Value::object();
  v.set("wire", qb::json::Value::string(std::string(wire)));
  v.set("hash", qb::json::Value::string(std::string(hash)));
  return qb::json::to_string(v);
}

TEST(Exports, VersionAndBuffers) {
  EXPECT_EQ(qb_abi_version(), 1u);
  EXPECT_EQ(qb_alloc(0), nullptr);
  uint8_t* buf = qb_alloc(5);
  ASSERT_NE(buf, nullptr);
  // A fresh allocation is expected to be zero-filled.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(buf[i], 0);
  qb_free(buf, 5);
  qb_free(nullptr, 10);
  uint8_t byte = 0;
  qb_free(&byte, 0);  // a length of 0 releases nothing
}

TEST(Verify, ErrorReplies) {
  const std::string invalid = R"({"kind":"error","error":"input is not valid JSON"})";
  const std::string missing = R"({"kind":"error","error":"missing string fields: wire, hash"})";
  // A null input is answered as invalid JSON whatever length comes with it.
  EXPECT_EQ(call(qb_verify, nullptr, 0), invalid);
  EXPECT_EQ(call(qb_verify, nullptr, 17), invalid);
  // Truncated, empty, trailing text, a trailing comma, and a raw 0xff byte inside a string are all
  // refused as invalid JSON.
  for (const char* bad : {"{", "", R"({"wire":"a","hash":"b"} x)", "[1,]", "\"\xff\""})
    EXPECT_EQ(call(qb_verify, bad), invalid) << bad;
  // Well-formed JSON of the wrong shape gets the missing-fields reply instead; a null hash counts
  // as missing.
  for (const char* bad : {R"({"wire":"a"})", R"({"hash":"a"})", R"({"wire":1,"hash":"a"})", "[]", "\"s\"",
                          R"({"wire":"a","hash":null})"})
    EXPECT_EQ(call(qb_verify, bad), missing) << bad;
  // Balanced but nested 300 deep, this is still answered as invalid JSON.
  EXPECT_EQ(call(qb_verify, std::string(300, '[') + std::string(300, ']')), invalid);
}

TEST(Verify, AnswersOk) {
  const std::string text = "some tool output\twith a tab";
  EXPECT_EQ(call(qb_verify, verify_request(text, qb::certificate::certify(text))), R"({"ok":true})");
  // A hash that does not match gives ok false, not an error reply.
  EXPECT_EQ(call(qb_verify, verify_request(text, "00")), R"({"ok":false})");
  // Extra keys are ignored; out_len may be NULL.
  const std::string req = R"({"x":[1],"wire":"[1, 2]","hash":")" + qb::certificate::certify("[1,2]") + "\"}";
  uint8_t* buf = qb_verify(reinterpret_cast<const uint8_t*>(req.data()), req.size(), nullptr);
  ASSERT_NE(buf, nullptr);
  // 11 is the length of {"ok":true}; with out_len null, the expected reply is the only source of
  // its length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 11), R"({"ok":true})");
  qb_free(buf, 11);
}

TEST(Verify, ConcurrentCalls) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) {
        // t*1000+i keeps every text distinct across threads, since i stays below 200.
        const std::string text = "text " + std::to_string(t * 1000 + i);
        EXPECT_EQ(call(qb_verify, verify_request(text, qb::certificate::certify(text))), R"({"ok":true})");
      }
    });
  for (auto& th : threads) th.join();
}

TEST(Rewrite, ErrorRepliesAndARequestWithoutToolOutputs) {
  EXPECT_EQ(call([](const uint8_t* in, size_t len, size_t* out) { return qb_rewrite(nullptr, in, len, out); },
                 nullptr, 0),
            R"({"kind":"error","error":"null session handle"})");
  Session* s = qb_session_new(nullptr, 0);
  ASSERT_NE(s, nullptr);
  // A capture-less lambda is needed to convert to the Export function pointer, so the session is
  // reached through a static instead of a capture.
  static Session* session;
  session = s;
  Export rewrite = [](const uint8_t* in, size_t len, size_t* out) { return qb_rewrite(session, in, len, out); };
  EXPECT_EQ(call(rewrite, nullptr, 0), R"({"kind":"error","error":"input is not valid JSON"})");
  // A request with no messages comes back compacted, with every statistic zero.
  EXPECT_EQ(call(rewrite, R"({ "model" : "m", "messages" : [ ] })"),
            R"({"request":{"model":"m","messages":[]},"stats":{"blocks_rewritten":0,"blocks_first_seen":0,)"
            R"("blocks_kept":0,"input_tokens":0,"output_tokens":0,"tokens_saved":0,"transforms":[]}})");
  qb_session_free(s);
  qb_session_free(nullptr);
}

TEST(Sessions, ConstructorsNeverFail) {
  const std::string bad = "{";
  // The malformed "{" is passed with its length of 1.
  for (Session* s : {qb_session_new(nullptr, 0), qb_session_new(reinterpret_cast<const uint8_t*>(bad.data()), 1),
                     qb_session_new_with_codec(nullptr, 0, nullptr, nullptr, nullptr),
                     qb_session_new_with_store(nullptr, 0, nullptr, nullptr, nullptr)}) {
    EXPECT_NE(s, nullptr);
    qb_session_free(s);
  }
}

}  // namespace
