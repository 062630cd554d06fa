/*
 * Tests the C session interface. qb_session_new reads an optional JSON configuration into a
 * Session, and a malformed or mistyped one falls back to defaults. The offload directory selects a
 * blob store only for the built-in constructor; hosted stores go through a CallbackStore instead.
 * Codec and store callbacks are plain extern "C" functions that find their Host state through the
 * user pointer and count each call, so tests can check how often the session calls back.
 * rewrite_stats sums BlockStat rows into a JSON summary.
 */
#include "ffi/session.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <mutex>
#include <string>

#include <unistd.h>

#include "offload/callback_store.h"
#include "quillbrook.h"

namespace qb::ffi {
namespace {

namespace fs = std::filesystem;

// Views the string's bytes as uint8_t without copying, so the string must outlive the call that
// receives the pointer.
const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

// The observable configuration of a session; the member defaults are what a session gets without a
// usable configuration: no resolver, no home, proposers on and a memory-only store.
struct Settings {
  std::optional<std::string> resolver, home;
  bool proposers = true;
  bool memory_only = true;
};

// memory_only is false both when the store is not a Store at all and when the Store has a
// directory.
Settings settings_of(const Session& s) {
  const auto* store = dynamic_cast<const Store*>(s.store.get());
  return {s.resolver, s.home, s.proposers, store != nullptr && !store->dir()};
}

TEST(Session, ConfigurationKeysAndDefaults) {
  struct Case {
    const char* config;  // nullptr: a NULL configuration
    Settings want;
  };
  const Settings defaults;
  // Non-objects, unparsable text and keys with the wrong JSON type all leave the defaults; only
  // correctly typed keys change a setting, an unknown key such as "x" is ignored, and an empty
  // resolver is kept as "" rather than treated as absent.
  const Case cases[] = {
      {nullptr, defaults},
      {"[1,2]", defaults},
      {"{", defaults},
      {"\"home\"", defaults},
      {R"({"proposers":"false","offload_dir":5,"home":null,"resolver":1})", defaults},
      {R"({"proposers":false})", {std::nullopt, std::nullopt, false, true}},
      {R"({"resolver":"qb_resolve","home":"/h","x":[]})", {"qb_resolve", "/h", true, true}},
      {R"({"resolver":""})", {"", std::nullopt, true, true}},
  };
  for (const Case& c : cases) {
    // For the NULL case the text is empty, so a length of 0 is passed alongside the null pointer.
    const std::string_view text = c.config ? c.config : "";
    Session* s = qb_session_new(c.config ? bytes(text) : nullptr, text.size());
    ASSERT_NE(s, nullptr);
    const Settings got = settings_of(*s);
    EXPECT_EQ(got.resolver, c.want.resolver) << text;
    EXPECT_EQ(got.home, c.want.home) << text;
    EXPECT_EQ(got.proposers, c.want.proposers) << text;
    EXPECT_EQ(got.memory_only, c.want.memory_only) << text;
    // Every new session starts without a codec and with nothing frozen.
    EXPECT_FALSE(s->codec) << text;
    EXPECT_EQ(s->freeze.frozen_size(), 0u);
    qb_session_free(s);
  }
  // Freeing a null session must be a no-op.
  qb_session_free(nullptr);
}

TEST(Session, OffloadDirPicksTheBlobStoreOnlyForTheBuiltInConstructors) {
  // The process id keeps concurrent runs apart, and removing the path first means the exists check
  // below sees only what this test creates.
  const fs::path dir = fs::temp_directory_path() / ("qb-session-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const std::string config = R"({"offload_dir":")" + (dir / "blobs").string() + "\"}";

  Session* built_in = qb_session_new(bytes(config), config.size());
  const auto* store = dynamic_cast<const Store*>(built_in->store.get());
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->dir(), (dir / "blobs").string());
  qb_session_free(built_in);
  // Removes whatever the built-in store created, so the exists check sees only what the hosted
  // session does.
  fs::remove_all(dir);

  // With a host store, even with null callbacks, the session uses a CallbackStore and ignores
  // offload_dir, so the directory is never created.
  Session* hosted = qb_session_new_with_store(bytes(config), config.size(), nullptr, nullptr, nullptr);
  EXPECT_NE(dynamic_cast<const CallbackStore*>(hosted->store.get()), nullptr);
  EXPECT_FALSE(fs::exists(dir));
  qb_session_free(hosted);
}

// C host callbacks: plain functions that find their state through `user`.
struct Host {
  std::mutex mu;
  std::map<std::string, std::string> kept;
  // The text callback returns a pointer into this buffer, so that pointer stays valid only until
  // the next call on the same Host.
  std::string answer;
  bool answer_null = false;
  bool leave_len = false;       // answer without storing a length
  std::size_t forced_len = 0;   // when nonzero, the length reported
  // What session_host_put returns.
  int put_answer = 1;
  // Counts every callback invocation on this Host.
  int calls = 0;
};

// Wraps the input in angle brackets: "abc" becomes "<abc>" with length 5. The call is counted
// before a null answer is returned, and out_len is left untouched when leave_len is set.
extern "C" const std::uint8_t* session_host_text(void* user, const std::uint8_t* text, std::size_t text_len,
                                         std::size_t* out_len) {
  auto* h = static_cast<Host*>(user);
  std::lock_guard lock(h->mu);
  ++h->calls;
  h->answer.assign(reinterpret_cast<const char*>(text), text_len);
  h->answer.insert(0, "<");
  h->answer.append(">");
  if (h->answer_null) return nullptr;
  if (!h->leave_len) *out_len = h->forced_len ? h->forced_len : h->answer.size();
  return reinterpret_cast<const std::uint8_t*>(h->answer.data());
}

extern "C" const std::uint8_t* session_host_bad_utf8(void* user, const std::uint8_t*, std::size_t,
                                             std::size_t* out_len) {
  // Static, so the returned pointer stays valid after the callback returns.
  static const std::uint8_t kBad[] = {'o', 'k', 0xC3, 0x28};
  ++static_cast<Host*>(user)->calls;
  *out_len = sizeof kBad;
  return kBad;
}

TEST(Session, CallCodecCopiesOnlyWellFormedAnswers) {
  struct Case {
    const char* name;
    void (*setup)(Host&);
    std::optional<std::string> want;
  };
  // The "length left at 0" case yields "" rather than a refusal, so call_codec must start out_len
  // at 0. A null answer and a length above the int64 maximum are refused, and each case calls the
  // host exactly once.
  const Case cases[] = {
      {"plain", [](Host&) {}, "<abc>"},
      {"null answer", [](Host& h) { h.answer_null = true; }, std::nullopt},
      {"length left at 0", [](Host& h) { h.leave_len = true; }, ""},
      {"huge length",
       [](Host& h) { h.forced_len = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max()) + 1; },
       std::nullopt},
  };
  for (const Case& c : cases) {
    Host host;
    c.setup(host);
    EXPECT_EQ(call_codec(session_host_text, &host, "abc"), c.want) << c.name;
    EXPECT_EQ(host.calls, 1) << c.name;
  }
  Host host;
  EXPECT_EQ(call_codec(session_host_bad_utf8, &host, "abc"), std::nullopt);
  // A null callback is refused without being called.
  EXPECT_EQ(call_codec(nullptr, &host, "abc"), std::nullopt);
  // codec_adapter binds the callback and user into a callable that returns the decoded text
  // directly.
  EXPECT_EQ(codec_adapter(session_host_text, &host)("x"), "<x>");
}

TEST(Session, CodecNeedsBothCallbacks) {
  Host host;
  struct Case {
    TextCallback encode, decode;
    bool has_codec;
  };
  // A codec is built only when both encode and decode are non-null, and it keeps the user pointer
  // it was given.
  for (const Case& c : {Case{session_host_text, session_host_text, true}, Case{nullptr, session_host_text, false},
                        Case{session_host_text, nullptr, false}, Case{nullptr, nullptr, false}}) {
    Session* s = qb_session_new_with_codec(nullptr, 0, &host, c.encode, c.decode);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->codec.has_value(), c.has_codec);
    if (s->codec) {
      EXPECT_EQ(s->codec->user, &host);
    }
    qb_session_free(s);
  }
  EXPECT_EQ(host.calls, 0);  // construction and freeing call nothing
}

// Stores a copy of the text under its id, overwriting any earlier entry, and returns put_answer.
extern "C" int session_host_put(void* user, const std::uint8_t* id, std::size_t id_len, const std::uint8_t* text,
                        std::size_t text_len) {
  auto* h = static_cast<Host*>(user);
  std::lock_guard lock(h->mu);
  ++h->calls;
  h->kept[std::string(reinterpret_cast<const char*>(id), id_len)] =
      std::string(reinterpret_cast<const char*>(text), text_len);
  return h->put_answer;
}

// Returns a pointer into the map, valid while the entry exists, or null for an unknown id; out_len
// is set only on a hit.
extern "C" const std::uint8_t* session_host_get(void* user, const std::uint8_t* id, std::size_t id_len,
                                        std::size_t* out_len) {
  auto* h = static_cast<Host*>(user);
  std::lock_guard lock(h->mu);
  ++h->calls;
  auto it = h->kept.find(std::string(reinterpret_cast<const char*>(id), id_len));
  if (it == h->kept.end()) return nullptr;
  *out_len = it->second.size();
  return reinterpret_cast<const std::uint8_t*>(it->second.data());
}

TEST(Session, HostStoreThroughCCallbacks) {
  const std::string text(700, 'q');
  {
    Host host;
    host.put_answer = 2;  // any nonzero answer means stored
    auto store = host_store(&host, session_host_put, session_host_get);
    auto done = store->offload(text);
    ASSERT_TRUE(done);
    // resolve reads the text back through the get callback using the marker that offload returned.
    EXPECT_EQ(store->resolve(done->marker), text);
    EXPECT_EQ(host.kept.size(), 1u);
  }
  {
    Host host;
    host.put_answer = 0;
    EXPECT_FALSE(host_store(&host, session_host_put, session_host_get)->offload(text));
    // A refused put ends the offload after that single call, with no read-back through get.
    EXPECT_EQ(host.calls, 1);
  }
  {
    Host host;  // a get that answers bytes that are not UTF-8 fails the read-back
    // The put succeeds, but the read-back through the get callback fails, so the offload as a
    // whole fails.
    EXPECT_FALSE(host_store(&host, session_host_put, session_host_bad_utf8)->offload(text));
  }
  // NULL callbacks are never called: every offload is refused.
  EXPECT_FALSE(host_store(nullptr, nullptr, session_host_get)->offload(text));
  EXPECT_FALSE(host_store(nullptr, session_host_put, nullptr)->offload(text));
}

// The cert is "c" only when no kept reason is given, so rows with a reason stand for kept blocks
// and the others for rewritten ones.
proxy::BlockStat row(std::string transform, std::string reason, std::uint64_t in, std::uint64_t out,
                     bool first, bool is_inline = true) {
  proxy::BlockStat r;
  r.key = "0123456789abcdef";
  r.transform = std::move(transform);
  r.cert = reason.empty() ? "c" : "";
  r.kept_reason = std::move(reason);
  r.input_tokens = in;
  r.output_tokens = out;
  r.atoms = 7;
  r.is_inline = is_inline;
  r.first_seen = first;
  return r;
}

TEST(Session, StatisticsSumFirstSeenRewrittenRowsOnly) {
  const std::vector<proxy::BlockStat> rows = {
      row("columnar", "", 100, 40, true), row("offload", "", 900, 60, true, false),
      row("columnar", "", 100, 40, false), row("kept", "detector", 50, 50, true)};
  // Three rows are rewritten and the one with a reason is kept. Only first-seen rewritten rows
  // enter the totals: 100+900=1000 input and 40+60=100 output, saving 900. The repeated columnar
  // row still appears in transforms.
  EXPECT_EQ(json::to_string(rewrite_stats(rows)),
            R"({"blocks_rewritten":3,"blocks_first_seen":2,"blocks_kept":1,"input_tokens":1000,)"
            R"("output_tokens":100,"tokens_saved":900,"transforms":["columnar","offload","columnar"]})");
  // Outputs that outnumber inputs never give a negative saving.
  EXPECT_EQ(json::to_string(rewrite_stats({row("custom", "", 10, 30, true)})),
            R"({"blocks_rewritten":1,"blocks_first_seen":1,"blocks_kept":0,"input_tokens":10,)"
            R"("output_tokens":30,"tokens_saved":0,"transforms":["custom"]})");
}

}  // namespace
}  // namespace qb::ffi
