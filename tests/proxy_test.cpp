/*
 * Tests the proxy's rewrite of chat requests. It walks each request's tool outputs, hands every
 * block to an Optimizer whose transforms encode it or whose store offloads it, edits the request
 * in place, and returns one BlockStat row per reported block. Engine builds that optimizer from
 * the built-in transforms plus a counting Spy, and gives it a FakeStore whose counters show when
 * the store was asked. A FreezeState lives across rewrite calls and remembers decisions, so
 * repeated outputs are rewritten the same way without asking the engine again. OffloadEnv scopes
 * the environment variable that, together with a declared resolver tool, sets the offload mode.
 */
#include "rewrite/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "offload/table.h"
#include "platform/json.h"
#include "support.h"

namespace qb::proxy {
namespace {

using test::parse_ok;

// Tries nothing, but counts how often the engine considered a JSON block.
class Spy final : public Transform {
 public:
  std::string_view id() const override { return "spy"; }
  // Always declines, so the spy never changes an outcome; the call count is all it adds.
  std::optional<Encoded> try_encode(const json::Value&) const override {
    ++calls;
    return std::nullopt;
  }
  bool trusted() const override { return true; }
  // Mutable so the const try_encode can count; atomic so the count stays well defined if blocks
  // are tried on several threads.
  mutable std::atomic<int> calls{0};
};

// Keeps every text and hands back a stub of a fixed preview.
class FakeStore final : public OffloadStore {
 public:
  // Counts every call, including those refused below the floor, so tests compare it before and
  // after a rewrite to show the store was not asked.
  std::atomic<int> offloads{0};
  std::size_t floor = 512;
  std::optional<Offloaded> offload(std::string_view text) override {
    ++offloads;
    // The default floor is 512 bytes; the test of a 200-byte output sets it to 0 so the store
    // accepts and the saving check decides.
    if (text.size() < floor) return std::nullopt;
    // Every accepted text gets the same stub and marker, so rewritten requests can be compared
    // byte for byte and notes matched exactly.
    return Offloaded{"preview\n<<qbload:0123456789abcdef>>", "<<qbload:0123456789abcdef>>"};
  }
  // Nothing is read back here: resolve finds nothing, covers accepts any pair, and no stub length
  // is predicted ahead of time.
  std::optional<std::string> resolve(std::string_view) override { return std::nullopt; }
  bool covers(std::string_view, std::string_view) override { return true; }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prospective_stub_len(
      std::string_view) override {
    return std::nullopt;
  }
};

// An optimizer with the built-in transforms, the Spy appended last, and a store shared with the
// test so its counters can be read.
struct Engine {
  Optimizer opt = Optimizer::make_default();
  Spy* spy = nullptr;
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();

  Engine() {
    // The built-ins are built with the optimizer's own counter, which counts bytes, so token
    // figures in rows equal byte lengths.
    Optimizer::Transforms list = Optimizer::built_in_transforms(opt.counter());
    auto spy_owned = std::make_unique<Spy>();
    // Keep a raw pointer before ownership moves into the list; it stays usable while opt holds the
    // transform.
    spy = spy_owned.get();
    list.push_back(std::move(spy_owned));
    // Both builders are called on the moved optimizer and their result replaces it, so opt ends
    // with the new transforms and the shared store.
    opt = std::move(opt).with_transforms(std::move(list)).with_shared_store(store);
  }
};

// Sets QB_OFFLOAD_MODE for one scope.
class OffloadEnv {
 public:
  // A null value unsets the variable, so the optimizer falls back to its default mode.
  explicit OffloadEnv(const char* value) {
    if (value) {
      setenv("QB_OFFLOAD_MODE", value, 1);
    } else {
      unsetenv("QB_OFFLOAD_MODE");
    }
  }
  // Always unsets rather than restoring a prior value, so each scope ends with the variable
  // absent.
  ~OffloadEnv() { unsetenv("QB_OFFLOAD_MODE"); }
};

// A JSON array of records the built-in transforms compress well.
std::string records(int n, std::string_view team) {
  // Four repeated field names per record make the array highly compressible; "user" plus the index
  // later shows whether the original text survived.
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"id":)";
    out += std::to_string(i);
    out += R"(,"name":"user)";
    out += std::to_string(i);
    out += R"(","team":")";
    out += team;
    out += R"(","active":true})";
  }
  out += "]";
  return out;
}

// Prose that no encoder shortens: only an offload can replace it.
std::string prose(std::string_view topic) {
  // Forty sentences that differ only in their step number; the topic keeps two prose outputs from
  // sharing a block key.
  std::string out;
  for (int i = 0; i < 40; ++i) {
    out += "The ";
    out += topic;
    out += " step ";
    out += std::to_string(i);
    out += " finished after a careful review of every input. ";
  }
  return out;
}

// Three tool calls: the first result gets 30 records as a string, the second 40 sentences inside a
// text block, the third "pong". With the flag, a tool under the resolver name is declared.
json::Value anthropic_request(bool with_resolver) {
  json::Value request = parse_ok(R"({"model":"claude-sonnet-4-5","max_tokens":1024,
    "tools":[{"name":"list_users","description":"lists users"}],
    "messages":[
      {"role":"user","content":"Who is on the core team?"},
      {"role":"assistant","content":[{"type":"text","text":"Looking."},
        {"type":"tool_use","id":"toolu_1","name":"list_users","input":{}},
        {"type":"tool_use","id":"toolu_2","name":"read_log","input":{}},
        {"type":"tool_use","id":"toolu_3","name":"ping","input":{}}]},
      {"role":"user","content":[
        {"type":"tool_result","tool_use_id":"toolu_1","content":""},
        {"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":""}]},
        {"type":"tool_result","tool_use_id":"toolu_3","content":"pong"}]}]})");
  // messages[2] is the user turn holding the three tool results; the reference lets set edit the
  // request in place.
  json::Value::Array& results = request.find("messages")->items()[2].find("content")->items();
  results[0].set("content", json::Value::string(records(30, "core")));
  // The prose sits inside a text block, so that result's content stays an array rather than a
  // string.
  results[1].find("content")->items()[0].set("text", json::Value::string(prose("build")));
  if (with_resolver) {
    json::Value tool = json::Value::object();
    tool.set("name", json::Value::string("quillbrook_resolve"));
    tool.set("description", json::Value::string("Reads an offloaded output back."));
    request.find("tools")->push(std::move(tool));
  }
  return request;
}

TEST(Rewrite, AnthropicRequestWithAResolverDeclaredButNeverCalled) {
  OffloadEnv env(nullptr);
  Engine e;
  FreezeState freeze;
  json::Value request = anthropic_request(true);
  // No session resolver is passed, so only the declared tool can supply one.
  const std::vector<BlockStat> rows = rewrite(request, e.opt, std::nullopt, freeze);
  // Variable unset and a resolver declared: the mode is Auto.
  EXPECT_EQ(e.opt.offload_mode(), OffloadMode::Auto);

  // The records are compressed; the prose is offloaded by the engine but,
  // not being a table of records, kept under the cache guard; "pong" is
  // kept without a reason and reported nowhere.
  ASSERT_EQ(rows.size(), 2u);
  const std::string table = records(30, "core");
  EXPECT_EQ(rows[0].key, block_key(table));
  EXPECT_NE(rows[0].transform, "kept");
  EXPECT_TRUE(rows[0].kept_reason.empty());
  EXPECT_FALSE(rows[0].cert.empty());
  // Input tokens equal the byte length because the default counter counts bytes.
  EXPECT_EQ(rows[0].input_tokens, table.size());  // the default engine counts bytes
  EXPECT_LT(rows[0].output_tokens, rows[0].input_tokens);
  EXPECT_EQ(rows[0].atoms, 30u * 8u);
  EXPECT_TRUE(rows[0].first_seen);
  EXPECT_TRUE(rows[0].is_inline);

  // The second result's content is an array, so its key is taken over the serialized array, not
  // the inner text.
  const std::string text = json::to_string(
      *request.find("messages")->items()[2].find("content")->items()[1].find("content"));
  EXPECT_EQ(rows[1].key, block_key(text));
  EXPECT_EQ(rows[1].transform, "kept");
  EXPECT_EQ(rows[1].kept_reason, "cache_guard_verbatim");
  EXPECT_EQ(rows[1].output_tokens, rows[1].input_tokens);
  EXPECT_TRUE(rows[1].cert.empty());
  EXPECT_TRUE(rows[1].first_seen);

  const json::Value::Array& results = request.find("messages")->items()[2].find("content")->items();
  EXPECT_TRUE(results[0].find("content")->is_string());
  EXPECT_NE(results[0].find("content")->text(), table);
  EXPECT_TRUE(results[1].find("content")->is_array());  // untouched blocks
  // "pong" is short and produced no row: rows.size() is 2.
  EXPECT_EQ(results[2].find("content")->text(), "pong");
}

TEST(Rewrite, TheSecondRewriteIsByteIdenticalAndCallsNoEngine) {
  OffloadEnv env(nullptr);
  Engine e;
  FreezeState freeze;
  json::Value first = anthropic_request(true);
  const std::vector<BlockStat> rows1 = rewrite(first, e.opt, std::nullopt, freeze);
  // Snapshot the counters after the first pass; the second pass must leave both unchanged.
  const int spied = e.spy->calls;
  const int offloads = e.store->offloads;

  json::Value second = anthropic_request(true);
  const std::vector<BlockStat> rows2 = rewrite(second, e.opt, std::nullopt, freeze);
  // Remembered decisions must reproduce the first rewrite exactly, byte for byte.
  EXPECT_EQ(json::to_string(second), json::to_string(first));
  EXPECT_EQ(e.spy->calls, spied);
  EXPECT_EQ(e.store->offloads, offloads);
  // The rewritten block is reported again, not first seen; the kept block
  // was reported once for the session.
  ASSERT_EQ(rows2.size(), 1u);
  // Same row as before with only first_seen flipped; the kept prose is not reported a second time
  // in this session.
  BlockStat want = rows1[0];
  want.first_seen = false;
  EXPECT_EQ(rows2[0], want);
}

// Two identical outputs in one request: the engine is asked once and the second block reuses the
// first decision.
TEST(Rewrite, TheSameOutputTwiceInOneRequest) {
  Engine e;
  FreezeState freeze;
  json::Value request = parse_ok(R"({"messages":[{"role":"user","content":[
      {"type":"tool_result","tool_use_id":"a"},{"type":"tool_result","tool_use_id":"b"}]}]})");
  for (auto& r : request.find("messages")->items()[0].find("content")->items()) {
    r.set("content", json::Value::string(records(20, "ops")));
  }
  const std::vector<BlockStat> rows = rewrite(request, e.opt, std::nullopt, freeze);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].first_seen);
  EXPECT_FALSE(rows[1].first_seen);
  const auto& results = request.find("messages")->items()[0].find("content")->items();
  EXPECT_EQ(results[0].find("content")->text(), results[1].find("content")->text());
  // One spy call for two blocks shows the second never reached the transforms.
  EXPECT_EQ(e.spy->calls, 1);
}

TEST(Rewrite, OffloadModeComesFromTheEnvironmentOnlyWithAResolverName) {
  struct Case {
    const char* env;
    bool request_resolver;
    std::optional<std::string_view> session_resolver;
    OffloadMode want;
  };
  // Only exact lowercase "off" and "always" are recognized; other spellings, leading space or
  // unreadable bytes fall back to Auto. Without any resolver the mode is Off regardless of the
  // variable.
  const Case cases[] = {
      {"always", false, std::nullopt, OffloadMode::Off},  // no resolver: off, env unread
      {nullptr, true, std::nullopt, OffloadMode::Auto},
      {"always", true, std::nullopt, OffloadMode::Always},
      {"off", true, std::nullopt, OffloadMode::Off},
      {"OFF", true, std::nullopt, OffloadMode::Auto},
      {" off", true, std::nullopt, OffloadMode::Auto},
      {"\xff\xfe", true, std::nullopt, OffloadMode::Auto},
      {"always", false, "", OffloadMode::Always},  // an empty session name is a name
      {"off", false, "mine", OffloadMode::Off},
  };
  // A fresh engine per case, since the mode read during rewrite stays on the optimizer.
  for (const Case& c : cases) {
    OffloadEnv env(c.env);
    Engine e;
    FreezeState freeze;
    json::Value request = anthropic_request(c.request_resolver);
    rewrite(request, e.opt, c.session_resolver, freeze);
    EXPECT_EQ(e.opt.offload_mode(), c.want) << (c.env ? c.env : "(unset)");
  }
}

TEST(Rewrite, WithoutAResolverNothingIsOffloaded) {
  OffloadEnv env("always");
  Engine e;
  FreezeState freeze;
  json::Value request = anthropic_request(false);
  const std::vector<BlockStat> rows = rewrite(request, e.opt, std::nullopt, freeze);
  EXPECT_EQ(e.store->offloads, 0);
  // With no resolver nothing can be offloaded, and the prose gets no row.
  ASSERT_EQ(rows.size(), 1u);  // the records; the prose is kept for no reason
  EXPECT_NE(rows[0].transform, "kept");
}

TEST(Rewrite, TheResolversOwnOutputsAreNeverTouched) {
  Engine e;
  FreezeState freeze;
  // The resolver's own call r1 and its result; such a result must pass through untouched even
  // though it holds a compressible table.
  json::Value request = parse_ok(R"({"tools":[{"name":"quillbrook_resolve"}],"messages":[
      {"role":"assistant","content":[{"type":"tool_use","id":"r1","name":"quillbrook_resolve"}]},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"r1"}]}]})");
  request.find("messages")->items()[1].find("content")->items()[0].set(
      "content", json::Value::string(records(30, "core")));
  const std::string before = json::to_string(request);
  // No rows, no change and no spy call: the block is skipped before any transform is tried.
  EXPECT_TRUE(rewrite(request, e.opt, std::nullopt, freeze).empty());
  EXPECT_EQ(json::to_string(request), before);
  EXPECT_EQ(e.spy->calls, 0);
}

// Values with no usable list of tool outputs, including a tool message whose content is an object
// rather than a string or array.
TEST(Rewrite, ValuesThatAreNoRequestComeBackUnchanged) {
  const char* inputs[] = {"null", "[1,2]", R"("text")", R"({"messages":7})", R"({"input":"x"})",
                          R"({"messages":[{"role":"tool","content":{"a":[1,2]}}]})"};
  for (const char* input : inputs) {
    Engine e;
    FreezeState freeze;
    json::Value request = parse_ok(input);
    const std::string before = json::to_string(request);
    EXPECT_TRUE(rewrite(request, e.opt, std::nullopt, freeze).empty()) << input;
    EXPECT_EQ(json::to_string(request), before) << input;
  }
}

// With the cache guard off, an offload is accepted without the content-table
// condition, and a recent output's offload is set aside.
TEST(Rewrite, OffloadedOutputsGetTheNoteForTheModel) {
  OffloadEnv env(nullptr);
  Engine e;
  FreezeState freeze;
  // With the guard off, non-table prose may be offloaded.
  freeze.cache_guard = false;
  // A name with a quote, a tab and a control byte is written into the note verbatim; the reparse
  // below shows it survives serialization.
  const std::string resolver = "q\"b\tres\x01olve";
  // Four assistant turns sit between the old output and the end; the last user turn holds the
  // recent output that must be left in full.
  json::Value request = parse_ok(R"({"messages":[
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"old"}]},
      {"role":"assistant","content":"1"},{"role":"assistant","content":"2"},
      {"role":"assistant","content":"3"},{"role":"assistant","content":"4"},
      {"role":"user","content":[{"type":"tool_result","tool_use_id":"new"}]}]})");
  auto& msgs = request.find("messages")->items();
  msgs[0].find("content")->items()[0].set("content", json::Value::string(prose("old")));
  msgs[5].find("content")->items()[0].set("content", json::Value::string(prose("new")));
  const std::vector<BlockStat> rows = rewrite(request, e.opt, std::string_view(resolver), freeze);

  // The note is the stub, a newline, then a bracketed instruction naming the resolver in
  // backticks.
  const std::string want =
      "preview\n<<qbload:0123456789abcdef>>\n[quillbrook offloaded the full output. To read it "
      "verbatim, call the quillbrook `" + resolver +
      "` tool with the exact marker above. If that tool is not already loaded, use tool_search to "
      "load the quillbrook server first, then call it.]";
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].transform, "offload");
  EXPECT_FALSE(rows[0].is_inline);
  // Output tokens are the bytes of the stub together with its note.
  EXPECT_EQ(rows[0].output_tokens, want.size());
  auto output = [](const json::Value& message) -> const std::string& {
    return message.find("content")->items()[0].find("content")->text();
  };
  EXPECT_EQ(output(msgs[0]), want);
  EXPECT_EQ(output(msgs[5]), prose("new"));  // recent: left in full
  // The note survives the one write of the request.
  const json::Value back = parse_ok(json::to_string(request));
  EXPECT_EQ(output(back.find("messages")->items()[0]), want);
  // Only the old output's offload is frozen; the recent one was set aside and not remembered.
  EXPECT_EQ(freeze.frozen_size(), 1u);  // the recent offload was not remembered
}

// The note is remembered as long as its decision: whatever the lengths of
// the stub and the resolver's name, it holds no room beyond its text.
TEST(OffloadInstruction, IsWrittenAtItsSize) {
  // The note's fixed text: its length with an empty stub and an empty resolver name.
  const std::size_t bare = offload_instruction("", "").size();
  const std::string resolvers[] = {"", "quillbrook_resolve", std::string(500, 'r')};
  for (const std::size_t stub_size : {std::size_t{35}, std::size_t{185'000}}) {
    for (const std::string& resolver : resolvers) {
      const std::string stub(stub_size, 's');
      const std::string note = offload_instruction(stub, resolver);
      EXPECT_EQ(note.size(), stub_size + resolver.size() + bare);
      // Capacity slack under 16 bytes means the note is built at its exact size, so remembered
      // notes hold no spare room.
      EXPECT_LT(note.capacity() - note.size(), 16u) << stub_size << ", " << resolver.size();
    }
  }
}

TEST(Rewrite, UnderTheCacheGuardOnlyTablesOfRecordsAreOffloaded) {
  // Mode forced to always with the guard at its default setting, on here: the records qualify as a
  // table, the prose does not.
  OffloadEnv env("always");
  Engine e;
  FreezeState freeze;
  json::Value request = anthropic_request(true);
  const std::vector<BlockStat> rows = rewrite(request, e.opt, std::nullopt, freeze);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].transform, "offload");
  EXPECT_FALSE(rows[0].is_inline);
  EXPECT_EQ(rows[1].kept_reason, "cache_guard_verbatim");
  const std::string& out =
      request.find("messages")->items()[2].find("content")->items()[0].find("content")->text();
  // rfind at position 0 checks the output starts with the stub and note.
  EXPECT_EQ(out.rfind("preview\n<<qbload:0123456789abcdef>>\n[quillbrook offloaded", 0), 0u);
  EXPECT_NE(out.find("`quillbrook_resolve`"), std::string::npos);
  EXPECT_EQ(out.back(), ']');

  // Met again, the offloaded block is reused without the engine.
  const int offloads = e.store->offloads;
  // The same request again: the frozen offload is reused and the store is not asked.
  json::Value again = anthropic_request(true);
  const std::vector<BlockStat> rows2 = rewrite(again, e.opt, std::nullopt, freeze);
  EXPECT_EQ(json::to_string(again), json::to_string(request));
  EXPECT_EQ(e.store->offloads, offloads);
  ASSERT_EQ(rows2.size(), 1u);
  EXPECT_EQ(rows2[0].transform, "offload");
  EXPECT_FALSE(rows2[0].first_seen);
}

// The rewriter proves and tests a block from the decision's own reading of
// it; every row must still say what reading the block afresh says.
TEST(Rewrite, RowsAgreeWithAFreshReadingOfTheirBlocks) {
  // An object holding a record array, records with a duplicate key, 300 plain numbers and prose.
  std::string object = R"({"config":)";
  object.append(records(30, "cfg")).append("}");
  std::string duplicate = records(30, "dup");
  // Position 2 falls just after the opening bracket and brace, so the first record gains a second
  // "id" key ahead of its own.
  duplicate.insert(2, R"("id":-1,)");
  std::string scalars = "[";
  for (int i = 0; i < 300; ++i) {
    if (i > 0) scalars += ',';
    scalars += std::to_string(i * 7);
  }
  scalars += "]";
  const std::vector<std::string> blocks = {records(30, "core"), object, duplicate, scalars,
                                           prose("build")};
  for (const char* mode : {"always", "auto"}) {
    OffloadEnv env(mode);
    Engine e;
    FreezeState freeze;
    json::Value request = parse_ok(R"({"tools":[{"name":"quillbrook_resolve"}],"messages":[
        {"role":"user","content":[]}]})");
    json::Value& content = *request.find("messages")->items()[0].find("content");
    std::map<std::string, std::string> by_key;
    for (const std::string& block : blocks) {
      json::Value result = json::Value::object();
      result.set("type", json::Value::string("tool_result"));
      result.set("content", json::Value::string(block));
      content.push(std::move(result));
      // Map each block's key back to its text so each row can be checked against its own block.
      by_key[block_key(block)] = block;
    }
    const std::vector<BlockStat> rows = rewrite(request, e.opt, std::nullopt, freeze);
    for (const BlockStat& row : rows) {
      const std::string& block = by_key.at(row.key);
      // The proof is recomputed from the raw text; atom counts must match, and certificates must
      // match for every block not kept.
      const Proof fresh = proof(block);
      EXPECT_EQ(row.atoms, fresh.count) << mode << ' ' << block.substr(0, 40);
      if (row.kept_reason.empty()) {
        EXPECT_EQ(row.cert, fresh.cert) << mode;
      }
      if (row.transform == "offload") {
        EXPECT_TRUE(offload::covers_content(block)) << mode;
      }
      if (row.kept_reason == "cache_guard_verbatim") {
        EXPECT_FALSE(offload::covers_content(block)) << mode;
      }
    }
    // Every block yields exactly one row in both modes.
    EXPECT_EQ(rows.size(), blocks.size()) << mode;
  }
}

TEST(Rewrite, AStubNoteThatSavesNothingIsKept) {
  OffloadEnv env("always");
  Engine e;
  FreezeState freeze;
  freeze.cache_guard = false;
  // Floor 0 lets the store accept even this 200-byte output.
  e.store->floor = 0;
  std::string text(200, 'x');  // the stub saves, the stub with its note does not
  // A tool message followed by four assistant turns, so the output is old enough to be offloaded.
  json::Value request = parse_ok(R"({"messages":[{"role":"tool","tool_call_id":"c"},
      {"role":"assistant"},{"role":"assistant"},{"role":"assistant"},{"role":"assistant"}]})");
  request.find("messages")->items()[0].set("content", json::Value::string(text));
  const std::vector<BlockStat> rows = rewrite(request, e.opt, std::string_view("r"), freeze);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].kept_reason, "no_saving");
  // A decision kept for no saving leaves the text exactly as it was.
  EXPECT_EQ(request.find("messages")->items()[0].find("content")->text(), text);
}

// With the cache guard off, the user's question splits a large array: the
// rows about it stay inline, the others go behind the note. Under the guard
// the question is never used.
TEST(Rewrite, TheLatestQuestionSplitsAnArrayOnlyWithTheGuardOff) {
  OffloadEnv env(nullptr);
  std::string table = "[";
  for (int i = 0; i < 40; ++i) {
    // Only row 7 shares words with the question about the database connection.
    table += i ? "," : "";
    table += R"({"id":)" + std::to_string(i) + R"(,"message":")" +
             (i == 7 ? "database connection pool timed out waiting for postgres"
                     : "button colour and font size changed in the settings page") +
             R"("})";
  }
  table += "]";
  const auto request_with = [&table] {
    json::Value request = parse_ok(R"({"messages":[
        {"role":"user","content":"Why did the database connection time out?"},
        {"role":"user","content":[{"type":"tool_result","tool_use_id":"t"}]},
        {"role":"assistant"},{"role":"assistant"},{"role":"assistant"},{"role":"assistant"}]})");
    request.find("messages")->items()[1].find("content")->items()[0].set(
        "content", json::Value::string(table));
    return request;
  };
  const auto output = [](const json::Value& request) -> const std::string& {
    return request.find("messages")->items()[1].find("content")->items()[0].find("content")->text();
  };

  for (const bool guard : {false, true}) {
    Engine e;
    FreezeState freeze;
    freeze.cache_guard = guard;
    json::Value request = request_with();
    const std::vector<BlockStat> rows = rewrite(request, e.opt, std::string_view("r"), freeze);
    ASSERT_EQ(rows.size(), 1u) << guard;
    const std::string& out = output(request);
    // The split is found by the line announcing rows less relevant to the query, directly followed
    // by the stub; under the guard it must be absent.
    const bool split = out.find(" rows less relevant to the query, call resolve for them]\n"
                                "<<qbload:0123456789abcdef>>\n[quillbrook offloaded") != out.npos;
    EXPECT_EQ(split, !guard) << out;
    if (!guard) {
      EXPECT_EQ(rows[0].transform, "offload");
      // The row about the question is among those kept inline.
      EXPECT_NE(out.find("database connection pool"), out.npos);
    }
  }
}

// Three client shapes: tool messages keyed by tool_call_id, input items of type
// function_call_output, and toolResult entries holding text blocks. The second tool message holds
// only "short" and yields no row.
TEST(Rewrite, EachShapeAsClientsSendIt) {
  const std::string table = records(25, "web");
  json::Value requests[] = {
      parse_ok(R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"},
          {"role":"assistant","tool_calls":[{"id":"c1","type":"function","function":{"name":"ls"}},
                                            {"id":"c2","type":"function","function":{"name":"ls"}}]},
          {"role":"tool","tool_call_id":"c1","content":"TABLE"},
          {"role":"tool","tool_call_id":"c2","content":[{"type":"text","text":"short"}]}]})"),
      parse_ok(R"({"model":"gpt-4o","input":[{"role":"user","content":"hi"},
          {"type":"function_call","call_id":"f1","name":"ls","arguments":"{}"},
          {"type":"function_call_output","call_id":"f1","output":"TABLE"}]})"),
      parse_ok(R"({"modelId":"x","toolConfig":{"tools":[]},"messages":[
          {"role":"user","content":[{"text":"hi"}]},
          {"role":"assistant","content":[{"toolUse":{"toolUseId":"u1","name":"ls","input":{}}}]},
          {"role":"user","content":[{"toolResult":{"toolUseId":"u1","content":[{"text":"TABLE"}]}}]}]})"),
  };
  // Put the table text in place of the TABLE placeholder.
  const std::string placeholder = R"("TABLE")";
  // Swap the quoted placeholder for the JSON-escaped table in the serialized text and reparse, so
  // the table lands where each shape keeps its output.
  for (json::Value& request : requests) {
    std::string text = json::to_string(request);
    std::string quoted;
    json::write_string(table, quoted);
    text.replace(text.find(placeholder), placeholder.size(), quoted);
    request = parse_ok(text);
    const std::string before = text;

    Engine e;
    FreezeState freeze;
    const std::vector<BlockStat> rows = rewrite(request, e.opt, std::nullopt, freeze);
    ASSERT_EQ(rows.size(), 1u) << before;
    EXPECT_NE(rows[0].transform, "kept");
    const std::string after = json::to_string(request);
    EXPECT_LT(after.size(), before.size());
    // No "user1," left shows the original record text was replaced, not just shortened.
    EXPECT_EQ(after.find("user1,"), std::string::npos);
  }
}

TEST(Rewrite, ThreadsSharingOneMemoryAndStoreAgreeWithOneThread) {
  OffloadEnv env(nullptr);
  // Eight requests over a pool of six outputs, each shared by several.
  std::vector<std::string> pool;
  // Pool of six: three record tables, two prose texts and "tiny".
  for (int i = 0; i < 3; ++i) pool.push_back(records(15 + i, std::string(1, char('a' + i))));
  for (int i = 0; i < 2; ++i) pool.push_back(prose(std::string(1, char('p' + i))));
  pool.push_back("tiny");
  // Request r takes pool entries r, r+2 and r+4 modulo 6: r = 0 gives 0, 2, 4 and r = 1 gives 1,
  // 3, 5.
  auto make = [&](int r) {
    json::Value request = parse_ok(R"({"tools":[{"name":"quillbrook_resolve"}],"messages":[
        {"role":"user","content":[]}]})");
    json::Value& content = *request.find("messages")->items()[0].find("content");
    for (int k = 0; k < 3; ++k) {
      json::Value result = json::Value::object();
      result.set("type", json::Value::string("tool_result"));
      result.set("content", json::Value::string(pool[(r + 2 * k) % pool.size()]));
      content.push(std::move(result));
    }
    return request;
  };

  // Baseline: the eight requests rewritten in order on one thread with a fresh engine.
  std::vector<std::string> alone;
  {
    Engine e;
    FreezeState freeze;
    for (int r = 0; r < 8; ++r) {
      json::Value request = make(r);
      rewrite(request, e.opt, std::nullopt, freeze);
      alone.push_back(json::to_string(request));
    }
  }

  Engine e;
  FreezeState freeze;
  std::vector<std::vector<std::string>> outs(8);
  std::vector<std::vector<BlockStat>> rows(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // Each thread builds its own optimizer without the spy but shares the store and the
      // FreezeState; every output must still equal the baseline.
      Optimizer opt = Optimizer::make_default().with_shared_store(e.store);
      for (int i = 0; i < 8; ++i) {
        const int r = (t + i) % 8;
        json::Value request = make(r);
        auto got = rewrite(request, opt, std::nullopt, freeze);
        rows[t].insert(rows[t].end(), got.begin(), got.end());
        outs[t].push_back(json::to_string(request));
      }
    });
  }
  for (auto& th : threads) th.join();
  std::map<std::string, int> first_seen;
  std::map<std::string, int> kept;
  for (int t = 0; t < 8; ++t) {
    // Thread t's i-th request was request (t + i) % 8, so it is compared with that baseline entry.
    for (int i = 0; i < 8; ++i) EXPECT_EQ(outs[t][i], alone[(t + i) % 8]);
    for (const BlockStat& row : rows[t]) {
      if (row.transform == "kept") {
        ++kept[row.key];
      } else if (row.first_seen) {
        ++first_seen[row.key];
      }
    }
  }
  // Across all threads each of the three tables is first seen exactly once and each prose text
  // kept exactly once; "tiny" yields no row.
  EXPECT_EQ(first_seen.size(), 3u);
  for (const auto& [key, n] : first_seen) EXPECT_EQ(n, 1) << key;
  EXPECT_EQ(kept.size(), 2u);
  for (const auto& [key, n] : kept) EXPECT_EQ(n, 1) << key;
}

}  // namespace
}  // namespace qb::proxy
