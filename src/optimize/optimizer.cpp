#include "optimize/optimizer.h"

#include <algorithm>
#include <utility>

#include "ledger/rates.h"
#include "core/atom.h"
#include "offload/preview.h"
#include "offload/table.h"
#include "optimize/certificate.h"
#include "core/clmh.h"
#include "wires/columnar.h"
#include "analyzers/detectorgate.h"
#include "wires/doc.h"
#include "wires/grouped.h"
#include "wires/lock.h"
#include "wires/nested.h"
#include "wires/norm.h"
#include "wires/tree.h"
#include "platform/json.h"
#include "platform/unicode.h"
#include "prose/distilled.h"
#include "prose/prose.h"
#include "prose/relevance.h"

namespace qb {

std::string_view KeptReason::text() const {
  switch (kind_) {
    case Kind::None: return {};
    case Kind::Refused:
      switch (refusal_) {
        case RefusalKind::Clmh: return "refused_clmh";
        case RefusalKind::Witness: return "refused_witness";
        case RefusalKind::Idempotency: return "refused_idempotency";
      }
      break;
    case Kind::NoSaving:
      switch (no_saving_) {
        case NoSavingKind::Frozen: return "no_saving_frozen";
        case NoSavingKind::NotWorth: return "no_saving_notworth";
        case NoSavingKind::UnknownModel: return "no_saving_unknown_model";
      }
      break;
    case Kind::Detector: return "detector";
    case Kind::DuplicateKeys: return "duplicate_keys";
  }
  return {};
}

// What one decision has measured so far, so that no text is counted twice.
struct Optimizer::Call {
  explicit Call(std::string_view b) : block(b) {}
  std::string_view block;
  std::optional<std::uint64_t> block_count;   // counter's count of the block
  std::optional<std::uint64_t> output_count;  // counter's count of the text the outcome carries
  std::string canonical;  // the block's canonical JSON text, once a candidate needed it
  const json::Value* value = nullptr;  // the block read as JSON, on the JSON path
  std::optional<std::string> preview;  // the offload preview of `canonical`, once built
  std::optional<bool> covered;         // whether a covering content table exists, once looked for
  bool text = false;                   // the block is known not to be JSON
};

namespace {

constexpr std::string_view kDefaultModel = "claude-sonnet-4-5";

bool gate_passes(std::string_view original, std::string_view candidate) {
  return detectorgate::passes(original, candidate);
}

bool is_no_saving(const Priced& p) { return std::holds_alternative<NoSavingKind>(p); }

}  // namespace

Optimizer::Optimizer(std::string model, std::uint32_t cached_reads, bool fresh_pricing)
    : model_(std::move(model)),
      cached_reads_(cached_reads),
      store_(Store::make_default()),
      counter_(std::make_shared<ByteCounter>()),
      embedder_(std::make_shared<DistilledEmbedder>()),
      fresh_pricing_(fresh_pricing),
      text_encoders_(built_in_text_encoders()) {
  transforms_ = built_in_transforms(counter_);
}

Optimizer::~Optimizer() = default;

Optimizer Optimizer::make_default() { return Optimizer(std::string(kDefaultModel), 1, true); }

Optimizer::Transforms Optimizer::built_in_transforms(const SharedCounter& counter) {
  // The order decides ties between equally good wires. Each transform holds
  // its share of the counter to weigh its own choices.
  Transforms list;
  list.push_back(std::make_unique<Columnar>(counter));
  list.push_back(std::make_unique<Normalize>(counter));
  list.push_back(std::make_unique<Nested>(counter));
  list.push_back(std::make_unique<Doc>(counter));
  return list;
}

Optimizer::TextEncoders Optimizer::built_in_text_encoders() {
  // The first that passes wins, so the order is part of the decision.
  return {
      TextEncoder{"grouped", grouped::encode},
      TextEncoder{"tree", tree::encode},
      TextEncoder{"lock", lock::encode},
  };
}

Optimizer Optimizer::with_counter(SharedCounter counter) && {
  transforms_ = built_in_transforms(counter);
  counter_ = std::move(counter);
  return std::move(*this);
}

Optimizer Optimizer::with_text_proposer(std::unique_ptr<TextProposer> proposer) && {
  proposers_.push_back(std::move(proposer));
  return std::move(*this);
}

Optimizer Optimizer::with_shared_store(std::shared_ptr<OffloadStore> store) && {
  store_ = std::move(store);
  return std::move(*this);
}

Optimizer Optimizer::with_prose_shrinker(std::shared_ptr<const ProseShrinker> shrinker) && {
  prose_shrinker_ = std::move(shrinker);
  return std::move(*this);
}

Optimizer Optimizer::with_embedder(std::shared_ptr<const Embedder> embedder) && {
  embedder_ = std::move(embedder);
  return std::move(*this);
}

Optimizer Optimizer::with_transforms(Transforms transforms) && {
  transforms_ = std::move(transforms);
  return std::move(*this);
}

Optimizer Optimizer::with_text_encoders(TextEncoders encoders) && {
  text_encoders_ = std::move(encoders);
  return std::move(*this);
}

void Optimizer::set_model(std::string_view name) {
  if (ledger::rates_for(name)) model_.assign(name);
}

std::uint64_t Optimizer::count(std::string_view text) const { return counter_->count(text); }

// ---------------------------------------------------------------------------
// Measures and the saving test

std::uint64_t Optimizer::measure_in(Call& /*call*/, std::string_view text,
                                    std::optional<std::uint64_t> known_count) const {
  if (!counter_->native()) return text.size();
  return known_count ? *known_count : counter_->count(text);
}

Priced Optimizer::priced_in(Call& call, std::string_view candidate,
                            std::optional<std::uint64_t> candidate_count) const {
  const auto rates = ledger::rates_for(model_);
  if (!rates) return NoSavingKind::UnknownModel;
  // Token estimates: true counts where the counter is a tokenizer, else a
  // quarter of the bytes.
  double b;
  double c;
  if (counter_->native()) {
    if (!call.block_count) call.block_count = counter_->count(call.block);
    b = static_cast<double>(*call.block_count);
    c = static_cast<double>(candidate_count ? *candidate_count : counter_->count(candidate));
  } else {
    b = static_cast<double>(call.block.size()) * 0.25;
    c = static_cast<double>(candidate.size()) * 0.25;
  }
  if (b <= c) return NoSavingKind::NotWorth;
  if (fresh_pricing_) return (b - c) * rates->input / 1000000.0;
  // Cache-aware: the candidate is written to the cache once, the saved tokens
  // are read from it `cached_reads` times.
  const double saved = static_cast<double>(cached_reads_) * ((b - c) * rates->cache_read / 1000000.0);
  const double write = c * rates->cache_write / 1000000.0;
  if (write >= saved) return NoSavingKind::Frozen;
  return saved - write;
}

Priced Optimizer::priced(std::string_view original, std::string_view candidate) const {
  Call call(original);
  return priced_in(call, candidate, std::nullopt);
}

std::optional<double> Optimizer::saving_usd(std::string_view original,
                                            std::string_view candidate) const {
  const Priced p = priced(original, candidate);
  if (const double* usd = std::get_if<double>(&p)) return *usd;
  return std::nullopt;
}

std::optional<double> Optimizer::saving_usd(std::string_view original, std::uint64_t original_count,
                                            std::string_view candidate,
                                            std::uint64_t candidate_count) const {
  Call call(original);
  call.block_count = original_count;
  const Priced p = priced_in(call, candidate, candidate_count);
  if (const double* usd = std::get_if<double>(&p)) return *usd;
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Offload decision

bool Optimizer::wants_offload_in(Call& call, std::uint64_t wire_measure) const {
  switch (offload_mode_) {
    case OffloadMode::Off: return false;
    case OffloadMode::Always: return true;
    case OffloadMode::Auto: break;
  }
  // A wire gives way only to a block that previews as a content table: the
  // stub must still tell the model what the block holds.
  if (call.text) return false;
  // The stub's measure is never below zero, so a wire within 45 % of the
  // block stays inline whatever the preview would be: none is built.
  if (!call.block_count && counter_->native()) call.block_count = counter_->count(call.block);
  const double block = static_cast<double>(measure_in(call, call.block, call.block_count));
  if (!(static_cast<double>(wire_measure) > 0.45 * block)) return false;
  std::optional<std::string> preview;
  if (call.value != nullptr) {
    if (call.canonical.empty()) {
      call.canonical.reserve(call.block.size());
      atom::write_canonical(*call.value, call.canonical);
    }
    preview = offload::covering_preview(*call.value, call.canonical);
    // A covering preview is the block's whole preview: the stub reuses it.
    if (preview) call.preview = *preview;
  } else {
    preview = offload::covering_preview(call.block);
  }
  call.covered = preview.has_value();
  if (!preview) return false;
  // The stub the store would build from this preview, with a marker of the
  // same length as every real one.
  std::string estimate = std::move(*preview);
  estimate.push_back('\n');
  estimate.append(offload::kMarkerOpen).append(16, '0').append(offload::kMarkerClose);
  const double stub = static_cast<double>(measure_in(call, estimate, std::nullopt));
  // Inline unless the wire costs more than 45 % of the block on top of what
  // the stub itself costs; equality keeps the wire.
  return static_cast<double>(wire_measure) > 0.45 * block + stub;
}

bool Optimizer::wants_offload(std::string_view block, std::uint64_t wire_measure) const {
  Call call(block);
  return wants_offload_in(call, wire_measure);
}

// What the decision holds goes to the store, so it reads nothing again: a
// block that is not JSON is its own canonical text, and a JSON block's
// canonical text and preview come from the value already read.
std::optional<Offloaded> Optimizer::offload_block(Call& call) const {
  if (call.text) return store_->offload_canonical(call.block, call.block);
  if (call.value == nullptr) return store_->offload(call.block);
  if (call.canonical.empty()) {
    call.canonical.reserve(call.block.size());
    atom::write_canonical(*call.value, call.canonical);
  }
  if (!call.preview) {
    bool covering = false;
    call.preview = offload::preview(*call.value, call.canonical, covering);
    call.covered = covering;
  }
  return store_->offload_previewed(call.block, call.canonical, *call.preview);
}

Outcome Optimizer::try_offload_in(Call& call) const {
  if (offload_mode_ == OffloadMode::Off || !store_) return Verbatim{KeptReason::none()};
  std::optional<Offloaded> o = offload_block(call);
  if (!o) return Verbatim{KeptReason::none()};
  if (!store_->covers(o->marker, call.block)) return Verbatim{KeptReason::detector()};
  std::optional<std::uint64_t> stub_count;
  if (counter_->native()) stub_count = counter_->count(o->stub);
  const Priced p = priced_in(call, o->stub, stub_count);
  if (const NoSavingKind* k = std::get_if<NoSavingKind>(&p)) {
    return Verbatim{KeptReason::no_saving(*k)};
  }
  call.output_count = stub_count;
  return std::move(*o);
}

Outcome Optimizer::try_offload(std::string_view block) const {
  Call call(block);
  return try_offload_in(call);
}

Outcome Optimizer::ship_in(Call& call, std::string wire, std::string_view id,
                           std::optional<std::uint64_t> wire_count) const {
  const std::uint64_t m = measure_in(call, wire, wire_count);
  if (wants_offload_in(call, m)) {
    Outcome o = try_offload_in(call);
    if (std::holds_alternative<Offloaded>(o)) return o;
  }
  call.output_count = wire_count;
  return Compressed{std::move(wire), id};
}

Outcome Optimizer::ship_inline_or_offload(std::string_view block, std::string wire,
                                          std::string_view id) const {
  Call call(block);
  return ship_in(call, std::move(wire), id, std::nullopt);
}

// ---------------------------------------------------------------------------
// The decision for one block

Outcome Optimizer::decide_json(Call& call, const json::Value& value, bool duplicate_keys) const {
  if (duplicate_keys) return Verbatim{KeptReason::duplicate_keys()};
  call.value = &value;

  // The canonical text is written once, when the first candidate needs it,
  // and shared by every admission and gate. It is at most about the block's
  // size: room taken now (untouched until written) spares growing it step
  // by step, a copy and fresh pages at each step, whichever transform
  // writes it.
  if (call.canonical.empty()) call.canonical.reserve(call.block.size());
  const std::string& canonical = call.canonical;
  std::optional<admit::Admitter> admitter;

  // Every wire is written and weighed first; a wire is decoded back and
  // admitted only once it is the best still standing, so a wire that cannot
  // win is never decoded. Admission and pricing are pure, so asking them in
  // another order changes no answer.
  struct Candidate {
    const Transform* transform = nullptr;
    std::string wire;
    bool drafted = false;  // not yet decoded back and admitted
    bool lost = false;     // did not decode back: as if it had never encoded
    std::optional<RefusalKind> refusal;
    bool worth = false;  // admitted (or not yet asked) and worth sending
    std::uint64_t score = 0;
  };
  std::vector<Candidate> candidates;
  candidates.reserve(transforms_.size());

  // Decodes back and admits a drafted wire. The decoded value was the
  // witness; only the wire is weighed from here, so its tree (about the size
  // of the block's own) goes at once.
  auto settle = [&](Candidate& c, std::optional<Encoded> enc) {
    c.drafted = false;
    if (!enc) {
      c.lost = true;
      c.wire = {};
      return;
    }
    if (!admitter) {
      if (call.canonical.empty()) atom::write_canonical(value, call.canonical);
      admitter.emplace(value, canonical);
    }
    const Admission adm = admitter->admit(*enc, *c.transform, !c.transform->trusted());
    c.refusal = adm.refusal;
    c.wire = std::move(enc->wire);
  };
  auto confirm = [&](Candidate& c) {
    if (c.drafted) settle(c, c.transform->confirm(value, std::move(c.wire), call.canonical));
  };

  for (const std::unique_ptr<Transform>& t : transforms_) {
    Candidate c;
    c.transform = t.get();
    if (t->splits()) {
      std::optional<std::string> wire = t->draft(value, call.canonical);
      if (!wire) continue;
      c.wire = std::move(*wire);
      c.drafted = true;
    } else {
      std::optional<Encoded> enc = t->try_encode_sharing(value, call.canonical);
      if (!enc) continue;
      settle(c, std::move(enc));
    }
    candidates.push_back(std::move(c));
  }
  for (Candidate& c : candidates) {
    if (c.refusal) continue;
    c.score = counter_->count(c.wire);
    // The saving test prices against the block as sent, not its canonical form.
    c.worth = !is_no_saving(priced_in(call, c.wire, c.score));
  }

  // The best wire is the one with the lowest score, then id, then size (the
  // earlier on a full tie) among those admitted that the detector gate
  // passes. Each is decoded back and admitted, then gated, from the best
  // down; the first that passes is the best that passes.
  std::vector<std::size_t> order;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].worth) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&candidates](std::size_t a, std::size_t b) {
    const Candidate& x = candidates[a];
    const Candidate& y = candidates[b];
    if (x.score != y.score) return x.score < y.score;
    const std::string_view xid = x.transform->id();
    const std::string_view yid = y.transform->id();
    if (xid != yid) return xid < yid;
    return x.wire.size() < y.wire.size();
  });
  for (const std::size_t i : order) {
    Candidate& c = candidates[i];
    confirm(c);
    if (c.lost || c.refusal) continue;
    if (gate_passes(canonical, c.wire)) {
      std::string chosen = std::move(c.wire);
      const std::string_view id = c.transform->id();
      const std::uint64_t score = c.score;
      // The other wires go before the offload decision builds its preview.
      candidates = {};
      return ship_in(call, std::move(chosen), id, score);
    }
  }

  // Nothing passed: every wire is decoded back and admitted, to tell the
  // first admission refusal and how many admitted wires worth sending stood
  // before it, as deciding them in transform order would.
  std::optional<KeptReason> refused;  // the first admission refusal
  std::size_t refused_before = 0;     // how many candidates were worth it before it
  std::size_t worth = 0;
  for (Candidate& c : candidates) {
    confirm(c);
    c.wire = {};
    if (c.lost) continue;
    if (c.refusal) {
      if (!refused) {
        refused = KeptReason::refused(*c.refusal);
        refused_before = worth;
      }
      continue;
    }
    if (c.worth) ++worth;
  }
  candidates = {};

  // Nothing passed: the reason kept is that of the first candidate that
  // failed, whether admission refused it or the gate did.
  std::optional<KeptReason> remembered = refused;
  if (worth != 0 && !(refused && refused_before == 0)) remembered = KeptReason::detector();

  Outcome o = try_offload_in(call);
  if (remembered) {
    if (const Verbatim* v = std::get_if<Verbatim>(&o); v && v->reason.is_none()) {
      return Verbatim{*remembered};
    }
  }
  return o;
}

std::optional<Outcome> Optimizer::offload_behind_in(Call& call, std::string text) const {
  if (offload_mode_ == OffloadMode::Off || !store_) return std::nullopt;
  std::optional<Offloaded> o = offload_block(call);
  if (!o || !store_->covers(o->marker, call.block)) return std::nullopt;
  // The store's own stub is dropped: the shorter text stands in for it.
  text.push_back('\n');
  text.append(o->marker);
  std::optional<std::uint64_t> stub_count;
  if (counter_->native()) stub_count = counter_->count(text);
  if (is_no_saving(priced_in(call, text, stub_count))) return std::nullopt;
  call.output_count = stub_count;
  return Outcome{Offloaded{std::move(text), std::move(o->marker)}};
}

std::optional<Outcome> Optimizer::offload_behind(std::string_view block, std::string text) const {
  Call call(block);
  return offload_behind_in(call, std::move(text));
}

// Long prose goes behind a shorter text: the host's spans when a shrinker
// proposes usable ones, else a summary of the best sentences in half the
// block's bytes. Nothing lets the text encoders have their turn.
std::optional<Outcome> Optimizer::prose_fallback_in(Call& call) const {
  const std::string_view block = call.block;
  if (prose_shrinker_) {
    if (std::optional<std::vector<prose::Span>> spans = prose_shrinker_->keep_spans(block)) {
      if (std::optional<std::string> text = prose::shrink(block, *spans)) {
        if (std::optional<Outcome> o = offload_behind_in(call, std::move(*text))) return o;
      }
    }
  }
  const prose::CoverageScorer scorer;
  if (std::optional<std::string> text = prose::summary(block, block.size() / 2, scorer)) {
    return offload_behind_in(call, std::move(*text));
  }
  return std::nullopt;
}

Outcome Optimizer::decide_text(Call& call) const {
  const std::string_view block = call.block;
  call.text = true;

  if (prose_fallback_ && block.size() >= 1000) {
    if (std::optional<Outcome> o = prose_fallback_in(call)) return std::move(*o);
  }

  // Every encoder runs on the block before the first is judged.
  std::vector<std::optional<std::string>> wires;
  wires.reserve(text_encoders_.size());
  for (const TextEncoder& e : text_encoders_) wires.push_back(e.encode(block));
  for (std::size_t i = 0; i < wires.size(); ++i) {
    if (!wires[i]) continue;
    std::optional<std::uint64_t> wire_count;
    if (counter_->native()) {
      // A text wire mostly repeats the block's lines: counted beside it.
      if (!call.block_count) call.block_count = counter_->count(block);
      wire_count = counter_->count_beside(*wires[i], block, *call.block_count);
    }
    if (is_no_saving(priced_in(call, *wires[i], wire_count))) continue;
    if (!gate_passes(block, *wires[i])) continue;
    return ship_in(call, std::move(*wires[i]), text_encoders_[i].id, wire_count);
  }

  if (proposers_enabled_ && !proposers_.empty()) {
    struct Best {
      std::string wire;
      std::string_view id;
      std::uint64_t measure;
      std::optional<std::uint64_t> count;
    };
    std::optional<Best> best;
    for (const std::unique_ptr<TextProposer>& p : proposers_) {
      std::optional<std::string> w = p->encode(block);
      if (!w) continue;
      // The host's codec is trusted with nothing: its wire must give back the
      // block byte for byte.
      const std::optional<std::string> d = p->decode(*w);
      if (!d || *d != block) continue;
      std::optional<std::uint64_t> wire_count;
      if (counter_->native()) wire_count = counter_->count(*w);
      if (is_no_saving(priced_in(call, *w, wire_count))) continue;
      if (!gate_passes(block, *w)) continue;
      const std::uint64_t m = measure_in(call, *w, wire_count);
      const std::string_view id = p->id();
      const bool better =
          !best || m < best->measure ||
          (m == best->measure && (id < best->id || (id == best->id && *w < best->wire)));
      if (better) best = Best{std::move(*w), id, m, wire_count};
    }
    if (best) {
      if (wants_offload_in(call, best->measure)) {
        Outcome o = try_offload_in(call);
        if (std::holds_alternative<Offloaded>(o)) return o;
      }
      call.output_count = best->count;
      return Compressed{std::move(best->wire), best->id};
    }
  }

  return try_offload_in(call);
}

Outcome Optimizer::compress_block(std::string_view block, Measured& measured) const {
  Call call(block);
  Outcome o;
  measured.canonical.reset();
  measured.value.reset();
  bool duplicate_keys = false;
  if (std::optional<json::Value> value = json::parse(block, duplicate_keys)) {
    o = decide_json(call, *value, duplicate_keys);
    if (!call.canonical.empty()) measured.canonical = std::move(call.canonical);
    if (measured.keep_value) measured.value = std::move(value);
  } else {
    o = decide_text(call);
    // Only JSON previews as a content table.
    call.covered = false;
  }
  measured.block_tokens = call.block_count ? *call.block_count : counter_->count(block);
  measured.covered = call.covered;
  if (const Compressed* c = std::get_if<Compressed>(&o)) {
    measured.output_tokens = call.output_count ? *call.output_count : counter_->count(c->wire);
  } else if (const Offloaded* off = std::get_if<Offloaded>(&o)) {
    measured.output_tokens = call.output_count ? *call.output_count : counter_->count(off->stub);
  } else {
    measured.output_tokens.reset();
  }
  return o;
}

Outcome Optimizer::compress_block(std::string_view block) const {
  Call call(block);
  bool duplicate_keys = false;
  if (std::optional<json::Value> value = json::parse(block, duplicate_keys))
    return decide_json(call, *value, duplicate_keys);
  return decide_text(call);
}

namespace {

// Rows the query split needs before it applies, and the most it keeps inline.
constexpr std::size_t kSplitMinRows = 8;
constexpr std::size_t kSplitMaxInline = 24;

}  // namespace

// Every early return hands the block to the ordinary decision; none is
// reported.
Outcome Optimizer::compress_block_with_query(std::string_view block,
                                             std::string_view query) const {
  if (offload_mode_ == OffloadMode::Off || !store_ || !embedder_) return compress_block(block);
  bool duplicate_keys = false;
  std::optional<json::Value> value = json::parse(block, duplicate_keys);
  // A repeated key was dropped by the parse: rows rebuilt from the value
  // would lose it, so such a block is left to the ordinary decision, which
  // keeps it whole.
  if (!value || duplicate_keys || !value->is_array() || value->items().size() < kSplitMinRows) {
    return compress_block(block);
  }
  json::Value::Array& rows = value->items();
  const std::size_t n = rows.size();

  // One canonical text per row, written into one buffer and viewed in place.
  std::string texts;
  std::vector<std::size_t> ends;
  ends.reserve(n);
  for (const json::Value& row : rows) {
    atom::write_canonical(row, texts);
    ends.push_back(texts.size());
  }
  std::vector<std::string_view> documents;
  documents.reserve(n);
  for (std::size_t i = 0, start = 0; i < n; start = ends[i++]) {
    documents.emplace_back(texts.data() + start, ends[i] - start);
  }

  const std::size_t k = std::min(n / 4, kSplitMaxInline);
  const std::vector<std::uint64_t> selected = relevance::select(documents, query, k, *embedder_);
  if (selected.empty() || selected.size() >= n) return compress_block(block);

  // The value is ours: its rows move into the two halves. `selected` is
  // ascending, so one walk splits them in array order.
  json::Value kept = json::Value::array();
  json::Value rest = json::Value::array();
  kept.items().reserve(selected.size());
  rest.items().reserve(n - selected.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (next < selected.size() && selected[next] == i) {
      kept.push(std::move(rows[i]));
      ++next;
    } else {
      rest.push(std::move(rows[i]));
    }
  }
  const std::size_t moved = rest.items().size();

  const std::string kept_text = atom::canonicalize(kept);
  // The head is a columnar wire only when it carries exactly the kept rows;
  // otherwise they go as canonical JSON.
  std::string head;
  const Columnar columnar(std::make_shared<ByteCounter>());
  if (std::optional<Encoded> enc = columnar.try_encode(kept)) {
    admit::Admitter admitter(kept, kept_text);
    if (admitter.admit(*enc, columnar, false).admitted()) head = std::move(enc->wire);
  }
  if (head.empty()) head = kept_text;
  if (!gate_passes(kept_text, head)) return compress_block(block);

  const std::string rest_text = atom::canonicalize(rest);
  std::optional<Offloaded> o = store_->offload(rest_text);
  if (!o || !store_->covers(o->marker, rest_text)) return compress_block(block);

  std::string note = std::move(head);
  note.append("\n[");
  note.append(std::to_string(moved));
  note.append(" rows less relevant to the query, call resolve for them]\n");
  note.append(o->marker);
  if (is_no_saving(priced(block, note))) return compress_block(block);
  return Offloaded{std::move(note), std::move(o->marker)};
}

// ---------------------------------------------------------------------------
// Proof

namespace {

std::uint64_t atom_count(const json::Value& root) {
  std::uint64_t n = 0;
  std::vector<const json::Value*> stack{&root};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    if (v->is_array()) {
      for (const json::Value& item : v->items()) stack.push_back(&item);
    } else if (v->is_object()) {
      n += v->members().size();
      for (const json::Member& m : v->members()) stack.push_back(&m.value);
    } else {
      ++n;
    }
  }
  return n;
}

std::uint64_t word_count(std::string_view text) {
  std::uint64_t n = 0;
  bool in_word = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const unsigned char byte = static_cast<unsigned char>(text[pos]);
    bool space;
    if (byte < 0x80) {
      space = byte == ' ' || (byte >= 0x09 && byte <= 0x0d);
      ++pos;
    } else {
      std::size_t len = 1;
      space = unicode::is_white_space(unicode::decode(text, pos, len));
      pos += len;
    }
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

}  // namespace

Proof proof(std::string_view text, const std::string* canonical) {
  // One reading serves the count and the certificate: a JSON text is
  // certified by its canonical form, any other text by its own bytes.
  Proof p;
  if (std::optional<json::Value> v = json::parse(text)) {
    p.count = atom_count(*v);
    p.cert = canonical != nullptr ? certificate::hash(*canonical)
                                  : certificate::hash(atom::canonicalize(*v));
  } else {
    p.count = word_count(text);
    p.cert = certificate::hash(text);
  }
  return p;
}

Proof proof(std::string_view text, const Measured& measured) {
  Proof p;
  if (measured.value) {
    p.count = atom_count(*measured.value);
    p.cert = measured.canonical ? certificate::hash(*measured.canonical)
                                : certificate::hash(atom::canonicalize(*measured.value));
  } else {
    p.count = word_count(text);
    p.cert = certificate::hash(text);
  }
  return p;
}

}  // namespace qb
