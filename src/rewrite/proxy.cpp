#include "rewrite/proxy.h"

#include <cstdlib>
#include <memory>
#include <utility>
#include <variant>

#include "core/atom.h"
#include "offload/offload.h"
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

// Whether the block previews as a content table that covers it, from what
// its decision measured (compress_block with `keep_value` set, the canonical
// text written): the decision's own answer when it looked, else the reading
// it kept.
bool covered(const Measured& measured) {
  if (measured.covered) return *measured.covered;
  if (!measured.value || !measured.canonical) return false;
  return offload::covering_preview(*measured.value, *measured.canonical).has_value();
}

// Holds the engine's offloads back until the rewriter sends their markers.
// Within a rewrite the engine only stages: a stub may still lose to the
// cache guard or the saving test, and a text kept for a marker that no reply
// carries would sit in the store, a whole tool output, for nobody. The
// rewriter commits the one offload it sends. Used by one rewrite on one
// thread; the store behind it is shared.
class StagedOffloads final : public OffloadStore {
 public:
  explicit StagedOffloads(std::shared_ptr<OffloadStore> target) : target_(std::move(target)) {}

  // Starts the decision of one block: nothing staged, offloads allowed.
  void begin(std::string_view block) {
    block_ = block;
    staged_.clear();
    refusing_ = false;
  }
  // Refuses every offload until the next block, as a failing store would.
  void refuse() {
    staged_.clear();
    refusing_ = true;
  }
  // Keeps in the store the text staged under the marker; false when nothing
  // was staged under it or the store does not give it back.
  bool commit_staged(std::string_view marker) {
    for (const Staged& s : staged_)
      if (s.marker == marker) return target_->commit(marker, s.text());
    return false;
  }

  std::optional<Offloaded> offload(std::string_view text) override {
    return stage_in(text, offload::canonical_of(text), std::nullopt);
  }
  std::optional<Offloaded> offload_canonical(std::string_view text,
                                             std::string_view canonical) override {
    return stage_in(text, canonical, std::nullopt);
  }
  std::optional<Offloaded> offload_previewed(std::string_view text, std::string_view canonical,
                                             std::string_view preview) override {
    return stage_in(text, canonical, preview);
  }
  std::optional<std::string> resolve(std::string_view marker) override {
    return target_->resolve(marker);
  }
  // A staged text is not in the store yet: the engine's check right after
  // its offload is answered here, and the store's own read-back comes with
  // the commit.
  bool covers(std::string_view marker, std::string_view text) override {
    for (const Staged& s : staged_)
      if (s.marker == marker) return offload::same_content(text, s.text());
    return target_->covers(marker, text);
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prospective_stub_len(
      std::string_view text) override {
    return target_->prospective_stub_len(text);
  }

 private:
  struct Staged {
    std::string marker;
    std::string_view view;  // the block under decision, which outlives the decision
    std::string owned;      // any other text, copied
    std::string_view text() const { return view.data() != nullptr ? view : owned; }
  };

  std::optional<Offloaded> stage_in(std::string_view text, std::string_view canonical,
                                    std::optional<std::string_view> preview) {
    if (refusing_) return std::nullopt;
    std::optional<Offloaded> o = target_->stage(text, canonical, preview);
    if (!o) return o;
    Staged s{o->marker, {}, {}};
    if (text.data() == block_.data() && text.size() == block_.size()) {
      s.view = block_;
    } else {
      s.owned.assign(text);
    }
    staged_.push_back(std::move(s));
    return o;
  }

  std::shared_ptr<OffloadStore> target_;
  std::string_view block_;
  std::vector<Staged> staged_;
  bool refusing_ = false;
};

// What every output of one request shares.
struct Rewrite {
  Optimizer& optimizer;
  FreezeState& freeze;
  // The session's store, and the engine's view of it; null when the rewrite
  // has no store.
  OffloadStore* target = nullptr;
  StagedOffloads* staged = nullptr;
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
    std::shared_ptr<const Frozen> shared = share_frozen(std::move(entry));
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

  // Whether the marker of a remembered offload still gives its text back.
  bool still_resolves(const Frozen& entry, std::string_view text) {
    return target != nullptr && target->holds(entry.marker, text);
  }

  std::optional<std::string> output(std::string_view text, std::uint32_t turns_after) {
    std::string key = block_key(text);
    const bool within = !freeze.cache_guard && turns_after < freeze.turn_bound;

    // A remembered decision is reused as it is: hashing, lookup and a copy,
    // nothing counted or compressed. Only a stub costs one question to the
    // store: a text the store has lost since (a blob removed, cut short or
    // expired) is decided again, which offloads it anew under the same
    // marker, rather than sent as a marker nobody can resolve.
    if (std::shared_ptr<const Frozen> entry = freeze.find(key)) {
      if (!entry->rewritten || (!entry->is_inline && within)) return std::nullopt;
      if (entry->is_inline || still_resolves(*entry, text)) {
        const bool first = freeze.book_once(key);
        add_row(std::move(key), *entry, entry->transform, first);
        return entry->wire;
      }
    }
    if (staged != nullptr) staged->begin(text);
    return decide(std::move(key), text, within);
  }

  std::optional<std::string> decide(std::string key, std::string_view text, bool within) {
    Measured measured;
    // The decision's reading of the block serves the proof and the cache
    // guard's test below, so the block is read once.
    measured.keep_value = true;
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
    if (measured.value && !measured.canonical) {
      measured.canonical.emplace();
      measured.canonical->reserve(text.size());
      atom::write_canonical(*measured.value, *measured.canonical);
    }
    Proof proved = query_applies ? proof(text) : proof(text, measured);

    if (Compressed* c = std::get_if<Compressed>(&outcome)) {
      const std::uint64_t output_tokens =
          measured.output_tokens ? *measured.output_tokens : optimizer.counter()->count(c->wire);
      return commit(std::move(key), Frozen{std::move(c->wire), std::string(c->id),
                                           std::move(proved.cert), input_tokens, output_tokens,
                                           proved.count, true, true, {}});
    }
    if (const Verbatim* v = std::get_if<Verbatim>(&outcome)) {
      keep(key, v->reason.text(), input_tokens, proved.count);
      return std::nullopt;
    }
    Offloaded& off = std::get<Offloaded>(outcome);
    if (freeze.cache_guard &&
        !(query_applies ? offload::covers_content(text) : covered(measured))) {
      keep(key, "cache_guard_verbatim", input_tokens, proved.count);
      return std::nullopt;
    }
    std::string final_text = offload_instruction(off.stub, resolver);
    const std::uint64_t output_tokens = optimizer.counter()->count(final_text);
    if (!optimizer.saving_usd(text, input_tokens, final_text, output_tokens)) {
      keep(key, "no_saving", input_tokens, proved.count);
      return std::nullopt;
    }
    // The marker goes out: only now is its text kept. When the store fails
    // to keep it, the block ends as if the engine's offload had failed.
    if (staged != nullptr && !staged->commit_staged(off.marker)) {
      staged->refuse();
      return decide(std::move(key), text, within);
    }
    return commit(std::move(key), Frozen{std::move(final_text), "offload", std::move(proved.cert),
                                         input_tokens, output_tokens, proved.count, true, false,
                                         std::move(off.marker)});
  }
};

}  // namespace

std::string offload_instruction(std::string_view stub, std::string_view resolver) {
  static constexpr std::string_view kHead =
      "\n[quillbrook offloaded the full output. To read it verbatim, call the quillbrook `";
  static constexpr std::string_view kTail =
      "` tool with the exact marker above. If that tool is not already loaded, use "
      "tool_search to load the quillbrook server first, then call it.]";
  // The note is remembered as long as its decision: written at its exact
  // size, it holds no room that the memory would have to copy away.
  std::string out;
  out.reserve(stub.size() + kHead.size() + resolver.size() + kTail.size());
  out.append(stub).append(kHead).append(resolver).append(kTail);
  return out;
}

std::vector<BlockStat> rewrite(json::Value& request, Optimizer& optimizer,
                               std::optional<std::string_view> resolver, FreezeState& freeze) {
  const std::unique_ptr<shape::RequestShaper> shaper = shape::pick_shaper(request);

  // The engine offloads into a staging view of the store for this request;
  // its own store is given back when the rewrite ends.
  const std::shared_ptr<OffloadStore> store = optimizer.store();
  std::shared_ptr<StagedOffloads> staged;
  if (store) {
    staged = std::make_shared<StagedOffloads>(store);
    optimizer.set_store(staged);
  }
  struct Restore {
    Optimizer& optimizer;
    const std::shared_ptr<OffloadStore>& store;
    ~Restore() { optimizer.set_store(store); }
  } restore{optimizer, store};

  Rewrite r{optimizer, freeze, store.get(), staged.get(), std::nullopt, false, false, {}, {}};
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
    // Without a store there is nothing to read a marker back from.
    if (store) mode = mode_from_environment();
  }
  optimizer.set_offload_mode(mode);
  r.query_applies = r.query && !freeze.cache_guard && !shape::is_blank(*r.query);

  shaper->rewrite_tool_outputs(
      request, exempt,
      [&r](std::string_view text, std::uint32_t turns) { return r.output(text, turns); });
  return std::move(r.rows);
}

}  // namespace qb::proxy
