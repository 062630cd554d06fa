#include "rewrite/proxy.h"

#include <cstdlib>
#include <utility>
#include <variant>

#include "offload/table.h"
#include "rewrite/shape.h"

namespace qb::proxy {

namespace {

// Read on every rewrite that has a resolver, so a change takes effect with
// the next request. Only the exact texts select a mode; anything else,
// letter case and white space included, is the default.
OffloadMode mode_from_environment() {
  const char* value = std::getenv("QB_OFFLOAD_MODE");
  if (value == nullptr) return OffloadMode::Auto;
  const std::string_view v(value);
  if (v == "always") return OffloadMode::Always;
  if (v == "off") return OffloadMode::Off;
  return OffloadMode::Auto;
}

// What every output of one request shares.
struct Rewrite {
  Optimizer& optimizer;
  FreezeState& freeze;
  std::optional<std::string> query;
  bool query_applies = false;  // the query says something and the guard is off
  bool has_resolver = false;
  std::string resolver;
  std::vector<BlockStat> rows;

  void add_row(std::string key, const Frozen& entry, std::string_view transform, bool first) {
    BlockStat row;
    row.key = std::move(key);
    row.transform = std::string(transform);
    row.cert = entry.cert;
    row.input_tokens = entry.input_tokens;
    row.output_tokens = entry.output_tokens;
    row.atoms = entry.atoms;
    row.is_inline = entry.is_inline;
    row.first_seen = first;
    rows.push_back(std::move(row));
  }

  // Stores a decision that replaced the block, books it and reports it.
  std::string commit(std::string key, Frozen entry) {
    auto shared = std::make_shared<const Frozen>(std::move(entry));
    freeze.store(key, shared);
    const bool first = freeze.book_once(key);
    add_row(std::move(key), *shared, shared->transform, first);
    return shared->wire;
  }

  void keep(const std::string& key, std::string_view reason, std::uint64_t input_tokens,
            std::uint64_t atoms) {
    push_kept(rows, freeze, key, reason, input_tokens, atoms);
    freeze.store(key, KEPT_FROZEN);
  }

  std::optional<std::string> output(std::string_view text, std::uint32_t turns_after) {
    std::string key = block_key(text);
    const bool within = !freeze.cache_guard && turns_after < freeze.turn_bound;

    // A remembered decision is reused as it is: hashing, lookup and a copy,
    // nothing counted or compressed.
    if (std::shared_ptr<const Frozen> entry = freeze.find(key)) {
      if (!entry->rewritten || (!entry->is_inline && within)) return std::nullopt;
      const bool first = freeze.book_once(key);
      add_row(std::move(key), *entry, entry->transform, first);
      return entry->wire;
    }

    Measured measured;
    Outcome outcome;
    if (query_applies) {
      outcome = optimizer.compress_block_with_query(text, *query);
      measured.block_tokens = optimizer.counter()->count(text);
    } else {
      outcome = optimizer.compress_block(text, measured);
    }
    const std::uint64_t input_tokens = measured.block_tokens;
    if (const Verbatim* v = std::get_if<Verbatim>(&outcome); v && v->reason.is_none()) {
      // Most small outputs end here; they are never reported, so their proof
      // is not worth a second reading.
      freeze.store(std::move(key), KEPT_FROZEN);
      return std::nullopt;
    }
    // A recent block's offload is neither used nor remembered: the next
    // request decides it again.
    if (within && std::holds_alternative<Offloaded>(outcome)) return std::nullopt;
    Proof proved = proof(text, measured.canonical ? &*measured.canonical : nullptr);

    if (Compressed* c = std::get_if<Compressed>(&outcome)) {
      const std::uint64_t output_tokens =
          measured.output_tokens ? *measured.output_tokens : optimizer.counter()->count(c->wire);
      return commit(std::move(key), Frozen{std::move(c->wire), std::string(c->id),
                                           std::move(proved.cert), input_tokens, output_tokens,
                                           proved.count, true, true});
    }
    if (const Verbatim* v = std::get_if<Verbatim>(&outcome)) {
      keep(key, v->reason.text(), input_tokens, proved.count);
      return std::nullopt;
    }
    Offloaded& off = std::get<Offloaded>(outcome);
    // The decision usually found out already, from the value it read.
    const auto covered = [&] {
      return measured.covering ? *measured.covering : offload::covers_content(text);
    };
    if (freeze.cache_guard && !covered()) {
      keep(key, "cache_guard_verbatim", input_tokens, proved.count);
      return std::nullopt;
    }
    std::string final_text = offload_instruction(off.stub, resolver);
    if (!optimizer.saving_usd(text, final_text)) {
      keep(key, "no_saving", input_tokens, proved.count);
      return std::nullopt;
    }
    const std::uint64_t output_tokens = optimizer.counter()->count(final_text);
    return commit(std::move(key), Frozen{std::move(final_text), "offload", std::move(proved.cert),
                                         input_tokens, output_tokens, proved.count, true, false});
  }
};

}  // namespace

std::string offload_instruction(std::string_view stub, std::string_view resolver) {
  std::string out;
  out.reserve(stub.size() + resolver.size() + 200);
  out.append(stub);
  out.append("\n[quillbrook offloaded the full output. To read it verbatim, call the quillbrook `");
  out.append(resolver);
  out.append("` tool with the exact marker above. If that tool is not already loaded, use "
             "tool_search to load the quillbrook server first, then call it.]");
  return out;
}

std::vector<BlockStat> rewrite(json::Value& request, Optimizer& optimizer,
                               std::optional<std::string_view> resolver, FreezeState& freeze) {
  const std::unique_ptr<shape::RequestShaper> shaper = shape::pick_shaper(request);

  Rewrite r{optimizer, freeze, std::nullopt, false, false, {}, {}};
  std::optional<std::string> name;
  if (resolver) {
    name.emplace(*resolver);
  } else {
    name = shaper->resolver(request);
  }

  shape::ExemptSet exempt = shape::make_exempt_set();
  OffloadMode mode = OffloadMode::Off;
  if (name) {
    exempt = shaper->exempt_ids(request, *name);
    r.query = shaper->latest_query(request);
    r.has_resolver = true;
    r.resolver = std::move(*name);
    mode = mode_from_environment();
  }
  optimizer.set_offload_mode(mode);
  r.query_applies = r.query && !freeze.cache_guard && !shape::is_blank(*r.query);

  shaper->rewrite_tool_outputs(
      request, exempt,
      [&r](std::string_view text, std::uint32_t turns) { return r.output(text, turns); });
  return std::move(r.rows);
}

}  // namespace qb::proxy
