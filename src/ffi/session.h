// Sessions: what outlives one request of a conversation (the rewrite memory,
// the offload store, the host's settings and callbacks), the three ways a
// host builds one, and the adapters that turn the host's C callbacks into
// the engine's callables.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/transform.h"
#include "offload/offload.h"
#include "platform/json.h"
#include "quillbrook.h"
#include "rewrite/memory.h"

namespace qb::ffi {

// The host's text codec. `user` goes back to the host unchanged and is never
// dereferenced here.
struct HostCodec {
  TextCallback encode;
  TextCallback decode;
  void* user;
};

}  // namespace qb::ffi

// Shared by every call on the session, possibly from several threads at
// once: everything but the rewrite memory and the store's contents is read
// only after construction, and those two lock themselves.
struct Session {
  std::optional<std::string> resolver;
  std::optional<std::string> home;
  qb::proxy::FreezeState freeze;
  std::shared_ptr<qb::OffloadStore> store;
  std::optional<qb::ffi::HostCodec> codec;
  bool proposers = true;
};

namespace qb::ffi {

// The configuration of a constructor: the parsed value, or an empty object
// for NULL or invalid JSON. Any JSON value may come back.
json::Value read_config(const std::uint8_t* config, std::size_t len);

// The store of the built-in constructors: blob files in "offload_dir" when it
// is a string (a store that keeps nothing when the string holds a NUL byte),
// memory only otherwise.
std::shared_ptr<OffloadStore> built_in_store(const json::Value& config);

// A host store over the put and get callbacks; a NULL callback is one that
// always refuses and is never called.
std::shared_ptr<OffloadStore> host_store(void* user, PutCallback put, TextCallback get);

// The common tail of the constructors: reads "resolver", "home" and
// "proposers" and starts an empty rewrite memory.
std::unique_ptr<Session> build_session(const json::Value& config, std::shared_ptr<OffloadStore> store,
                                       std::optional<HostCodec> codec);

// Calls a host text callback and copies its answer: nothing for a NULL
// callback, a NULL answer, a length no host buffer can have, or bytes that are
// not UTF-8.
std::optional<std::string> call_codec(TextCallback callback, void* user, std::string_view text);

// The engine-side callable around one codec callback.
CallbackProposer::Fn codec_adapter(TextCallback callback, void* user);

// The "stats" of a rewrite reply. Token sums cover first-seen rewritten rows
// only, and the saving is never negative.
json::Value rewrite_stats(const std::vector<proxy::BlockStat>& rows);

// Appends one usage event per first-seen row, kept rows included, to the
// events file of `home`; `model` is the request's model text as given.
void record_events(std::string_view home, const std::vector<proxy::BlockStat>& rows,
                   std::string_view model);

// The reply of qb_rewrite for a parsed request: the rewritten request and
// the statistics of its rows. Appends the usage events of first-seen blocks
// when the session has a home.
json::Value rewrite_reply(Session& session, json::Value request);

}  // namespace qb::ffi
