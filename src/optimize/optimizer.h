// The compression engine of one call: decides, for one tool output, what is
// sent in its place — a lossless wire, the host codec's output, a stub whose
// full text went to the offload store, or the block itself with the reason it
// was kept.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "optimize/admit.h"
#include "offload/offload.h"
#include "core/tokens.h"
#include "core/transform.h"

namespace qb {

class Embedder;
class ProseShrinker;

// Why a candidate saves nothing.
enum class NoSavingKind : std::uint8_t { Frozen = 0, NotWorth = 1, UnknownModel = 2 };

// Why a block was kept as it is.
class KeptReason {
 public:
  enum class Kind : std::uint8_t { None, Refused, NoSaving, Detector, DuplicateKeys };

  static KeptReason none() { return KeptReason(Kind::None); }
  static KeptReason refused(RefusalKind k) {
    KeptReason r(Kind::Refused);
    r.refusal_ = k;
    return r;
  }
  static KeptReason no_saving(NoSavingKind k) {
    KeptReason r(Kind::NoSaving);
    r.no_saving_ = k;
    return r;
  }
  static KeptReason detector() { return KeptReason(Kind::Detector); }
  static KeptReason duplicate_keys() { return KeptReason(Kind::DuplicateKeys); }

  Kind kind() const { return kind_; }
  bool is_none() const { return kind_ == Kind::None; }
  // Meaningful for Refused and NoSaving only.
  RefusalKind refusal() const { return refusal_; }
  NoSavingKind no_saving() const { return no_saving_; }

  // The text that statistics and usage events carry; empty for none (a block
  // kept for no reason is not reported).
  std::string_view text() const;

  friend bool operator==(const KeptReason&, const KeptReason&) = default;

 private:
  explicit KeptReason(Kind k) : kind_(k) {}
  Kind kind_;
  RefusalKind refusal_ = RefusalKind::Clmh;
  NoSavingKind no_saving_ = NoSavingKind::Frozen;
};

// The result for one block.
struct Compressed {
  std::string wire;
  std::string_view id;  // transform, text encoder or host codec id: a static text
  friend bool operator==(const Compressed&, const Compressed&) = default;
};
struct Verbatim {
  KeptReason reason;
  friend bool operator==(const Verbatim&, const Verbatim&) = default;
};
using Outcome = std::variant<Compressed, Offloaded, Verbatim>;

enum class OffloadMode : std::uint8_t { Off = 0, Auto = 1, Always = 2 };

// Either the saving in US dollars or why there is none.
using Priced = std::variant<double, NoSavingKind>;

// A lossless text encoder: a wire that decodes back to the text byte for
// byte, or nothing when the encoding does not apply.
struct TextEncoder {
  std::string_view id;  // a static text
  std::function<std::optional<std::string>(std::string_view)> encode;
};

// What one decision measured, handed back so that the caller neither counts
// nor canonicalises the same text again.
struct Measured {
  std::uint64_t block_tokens = 0;                // count of the block
  std::optional<std::uint64_t> output_tokens;    // count of the wire or stub, when there is one
  std::optional<std::string> canonical;          // the block's canonical JSON text, when computed
  // Set by the caller before the decision: hand the block's JSON reading back
  // in `value` rather than release it. Then `value` is empty exactly when the
  // block is no JSON text.
  bool keep_value = false;
  std::optional<json::Value> value;
  // Whether the block previews as a content table that covers it, when the
  // decision had to find out.
  std::optional<bool> covered;
};

class Optimizer {
 public:
  using Transforms = std::vector<std::unique_ptr<Transform>>;
  using Proposers = std::vector<std::unique_ptr<TextProposer>>;
  using TextEncoders = std::vector<TextEncoder>;

  // A byte counter, the built-in transforms and text encoders, no proposer,
  // offload mode auto, and a memory-only offload store of its own (a store
  // shared in replaces it; a null store offloads nothing).
  Optimizer(std::string model, std::uint32_t cached_reads, bool fresh_pricing);
  // The default model "claude-sonnet-4-5", one cached read, fresh pricing.
  static Optimizer make_default();

  Optimizer(Optimizer&&) noexcept = default;
  Optimizer& operator=(Optimizer&&) noexcept = default;
  Optimizer(const Optimizer&) = delete;
  Optimizer& operator=(const Optimizer&) = delete;
  ~Optimizer();

  // The built-in JSON transforms in their fixed order, each holding a share
  // of `counter` to weigh its own choices.
  static Transforms built_in_transforms(const SharedCounter& counter);
  // The text encoders, tried in this order; the first that passes wins.
  static TextEncoders built_in_text_encoders();

  // Builders: take the engine and hand it back, so a caller writes one
  // expression.
  // Rebuilds the built-in transforms around `counter` and makes it the
  // engine's counter.
  Optimizer with_counter(SharedCounter counter) &&;
  Optimizer with_text_proposer(std::unique_ptr<TextProposer> proposer) &&;
  Optimizer with_shared_store(std::shared_ptr<OffloadStore> store) &&;
  // Replace the transform or text-encoder lists (tests and internal engines).
  // `with_counter` rebuilds the built-in transforms, so it comes first.
  Optimizer with_transforms(Transforms transforms) &&;
  Optimizer with_text_encoders(TextEncoders encoders) &&;

  // Takes the name only when the rate table knows it.
  void set_model(std::string_view name);
  const std::string& model() const { return model_; }
  void set_proposers_enabled(bool on) { proposers_enabled_ = on; }
  bool proposers_enabled() const { return proposers_enabled_; }
  void set_offload_mode(OffloadMode mode) { offload_mode_ = mode; }
  // Null offloads nothing.
  void set_store(std::shared_ptr<OffloadStore> store) { store_ = std::move(store); }
  OffloadMode offload_mode() const { return offload_mode_; }
  const SharedCounter& counter() const { return counter_; }
  const std::shared_ptr<OffloadStore>& store() const { return store_; }
  const Transforms& transforms() const { return transforms_; }
  const Proposers& proposers() const { return proposers_; }

  // The saving test: what sending `candidate` instead of `original` saves.
  Priced priced(std::string_view original, std::string_view candidate) const;
  std::optional<double> saving_usd(std::string_view original, std::string_view candidate) const;
  // The same with the counter's counts of both texts already known.
  std::optional<double> saving_usd(std::string_view original, std::uint64_t original_count,
                                   std::string_view candidate, std::uint64_t candidate_count) const;
  std::uint64_t count(std::string_view text) const;

  // The decision for one block. Changes nothing in the engine; only the
  // offload store may keep what was offloaded.
  Outcome compress_block(std::string_view block) const;
  // The same, also reporting the token counts of the block and of the text
  // that replaces it, and the block's canonical form.
  Outcome compress_block(std::string_view block, Measured& measured) const;

  // The decision for one block given the user's latest question: a JSON
  // array of at least 8 rows keeps its rows most relevant to the query
  // inline and offloads the others behind one note; any block this does
  // not apply to, or that the split does not shrink, takes the ordinary
  // decision. The store keeps what it was given even then.
  Outcome compress_block_with_query(std::string_view block, std::string_view query) const;

  // Offloads the block and sends `text` in front of its marker, when the
  // offload mode allows it, the store gives the block back under the marker
  // and the result is cheaper than the block.
  std::optional<Outcome> offload_behind(std::string_view block, std::string text) const;

  // Switches for the paths that no engine of the library turns on: the
  // prose fallback is off and no shrinker is installed after construction.
  // Only tests call these; they also replace the ranking's embedder.
  void set_prose_fallback(bool on) { prose_fallback_ = on; }
  bool prose_fallback() const { return prose_fallback_; }
  Optimizer with_prose_shrinker(std::shared_ptr<const ProseShrinker> shrinker) &&;
  Optimizer with_embedder(std::shared_ptr<const Embedder> embedder) &&;

  // Offload decision. `wants_offload`: whether a winning wire measuring
  // `wire_measure` should still give way to an offload (always in mode
  // always; in mode auto only for a block that previews as a content table,
  // when the wire costs more than 45 % of the block plus the stub).
  bool wants_offload(std::string_view block, std::uint64_t wire_measure) const;
  Outcome try_offload(std::string_view block) const;
  Outcome ship_inline_or_offload(std::string_view block, std::string wire,
                                 std::string_view id) const;

 private:
  struct Call;

  Priced priced_in(Call& call, std::string_view candidate,
                   std::optional<std::uint64_t> candidate_count) const;
  std::uint64_t measure_in(Call& call, std::string_view text,
                           std::optional<std::uint64_t> known_count) const;
  bool wants_offload_in(Call& call, std::uint64_t wire_measure) const;
  Outcome try_offload_in(Call& call) const;
  std::optional<Offloaded> offload_block(Call& call) const;
  Outcome ship_in(Call& call, std::string wire, std::string_view id,
                  std::optional<std::uint64_t> wire_count) const;
  // `duplicate_keys`: some object of the block repeated a key (the parse
  // already kept only one of them in `value`).
  Outcome decide_json(Call& call, const json::Value& value, bool duplicate_keys) const;
  Outcome decide_text(Call& call) const;
  std::optional<Outcome> prose_fallback_in(Call& call) const;
  std::optional<Outcome> offload_behind_in(Call& call, std::string text) const;

  Transforms transforms_;
  Proposers proposers_;
  std::string model_;
  std::uint32_t cached_reads_;
  std::shared_ptr<OffloadStore> store_;
  SharedCounter counter_;
  std::shared_ptr<const Embedder> embedder_;
  std::shared_ptr<const ProseShrinker> prose_shrinker_;
  bool proposers_enabled_ = true;
  bool fresh_pricing_;
  bool prose_fallback_ = false;
  OffloadMode offload_mode_ = OffloadMode::Auto;
  TextEncoders text_encoders_;
};

// The size figure and certificate recorded for a block: the atom count of a
// JSON text or the word count of any other text, and the text's certificate.
struct Proof {
  std::uint64_t count = 0;
  std::string cert;
};
// `canonical`, when given, is the text's canonical JSON form already written
// by the decision (Measured::canonical), used instead of writing it again.
Proof proof(std::string_view text, const std::string* canonical = nullptr);
// The same from what the decision on `text` measured with `keep_value` set,
// without reading the text again.
Proof proof(std::string_view text, const Measured& measured);

}  // namespace qb
