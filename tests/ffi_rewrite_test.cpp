// qb_rewrite through the exported functions: replies, statistics, usage
// events, host callbacks and sessions shared by threads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ledger/events.h"
#include "platform/json.h"
#include "quillbrook.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qb::json::Value;

using qb::test::TempDir;

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

Session* session_with(std::string_view config) { return qb_session_new(bytes(config), config.size()); }

// One qb_rewrite call; checks the buffer contract and returns the reply text.
std::string rewrite(Session* s, const std::uint8_t* input, std::size_t len) {
  std::size_t out_len = 12345;
  std::uint8_t* buf = qb_rewrite(s, input, len, &out_len);
  EXPECT_NE(buf, nullptr);
  std::string text(reinterpret_cast<char*>(buf), out_len);
  qb_free(buf, out_len);
  EXPECT_TRUE(qb::json::is_valid(text)) << text;
  return text;
}
std::string rewrite(Session* s, std::string_view input) { return rewrite(s, bytes(input), input.size()); }

Value parse(std::string_view text) {
  auto v = qb::json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : Value();
}

std::uint64_t stat(const Value& reply, std::string_view key) {
  const Value* v = reply.find("stats")->find(key);
  return std::strtoull(v->text().c_str(), nullptr, 10);
}

// A listing of records, large enough that a table wire wins.
std::string records(int n, int seed) {
  std::string s = "[";
  for (int i = 0; i < n; ++i) {
    if (i) s += ",";
    const int id = seed * 1000 + i;
    s += R"({"id":)" + std::to_string(id) + R"(,"name":"user)" + std::to_string(id) +
         R"(","email":"user)" + std::to_string(id) + R"(@example.com","role":")" +
         (i % 3 ? "member" : "admin") + R"(","active":)" + (i % 2 ? "true" : "false") + "}";
  }
  return s + "]";
}

// An Anthropic Messages request: a question, then one tool call and its
// result per output.
// With `resolver`, the request declares the tool that reads offloaded outputs
// back, which lets the rewriter offload.
std::string anthropic(const std::vector<std::string>& outputs, std::string_view model = "claude-sonnet-4-5",
                      bool resolver = false) {
  Value req = Value::object();
  req.set("model", Value::string(std::string(model)));
  req.set("max_tokens", Value::number(std::uint64_t{1024}));
  if (resolver) {
    Value tool = Value::object();
    tool.set("name", Value::string("quillbrook_resolve"));
    tool.set("description", Value::string("Reads an offloaded output back from its <<qbload:...>> marker."));
    req.set("tools", Value::array({std::move(tool)}));
  }
  Value messages = Value::array();
  Value ask = Value::object();
  ask.set("role", Value::string("user"));
  ask.set("content", Value::string("Which users are admins?"));
  messages.push(std::move(ask));
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    Value use = Value::object();
    use.set("type", Value::string("tool_use"));
    use.set("id", Value::string(id));
    use.set("name", Value::string("list_users"));
    use.set("input", Value::object());
    Value call = Value::object();
    call.set("role", Value::string("assistant"));
    call.set("content", Value::array({std::move(use)}));
    messages.push(std::move(call));
    Value result = Value::object();
    result.set("type", Value::string("tool_result"));
    result.set("tool_use_id", Value::string(id));
    result.set("content", Value::string(outputs[i]));
    Value answer = Value::object();
    answer.set("role", Value::string("user"));
    answer.set("content", Value::array({std::move(result)}));
    messages.push(std::move(answer));
  }
  req.set("messages", std::move(messages));
  return qb::json::to_string(req);
}

std::vector<std::string> lines_of(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

TEST(RewriteExport, ErrorsAndValuesThatAreNoRequest) {
  Session* s = qb_session_new(nullptr, 0);
  const std::string invalid = R"({"kind":"error","error":"input is not valid JSON"})";
  EXPECT_EQ(rewrite(nullptr, nullptr, 0), R"({"kind":"error","error":"null session handle"})");
  EXPECT_EQ(rewrite(nullptr, "{}"), R"({"kind":"error","error":"null session handle"})");
  EXPECT_EQ(rewrite(s, nullptr, 0), invalid);
  EXPECT_EQ(rewrite(s, nullptr, 99), invalid);
  for (std::string_view bad : {"{", "", "{} {}", "\"\xff\"", "{\"messages\":[\"\xc3\x28\"]}"})
    EXPECT_EQ(rewrite(s, bad), invalid) << bad;

  const std::string zero =
      R"("stats":{"blocks_rewritten":0,"blocks_first_seen":0,"blocks_kept":0,"input_tokens":0,)"
      R"("output_tokens":0,"tokens_saved":0,"transforms":[]}})";
  struct Case {
    std::string_view input, request;
  };
  for (const Case& c : {Case{"[1, 2]", "[1,2]"}, Case{" \"text\" ", "\"text\""}, Case{"null", "null"},
                        Case{R"({"messages":"x","z":1.50})", R"({"messages":"x","z":1.50})"},
                        Case{R"({"input":[{"type":"function_call_output"}]})",
                             R"({"input":[{"type":"function_call_output"}]})"},
                        Case{R"({ "model" : "m", "messages" : [ {"role":"user","content":"hi"} ] })",
                             R"({"model":"m","messages":[{"role":"user","content":"hi"}]})"}}) {
    EXPECT_EQ(rewrite(s, c.input), "{\"request\":" + std::string(c.request) + "," + zero) << c.input;
  }
  // A NULL out_len is allowed.
  std::uint8_t* buf = qb_rewrite(s, bytes("[]"), 2, nullptr);
  ASSERT_NE(buf, nullptr);
  const std::string want = "{\"request\":[]," + zero;
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), want.size()), want);
  qb_free(buf, want.size());
  qb_session_free(s);
}

TEST(RewriteExport, SecondSightingReusesTheReplacementAndBooksNothing) {
  TempDir home;
  const std::string config = R"({"home":")" + home.path() + "\"}";
  Session* s = session_with(config);
  const std::string request = anthropic({records(60, 1), "short text", records(60, 2)}, "no-such-model");

  const Value first = parse(rewrite(s, request));
  const Value second = parse(rewrite(s, request));
  ASSERT_GT(stat(first, "blocks_rewritten"), 0u) << qb::json::to_string(first);
  EXPECT_EQ(stat(first, "blocks_first_seen"), stat(first, "blocks_rewritten"));
  EXPECT_GT(stat(first, "tokens_saved"), 0u);
  EXPECT_EQ(stat(first, "tokens_saved"), stat(first, "input_tokens") - stat(first, "output_tokens"));

  EXPECT_EQ(*second.find("request"), *first.find("request"));
  EXPECT_EQ(*second.find("stats")->find("transforms"), *first.find("stats")->find("transforms"));
  EXPECT_EQ(stat(second, "blocks_rewritten"), stat(first, "blocks_rewritten"));
  for (const char* zeroed : {"blocks_first_seen", "input_tokens", "output_tokens", "tokens_saved"})
    EXPECT_EQ(stat(second, zeroed), 0u) << zeroed;

  // The rewritten request keeps everything but the replaced outputs.
  const Value original = parse(request);
  const Value& rewritten = *first.find("request");
  EXPECT_EQ(*rewritten.find("model"), *original.find("model"));
  EXPECT_EQ(rewritten.find("messages")->items().size(), original.find("messages")->items().size());

  // One event per first-seen row of the first call, none for the second.
  const auto lines = lines_of(qb::ledger::events::log_path(home.path()));
  EXPECT_EQ(lines.size(), stat(first, "blocks_first_seen") + stat(first, "blocks_kept"));
  for (const std::string& line : lines) {
    const Value e = parse(line);
    ASSERT_EQ(e.members().size(), 14u) << line;
    EXPECT_EQ(e.find("surface")->text(), "library");
    EXPECT_TRUE(e.find("verified")->as_bool());
    EXPECT_EQ(e.find("model")->text(), "no-such-model");
  }
  qb_session_free(s);
}

TEST(RewriteExport, EventsNeedAHomeAndItsFailuresChangeNoReply) {
  TempDir tmp;
  const std::string blocked = tmp.path() + "/file";
  { std::ofstream(blocked) << "x"; }
  const std::string request = anthropic({records(40, 3)});

  Session* plain = qb_session_new(nullptr, 0);
  Session* unwritable = session_with(R"({"home":")" + blocked + "/home\"}");
  const std::string want = rewrite(plain, request);
  EXPECT_EQ(rewrite(unwritable, request), want);
  EXPECT_EQ(lines_of(blocked), std::vector<std::string>{"x"});
  qb_session_free(plain);
  qb_session_free(unwritable);
}

// A host codec that hands out short tickets for whole texts and keeps the
// texts itself: lossless, and far shorter than any block.
struct Codec {
  std::mutex mu;
  std::map<std::string, std::string> by_ticket, ticket_of;
  std::string answer;
  bool refuse = false;
  int encodes = 0;
};

extern "C" const std::uint8_t* rewrite_codec_encode(void* user, const std::uint8_t* text, std::size_t len,
                                                    std::size_t* out_len) {
  auto* c = static_cast<Codec*>(user);
  std::lock_guard lock(c->mu);
  ++c->encodes;
  if (c->refuse) return nullptr;
  const std::string block(reinterpret_cast<const char*>(text), len);
  auto [it, fresh] = c->ticket_of.try_emplace(block, "ticket " + std::to_string(c->ticket_of.size()));
  if (fresh) c->by_ticket[it->second] = block;
  c->answer = it->second;
  *out_len = c->answer.size();
  return reinterpret_cast<const std::uint8_t*>(c->answer.data());
}

extern "C" const std::uint8_t* rewrite_codec_decode(void* user, const std::uint8_t* text, std::size_t len,
                                                    std::size_t* out_len) {
  auto* c = static_cast<Codec*>(user);
  std::lock_guard lock(c->mu);
  auto it = c->by_ticket.find(std::string(reinterpret_cast<const char*>(text), len));
  if (it == c->by_ticket.end()) return nullptr;
  c->answer = it->second;
  *out_len = c->answer.size();
  return reinterpret_cast<const std::uint8_t*>(c->answer.data());
}

TEST(RewriteExport, HostCodecAnswersAndRefusals) {
  std::string log;
  for (int i = 0; i < 80; ++i)
    log += "2024-05-01T10:00:" + std::to_string(10 + i % 50) + " worker-" + std::to_string(i % 7) +
           " processed batch " + std::to_string(i * 13) + "\n";
  const std::string request = anthropic({log});

  struct Case {
    const char* config;
    bool refuse;
    bool called;
  };
  for (const Case& c : {Case{"{}", false, true}, Case{"{}", true, true}, Case{R"({"proposers":false})", false, false}}) {
    Codec codec;
    codec.refuse = c.refuse;
    const std::string_view cfg = c.config;
    Session* s = qb_session_new_with_codec(bytes(cfg), cfg.size(), &codec, rewrite_codec_encode,
                                           rewrite_codec_decode);
    const Value reply = parse(rewrite(s, request));
    EXPECT_EQ(codec.encodes > 0, c.called) << c.config << c.refuse;
    const std::string transforms = qb::json::to_string(*reply.find("stats")->find("transforms"));
    if (c.called && !c.refuse) {
      EXPECT_EQ(transforms, R"(["custom"])");
    } else {
      // Without the codec's answer the log is left as it was.
      EXPECT_EQ(transforms.find("custom"), std::string::npos);
      EXPECT_NE(qb::json::to_string(*reply.find("request")).find("processed batch 13"), std::string::npos);
    }
    qb_session_free(s);
  }
}

// A host store for the threads test: a locked map behind C callbacks.
struct HostStore {
  std::mutex mu;
  std::map<std::string, std::string> kept;
};

extern "C" int rewrite_store_put(void* user, const std::uint8_t* id, std::size_t id_len, const std::uint8_t* text,
                                 std::size_t text_len) {
  auto* h = static_cast<HostStore*>(user);
  std::lock_guard lock(h->mu);
  // Keeps the first text of an id: get hands out pointers into the map
  // that must stay valid after the lock is released.
  h->kept.try_emplace(std::string(reinterpret_cast<const char*>(id), id_len),
                      reinterpret_cast<const char*>(text), text_len);
  return 1;
}

extern "C" const std::uint8_t* rewrite_store_get(void* user, const std::uint8_t* id, std::size_t id_len,
                                                 std::size_t* out_len) {
  auto* h = static_cast<HostStore*>(user);
  std::lock_guard lock(h->mu);
  auto it = h->kept.find(std::string(reinterpret_cast<const char*>(id), id_len));
  if (it == h->kept.end()) return nullptr;
  *out_len = it->second.size();
  return reinterpret_cast<const std::uint8_t*>(it->second.data());
}

// A build log: text that no table wire takes, large enough to be offered to
// the store.
std::string build_log(int seed) {
  std::string log;
  for (int i = 0; i < 40; ++i)
    log.append("[build ").append(std::to_string(seed)).append("] step ").append(std::to_string(i * 7 + seed))
        .append(" finished\n");
  return log;
}

// Requests that share outputs (request i carries outputs i .. i+3 of a pool,
// so every output is met by several requests) and declare a resolver, so that
// outputs also reach the offload store.
std::vector<std::string> overlapping_requests() {
  std::vector<std::string> pool;
  for (int i = 0; i < 10; ++i) pool.push_back(i % 3 == 2 ? build_log(i) : records(30 + i, i));
  std::vector<std::string> requests;
  for (std::size_t i = 0; i + 4 <= pool.size(); ++i)
    requests.push_back(anthropic({pool.begin() + static_cast<long>(i), pool.begin() + static_cast<long>(i) + 4},
                                 "claude-sonnet-4-5", true));
  return requests;
}

// What a reply says regardless of which thread met a block first.
std::string order_free_part(const std::string& reply) {
  const Value v = parse(reply);
  return qb::json::to_string(*v.find("request")) + qb::json::to_string(*v.find("stats")->find("transforms"));
}

TEST(RewriteExport, ConcurrentRewritesOnOneSessionAgreeWithOneThread) {
  TempDir tmp;
  const auto requests = overlapping_requests();
  HostStore host;
  const std::string blob_config = R"({"offload_dir":")" + tmp.path() + "/blobs\"}";
  struct Kind {
    const char* name;
    Session* (*make)(HostStore&, const std::string&);
  };
  const Kind kinds[] = {
      {"memory", [](HostStore&, const std::string&) { return qb_session_new(nullptr, 0); }},
      {"blobs", [](HostStore&, const std::string& cfg) { return session_with(cfg); }},
      {"host", [](HostStore& h, const std::string&) {
         return qb_session_new_with_store(nullptr, 0, &h, rewrite_store_put, rewrite_store_get);
       }}};
  // Once as the engine decides, once with every output offered to the store
  // (each rewrite reads the variable; no thread changes it meanwhile).
  for (const char* mode : {"", "always"}) {
    if (*mode) ::setenv("QB_OFFLOAD_MODE", mode, 1);
    for (const Kind& kind : kinds) {
      const std::string label = std::string(kind.name) + " " + mode;
      Session* alone = kind.make(host, blob_config);
      std::vector<std::string> want;
      bool offloaded = false;
      for (const auto& r : requests) {
        want.push_back(order_free_part(rewrite(alone, r)));
        offloaded = offloaded || want.back().find("\"offload\"") != std::string::npos;
      }
      // The memory-only store is no store a host's resolver can read: its
      // sessions never offload in a rewrite.
      EXPECT_EQ(offloaded, *mode != '\0' && std::string_view(kind.name) != "memory") << label;
      qb_session_free(alone);

      Session* shared = kind.make(host, blob_config);
      constexpr int kThreads = 8;
      std::vector<std::vector<std::string>> got(kThreads);
      std::vector<std::uint64_t> first_seen(kThreads, 0);
      std::vector<std::thread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
          // Each thread walks the requests from its own starting point.
          for (std::size_t k = 0; k < requests.size(); ++k) {
            const std::size_t i = (k + static_cast<std::size_t>(t)) % requests.size();
            const std::string reply = rewrite(shared, requests[i]);
            first_seen[static_cast<std::size_t>(t)] += stat(parse(reply), "blocks_first_seen");
            got[static_cast<std::size_t>(t)].push_back(std::to_string(i) + order_free_part(reply));
          }
        });
      }
      for (auto& th : threads) th.join();
      std::uint64_t booked = 0;
      for (int t = 0; t < kThreads; ++t) {
        booked += first_seen[static_cast<std::size_t>(t)];
        for (std::size_t k = 0; k < requests.size(); ++k) {
          const std::size_t i = (k + static_cast<std::size_t>(t)) % requests.size();
          EXPECT_EQ(got[static_cast<std::size_t>(t)][k], std::to_string(i) + want[i]) << label;
        }
      }
      // Every rewritten block is booked as first seen exactly once.
      Session* fresh = kind.make(host, blob_config);
      std::uint64_t alone_booked = 0;
      for (const auto& r : requests) alone_booked += stat(parse(rewrite(fresh, r)), "blocks_first_seen");
      EXPECT_EQ(booked, alone_booked) << label;
      qb_session_free(fresh);
      qb_session_free(shared);
    }
    ::unsetenv("QB_OFFLOAD_MODE");
  }
  EXPECT_FALSE(host.kept.empty());  // the host's store was reached
}

TEST(RewriteExport, AnOffloadDirectoryWithANulByteIsRefused) {
  TempDir tmp;
  const std::string uncreatable = tmp.path() + "/file";
  { std::ofstream(uncreatable) << "x"; }
  // The directory's name goes through JSON, so the NUL byte is an escape.
  const std::string with_nul = R"({"resolver":"quillbrook_resolve","offload_dir":")" + tmp.path() + R"(/cut\u0000/blobs"})";
  const std::string refused = R"({"resolver":"quillbrook_resolve","offload_dir":")" + uncreatable + R"(/blobs"})";
  const std::string request = anthropic({build_log(1), records(40, 3)}, "claude-sonnet-4-5", true);
  ::setenv("QB_OFFLOAD_MODE", "always", 1);
  Session* cut = session_with(with_nul);
  Session* unusable = session_with(refused);
  const std::string got = rewrite(cut, request);
  ::unsetenv("QB_OFFLOAD_MODE");
  // Nothing is written before the NUL byte or anywhere else, and the session
  // answers as one whose directory cannot be created.
  EXPECT_FALSE(std::regex_search(got, std::regex("<<qbload:[0-9a-f]{16}>>"))) << got;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"file"});
  // (Only the requests are compared: the store that keeps nothing refuses
  // at once, the unusable directory only when a marker is to be sent, so an
  // output the rewrite keeps in full anyway is reported only by the latter.)
  ::setenv("QB_OFFLOAD_MODE", "always", 1);
  const std::string other = rewrite(unusable, request);
  ::unsetenv("QB_OFFLOAD_MODE");
  EXPECT_EQ(other.substr(0, other.find(",\"stats\"")), got.substr(0, got.find(",\"stats\"")));
  qb_session_free(cut);
  qb_session_free(unusable);
}

}  // namespace
