/*
 * Tests the C entry points qb_compress, qb_verify and qb_free, and the reply builder
 * qb::ffi::compress_reply behind them. A request is a JSON object whose top-level string field
 * block holds the text to compress. A reply is a JSON object whose kind is error, verbatim,
 * compressed or offloaded, and the tests rebuild the expected replies field by field with counts
 * from the cl100k tokenizer. Every buffer returned by qb_compress or qb_verify goes back to
 * qb_free with the same length. Some tests build engines from qb::ffi::optimizer() with
 * transforms, text encoders or an offload store the test chooses. Others go through qb_compress
 * and then use qb_verify to check that each wire or stub verifies against its own block's
 * certificate and against no other.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ffi/ffi.h"
#include "wires/columnar.h"
#include "wires/nested.h"
#include "optimize/certificate.h"
#include "optimize/optimizer.h"
#include "core/tokens.h"
#include "platform/json.h"
#include "quillbrook.h"
#include "tool_outputs.h"

namespace {

std::string compress(const uint8_t* input, size_t len) {
  // out_len is seeded with a value unrelated to the reply, so the exact comparisons against
  // expected replies only pass if qb_compress writes the real length. The text is exactly out_len
  // bytes, and the buffer is released with that same length.
  size_t out_len = 12345;
  uint8_t* buf = qb_compress(input, len, &out_len);
  EXPECT_NE(buf, nullptr);
  std::string text(reinterpret_cast<char*>(buf), out_len);
  qb_free(buf, out_len);
  // Every reply must be well-formed JSON, error replies included.
  EXPECT_TRUE(qb::json::is_valid(text)) << text;
  return text;
}

std::string compress(std::string_view input) {
  return compress(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// Serialising through qb::json escapes quotes, line feeds and control bytes in the block, so any
// text becomes a valid request.
std::string request(std::string_view block) {
  qb::json::Value v = qb::json::Value::object();
  v.set("block", qb::json::Value::string(std::string(block)));
  return qb::json::to_string(v);
}

std::uint64_t tokens(std::string_view text) { return qb::Tiktoken::cl100k().count(text); }

// The expected reply for text the engine leaves as it is: byte count, cl100k token count, and
// tokens_saved fixed at 0, in that field order. For example, "42" gives input_bytes 2.
std::string verbatim(std::string_view block) {
  return R"({"kind":"verbatim","input_bytes":)" + std::to_string(block.size()) +
         R"(,"input_tokens":)" + std::to_string(tokens(block)) + R"(,"tokens_saved":0})";
}

TEST(Compress, ErrorReplies) {
  const std::string invalid = R"({"kind":"error","error":"input is not valid JSON"})";
  const std::string missing = R"({"kind":"error","error":"missing string field: block"})";
  // A null pointer is reported as invalid JSON whatever length comes with it, here 0 and 9.
  EXPECT_EQ(compress(nullptr, 0), invalid);
  EXPECT_EQ(compress(nullptr, 9), invalid);
  // Rejected as invalid: an unclosed object, empty or blank text, text after a complete object,
  // two objects in a row, and a JSON string holding a lone 0xFF byte.
  for (const char* bad : {"{", "", "  ", R"({"block":"x"} x)", R"({"block":"x"}{})", "\"\xff\""}) {
    EXPECT_EQ(compress(bad), invalid) << bad;
  }
  // Two hundred levels of nesting in the request itself are refused as invalid, whereas deep
  // nesting inside a block string is only data.
  EXPECT_EQ(compress(std::string(200, '[') + std::string(200, ']')), invalid);
  // Well-formed JSON without a top-level string field block gets the missing-field error. That
  // covers non-objects, non-string values, a key spelled with a capital letter, a block below the
  // top level, and {"block":"x","block":1}, where the last value, a number, is the one read.
  for (const char* bad : {"{}", "[]", R"(["block"])", R"("block")", "42", R"({"block":1})",
                          R"({"block":null})", R"({"block":["x"]})", R"({"Block":"x"})",
                          R"({"model":"claude-haiku-4-5"})", R"({"a":{"block":"x"}})",
                          R"({"block":{"k":"x"}})", R"({"block":["x",{"block":"y"}]})",
                          R"({"block":"x","block":1})", R"([{"block":"x"}])"}) {
    EXPECT_EQ(compress(bad), missing) << bad;
  }
}

TEST(Compress, LastRepeatedBlockKeyWins) {
  // As in a parsed object: the last value of a repeated key, wherever the
  // first stood, and only at the top level.
  const std::string plain = compress(request("some output"));
  for (const char* req : {R"({"block":1,"block":"some output"})",
                          R"({"block":"other","x":{"block":"no"},"block":"some output"})",
                          R"({"bl\u006fck":"some output"})"}) {
    EXPECT_EQ(compress(req), plain) << req;
  }

  // A block with escapes is read out of the reader's buffer, which later
  // escaped keys and strings reuse; one without is read in place.
  const std::string escaped = compress(request("some\noutput \"quoted\""));
  // After an escaped block come later escaped keys and strings, an earlier plain block, and a key
  // "block\n" that only looks like block; none of them may change the block that was read.
  for (const char* req : {R"({"block":"some\noutput \"quoted\"","m\u006fdel":"claude-haiku\u002d4-5"})",
                          R"({"block":"some output","block":"some\noutput \"quoted\"","x":"a\nb"})",
                          R"({"block":"a\nb","block":"some\noutput \"quoted\"","block\n":"c\nd"})"}) {
    EXPECT_EQ(compress(req), escaped) << req;
  }
  // In the reverse order, an escaped block followed by a plain one, the plain one wins.
  EXPECT_EQ(compress(R"({"block":"a\nb","block":"some output"})"), plain);
}

TEST(Compress, VerbatimReplies) {
  // An empty block gives a verbatim reply with every count at zero.
  EXPECT_EQ(compress(request("")), R"({"kind":"verbatim","input_bytes":0,"input_tokens":0,"tokens_saved":0})");
  // Each of these blocks comes back verbatim with exact counts. They are plain text, JSON with
  // duplicate keys at the top or deep down, nesting one level past the depth the comments call
  // deepest, text after JSON, and UTF-8 with a line separator and an escaped NUL.
  const std::vector<std::string> blocks = {
      "plain tool output\nwith two lines\n",
      "42",
      R"({"a":1,"a":2})",                               // duplicate keys
      R"([{"x":{"k":1,"b":[{"k":1,"k":2}]}}])",         // duplicate keys deep down
      std::string(128, '[') + std::string(128, ']'),    // too deep: text
      std::string(127, '[') + std::string(127, ']'),    // deepest JSON
      "{\"a\":1} trailing",
      "caf\xc3\xa9 \xe2\x80\xa8 \\u0000",
  };
  for (const std::string& block : blocks) {
    EXPECT_EQ(compress(request(block)), verbatim(block)) << block;
  }
}

TEST(Compress, ModelAndExtraKeysChangeNothingHere) {
  const std::string block = "some output";
  const std::string plain = compress(request(block));
  // Keys before block, including model with a number, null, an unknown name or a known one, leave
  // the reply unchanged.
  for (const char* extra : {R"("model":1)", R"("model":"no-such-model")", R"("model":"claude-haiku-4-5")",
                            R"("model":null)", R"("other":[1,2])"}) {
    std::string req = "{";
    req.append(extra).append(R"(,"block":"some output"})");
    EXPECT_EQ(compress(req), plain) << extra;
  }
}

TEST(Compress, NullOutLenAndConcurrentCalls) {
  const std::string req = request("x");
  // With a null out_len the call still returns a buffer; the length goes unreported, so the test
  // reads and frees the known length of the expected reply.
  uint8_t* buf = qb_compress(reinterpret_cast<const uint8_t*>(req.data()), req.size(), nullptr);
  ASSERT_NE(buf, nullptr);
  const std::string want = verbatim("x");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), want.size()), want);
  qb_free(buf, want.size());

  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        const std::string block = "line " + std::to_string(t * 100 + i);
        EXPECT_EQ(compress(request(block)), verbatim(block));
      }
    });
  }
  for (auto& th : threads) th.join();
}

// Threads that compress, admit and gate real JSON at once get the replies a
// single thread gets.
TEST(Compress, ConcurrentCallsOnJsonAgreeWithASingleThread) {
  std::vector<std::string> requests;
  // Four array shapes differ in id step and zone. Inside each shape the 30 rows repeat hosts
  // node-0 to node-4 and ports 8000 to 8002.
  for (int shape = 0; shape < 4; ++shape) {
    std::string block = "[";
    for (int i = 0; i < 30; ++i) {
      if (i > 0) block += ",";
      block += R"({"id":)" + std::to_string(i * (shape + 1)) + R"(,"host":"node-)" + std::to_string(i % 5) +
               R"(","meta":{"zone":"z)" + std::to_string(shape) + R"(","port":)" +
               std::to_string(8000 + i % 3) + "}}";
    }
    block += "]";
    requests.push_back(request(block));
  }
  std::vector<std::string> want;
  // Replies computed on a single thread first serve as the reference for the threaded runs.
  for (const std::string& r : requests) want.push_back(compress(r));
  // The threaded runs must exercise the compressed path, not only verbatim replies.
  ASSERT_NE(want[0].find(R"("kind":"compressed")"), std::string::npos) << want[0];

  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        // k = (t + i) % 4, so each thread cycles through all four requests, starting at a
        // different one; for example, thread 5 starts at request 1.
        const std::size_t k = static_cast<std::size_t>(t + i) % requests.size();
        EXPECT_EQ(compress(requests[k]), want[k]);
      }
    });
  }
  for (auto& th : threads) th.join();
}

// The reply builder over an engine whose encoders the test chooses.

class Fixed final : public qb::Transform {
 public:
  // A transform whose encoding is always wire_, whatever the value, so the test knows the reply's
  // wire in advance. Its id makes the reply's transform field read nested.
  explicit Fixed(std::string wire) : wire_(std::move(wire)) {}
  std::string_view id() const override { return "nested"; }
  std::optional<qb::Encoded> try_encode(const qb::json::Value& v) const override {
    return qb::Encoded{wire_, v};
  }
  bool trusted() const override { return true; }

 private:
  std::string wire_;
};

class KeepAll final : public qb::OffloadStore {
 public:
  // A store that accepts every text and hands back the same stub and marker. resolve finds
  // nothing, covers always answers true, and no stub length is predicted.
  std::optional<qb::Offloaded> offload(std::string_view) override {
    return qb::Offloaded{"preview\n<<qbload:0123456789abcdef>>", "<<qbload:0123456789abcdef>>"};
  }
  std::optional<std::string> resolve(std::string_view) override { return std::nullopt; }
  bool covers(std::string_view, std::string_view) override { return true; }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prospective_stub_len(std::string_view) override {
    return std::nullopt;
  }
};

TEST(Compress, CompressedReply) {
  const std::string block = R"({ "rows": [ {"name": "alpha", "size": 1}, {"name": "beta", "size": 2} ] })";
  const std::string wire = "W\n\"x\"";
  qb::Optimizer::Transforms list;
  list.push_back(std::make_unique<Fixed>(wire));
  // The default FFI engine with its transform list replaced by the single Fixed transform.
  const qb::Optimizer engine = qb::ffi::optimizer().with_transforms(std::move(list));
  const std::string reply = qb::json::to_string(qb::ffi::compress_reply(engine, block));
  const std::string cert = qb::certificate::certify(block);
  const std::uint64_t in = tokens(block);
  const std::uint64_t out = tokens(wire);
  // wire_bytes is 5: W, a line feed, two quotes and x. For a JSON block the certificate is
  // certify(block), and tokens_saved is input minus output tokens.
  EXPECT_EQ(reply, R"({"kind":"compressed","transform":"nested","wire":"W\n\"x\"","input_bytes":)" +
                       std::to_string(block.size()) + R"(,"wire_bytes":5,"input_tokens":)" +
                       std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) +
                       R"(,"tokens_saved":)" + std::to_string(in - out) +
                       R"(,"certificate":{"hash":")" + cert + R"("}})");
}

TEST(Compress, CompressedTextReplyCertifiesTheBlockItself) {
  const std::string block = "a long line of plain output that the encoder shortens\n";
  // A text encoder named tree that turns any text into "T". For plain text the certificate hash is
  // qb::certificate::hash of the block rather than certify.
  const qb::Optimizer engine = qb::ffi::optimizer().with_text_encoders(
      {{"tree", [](std::string_view) { return std::optional<std::string>("T"); }}});
  const qb::json::Value reply = qb::ffi::compress_reply(engine, block);
  ASSERT_NE(reply.find("certificate"), nullptr);
  EXPECT_EQ(reply.find("certificate")->find("hash")->text(), qb::certificate::hash(block));
  EXPECT_EQ(reply.find("transform")->text(), "tree");
}

TEST(Compress, OffloadedReply) {
  const std::string block(2000, 'x');
  qb::Optimizer engine = qb::ffi::optimizer().with_shared_store(std::make_shared<KeepAll>());
  // Always forces the 2000-byte block into the store. The reply then carries KeepAll's stub and
  // marker, with no wire and no certificate field.
  engine.set_offload_mode(qb::OffloadMode::Always);
  const std::string stub = "preview\n<<qbload:0123456789abcdef>>";
  const std::uint64_t in = tokens(block);
  const std::uint64_t out = tokens(stub);
  EXPECT_EQ(qb::json::to_string(qb::ffi::compress_reply(engine, block)),
            R"({"kind":"offloaded","stub":"preview\n<<qbload:0123456789abcdef>>",)"
            R"("marker":"<<qbload:0123456789abcdef>>","input_bytes":2000,"input_tokens":)" +
                std::to_string(in) + R"(,"output_tokens":)" + std::to_string(out) +
                R"(,"tokens_saved":)" + std::to_string(in - out) + "}");
}

// Sends {"wire","hash"} to qb_verify and returns its reply, {"ok":true} or {"ok":false} in these
// tests, after freeing the buffer with the reported length.
std::string verify(std::string_view wire, std::string_view hash) {
  qb::json::Value v = qb::json::Value::object();
  v.set("wire", qb::json::Value::string(std::string(wire)));
  v.set("hash", qb::json::Value::string(std::string(hash)));
  const std::string req = qb::json::to_string(v);
  size_t len = 0;
  uint8_t* buf = qb_verify(reinterpret_cast<const uint8_t*>(req.data()), req.size(), &len);
  std::string text(reinterpret_cast<char*>(buf), len);
  qb_free(buf, len);
  return text;
}

// With real wires: the reply's wire verifies against the reply's certificate
// and against no other.
TEST(Compress, CompressedWireVerifiesAgainstItsCertificate) {
  std::string block = "[";
  for (int i = 0; i < 40; ++i) {
    if (i > 0) block += ",\n  ";
    block += R"({"id": )" + std::to_string(i) + R"(, "name": "service-)" + std::to_string(i % 7) +
             R"(", "status": "running", "region": "eu-west-1"})";
  }
  block += "]";
  // Columnar and Nested share one cl100k counter through SharedCounter.
  const qb::SharedCounter counter = std::make_shared<qb::Tiktoken>(qb::Tiktoken::cl100k());
  qb::Optimizer::Transforms list;
  list.push_back(std::make_unique<qb::Columnar>(counter));
  list.push_back(std::make_unique<qb::Nested>(counter));
  const qb::Optimizer engine = qb::ffi::optimizer().with_transforms(std::move(list));
  const qb::json::Value reply = qb::ffi::compress_reply(engine, block);
  ASSERT_EQ(reply.find("kind")->text(), "compressed") << qb::json::to_string(reply);
  const std::string& wire = reply.find("wire")->text();
  const std::string& hash = reply.find("certificate")->find("hash")->text();
  EXPECT_EQ(hash, qb::certificate::certify(block));
  EXPECT_EQ(verify(wire, hash), R"({"ok":true})");
  // Adding a trailing space gives a certificate that still accepts this wire. The certificate of
  // an empty array, and that of the wire's own text, do not.
  EXPECT_EQ(verify(wire, qb::certificate::certify(block + " ")), R"({"ok":true})");  // same content
  EXPECT_EQ(verify(wire, qb::certificate::certify("[]")), R"({"ok":false})");
  EXPECT_EQ(verify(wire, qb::certificate::certify(wire)), R"({"ok":false})");
}

// A block may quote an earlier stub: its wire carries the marker text, yet
// stands for the block, not for the marker's offloaded text.
TEST(Compress, WiresOfBlocksQuotingAMarkerVerify) {
  const std::string marker = "<<qbload:0123456789abcdef>>";
  std::string flat = "[", nested = "[", listing;
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    flat.append(i ? "," : "").append(R"({"id":)").append(n).append(R"(,"note":")");
    flat.append(i % 5 ? "ok" : marker).append(R"(","status":"running"})");
    nested.append(i ? "," : "").append(R"({"id":)").append(n).append(R"(,"meta":{"note":")");
    nested.append(i % 5 ? "fine" : marker).append(R"(","tags":["a","b"]},"owner":{"name":"svc-)");
    nested.append(std::to_string(i % 3)).append(R"("}})");
    listing.append("src/module/file_").append(std::to_string(i / 10)).append(".txt:");
    listing.append(std::to_string(i * 7 + 3)).append(":    see ");
    listing.append(i % 6 ? "the docs" : marker).append("\n");
  }
  flat += "]";
  nested += "]";
  for (const std::string& block : {flat, nested, listing}) {
    const std::string text = compress(request(block));
    const qb::json::Value reply = *qb::json::parse(text);
    ASSERT_EQ(reply.find("kind")->text(), "compressed") << text;
    const std::string& wire = reply.find("wire")->text();
    // The wire must contain the marker text, so the verification below covers wires that quote a
    // marker.
    ASSERT_NE(wire.find(marker), std::string::npos) << wire;
    const std::string& hash = reply.find("certificate")->find("hash")->text();
    EXPECT_EQ(verify(wire, hash), R"({"ok":true})") << wire;
    EXPECT_EQ(verify(wire, qb::certificate::certify("[]")), R"({"ok":false})") << wire;
  }
}

TEST(Compress, OffloadedOutcomeVerifiesAgainstTheBlocksCertificate) {
  const std::string block = qb::test::issues(60);
  const std::string text = compress(request(block));
  const qb::json::Value reply = *qb::json::parse(text);
  ASSERT_EQ(reply.find("kind")->text(), "offloaded") << text;
  const std::string& stub = reply.find("stub")->text();
  const std::string& marker = reply.find("marker")->text();
  // 27 characters: 9 for "<<qbload:", 16 for the id and 2 for ">>". The substr(9, 16) below picks
  // out the id.
  EXPECT_EQ(marker.size(), 27u);
  EXPECT_TRUE(stub.ends_with("\n" + marker));
  const std::uint64_t in = tokens(block);
  const std::uint64_t out = tokens(stub);
  ASSERT_LT(out, in);
  EXPECT_EQ(text, R"({"kind":"offloaded","stub":)" + qb::json::to_string(qb::json::Value::string(stub)) +
                      R"(,"marker":")" + marker + R"(","input_bytes":)" + std::to_string(block.size()) +
                      R"(,"input_tokens":)" + std::to_string(in) + R"(,"output_tokens":)" +
                      std::to_string(out) + R"(,"tokens_saved":)" + std::to_string(in - out) + "}");
  // The stub stands for the block: it verifies against the block's
  // certificate, whose first 16 characters are the marker's id.
  const std::string cert = qb::certificate::certify(block);
  EXPECT_EQ(cert.substr(0, 16), marker.substr(9, 16));
  EXPECT_EQ(verify(stub, cert), R"({"ok":true})");
  // One more byte in the block changes its certificate, and the stub no longer verifies.
  EXPECT_EQ(verify(stub, qb::certificate::certify(block + "x")), R"({"ok":false})");
}

// Blocks about markers: their previews quote marker syntax, or a whole
// marker, before the stub's own marker. Each stub still stands for its block.
TEST(Compress, StubsWhosePreviewsQuoteMarkersVerify) {
  // Builds a first line plus 40 generated lines whose words come from indices i % 12, (i*5+1) % 12
  // and (i*7+3) % 12. For example, i = 1 gives "The blob keeps the model of step 1 until the
  // output asks".
  const auto note = [](std::string first_line) {
    static const char* const kWords[] = {"store", "blob", "session", "resolver", "preview", "request",
                                         "model", "proxy", "cache", "directory", "output", "agent"};
    std::string text = std::move(first_line) + "\n";
    for (int i = 0; i < 40; ++i) {
      text.append("The ").append(kWords[i % 12]).append(" keeps the ").append(kWords[(i * 5 + 1) % 12]);
      text.append(" of step ").append(std::to_string(i)).append(" until the ").append(kWords[(i * 7 + 3) % 12]);
      text.append(" asks\n");
    }
    return text;
  };
  // Twelve hunks whose lines quote the marker's opening text and templates for building a marker
  // around blob_id.
  std::string diff = "diff --git a/src/marker.py b/src/marker.py\n--- a/src/marker.py\n+++ b/src/marker.py\n";
  for (int i = 0; i < 12; ++i) {
    diff.append("@@ -").append(std::to_string(i * 20 + 1)).append(",6 +").append(std::to_string(i * 20 + 1));
    diff.append(",6 @@ OPEN = \"<<qbload:\"  # marker ").append(std::to_string(i)).append("\n");
    diff.append("     \"\"\"The marker for blob ").append(std::to_string(i)).append(".\"\"\"\n");
    diff.append("-    return \"<<qbload:\" + blob_id + \">>\"\n");
    diff.append("+    return f\"<<qbload:{blob_id}>>\"\n");
    diff.append("     # checked by test_marker_").append(std::to_string(i)).append("\n");
  }
  const std::string blocks[] = {
      note(R"(marker syntax is "<<qbload:" then 16 hex digits)"),
      note("the earlier output went to <<qbload:0123456789abcdef>> today"),
      diff,
  };
  std::vector<std::string> certs;
  for (const std::string& block : blocks) certs.push_back(qb::certificate::certify(block));
  for (std::size_t i = 0; i < std::size(blocks); ++i) {
    const std::string text = compress(request(blocks[i]));
    const qb::json::Value reply = *qb::json::parse(text);
    ASSERT_EQ(reply.find("kind")->text(), "offloaded") << text;
    const std::string& stub = reply.find("stub")->text();
    // The stub's own marker fills its last 27 bytes, so a first "<<qbload:" found before that
    // offset must come from the preview. If find returns npos, that is larger than the bound and
    // the assertion fails.
    ASSERT_LT(stub.find("<<qbload:"), stub.size() - 27) << stub;  // the preview quotes one
    EXPECT_EQ(verify(stub, certs[i]), R"({"ok":true})") << stub;
    for (std::size_t j = 0; j < std::size(blocks); ++j) {
      if (j != i) {
        EXPECT_EQ(verify(stub, certs[j]), R"({"ok":false})") << stub;
      }
    }
    std::string near = certs[i];
    // Changes character 15, the last of the 16 the marker id repeats: '0' becomes '1' and anything
    // else becomes '0', so near always differs from the real certificate.
    near[15] = near[15] == '0' ? '1' : '0';
    EXPECT_EQ(verify(stub, near), R"({"ok":false})") << stub;
  }
}

// Block C's first line quotes block A's marker, so C's stub shows A's marker
// before its own: it must stand for C alone.
TEST(Compress, AStubQuotingAnotherBlocksMarkerStandsForItsOwnBlock) {
  const auto lines = [](std::string first) {
    std::string text = std::move(first) + "\n";
    for (int i = 0; i < 40; ++i)
      text.append("step ").append(std::to_string(i)).append(" wrote the report of batch ")
          .append(std::to_string(i * 7 % 13)).append(" to the archive\n");
    return text;
  };
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function returning void and
  // this lambda returns the stub and marker pair.
  const auto offloaded = [](const std::string& block) {
    const std::string text = compress(request(block));
    const qb::json::Value reply = *qb::json::parse(text);
    EXPECT_EQ(reply.find("kind")->text(), "offloaded") << text;
    return std::pair{reply.find("stub")->text(), reply.find("marker")->text()};
  };
  const std::string a = lines("the nightly job finished");
  const auto [a_stub, a_marker] = offloaded(a);
  const std::string c = lines("the earlier output went to " + a_marker);
  const auto [c_stub, c_marker] = offloaded(c);
  ASSERT_NE(a_marker, c_marker);
  // The first "<<qbload:" in C's stub sits where A's marker sits, which shows that A's marker
  // comes before C's own.
  ASSERT_EQ(c_stub.find("<<qbload:"), c_stub.find(a_marker)) << c_stub;  // A's marker comes first

  const std::string a_cert = qb::certificate::certify(a);
  const std::string c_cert = qb::certificate::certify(c);
  // Although C's stub contains A's marker, it verifies only against C's certificate.
  EXPECT_EQ(verify(c_stub, a_cert), R"({"ok":false})");
  EXPECT_EQ(verify(c_stub, c_cert), R"({"ok":true})");
  EXPECT_EQ(verify(a_stub, a_cert), R"({"ok":true})");
}

}  // namespace
