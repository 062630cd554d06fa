#include "ffi/session.h"

#include <exception>
#include <limits>
#include <utility>
#include <vector>

#include "ffi/ffi.h"
#include "ledger/events.h"
#include "offload/callback_store.h"
#include "rewrite/proxy.h"

namespace qb::ffi {

namespace {

const json::Value* member_of_kind(const json::Value& config, std::string_view key, json::Kind kind) {
  const json::Value* m = config.find(key);
  return m != nullptr && m->kind() == kind ? m : nullptr;
}

std::optional<std::string> string_setting(const json::Value& config, std::string_view key) {
  const json::Value* m = member_of_kind(config, key, json::Kind::String);
  if (m == nullptr) return std::nullopt;
  return m->text();
}

// The rewrite memory is capped before every request at these sizes.
constexpr std::uint64_t kFrozenLimit = 100000;
constexpr std::uint64_t kKeySetLimit = 500000;

}  // namespace

json::Value read_config(const std::uint8_t* config, std::size_t len) {
  if (auto text = input_text(config, len)) {
    if (auto value = json::parse(*text)) return std::move(*value);
  }
  return json::Value::object();
}

std::shared_ptr<OffloadStore> built_in_store(const json::Value& config) {
  if (auto dir = string_setting(config, "offload_dir")) {
    // A NUL byte would cut the path short of the directory it spells, so
    // blobs would land outside it. Such a directory is refused as one that
    // cannot be created is: the store keeps nothing, and offloading is off.
    if (dir->find('\0') != std::string::npos) return std::make_shared<CallbackStore>(nullptr, nullptr);
    return Store::persistent(*dir, Store::kDefaultTtl);
  }
  return Store::make_default();
}

std::shared_ptr<OffloadStore> host_store(void* user, PutCallback put, TextCallback get) {
  // Without both callbacks the store can keep nothing: it gets no callables
  // at all, so it refuses every offload without calling the one it has.
  if (put == nullptr || get == nullptr) return std::make_shared<CallbackStore>(nullptr, nullptr);
  CallbackStore::Put put_adapter = [user, put](std::string_view id, std::string_view text) {
    return put(user, reinterpret_cast<const std::uint8_t*>(id.data()), id.size(),
               reinterpret_cast<const std::uint8_t*>(text.data()), text.size()) != 0;
  };
  CallbackStore::Get get_adapter = [user, get](std::string_view id) { return call_codec(get, user, id); };
  return std::make_shared<CallbackStore>(std::move(put_adapter), std::move(get_adapter));
}

std::unique_ptr<Session> build_session(const json::Value& config, std::shared_ptr<OffloadStore> store,
                                       std::optional<HostCodec> codec) {
  auto session = std::make_unique<Session>();
  session->resolver = string_setting(config, "resolver");
  session->home = string_setting(config, "home");
  session->store = std::move(store);
  session->codec = codec;
  if (const json::Value* p = member_of_kind(config, "proposers", json::Kind::Bool))
    session->proposers = p->as_bool();
  return session;
}

std::optional<std::string> call_codec(TextCallback callback, void* user, std::string_view text) {
  if (callback == nullptr) return std::nullopt;
  std::size_t out_len = 0;
  const std::uint8_t* answer =
      callback(user, reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), &out_len);
  if (answer == nullptr) return std::nullopt;
  if (out_len > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  std::string copy(reinterpret_cast<const char*>(answer), out_len);
  if (!json::is_utf8(copy)) return std::nullopt;
  return copy;
}

CallbackProposer::Fn codec_adapter(TextCallback callback, void* user) {
  return [callback, user](std::string_view text) { return call_codec(callback, user, text); };
}

namespace {

json::Value count(std::uint64_t n) { return json::Value::number(n); }

}  // namespace

json::Value rewrite_stats(const std::vector<proxy::BlockStat>& rows) {
  std::uint64_t rewritten = 0, first_seen = 0, kept = 0, input_tokens = 0, output_tokens = 0;
  json::Value transforms = json::Value::array();
  for (const proxy::BlockStat& row : rows) {
    if (!row.kept_reason.empty()) {
      ++kept;
      continue;
    }
    ++rewritten;
    transforms.push(json::Value::string(row.transform));
    if (row.first_seen) {
      ++first_seen;
      input_tokens += row.input_tokens;
      output_tokens += row.output_tokens;
    }
  }
  json::Value stats = json::Value::object();
  auto add = [&stats](const char* key, json::Value v) { stats.members().push_back({key, std::move(v)}); };
  add("blocks_rewritten", count(rewritten));
  add("blocks_first_seen", count(first_seen));
  add("blocks_kept", count(kept));
  add("input_tokens", count(input_tokens));
  add("output_tokens", count(output_tokens));
  add("tokens_saved", count(input_tokens > output_tokens ? input_tokens - output_tokens : 0));
  add("transforms", std::move(transforms));
  return stats;
}

void record_events(std::string_view home, const std::vector<proxy::BlockStat>& rows,
                   std::string_view model) {
  for (const proxy::BlockStat& row : rows) {
    if (!row.first_seen) continue;
    ledger::events::Event e;
    e.at_ms = ledger::events::now_ms();
    e.surface = "library";
    e.transform = row.transform;
    e.input_tokens = row.input_tokens;
    e.output_tokens = row.output_tokens;
    e.verified = true;
    e.is_inline = row.is_inline;
    e.atoms = row.atoms;
    e.cert = row.cert;
    e.model = model;
    e.kept_reason = row.kept_reason;
    ledger::events::record(home, e);
  }
}

namespace {

// The store a rewrite may offload into: one whose texts the host's resolver
// reads back (a blob directory or the host's own store). The memory-only
// store is the library's alone, so a marker sent for it would name a text
// that nobody can give the model.
std::shared_ptr<OffloadStore> rewrite_store(const Session& session) {
  const auto* built_in = dynamic_cast<const Store*>(session.store.get());
  if (built_in != nullptr && !built_in->dir()) return nullptr;
  return session.store;
}

}  // namespace

json::Value rewrite_reply(Session& session, json::Value request) {
  Optimizer engine = optimizer().with_shared_store(rewrite_store(session));
  engine.set_proposers_enabled(session.proposers);
  if (session.codec) {
    const HostCodec& codec = *session.codec;
    engine = std::move(engine).with_text_proposer(std::make_unique<CallbackProposer>(
        codec_adapter(codec.encode, codec.user), codec_adapter(codec.decode, codec.user)));
  }
  std::string model;
  if (const json::Value* m = request.find("model"); m != nullptr && m->is_string()) {
    model = m->text();
    engine.set_model(model);
  }
  session.freeze.bound(kFrozenLimit, kKeySetLimit);
  std::optional<std::string_view> resolver;
  if (session.resolver) resolver = *session.resolver;
  const std::vector<proxy::BlockStat> rows = proxy::rewrite(request, engine, resolver, session.freeze);
  if (session.home) record_events(*session.home, rows, model);

  json::Value answer = json::Value::object();
  answer.members().push_back({"request", std::move(request)});
  answer.members().push_back({"stats", rewrite_stats(rows)});
  return answer;
}

}  // namespace qb::ffi

namespace qb::ffi {
namespace {

// A constructor has no error reply: nothing inside it is expected to throw,
// and whatever does (exhausted memory included) ends the process rather than
// unwind into the host.
template <class Body>
Session* guarded_session(Body&& body) noexcept {
  try {
    return body().release();
  } catch (...) {
    std::terminate();
  }
}

}  // namespace
}  // namespace qb::ffi

using namespace qb;

extern "C" {

QB_API Session* qb_session_new(const uint8_t* config, size_t len) {
  return ffi::guarded_session([&] {
    const json::Value cfg = ffi::read_config(config, len);
    return ffi::build_session(cfg, ffi::built_in_store(cfg), std::nullopt);
  });
}

QB_API Session* qb_session_new_with_codec(const uint8_t* config, size_t len, void* user, TextCallback encode,
                                          TextCallback decode) {
  return ffi::guarded_session([&] {
    const json::Value cfg = ffi::read_config(config, len);
    std::optional<ffi::HostCodec> codec;
    if (encode != nullptr && decode != nullptr) codec = ffi::HostCodec{encode, decode, user};
    return ffi::build_session(cfg, ffi::built_in_store(cfg), codec);
  });
}

QB_API Session* qb_session_new_with_store(const uint8_t* config, size_t len, void* user, PutCallback put,
                                          TextCallback get) {
  return ffi::guarded_session([&] {
    const json::Value cfg = ffi::read_config(config, len);
    return ffi::build_session(cfg, ffi::host_store(user, put, get), std::nullopt);
  });
}

QB_API void qb_session_free(Session* session) { delete session; }

}  // extern "C"
