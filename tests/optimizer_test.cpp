/*
 * Tests how the Optimizer decides each block: a compressed wire, an offload to a store, or the
 * block kept verbatim with a reason. It uses fakes for transforms, text proposers, stores,
 * counters, embedders and prose shrinkers. Each test starts from make_default, swaps parts in
 * through the with_* builders, and reads the Outcome through describe or split_of. JSON blocks go
 * through transforms and gates, and other text goes through the text encoders and then the
 * proposers. Either winner may give way to an offload, depending on the OffloadMode. The fakes
 * count their calls, so tests can also check which stages ran and how often.
 */
#include "optimize/optimizer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "offload/table.h"
#include "optimize/certificate.h"
#include "core/atom.h"
#include "platform/json.h"
#include "prose/distilled.h"
#include "prose/prose.h"
#include "prose/relevance.h"
#include "wires/columnar.h"
#include "support.h"

namespace qb {
namespace {

// ---------------------------------------------------------------------------
// Fakes

// Counts bytes but claims to be a tokenizer, so prices use exact counts.
class NativeBytes final : public TokenCounter {
 public:
  // Returns the byte length as the count, so a wire one byte shorter than its block counts one
  // token fewer.
  std::uint64_t count(std::string_view text) const override { return text.size(); }
  // native() true makes these byte counts act as tokenizer counts; the default ByteCounter reports
  // false, as the Defaults test checks.
  bool native() const override { return true; }
};

// Counts runs of non-space bytes: texts of different lengths can tie.
class Words final : public TokenCounter {
 public:
  // Only ' ' and '\n' separate words, so a tab stays inside a word; for example "a b" and "aa bb"
  // both count 2, and {"note": "one two three"} counts 4.
  std::uint64_t count(std::string_view text) const override {
    std::uint64_t n = 0;
    bool in = false;
    for (char c : text) {
      const bool space = c == ' ' || c == '\n';
      // A word is counted when a non-space byte follows a space or the start of the text.
      if (!space && !in) ++n;
      in = !space;
    }
    return n;
  }
  bool native() const override { return true; }
};

using EncodeFn = std::function<std::optional<Encoded>(const json::Value&)>;

// Transform whose encode result comes from an injected function, with its id and its trusted()
// answer fixed at construction.
class FakeTransform final : public Transform {
 public:
  // id_ keeps a view of the id passed in, not a copy; every id given in this file is a string
  // literal. trusted defaults to true.
  FakeTransform(std::string_view id, EncodeFn fn, bool trusted = true)
      : id_(id), fn_(std::move(fn)), trusted_(trusted) {}
  std::string_view id() const override { return id_; }
  std::optional<Encoded> try_encode(const json::Value& v) const override {
    // calls is mutable because try_encode is const; tests read it afterwards to see how often the
    // optimizer encoded with this fake.
    ++calls;
    return fn_(v);
  }
  bool trusted() const override { return trusted_; }
  mutable int calls = 0;

 private:
  std::string_view id_;
  EncodeFn fn_;
  bool trusted_;
};

// A faithful wire: decodes back to the value itself.
EncodeFn faithful(std::string wire) {
  // Pairs the fixed wire with the input value as its decoded value, so the round trip matches
  // whatever block is encoded.
  return [wire](const json::Value& v) { return Encoded{wire, v}; };
}
// A wire whose decoded value is something else.
EncodeFn decodes_to(std::string wire, std::string decoded) {
  // The decoded value is parsed from the given JSON text on every call, whatever the input, so the
  // round trip fails whenever that text differs from the block.
  return [wire, decoded](const json::Value&) { return Encoded{wire, test::parse_ok(decoded)}; };
}
EncodeFn nothing() {
  // An empty optional: the transform offers no wire for any value.
  return [](const json::Value&) { return std::optional<Encoded>(); };
}

using TextFn = std::function<std::optional<std::string>(std::string_view)>;

// Text proposer with injected encode and decode functions; encodes counts only encode calls, so
// tests can tell whether proposers were asked at all.
class FakeProposer final : public TextProposer {
 public:
  FakeProposer(std::string_view id, TextFn enc, TextFn dec)
      : id_(id), enc_(std::move(enc)), dec_(std::move(dec)) {}
  std::string_view id() const override { return id_; }
  std::optional<std::string> encode(std::string_view t) const override {
    ++encodes;
    return enc_(t);
  }
  std::optional<std::string> decode(std::string_view t) const override { return dec_(t); }
  mutable int encodes = 0;

 private:
  std::string_view id_;
  TextFn enc_;
  TextFn dec_;
};

// Offload store whose offload returns the preset answer or nothing, and whose covers returns
// covers_answer. Its resolve and prospective_stub_len always return no value, and offloads and
// covers_calls count the calls.
class FakeStore final : public OffloadStore {
 public:
  // Left empty, offload stores nothing; the tests expect the remembered reason or an empty reason
  // to remain in that case.
  std::optional<Offloaded> answer;
  // false makes covers deny holding the block, which the tests expect to end as a detector reason
  // or as the wire kept inline.
  bool covers_answer = true;
  int offloads = 0;
  int covers_calls = 0;

  std::optional<Offloaded> offload(std::string_view) override {
    ++offloads;
    return answer;
  }
  std::optional<std::string> resolve(std::string_view) override { return std::nullopt; }
  bool covers(std::string_view, std::string_view) override {
    ++covers_calls;
    return covers_answer;
  }
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prospective_stub_len(
      std::string_view) override {
    return std::nullopt;
  }
};

// Fixed marker for FakeStore answers; it is 27 bytes long, a length stub_estimate and the
// offload_behind test rely on.
constexpr std::string_view kMarker = "<<qbload:0123456789abcdef>>";

// A FakeStore whose every offload returns the given stub with kMarker.
std::shared_ptr<FakeStore> store_answering(std::string stub) {
  auto s = std::make_shared<FakeStore>();
  s->answer = Offloaded{std::move(stub), std::string(kMarker)};
  return s;
}

// Renders an Outcome as "compressed:<id>:<wire>", "offloaded:<stub>" or "verbatim:<reason text>",
// and reads anything that is neither Compressed nor Offloaded as Verbatim. A kept block with
// KeptReason::none() renders as "verbatim:".
std::string describe(const Outcome& o) {
  if (const auto* c = std::get_if<Compressed>(&o)) {
    return "compressed:" + std::string(c->id) + ":" + c->wire;
  }
  if (const auto* off = std::get_if<Offloaded>(&o)) return "offloaded:" + off->stub;
  return "verbatim:" + std::string(std::get<Verbatim>(o).reason.text());
}

// A wire the detector gate refuses: it claims a file line the block never had.
constexpr std::string_view kFabricated = "src/a.rs:12: boom";

// 86 bytes of JSON, canonical form under the offload floor.
constexpr std::string_view kBlock =
    R"({"rows":[{"name":"alpha","size":1},{"name":"beta","size":2},{"name":"gamma","size":3}]})";

// The optimizer under test plus raw pointers to its fake transforms. Tests keep the pointers to
// read call counts after ownership of the fakes has moved into opt.
struct Engine {
  Optimizer opt;
  std::vector<FakeTransform*> transforms;
};

// Starts from make_default, replaces the counter (ByteCounter unless one is given), then the
// transform list in the order given. That order matters for tie-breaks and for which refusal is
// remembered first.
Engine with(std::vector<std::unique_ptr<FakeTransform>> fakes,
            SharedCounter counter = std::make_shared<ByteCounter>()) {
  Engine e{Optimizer::make_default().with_counter(std::move(counter)), {}};
  Optimizer::Transforms list;
  for (auto& f : fakes) {
    e.transforms.push_back(f.get());
    list.push_back(std::move(f));
  }
  // with_transforms is called on an rvalue, so e.opt is moved from and then reassigned.
  e.opt = std::move(e.opt).with_transforms(std::move(list));
  return e;
}

// Wraps each FakeTransform argument in a unique_ptr through a comma fold over the pack, keeping
// argument order.
template <class... Fakes>
std::vector<std::unique_ptr<FakeTransform>> fakes(Fakes... fs) {
  std::vector<std::unique_ptr<FakeTransform>> v;
  (v.push_back(std::make_unique<FakeTransform>(std::move(fs))), ...);
  return v;
}

// ---------------------------------------------------------------------------
// Reasons and pricing

TEST(KeptReason, Texts) {
  // none() renders as the empty string, which is why kept blocks without a reason show as
  // "verbatim:" throughout this file.
  EXPECT_EQ(KeptReason::none().text(), "");
  EXPECT_EQ(KeptReason::refused(RefusalKind::Clmh).text(), "refused_clmh");
  EXPECT_EQ(KeptReason::refused(RefusalKind::Witness).text(), "refused_witness");
  EXPECT_EQ(KeptReason::refused(RefusalKind::Idempotency).text(), "refused_idempotency");
  EXPECT_EQ(KeptReason::no_saving(NoSavingKind::Frozen).text(), "no_saving_frozen");
  EXPECT_EQ(KeptReason::no_saving(NoSavingKind::NotWorth).text(), "no_saving_notworth");
  EXPECT_EQ(KeptReason::no_saving(NoSavingKind::UnknownModel).text(), "no_saving_unknown_model");
  EXPECT_EQ(KeptReason::detector().text(), "detector");
  EXPECT_EQ(KeptReason::duplicate_keys().text(), "duplicate_keys");
}

TEST(Optimizer, Defaults) {
  const Optimizer opt = Optimizer::make_default();
  // Checks the default model name, proposers on, Auto offload, a counter that is not native, no
  // proposers and a built-in Store.
  EXPECT_EQ(opt.model(), "claude-sonnet-4-5");
  EXPECT_TRUE(opt.proposers_enabled());
  EXPECT_EQ(opt.offload_mode(), OffloadMode::Auto);
  EXPECT_FALSE(opt.counter()->native());
  EXPECT_TRUE(opt.proposers().empty());
  // The default store must be a Store; the dynamic_cast yields null otherwise and the test stops.
  const auto* store = dynamic_cast<const Store*>(opt.store().get());
  ASSERT_NE(store, nullptr);
  EXPECT_FALSE(store->dir().has_value());
  // 86400 seconds is one day, and a default Store has no directory.
  EXPECT_EQ(store->ttl(), std::chrono::seconds(86400));
  // The first text encoder that passes wins, so their order is part of the
  // decision.
  std::vector<std::string_view> ids;
  for (const TextEncoder& e : Optimizer::built_in_text_encoders()) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"grouped", "tree", "lock"}));
}

TEST(Optimizer, SetModelKeepsOnlyKnownNames) {
  Optimizer opt = Optimizer::make_default();
  // Only an exact known name replaces the model: an unknown name, the empty string, a trailing
  // space or a change of case each leave the previous model in place.
  for (const char* bad : {"gpt-4o", "", "claude-haiku-4-5 ", "CLAUDE-HAIKU-4-5"}) {
    opt.set_model(bad);
    EXPECT_EQ(opt.model(), "claude-sonnet-4-5") << bad;
  }
  opt.set_model("claude-haiku-4-5");
  EXPECT_EQ(opt.model(), "claude-haiku-4-5");
}

TEST(Optimizer, PricedWithByteEstimates) {
  const Optimizer opt = Optimizer::make_default();
  const std::string original(100, 'x');
  // 100 bytes against 100 or 101 bytes saves nothing and prices as NotWorth. 99 bytes saves one
  // byte, priced at 0.25 * 3 / 1000000, and saving_usd returns that number, or no value when
  // nothing is saved.
  EXPECT_EQ(std::get<NoSavingKind>(opt.priced(original, std::string(100, 'y'))),
            NoSavingKind::NotWorth);
  EXPECT_EQ(std::get<NoSavingKind>(opt.priced(original, std::string(101, 'y'))),
            NoSavingKind::NotWorth);
  EXPECT_DOUBLE_EQ(std::get<double>(opt.priced(original, std::string(99, 'y'))),
                   0.25 * 3 / 1000000);
  EXPECT_DOUBLE_EQ(*opt.saving_usd(original, std::string(99, 'y')), 0.25 * 3 / 1000000);
  EXPECT_FALSE(opt.saving_usd(original, original).has_value());
}

TEST(Optimizer, PricedCacheAwareAndUnknownModel) {
  const Optimizer cached =
      Optimizer("claude-sonnet-4-5", 1, false).with_counter(std::make_shared<NativeBytes>());
  EXPECT_EQ(std::get<NoSavingKind>(cached.priced(std::string(10, 'x'), std::string(9, 'y'))),
            NoSavingKind::Frozen);
  const double l = 1 * (999 * 0.3 / 1000000);
  const double w = 1 * 3.75 / 1000000;
  EXPECT_DOUBLE_EQ(std::get<double>(cached.priced(std::string(1000, 'x'), "y")), l - w);

  // An unrecognised model name gives UnknownModel from priced and no value from saving_usd.
  const Optimizer unknown("no-such-model", 1, true);
  EXPECT_EQ(std::get<NoSavingKind>(unknown.priced(std::string(100, 'x'), "y")),
            NoSavingKind::UnknownModel);
  EXPECT_FALSE(unknown.saving_usd(std::string(100, 'x'), "y").has_value());
}

// ---------------------------------------------------------------------------
// JSON path

TEST(CompressJson, DuplicateKeysAtAnyDepthStopEverything) {
  // The repeated key sits at the top level, inside an array, and three levels down. Each block
  // must end verbatim with duplicate_keys before any transform runs or the store is asked.
  for (const char* block : {R"({"a":1,"a":2})", R"([{"x":{"k":1,"k":2}}])",
                            R"({"a":{"b":[{"c":1,"d":2,"c":3}]}})"}) {
    Engine e = with(fakes(FakeTransform("columnar", faithful("w"))));
    auto store = store_answering("s");
    e.opt = std::move(e.opt).with_shared_store(store);
    // The store would answer with a stub, so a zero offload count shows that the duplicate check
    // also blocks the offload fallback.
    EXPECT_EQ(describe(e.opt.compress_block(block)), "verbatim:duplicate_keys") << block;
    EXPECT_EQ(e.transforms[0]->calls, 0);
    EXPECT_EQ(store->offloads, 0);
  }
}

TEST(CompressJson, NoCandidateKeepsTheBlockWithoutReason) {
  // A scalar, and a value no transform encodes.
  for (const char* block : {"42", " [1, 2] ", "null"}) {
    Engine e = with(fakes(FakeTransform("columnar", nothing())));
    EXPECT_EQ(describe(e.opt.compress_block(block)), "verbatim:") << block;
    EXPECT_EQ(e.transforms[0]->calls, 1);
  }
  // The default optimizer also keeps a bare scalar verbatim without a reason.
  EXPECT_EQ(describe(Optimizer::make_default().compress_block("42")), "verbatim:");
}

TEST(CompressJson, RememberedReasons) {
  // "[1]" is not the block, so a wire decoding to it is refused with the Clmh kind.
  const std::string bad_clmh = "[1]";
  // swapped holds the same rows in another order; a wire decoding to it is refused with the
  // Witness kind rather than Clmh.
  const std::string swapped =  // same atoms, other order
      R"({"rows":[{"name":"beta","size":2},{"name":"alpha","size":1},{"name":"gamma","size":3}]})";
  struct Case {
    const char* name;
    std::vector<std::unique_ptr<FakeTransform>> list;
    std::string want;
  };
  std::vector<Case> cases;
  // A Clmh refusal from the first transform is kept even though the second then fails the detector
  // gate.
  cases.push_back({"clmh then detector",
                   fakes(FakeTransform("a", decodes_to("w1", bad_clmh)),
                         FakeTransform("b", faithful(std::string(kFabricated)))),
                   "verbatim:refused_clmh"});
  // With the order reversed, the detector failure comes first, so detector is the reason reported.
  cases.push_back({"detector then clmh",
                   fakes(FakeTransform("a", faithful(std::string(kFabricated))),
                         FakeTransform("b", decodes_to("w1", bad_clmh))),
                   "verbatim:detector"});
  cases.push_back({"first refusal wins",
                   fakes(FakeTransform("a", decodes_to("w1", swapped)),
                         FakeTransform("b", decodes_to("w2", bad_clmh))),
                   "verbatim:refused_witness"});
  // trusted() is false and the wire changes on each call, "0" then "1". Re-encoding therefore
  // gives a different wire, and the block ends with refused_idempotency.
  cases.push_back({"untrusted re-encode differs",
                   fakes(FakeTransform(
                       "a",
                       [n = 0](const json::Value& v) mutable {
                         return Encoded{std::to_string(n++), v};
                       },
                       false)),
                   "verbatim:refused_idempotency"});
  // A 200-byte wire against the 86-byte kBlock saves nothing, and a lack of saving leaves no
  // reason behind.
  cases.push_back({"no saving remembers nothing",
                   fakes(FakeTransform("a", faithful(std::string(200, 'w')))), "verbatim:"});
  // A no-saving candidate does not take the remembered slot: the later refusal is still the reason
  // reported.
  cases.push_back({"no saving then refusal",
                   fakes(FakeTransform("a", faithful(std::string(200, 'w'))),
                         FakeTransform("b", decodes_to("w", swapped))),
                   "verbatim:refused_witness"});
  // Refusals are only remembered; a later transform whose wire passes and saves still wins.
  cases.push_back({"a refusal does not stop a later winner",
                   fakes(FakeTransform("a", decodes_to("w1", bad_clmh)),
                         FakeTransform("b", faithful(std::string(kFabricated))),
                         FakeTransform("c", faithful("good"))),
                   "compressed:c:good"});
  // trusted() false still passes when re-encoding yields the same wire.
  cases.push_back({"untrusted but idempotent",
                   fakes(FakeTransform("a", faithful("same"), false)), "compressed:a:same"});
  for (Case& c : cases) {
    Engine e = with(std::move(c.list));
    EXPECT_EQ(describe(e.opt.compress_block(kBlock)), c.want) << c.name;
    // Every transform is asked in every case, so neither a refusal nor a no-saving wire stops the
    // loop early.
    for (FakeTransform* t : e.transforms) EXPECT_GE(t->calls, 1) << c.name;
  }
}

TEST(CompressJson, TrustedTransformIsEncodedOnce) {
  // A transform with trusted() true is encoded exactly once. In the idempotency case above, by
  // contrast, a second encoding is what exposes the changing wire.
  Engine e = with(fakes(FakeTransform("a", faithful("w"))));
  EXPECT_EQ(describe(e.opt.compress_block(kBlock)), "compressed:a:w");
  EXPECT_EQ(e.transforms[0]->calls, 1);
}

TEST(CompressJson, RememberedReasonAgainstTheOffloadFallback) {
  // An offload that saves beats a remembered refusal; one that saves nothing
  // reports its own reason; a store that loses the content says detector; a
  // store that takes nothing leaves the remembered reason.
  struct Case {
    const char* name;
    std::optional<std::string> stub;
    bool covers;
    OffloadMode mode;
    std::string want;
  } cases[] = {
      {"offloaded", "short stub", true, OffloadMode::Auto, "offloaded:short stub"},
      {"stub too big", std::string(300, 's'), true, OffloadMode::Auto,
       "verbatim:no_saving_notworth"},
      {"not covered", "short stub", false, OffloadMode::Auto, "verbatim:detector"},
      {"nothing stored", std::nullopt, true, OffloadMode::Auto, "verbatim:refused_clmh"},
      {"offload off", "short stub", true, OffloadMode::Off, "verbatim:refused_clmh"},
  };
  for (const Case& c : cases) {
    // Each case has one transform whose wire decodes to "[1]", so refused_clmh is remembered
    // before the store is tried.
    Engine e = with(fakes(FakeTransform("a", decodes_to("w", "[1]"))));
    auto store = std::make_shared<FakeStore>();
    // Without a stub the answer stays empty: the "nothing stored" case, which leaves the
    // remembered refusal.
    if (c.stub) store->answer = Offloaded{*c.stub, std::string(kMarker)};
    store->covers_answer = c.covers;
    e.opt = std::move(e.opt).with_shared_store(store);
    e.opt.set_offload_mode(c.mode);
    EXPECT_EQ(describe(e.opt.compress_block(kBlock)), c.want) << c.name;
    // The store is asked exactly once unless offload is Off, in which case it is never asked.
    EXPECT_EQ(store->offloads, c.mode == OffloadMode::Off ? 0 : 1) << c.name;
  }
}

TEST(CompressJson, TieBreaks) {
  struct Case {
    const char* name;
    std::vector<std::unique_ptr<FakeTransform>> list;
    std::string want;
  };
  std::vector<Case> cases;
  // Under the byte counter these four-byte wires score alike, so the id order decides: columnar,
  // doc, nested, norm, whatever the list position.
  cases.push_back({"equal score: columnar before doc",
                   fakes(FakeTransform("doc", faithful("dddd")),
                         FakeTransform("columnar", faithful("cccc"))),
                   "compressed:columnar:cccc"});
  cases.push_back({"equal score: doc before nested",
                   fakes(FakeTransform("nested", faithful("nnnn")),
                         FakeTransform("doc", faithful("dddd"))),
                   "compressed:doc:dddd"});
  cases.push_back({"equal score: nested before norm",
                   fakes(FakeTransform("norm", faithful("mmmm")),
                         FakeTransform("nested", faithful("nnnn"))),
                   "compressed:nested:nnnn"});
  // For other ids, a proper prefix sorts before the longer id, so "a" beats "ab".
  cases.push_back({"proper prefix sorts first",
                   fakes(FakeTransform("ab", faithful("2222")), FakeTransform("a", faithful("1111"))),
                   "compressed:a:1111"});
  // Three bytes beat four, so norm wins over columnar despite the id order.
  cases.push_back({"lower score beats the id",
                   fakes(FakeTransform("columnar", faithful("cccc")),
                         FakeTransform("norm", faithful("mmm"))),
                   "compressed:norm:mmm"});
  // Same id and same size; the first listed, "ab", is expected to win.
  cases.push_back({"complete tie keeps the earlier",
                   fakes(FakeTransform("x", faithful("ab")), FakeTransform("x", faithful("cd"))),
                   "compressed:x:ab"});
  // The fabricated wire is shorter but fails the detector gate, so the 40-byte wire wins, since it
  // still saves against the 86-byte block.
  cases.push_back({"gate refusal is not a candidate",
                   fakes(FakeTransform("a", faithful(std::string(kFabricated))),
                         FakeTransform("z", faithful(std::string(40, 'z')))),
                   "compressed:z:" + std::string(40, 'z')});
  for (Case& c : cases) {
    Engine e = with(std::move(c.list));
    EXPECT_EQ(describe(e.opt.compress_block(kBlock)), c.want) << c.name;
  }
}

TEST(CompressJson, EqualScoresAndIdsPreferTheShorterWire) {
  // Both wires count two words; the shorter one wins whichever comes first.
  const std::string block = R"({"note": "one two three four five six"})";
  // Both list orders are run, so the winner cannot come from list position.
  for (bool shorter_first : {true, false}) {
    auto list = shorter_first
                    ? fakes(FakeTransform("x", faithful("a b")), FakeTransform("x", faithful("aa bb")))
                    : fakes(FakeTransform("x", faithful("aa bb")), FakeTransform("x", faithful("a b")));
    // Under Words both wires count 2, so score and id tie and only the byte length, 3 against 5,
    // is left to decide.
    Engine e = with(std::move(list), std::make_shared<Words>());
    EXPECT_EQ(describe(e.opt.compress_block(block)), "compressed:x:a b");
  }
}

// A transform whose wire is written first and decoded back on request, or
// (not splitting) both at once, as any transform may be.
class SplitFake final : public Transform {
 public:
  // None offers no draft. Faithful confirms with the block itself. Lost drafts a wire whose
  // confirm fails. Refused confirms with a decoded value of [0], which is not the block.
  enum Mode { None, Faithful, Lost, Refused };
  SplitFake(std::string_view id, Mode mode, std::string wire, bool split)
      : id_(id), mode_(mode), wire_(std::move(wire)), split_(split) {}
  std::string_view id() const override { return id_; }
  bool trusted() const override { return true; }
  // The unsplit path drafts and confirms in one call, so every drafted wire gets confirmed.
  std::optional<Encoded> try_encode(const json::Value& v) const override {
    std::string canonical;
    std::optional<std::string> w = draft(v, canonical);
    if (!w) return std::nullopt;
    return confirm(v, std::move(*w), canonical);
  }
  // With split false, SplitFake reports that it does not split; try_encode then drafts and
  // confirms in one call.
  bool splits() const override { return split_; }
  // The canonical out-parameter is ignored by this fake.
  std::optional<std::string> draft(const json::Value&, std::string&) const override {
    if (mode_ == None) return std::nullopt;
    return wire_;
  }
  std::optional<Encoded> confirm(const json::Value& v, std::string w, std::string&) const override {
    // confirms counts every confirm on either path, so tests can see which wires were decoded
    // back.
    ++confirms;
    if (mode_ == Lost) return std::nullopt;
    if (mode_ == Refused) return Encoded{std::move(w), test::parse_ok("[0]")};
    return Encoded{std::move(w), v};
  }
  mutable int confirms = 0;

 private:
  std::string_view id_;
  Mode mode_;
  std::string wire_;
  bool split_;
};

// Deciding with every wire decoded back at once, in transform order, and
// with each decoded back only once it is the best still standing, must give
// the same outcome and reason: ties of score, id and size; wires lost,
// refused, fabricated (the gate refuses them) or costing more than the block.
TEST(CompressJson, DecodingOnlyWhatCanWinDecidesAsDecodingAll) {
  const std::string block = R"({"note": "one two three four five six"})";  // 7 words
  // Eight words against the block's seven, so a faithful wire of this text costs more than the
  // block.
  const std::string costly = "1 2 3 4 5 6 7 8";
  struct Slot {
    SplitFake::Mode mode;
    std::string wire;
  };
  // Per slot: nothing, a faithful wire, lost, refused, fabricated, costly,
  // costly and refused.
  auto slots_of = [&](const std::string& wire) {
    return std::vector<Slot>{{SplitFake::None, wire},
                             {SplitFake::Faithful, wire},
                             {SplitFake::Lost, wire},
                             {SplitFake::Refused, wire},
                             {SplitFake::Faithful, std::string(kFabricated)},
                             {SplitFake::Faithful, costly},
                             {SplitFake::Refused, costly}};
  };
  // The first two transforms share id "x" and the third is "w", which sorts first. With the third
  // wire "c d", three passing two-word wires tie and "w" wins on id; with "c" it wins on score
  // alone.
  const std::string_view ids[] = {"x", "x", "w"};
  std::size_t compressed = 0;
  std::size_t kept = 0;
  // Two choices of third wire times seven slots for each of three transforms gives 2 * 7 * 7 * 7 =
  // 686 combinations, each run without and with splitting.
  for (const char* third : {"c d", "c"}) {
    const std::string wires[] = {"aa bb", "a b", third};
    std::vector<std::vector<Slot>> per(3);
    for (int i = 0; i < 3; ++i) per[i] = slots_of(wires[i]);
    for (const Slot& a : per[0]) {
      for (const Slot& b : per[1]) {
        for (const Slot& c : per[2]) {
          std::string answers[2];
          for (const bool split : {false, true}) {
            Optimizer::Transforms list;
            list.push_back(std::make_unique<SplitFake>(ids[0], a.mode, a.wire, split));
            list.push_back(std::make_unique<SplitFake>(ids[1], b.mode, b.wire, split));
            list.push_back(std::make_unique<SplitFake>(ids[2], c.mode, c.wire, split));
            Optimizer opt = Optimizer::make_default()
                                .with_counter(std::make_shared<Words>())
                                .with_transforms(std::move(list));
            // answers[0] holds the unsplit run and answers[1] the split run, indexed by the bool.
            answers[split] = describe(opt.compress_block(block));
          }
          // Both runs must agree on the outcome and on the reason.
          ASSERT_EQ(answers[1], answers[0]) << a.wire << " | " << b.wire << " | " << c.wire;
          (answers[0].starts_with("compressed") ? compressed : kept) += 1;
        }
      }
    }
  }
  // Both kinds of result must be common among the combinations, so the agreement is checked for
  // compressed and kept blocks alike.
  EXPECT_GT(compressed, 100u);
  EXPECT_GT(kept, 100u);

  // A wire that cannot win is never decoded back when the best passes.
  Optimizer::Transforms list;
  // "aa bb cc" counts 3 words against 1 for "a", so it can never beat the other wire.
  list.push_back(std::make_unique<SplitFake>("x", SplitFake::Faithful, "aa bb cc", true));
  list.push_back(std::make_unique<SplitFake>("y", SplitFake::Faithful, "a", true));
  const auto* loser = static_cast<const SplitFake*>(list[0].get());
  Optimizer opt =
      Optimizer::make_default().with_counter(std::make_shared<Words>()).with_transforms(std::move(list));
  EXPECT_EQ(describe(opt.compress_block(block)), "compressed:y:a");
  // The losing wire was drafted but never confirmed.
  EXPECT_EQ(loser->confirms, 0);
}

TEST(CompressJson, ScoresAndSavingsUseTheCounter) {
  // With a tokenizer the wire must have fewer tokens, not fewer bytes.
  const std::string block = R"({"note": "one two three"})";  // 4 words
  // "a b c d e" is 9 bytes, fewer than the block's 25, but 5 words against the block's 4, so it
  // saves nothing and the block stays.
  Engine e = with(fakes(FakeTransform("x", faithful("a b c d e"))), std::make_shared<Words>());
  EXPECT_EQ(describe(e.opt.compress_block(block)), "verbatim:");
  // This 36-byte single word counts 1, so the wire wins although it is longer in bytes than the
  // block.
  Engine f = with(fakes(FakeTransform("x", faithful("abcdefghijklmnopqrstuvwxyz0123456789"))),
                  std::make_shared<Words>());
  EXPECT_EQ(describe(f.opt.compress_block(block)),
            "compressed:x:abcdefghijklmnopqrstuvwxyz0123456789");
}

TEST(CompressJson, DeepOrBrokenJsonIsText) {
  // Too deep for the reader, or not JSON at all: the transforms never see it.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  for (const std::string& block : {deep, std::string(R"({"a":1} x)"), std::string("{")}) {
    Engine e = with(fakes(FakeTransform("a", faithful("w"))));
    int text_calls = 0;
    // Replaces the text encoders with one "grouped" encoder that only counts its calls and offers
    // no wire.
    e.opt = std::move(e.opt).with_text_encoders(
        {{"grouped", [&](std::string_view) { ++text_calls; return std::optional<std::string>(); }}});
    EXPECT_EQ(describe(e.opt.compress_block(block)), "verbatim:");
    // The transform is never asked and the text encoder is asked once, so blocks that fail to
    // parse take the text path.
    EXPECT_EQ(e.transforms[0]->calls, 0);
    EXPECT_EQ(text_calls, 1);
  }
}

// ---------------------------------------------------------------------------
// Text path

const std::string kText =
    "build/output/alpha.o\nbuild/output/beta.o\nbuild/output/gamma.o\nbuild/output/delta.o\n";


// Encoders named grouped, tree, lock answering the given wires.
Optimizer text_engine(std::vector<std::optional<std::string>> wires, std::vector<int>& calls) {
  // Only three ids exist, so at most three wires may be given.
  static constexpr std::string_view kIds[] = {"grouped", "tree", "lock"};
  // calls gets one zeroed counter per encoder. The lambdas hold a reference to it, so the vector
  // must outlive every compress_block call on the returned optimizer.
  calls.assign(wires.size(), 0);
  Optimizer::TextEncoders list;
  for (std::size_t i = 0; i < wires.size(); ++i) {
    list.push_back({kIds[i], [&calls, i, w = wires[i]](std::string_view) {
                      ++calls[i];
                      return w;
                    }});
  }
  return Optimizer::make_default().with_text_encoders(std::move(list));
}

TEST(CompressText, FirstPassingEncoderWins) {
  // The first encoder whose wire passes the gate and saves wins, even when a later one is smaller.
  // A missing wire, a 200-byte wire against the 83-byte kText, or a fabricated wire is skipped,
  // and none of these leaves a reason.
  struct Case {
    const char* name;
    std::vector<std::optional<std::string>> wires;
    std::string want;
  } cases[] = {
      {"first wins though larger", {"GGGGGGGG", "TT", std::nullopt}, "compressed:grouped:GGGGGGGG"},
      {"no wire, then a wire", {std::nullopt, "TT", "LL"}, "compressed:tree:TT"},
      {"no saving skipped", {std::string(200, 'G'), "TT", std::nullopt}, "compressed:tree:TT"},
      {"gate refusal skipped", {std::string(kFabricated), std::nullopt, "LL"}, "compressed:lock:LL"},
      {"all fail, nothing remembered",
       {std::string(kFabricated), std::string(200, 'T'), std::nullopt},
       "verbatim:"},
  };
  for (const Case& c : cases) {
    std::vector<int> calls;
    const Optimizer opt = text_engine(c.wires, calls);
    EXPECT_EQ(describe(opt.compress_block(kText)), c.want) << c.name;
    // Every encoder runs before any is judged.
    EXPECT_EQ(calls, std::vector<int>({1, 1, 1})) << c.name;
  }
}

TEST(CompressText, EmptyBlock) {
  std::vector<int> calls;
  const Optimizer opt = text_engine({std::nullopt, std::nullopt, std::nullopt}, calls);
  // An empty block is still offered to every encoder; with no wire, it stays verbatim without a
  // reason.
  EXPECT_EQ(describe(opt.compress_block("")), "verbatim:");
  EXPECT_EQ(calls, std::vector<int>({1, 1, 1}));
}

// Ignores its input and returns w on every call.
TextFn constant(std::optional<std::string> w) {
  return [w](std::string_view) { return w; };
}
// wire is what encode returns and decoded is what decode returns, each constant for the proposer.
struct ProposerCase {
  std::string_view id;
  std::optional<std::string> wire;
  std::optional<std::string> decoded;
};

// Adds each proposer in list order through with_text_proposer. When seen is given, it receives raw
// pointers to the fakes so their encode counts can be read after ownership moves into opt.
Optimizer with_proposers(Optimizer opt, const std::vector<ProposerCase>& ps,
                         std::vector<FakeProposer*>* seen = nullptr) {
  for (const ProposerCase& p : ps) {
    auto fake = std::make_unique<FakeProposer>(p.id, constant(p.wire), constant(p.decoded));
    if (seen) seen->push_back(fake.get());
    opt = std::move(opt).with_text_proposer(std::move(fake));
  }
  return opt;
}

TEST(CompressText, Proposers) {
  // changed differs from kText in exactly one byte, at index 3.
  const std::string changed = [] {
    std::string s = kText;
    s[3] = 'X';
    return s;
  }();
  // A proposer wins only if decode gives back exactly the text, so one changed byte or an extra
  // line feed keeps the block. Ties fall to the lower measure, then the id, then the smaller wire
  // ("xa" before "xb"), then list order.
  struct Case {
    const char* name;
    std::vector<ProposerCase> ps;
    std::string want;
  } cases[] = {
      {"faithful codec", {{"custom", "CC", kText}}, "compressed:custom:CC"},
      {"one byte changed", {{"custom", "CC", changed}}, "verbatim:"},
      {"trailing line feed", {{"custom", "CC", kText + "\n"}}, "verbatim:"},
      {"no decode", {{"custom", "CC", std::nullopt}}, "verbatim:"},
      {"no encode, then one", {{"a", std::nullopt, kText}, {"b", "BB", kText}}, "compressed:b:BB"},
      {"no saving", {{"custom", std::string(200, 'C'), kText}}, "verbatim:"},
      {"gate refusal", {{"custom", std::string(kFabricated), kText}}, "verbatim:"},
      {"equal measure: id first", {{"b", "22", kText}, {"a", "11", kText}}, "compressed:a:11"},
      {"equal measure and id: smaller wire",
       {{"custom", "xb", kText}, {"custom", "xa", kText}},
       "compressed:custom:xa"},
      {"complete tie keeps the earlier",
       {{"custom", "xa", kText}, {"custom", "xa", kText}},
       "compressed:custom:xa"},
      {"lower measure beats the id", {{"a", "111", kText}, {"b", "22", kText}}, "compressed:b:22"},
  };
  for (const Case& c : cases) {
    std::vector<int> calls;
    // text_engine({std::nullopt}) leaves a single grouped encoder that never offers a wire, so
    // every result here comes from the proposers.
    const Optimizer opt = with_proposers(text_engine({std::nullopt}, calls), c.ps);
    EXPECT_EQ(describe(opt.compress_block(kText)), c.want) << c.name;
  }
}

TEST(CompressText, ProposersComeLastAndCanBeSwitchedOff) {
  {
    std::vector<int> calls;
    std::vector<FakeProposer*> seen;
    const Optimizer opt =
        with_proposers(text_engine({"GG"}, calls), {{"custom", "C", kText}}, &seen);
    // The grouped encoder's wire wins, so the proposer is never asked to encode.
    EXPECT_EQ(describe(opt.compress_block(kText)), "compressed:grouped:GG");
    EXPECT_EQ(seen[0]->encodes, 0);
  }
  {
    std::vector<int> calls;
    std::vector<FakeProposer*> seen;
    Optimizer opt = with_proposers(text_engine({std::nullopt}, calls), {{"custom", "C", kText}}, &seen);
    // With proposers switched off, the block stays without a reason and the proposer is never
    // asked.
    opt.set_proposers_enabled(false);
    EXPECT_EQ(describe(opt.compress_block(kText)), "verbatim:");
    EXPECT_EQ(seen[0]->encodes, 0);
  }
  {
    // Proposers never see JSON blocks.
    std::vector<FakeProposer*> seen;
    // "42" parses as JSON, so the proposer is never asked, though it would decode faithfully to
    // "42".
    const Optimizer opt = with_proposers(Optimizer::make_default(), {{"custom", "C", "42"}}, &seen);
    EXPECT_EQ(describe(opt.compress_block("42")), "verbatim:");
    EXPECT_EQ(seen[0]->encodes, 0);
  }
}

TEST(CompressText, ProposerMeasureIsBytesWithoutATokenizer) {
  // Under the byte counter "a b" (3 bytes) beats "aaaa" (4); under Words
  // both count 2 and 1 respectively.
  std::vector<int> calls;
  const Optimizer bytes = with_proposers(text_engine({std::nullopt}, calls),
                                         {{"p", "aaaa", kText}, {"q", "a b", kText}});
  // Under the default byte counter, which is not native, q wins on 3 bytes against 4; the same
  // pair under Words below turns the other way.
  EXPECT_EQ(describe(bytes.compress_block(kText)), "compressed:q:a b");
  const Optimizer words =
      with_proposers(text_engine({std::nullopt}, calls).with_counter(std::make_shared<Words>()),
                     {{"p", "aaaa", kText}, {"q", "a b", kText}});
  EXPECT_EQ(describe(words.compress_block(kText)), "compressed:p:aaaa");
}

// ---------------------------------------------------------------------------
// Offload decision

TEST(Offload, ModesAndTheStore) {
  // The store answers every offload with "stub", so only the mode and the covers answer vary here.
  auto store = store_answering("stub");
  Optimizer opt = Optimizer::make_default().with_shared_store(store);

  opt.set_offload_mode(OffloadMode::Off);
  // Off: wants_offload is false even for a huge measure, try_offload keeps the block without a
  // reason, ship_inline_or_offload returns the wire as given, and the store is never asked.
  EXPECT_FALSE(opt.wants_offload(kText, 1000000));
  EXPECT_EQ(describe(opt.try_offload(kText)), "verbatim:");
  EXPECT_EQ(describe(opt.ship_inline_or_offload(kText, "W", "tree")), "compressed:tree:W");
  EXPECT_EQ(store->offloads, 0);

  opt.set_offload_mode(OffloadMode::Auto);
  // Auto never wants an offload for text, so the wire ships inline, yet a direct try_offload still
  // offloads.
  EXPECT_FALSE(opt.wants_offload(kText, 1000000));  // never for text
  EXPECT_EQ(describe(opt.ship_inline_or_offload(kText, "W", "tree")), "compressed:tree:W");
  EXPECT_EQ(describe(opt.try_offload(kText)), "offloaded:stub");

  opt.set_offload_mode(OffloadMode::Always);
  // Always wants an offload even at measure 0, and the stub replaces the wire.
  EXPECT_TRUE(opt.wants_offload(kText, 0));
  EXPECT_EQ(describe(opt.ship_inline_or_offload(kText, "W", "tree")), "offloaded:stub");

  // A refused offload leaves the wire in place.
  store->covers_answer = false;
  // With covers false, ship_inline_or_offload falls back to the wire, while try_offload reports
  // detector.
  EXPECT_EQ(describe(opt.ship_inline_or_offload(kText, "W", "tree")), "compressed:tree:W");
  EXPECT_EQ(describe(opt.try_offload(kText)), "verbatim:detector");
}

TEST(Offload, NoStoreOffloadsNothing) {
  // No store at all: even Always mode and a 2000-byte block stay verbatim without a reason.
  Optimizer opt = Optimizer::make_default().with_shared_store(nullptr);
  opt.set_offload_mode(OffloadMode::Always);
  EXPECT_EQ(describe(opt.try_offload(std::string(2000, 'x'))), "verbatim:");
}

// A JSON array of records that previews as a content table, padded with
// white space to a multiple of 20 bytes so that 45 % of it is whole.
std::string table_block(int rows) {
  // Each record has an id, a host name built from i * 13, and a fixed zone.
  std::string b = "[";
  for (int i = 0; i < rows; ++i) {
    b.append(i ? ", " : "").append(R"({"id": )").append(std::to_string(i));
    b.append(R"(, "host": "node-)").append(std::to_string(i * 13)).append(R"(", "zone": "eu-west"})");
  }
  b.append("]");
  // Pads with spaces to the next multiple of 20, adding none when already aligned; for example,
  // 1234 bytes get 6 spaces to reach 1240, whose 45 % is 558.
  b.append((20 - b.size() % 20) % 20, ' ');
  return b;
}

// The stub that the engine weighs a wire against: the table and a marker.
std::uint64_t stub_estimate(std::string_view block) {
  // A missing preview fails the test and yields 0.
  const auto table = offload::covering_preview(block);
  EXPECT_TRUE(table) << block;
  // The table, one line feed, and 27 bytes, the length of kMarker.
  return table ? table->size() + 1 + 27 : 0;
}

TEST(Offload, AutoWantsATableAndAWirePastTheBoundary) {
  Optimizer opt = Optimizer::make_default().with_counter(std::make_shared<NativeBytes>());
  const std::string block = table_block(120);
  const std::uint64_t b = block.size();
  // Checks that 45 % of b computed in doubles equals the integer b * 9 / 20, so the boundary below
  // is exact.
  ASSERT_EQ(0.45 * static_cast<double>(b), static_cast<double>(b * 9 / 20));
  const std::uint64_t boundary = b * 9 / 20 + stub_estimate(block);
  std::string numbers = "[";
  // numbers is JSON with 300 plain numbers, with no records to preview as a table.
  for (int i = 0; i < 300; ++i) numbers.append(i ? "," : "").append(std::to_string(i));
  numbers.append("]");

  opt.set_offload_mode(OffloadMode::Off);
  // Off refuses even a measure ten times the block's size.
  EXPECT_FALSE(opt.wants_offload(block, b * 10));
  opt.set_offload_mode(OffloadMode::Always);
  EXPECT_TRUE(opt.wants_offload(kText, 0));
  opt.set_offload_mode(OffloadMode::Auto);
  EXPECT_FALSE(opt.wants_offload(kText, 1000000));   // text
  EXPECT_FALSE(opt.wants_offload(numbers, 1000000));  // JSON, but no table
  // Three records make a table under the offload floor.
  EXPECT_FALSE(opt.wants_offload(table_block(3), 1000000));  // a table under the floor
  // Auto wants the offload only for a measure strictly greater than the boundary.
  EXPECT_FALSE(opt.wants_offload(block, boundary));  // exactly 45 % plus the stub: inline
  EXPECT_TRUE(opt.wants_offload(block, boundary + 1));
}

// A wire within 45 % of the block stays inline without the preview being
// built; the answer is the whole rule's all the way from below 45 % to past
// 45 % plus the stub, for blocks whose 45 % is whole and whose is not.
TEST(Offload, WireWithinTheShareIsDecidedAsWithThePreview) {
  Optimizer opt = Optimizer::make_default().with_counter(std::make_shared<NativeBytes>());
  opt.set_offload_mode(OffloadMode::Auto);
  // pad takes 0, 3, 6, 9, 12, 15 and 18, so most blocks are not a multiple of 20 and their 45 %
  // has a fraction.
  for (int pad = 0; pad < 20; pad += 3) {
    const std::string block = table_block(60) + std::string(static_cast<std::size_t>(pad), ' ');
    const double share = 0.45 * static_cast<double>(block.size());
    const double stub = static_cast<double>(stub_estimate(block));
    // Measures run from 3 below the 45 % share to 3 past share plus stub, covering both sides of
    // each threshold.
    const auto low = static_cast<std::uint64_t>(share) - 3;
    const auto high = static_cast<std::uint64_t>(share + stub) + 3;
    for (std::uint64_t m = low; m <= high; ++m) {
      // The expected answer is the whole rule computed in doubles: offload only when the measure
      // exceeds share plus stub.
      ASSERT_EQ(opt.wants_offload(block, m), static_cast<double>(m) > share + stub)
          << "pad " << pad << " measure " << m;
    }
  }
}

TEST(Offload, BuiltInStoreAndTheFloor) {
  Optimizer opt = Optimizer::make_default();
  ASSERT_NE(opt.store(), nullptr);
  // 512 bytes is the smallest block the built-in store offloads here; 511 stays verbatim without a
  // reason.
  const std::string at_floor(512, 'x');
  EXPECT_EQ(describe(opt.try_offload(std::string(511, 'x'))), "verbatim:");
  const Outcome o = opt.try_offload(at_floor);
  ASSERT_TRUE(std::holds_alternative<Offloaded>(o)) << describe(o);
  const Offloaded& off = std::get<Offloaded>(o);
  // The built-in stub ends with a line feed and the marker, and the store reports that the marker
  // covers the block.
  EXPECT_TRUE(off.stub.ends_with("\n" + off.marker));
  EXPECT_TRUE(opt.store()->covers(off.marker, at_floor));
}

TEST(Offload, AutoDecisionWithTheBuiltInStore) {
  const std::string block = table_block(120);
  const std::uint64_t boundary = block.size() * 9 / 20 + stub_estimate(block);
  // The wire one past the boundary must still be smaller than the block; otherwise it would save
  // nothing and never be a candidate.
  ASSERT_LT(boundary + 1, block.size());
  // run builds one columnar fake with the given encoder under native byte counts. For an offload,
  // it checks that the built-in store covers the block, then reports just "offloaded" without the
  // stub text.
  auto run = [&block](EncodeFn fn) {
    Engine e = with(fakes(FakeTransform("columnar", std::move(fn))), std::make_shared<NativeBytes>());
    const Outcome o = e.opt.compress_block(block);
    if (const auto* off = std::get_if<Offloaded>(&o)) {
      EXPECT_TRUE(e.opt.store()->covers(off->marker, block));
      return std::string("offloaded");
    }
    return describe(o);
  };
  // No candidate: offloaded, since the stub saves.
  EXPECT_EQ(run(nothing()), "offloaded");
  // A wire that saves too little gives way; one at the boundary stays.
  EXPECT_EQ(run(faithful(std::string(boundary + 1, 'w'))), "offloaded");
  // A wire of exactly boundary bytes is not past it, so it ships inline.
  EXPECT_EQ(run(faithful(std::string(boundary, 'w'))), "compressed:columnar:" + std::string(boundary, 'w'));
}

TEST(Offload, EveryWinnerGivesWayWhenOffloadIsForced) {
  // run installs a store answering "stub" and forces Always before compressing.
  auto run = [](Optimizer opt, std::string_view block) {
    opt = std::move(opt).with_shared_store(store_answering("stub"));
    opt.set_offload_mode(OffloadMode::Always);
    return describe(opt.compress_block(block));
  };
  Engine e = with(fakes(FakeTransform("a", faithful("w"))));
  // A winning JSON wire gives way to the stub.
  EXPECT_EQ(run(std::move(e.opt), kBlock), "offloaded:stub");
  std::vector<int> calls;
  // A text encoder's winner, a proposer's winner, and a text block with no winner at all each end
  // offloaded.
  EXPECT_EQ(run(text_engine({"GG"}, calls), kText), "offloaded:stub");
  EXPECT_EQ(run(with_proposers(text_engine({std::nullopt}, calls), {{"custom", "C", kText}}), kText),
            "offloaded:stub");
  EXPECT_EQ(run(text_engine({std::nullopt}, calls), kText), "offloaded:stub");
}

TEST(Offload, AStubThatSavesNothingKeepsTheWinner) {
  // A 500-byte stub is larger than the 83-byte kText, so even a forced offload saves nothing.
  auto store = store_answering(std::string(500, 's'));
  std::vector<int> calls;
  Optimizer opt = text_engine({"GG"}, calls).with_shared_store(store);
  opt.set_offload_mode(OffloadMode::Always);
  // The encoder's wire is kept; asked directly, the offload reports no_saving_notworth.
  EXPECT_EQ(describe(opt.compress_block(kText)), "compressed:grouped:GG");
  EXPECT_EQ(describe(opt.try_offload(kText)), "verbatim:no_saving_notworth");
}

// ---------------------------------------------------------------------------
// Counts handed back

TEST(Optimizer, Measured) {
  Engine e = with(fakes(FakeTransform("a", faithful("wire"))), std::make_shared<NativeBytes>());
  // The same Measured is reused across calls, and each call sets its fields anew, as the cleared
  // canonical and output_tokens below show.
  Measured counts;
  EXPECT_EQ(describe(e.opt.compress_block(kBlock, counts)), "compressed:a:wire");
  EXPECT_EQ(counts.block_tokens, kBlock.size());
  // Under NativeBytes, output_tokens is the 4 bytes of "wire", and canonical matches
  // certificate::canonical of the block.
  EXPECT_EQ(counts.output_tokens, 4u);
  EXPECT_EQ(counts.canonical, certificate::canonical(kBlock));

  EXPECT_EQ(describe(e.opt.compress_block(" { \"a\":1, \"a\":2}", counts)), "verbatim:duplicate_keys");
  // A duplicate-key block records no canonical form.
  EXPECT_FALSE(counts.canonical.has_value());

  EXPECT_EQ(describe(e.opt.compress_block("42", counts)), "verbatim:");
  // "42" counts 2 bytes, and since nothing was produced, output_tokens is empty.
  EXPECT_EQ(counts.block_tokens, 2u);
  EXPECT_FALSE(counts.output_tokens.has_value());

  auto store = store_answering("stub!");
  Optimizer opt = Optimizer::make_default().with_shared_store(store);
  opt.set_offload_mode(OffloadMode::Always);
  // Under the default ByteCounter, block_tokens equals kText's 83 bytes and output_tokens the 5
  // bytes of "stub!"; a text block records no canonical.
  EXPECT_EQ(describe(opt.compress_block(kText, counts)), "offloaded:stub!");
  EXPECT_EQ(counts.block_tokens, kText.size());
  EXPECT_EQ(counts.output_tokens, 5u);
  EXPECT_FALSE(counts.canonical.has_value());
}

// The decision tells whether the block previews as a content table when it
// found out, so the rewrite's cache guard need not read the block again: it
// must say what offload::covers_content says.
TEST(Optimizer, MeasuredCoveredAgreesWithTheContentTable) {
  // Builds a 40-record array, a 3-record array, and a 60-key object whose values are small arrays.
  std::string rows = "[";
  std::string small = "[";
  std::string object = "{";
  for (int i = 0; i < 60; ++i) {
    const std::string n = std::to_string(i);
    if (i < 40) {
      rows.append(i ? "," : "").append(R"({"name":"n)").append(n);
      rows.append(R"(","size":)").append(n).append("}");
    }
    if (i < 3) small.append(i ? "," : "").append(R"({"id":)").append(n).append("}");
    object.append(i ? "," : "").append(R"("key)").append(n).append(R"(":[1,2])");
  }
  rows += "]";
  small += "]";
  object += "}";
  // The candidates are records, too few records, an object, non-JSON text and a plain number
  // array.
  const std::string texts[] = {rows, small, object, std::string(900, 'x'), "[1,2,3]"};
  Optimizer opt = Optimizer::make_default().with_shared_store(Store::make_default());
  // Always mode with the built-in store, so every block goes through the offload decision that may
  // record covered.
  opt.set_offload_mode(OffloadMode::Always);
  for (const std::string& text : texts) {
    Measured measured;
    const Outcome o = opt.compress_block(text, measured);
    if (std::holds_alternative<Offloaded>(o)) {
      // Every offload must report covered; whenever covered is set, offloaded or not, it must
      // match offload::covers_content on the same text.
      ASSERT_TRUE(measured.covered.has_value()) << text;
    }
    if (measured.covered) {
      EXPECT_EQ(*measured.covered, offload::covers_content(text)) << text;
    }
  }
}

// ---------------------------------------------------------------------------
// Proof

TEST(Proof, CountsAndCertificate) {
  // Both JSON cases count 3.
  EXPECT_EQ(proof(R"({"a":[1,2]})").count, 3u);
  EXPECT_EQ(proof(R"({"a":{}, "b":[[],null]})").count, 3u);
  // Text counts words separated by white space, with spaces, tabs and line feeds alike.
  EXPECT_EQ(proof("one  two\tthree\n").count, 3u);
  // A no-break space and an ideographic space also separate words, leaving "a" and "b".
  EXPECT_EQ(proof("\xc2\xa0" "a\xe3\x80\x80" "b ").count, 2u);  // NBSP and ideographic space
  const Proof empty = proof("");
  EXPECT_EQ(empty.count, 0u);
  // The empty block counts 0, and its certificate equals certify of the empty string.
  EXPECT_EQ(empty.cert, certificate::certify(""));
  // Key order and white space do not change the certificate: the spaced, unsorted object certifies
  // as the compact sorted one.
  EXPECT_EQ(proof(R"({ "b":1, "a":2 })").cert, certificate::certify(R"({"a":2,"b":1})"));
}

// ---------------------------------------------------------------------------
// Query split

// Scores each row by a fixed rule; dominant, so its scores are the ranking.
class RuleEmbedder final : public Embedder {
 public:
  // Scores come from the rule alone; the query argument is ignored.
  explicit RuleEmbedder(std::function<double(std::string_view)> rule) : rule_(std::move(rule)) {}
  std::vector<double> semantic(std::string_view,
                               std::span<const std::string_view> documents) const override {
    std::vector<double> scores;
    // One score per document, in document order.
    for (std::string_view d : documents) scores.push_back(rule_(d));
    return scores;
  }
  bool dominant() const override { return true; }

 private:
  std::function<double(std::string_view)> rule_;
};

// Shares a RuleEmbedder over the given rule.
std::shared_ptr<const Embedder> scoring(std::function<double(std::string_view)> rule) {
  return std::make_shared<RuleEmbedder>(std::move(rule));
}
// Every row scores 1, so all rows tie.
std::shared_ptr<const Embedder> all_equal() {
  return scoring([](std::string_view) { return 1.0; });
}
// Relevant: the rows tagged "needle".
std::shared_ptr<const Embedder> needles() {
  return scoring([](std::string_view d) { return d.find("needle") != d.npos ? 1.0 : 0.0; });
}

// Rows wide enough that six of them pass the offload floor; every fourth,
// from row 1 on, is tagged "needle".
std::vector<std::string> wide_rows(int n) {
  std::vector<std::string> rows;
  for (int i = 0; i < n; ++i) {
    // Rows 1, 5, 9 and so on are tagged needle: 10 of 40, 2 of 8.
    rows.push_back(R"({"id":)" + std::to_string(i) + R"(,"tag":")" + (i % 4 == 1 ? "needle" : "hay") +
                   R"(","note":"checked the replica set and the backup window for shard )" +
                   std::to_string(i) + R"("})");
  }
  return rows;
}

std::string array_of(const std::vector<std::string>& rows, std::size_t from = 0,
                     std::size_t to = std::string::npos) {
  std::string out = "[";
  // Takes the half-open range [from, to), clamped to the row count; with the defaults it takes the
  // whole list.
  for (std::size_t i = from; i < std::min(to, rows.size()); ++i) {
    // A comma precedes every row but the first one taken.
    if (i > from) out += ",";
    out += rows[i];
  }
  return out + "]";
}

std::string canonical_of(std::string_view json_text) {
  // Canonical form of the parsed JSON text, so comparisons ignore formatting.
  return atom::canonicalize(test::parse_ok(json_text));
}

// The inline rows of a split, whether they went as a columnar wire or as
// canonical JSON.
std::string head_rows(std::string_view head) {
  // Tries the columnar wire first and falls back to reading the head as JSON.
  if (std::optional<json::Value> v = columnar::decode(head)) return atom::canonicalize(*v);
  return canonical_of(head);
}

// moved is the row count read from the bracketed line, and head is the text before it.
struct Split {
  std::string head;
  std::uint64_t moved = 0;
  std::string rest;  // what the store gives back under the marker
};

// Takes a split note apart and checks its frame: head, bracketed line,
// marker, nothing after it.
std::optional<Split> split_of(const Optimizer& opt, const Outcome& o) {
  // Any outcome other than an offload has no split.
  const auto* off = std::get_if<Offloaded>(&o);
  if (off == nullptr) return std::nullopt;
  const std::string& stub = off->stub;
  // The bracketed line is the last one starting with "[", and the fixed text must follow it.
  const std::size_t open = stub.rfind("\n[");
  const std::string_view line = " rows less relevant to the query, call resolve for them]\n";
  const std::size_t close = stub.find(line, open);
  // Both positions must be found; otherwise the stub is not a split note.
  if (open == stub.npos || close == stub.npos) return std::nullopt;
  // After the fixed text, only the marker may follow.
  EXPECT_EQ(stub.substr(close + line.size()), off->marker);
  Split s;
  s.head = stub.substr(0, open);
  // The number between "[" and " rows" is the count of rows moved out.
  s.moved = std::stoull(stub.substr(open + 2, close - open - 2));
  // The store's copy under the marker, or an empty string if it resolves nothing.
  s.rest = opt.store()->resolve(off->marker).value_or("");
  return s;
}

TEST(QuerySplit, KeepsAQuarterOfTheRowsUpToTwentyFour) {
  const struct {
    int rows;
    std::size_t inline_rows;
  } cases[] = {{8, 2}, {40, 10}, {95, 23}, {96, 24}, {100, 24}};
  for (const auto& c : cases) {
    const Optimizer opt = Optimizer::make_default().with_embedder(all_equal());
    const std::vector<std::string> rows = wide_rows(c.rows);
    const Outcome o = opt.compress_block_with_query(array_of(rows), "replica backup");
    const std::optional<Split> split = split_of(opt, o);
    ASSERT_TRUE(split) << c.rows << ": " << describe(o);
    // Equal scores keep the first rows; the rest go in array order.
    EXPECT_EQ(split->moved, rows.size() - c.inline_rows) << c.rows;
    EXPECT_EQ(head_rows(split->head), canonical_of(array_of(rows, 0, c.inline_rows))) << c.rows;
    // The moved rows keep their array order in the store.
    EXPECT_EQ(split->rest, canonical_of(array_of(rows, c.inline_rows))) << c.rows;
  }
}

TEST(QuerySplit, TheRelevantRowsStayInline) {
  const Optimizer opt = Optimizer::make_default().with_embedder(needles());
  const std::vector<std::string> rows = wide_rows(40);
  // Ten needle rows out of 40 score 1 and the rest score 0.
  const Outcome o = opt.compress_block_with_query(array_of(rows), "needle");
  const std::optional<Split> split = split_of(opt, o);
  ASSERT_TRUE(split) << describe(o);
  std::vector<std::string> kept, rest;
  // Rows with i % 4 == 1 stay inline, 10 of 40, leaving 30 to move.
  for (std::size_t i = 0; i < rows.size(); ++i) (i % 4 == 1 ? kept : rest).push_back(rows[i]);
  EXPECT_EQ(split->moved, 30u);
  EXPECT_EQ(head_rows(split->head), canonical_of(array_of(kept)));
  EXPECT_EQ(split->rest, canonical_of(array_of(rest)));
  // The note replaces the store's own stub and starts with the head.
  EXPECT_EQ(std::get<Offloaded>(o).stub.rfind(split->head + "\n[30 rows less relevant", 0), 0u);
}

TEST(QuerySplit, OtherBlocksTakeTheOrdinaryDecision) {
  std::string duplicate = array_of(wide_rows(12));
  // Inserts a second "id" key into the first row.
  duplicate.replace(duplicate.find(R"("tag")"), 5, R"("id":99,"tag")");
  // No case may split, and each must match compress_block. Seven rows do not split, though eight
  // do above. An object is not a top-level array, and text is not JSON. Scores of 0 everywhere
  // mark nothing as relevant. A repeated key stops everything, and a query with no three-byte word
  // scores 0.
  const struct {
    const char* name;
    std::string block;
    std::string query;
    std::shared_ptr<const Embedder> embedder;
  } cases[] = {
      {"seven rows", array_of(wide_rows(7)), "needle", all_equal()},
      {"an object", R"({"rows":)" + array_of(wide_rows(40)) + "}", "needle", all_equal()},
      {"not JSON", kText, "needle", all_equal()},
      {"nothing relevant", array_of(wide_rows(40)), "needle", scoring([](std::string_view) { return 0.0; })},
      {"a repeated key", duplicate, "needle", all_equal()},
      // No word of three bytes: every score is 0 whatever the embedder.
      {"no query word", array_of(wide_rows(40)), "a b ?", std::make_shared<DistilledEmbedder>()},
  };
  for (const auto& c : cases) {
    const Optimizer opt = Optimizer::make_default().with_embedder(c.embedder);
    const Outcome o = opt.compress_block_with_query(c.block, c.query);
    EXPECT_FALSE(split_of(opt, o)) << c.name;
    // The result must equal the ordinary decision for the same block.
    EXPECT_EQ(o, opt.compress_block(c.block)) << c.name;
  }
}

TEST(QuerySplit, AStoreThatLosesTheRowsStopsTheSplit) {
  auto store = store_answering("stub");
  // The store answers with a stub but denies covering the block.
  store->covers_answer = false;
  const Optimizer opt =
      Optimizer::make_default().with_embedder(all_equal()).with_shared_store(store);
  const std::string block = array_of(wide_rows(40));
  const Outcome o = opt.compress_block_with_query(block, "needle");
  // The store was asked, yet the answer is the ordinary decision.
  EXPECT_GE(store->offloads, 1);
  EXPECT_EQ(o, opt.compress_block(block));
}

TEST(QuerySplit, DefaultEmbedderKeepsTheRowsAboutTheQuestion) {
  const Optimizer opt = Optimizer::make_default();
  std::vector<std::string> rows;
  for (int i = 0; i < 40; ++i) {
    // Rows 2, 6, 10 and so on are about the database, and the default embedder must keep exactly
    // these inline for the question.
    const bool db = i % 4 == 2;
    rows.push_back(R"({"id":)" + std::to_string(i) + R"(,"message":")" +
                   (db ? "database connection pool timed out waiting for postgres"
                       : "button colour and font size changed in the settings page") +
                   R"("})");
  }
  const Outcome o =
      opt.compress_block_with_query(array_of(rows), "why does the database connection time out?");
  const std::optional<Split> split = split_of(opt, o);
  ASSERT_TRUE(split) << describe(o);
  std::vector<std::string> kept;
  for (std::size_t i = 2; i < rows.size(); i += 4) kept.push_back(rows[i]);
  EXPECT_EQ(head_rows(split->head), canonical_of(array_of(kept)));
}

// ---------------------------------------------------------------------------
// Prose fallback

// Prose of at least `size` bytes whose sentences share few key terms.
std::string prose_block(std::size_t size) {
  static const char* const subjects[] = {"scheduler", "indexer",  "gateway",  "renderer",
                                         "compiler",  "profiler", "uploader", "resolver"};
  static const char* const events[] = {"deployment", "migration", "rollback",
                                       "benchmark",  "shutdown",  "upgrade"};
  std::string out;
  // Sentences repeat until the text reaches size. Each sentence pairs subject i % 8 with event i %
  // 6, so a pair repeats only after 24 sentences.
  for (int i = 0; out.size() < size; ++i) {
    out += "The ";
    out += subjects[i % 8];
    out += " restarted after the ";
    out += events[i % 6];
    out += " finished without any warning today. ";
  }
  return out;
}

class FakeShrinker final : public ProseShrinker {
 public:
  // Returned as it stands by keep_spans, whatever the text.
  std::optional<std::vector<prose::Span>> spans;
  std::optional<std::vector<prose::Span>> keep_spans(std::string_view) const override {
    return spans;
  }
};

// Turns prose_fallback on; the shrinker defaults to null.
Optimizer prose_engine(std::shared_ptr<const ProseShrinker> shrinker = nullptr) {
  Optimizer opt = Optimizer::make_default().with_prose_shrinker(std::move(shrinker));
  opt.set_prose_fallback(true);
  return opt;
}

TEST(ProseFallback, SummaryInFrontOfTheMarker) {
  const std::string block = prose_block(1500);
  const Optimizer opt = prose_engine();
  const Outcome o = opt.compress_block(block);
  ASSERT_TRUE(std::holds_alternative<Offloaded>(o)) << describe(o);
  const Offloaded& off = std::get<Offloaded>(o);
  // The expected summary uses half the block's size as its budget, with a CoverageScorer.
  const auto summary = prose::summary(block, block.size() / 2, prose::CoverageScorer());
  ASSERT_TRUE(summary);
  // The stub is the summary, a line feed and the marker, and the store gives back the whole block.
  EXPECT_EQ(off.stub, *summary + "\n" + off.marker);
  EXPECT_EQ(opt.store()->resolve(off.marker), block);

  // The flag is off after construction: the store's own stub.
  const Outcome plain = Optimizer::make_default().compress_block(block);
  ASSERT_TRUE(std::holds_alternative<Offloaded>(plain)) << describe(plain);
  // With the flag off, the stub does not start with "[prose".
  EXPECT_FALSE(std::get<Offloaded>(plain).stub.starts_with("[prose"));
}

TEST(ProseFallback, OnlyFromAThousandBytesOfProse) {
  // Just under 999 bytes, padded with spaces to exactly 999 and 1000 bytes below.
  std::string prose = prose_block(900);
  ASSERT_LT(prose.size(), 999u);
  const struct {
    const char* name;
    std::string block;
    bool fallback;
  } cases[] = {
      {"999 bytes", prose + std::string(999 - prose.size(), ' '), false},
      {"1000 bytes", prose + std::string(1000 - prose.size(), ' '), true},
      {"not prose", std::string(2000, 'x'), false},
  };
  for (const auto& c : cases) {
    const Outcome o = prose_engine().compress_block(c.block);
    const auto* off = std::get_if<Offloaded>(&o);
    // Only the 1000-byte prose gets a stub starting "[prose summary: "; 2000 bytes of 'x' do not.
    EXPECT_EQ(off != nullptr && off->stub.starts_with("[prose summary: "), c.fallback) << c.name;
  }
}

TEST(ProseFallback, ShrinkerSpansComeBeforeTheSummary) {
  using Spans = std::vector<prose::Span>;
  const std::string block = prose_block(1500);
  // Usable spans give a shrunk stub. No spans, an empty span beside one out of range, spans
  // covering the whole text, or a shrink that saves nothing each fall back to the summary.
  const struct {
    const char* name;
    std::optional<Spans> spans;
    std::string_view stub_start;
  } cases[] = {
      {"spans", Spans{{0, 80}, {200, 300}}, "[prose shrunk: "},
      {"no proposal", std::nullopt, "[prose summary: "},
      {"only unusable spans", Spans{{5, 5}, {0, 5000}}, "[prose summary: "},
      {"the whole text", Spans{{0, block.size()}}, "[prose summary: "},
      // Shrunk text as long as the block: the offload would save nothing.
      {"nothing saved", Spans{{0, block.size() - 1}}, "[prose summary: "},
  };
  for (const auto& c : cases) {
    auto shrinker = std::make_shared<FakeShrinker>();
    shrinker->spans = c.spans;
    const Outcome o = prose_engine(shrinker).compress_block(block);
    ASSERT_TRUE(std::holds_alternative<Offloaded>(o)) << c.name << ": " << describe(o);
    EXPECT_TRUE(std::get<Offloaded>(o).stub.starts_with(c.stub_start)) << c.name;
  }
  auto shrinker = std::make_shared<FakeShrinker>();
  shrinker->spans = Spans{{0, 80}, {200, 300}};
  const Outcome o = prose_engine(shrinker).compress_block(block);
  const auto shrunk = prose::shrink(block, *shrinker->spans);
  ASSERT_TRUE(shrunk);
  // The shrunk stub is prose::shrink over the spans, then a line feed and the marker.
  EXPECT_EQ(std::get<Offloaded>(o).stub, *shrunk + "\n" + std::get<Offloaded>(o).marker);
}

TEST(ProseFallback, OffloadBehind) {
  const std::string block = prose_block(1200);
  auto store = store_answering("store stub");
  Optimizer opt = Optimizer::make_default().with_shared_store(store);
  // offload_behind puts the given text, a line feed and the store's marker in place of the store's
  // own stub.
  EXPECT_EQ(opt.offload_behind(block, "short"),
            Outcome(Offloaded{"short\n" + std::string(kMarker), std::string(kMarker)}));
  // A text that with its marker costs as much as the block saves nothing.
  EXPECT_FALSE(opt.offload_behind(block, std::string(block.size() - kMarker.size() - 1, 't')));
  store->covers_answer = false;
  // When the store does not cover the block, no value is returned either.
  EXPECT_FALSE(opt.offload_behind(block, "short"));
}

TEST(QueryAndProse, OffloadModeOffOffloadsNothing) {
  auto store = store_answering("stub");
  // Prose fallback is on, the embedder ties every row, and the store answers, yet Off mode must
  // stop both the split and the prose paths.
  Optimizer opt = prose_engine().with_embedder(all_equal()).with_shared_store(store);
  opt.set_offload_mode(OffloadMode::Off);
  const Outcome split = opt.compress_block_with_query(array_of(wide_rows(40)), "needle");
  const Outcome prose = opt.compress_block(prose_block(1500));
  EXPECT_FALSE(std::holds_alternative<Offloaded>(split)) << describe(split);
  EXPECT_FALSE(std::holds_alternative<Offloaded>(prose)) << describe(prose);
  EXPECT_FALSE(opt.offload_behind(prose_block(1500), "short"));
  // The store is never asked to offload.
  EXPECT_EQ(store->offloads, 0);
}

}  // namespace
}  // namespace qb
