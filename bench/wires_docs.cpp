// Throughput of the normalised-record (QBNORM) and document (QBDOC)
// encoders and decoders on inputs of about 1 MB. Encoders are measured in
// bytes of compact input JSON per second, decoders in bytes of wire.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "wires/doc.h"
#include "wires/norm.h"
#include "core/tokens.h"
#include "platform/json.h"
#include "warm_heap.h"

namespace {

using qb::json::Value;

// Generated inputs stop at the first record that brings their compact JSON to this many bytes or
// more, so each input ends up slightly larger than 1 MiB.
constexpr std::size_t kSize = 1 << 20;

// A prefix and a number (appending keeps g++ 12's -Wrestrict false positive
// on "literal" + std::string away).
std::string label(std::string_view prefix, std::uint64_t n) {
  std::string s(prefix);
  s += std::to_string(n);
  return s;
}

// The eight words include a non-ASCII letter, a tab and a double quote, which the compact JSON
// must escape. Every call draws one value from `rng`.
std::string word(std::mt19937& rng) {
  static const char* words[] = {"alpha", "beta", "gamma", "delta", "caf\u00e9", "tab\there", "q\"uote", "x.y"};
  return words[rng() % 8];
}

// Orders, each with an array of line items and an object of attributes.
Value order(std::mt19937& rng, std::uint64_t i) {
  Value o = Value::object();
  o.set("id", Value::number(i));
  o.set("status", Value::string(rng() % 3 ? "paid" : "shipped"));
  o.set("customer", Value::string(label("c", rng() % 5000)));
  // `10 + rng() % 90` lies in 10..99, so the fraction always has two digits. For example, draws of
  // 523 and 7 give "523.17". `number_literal` keeps that text.
  o.set("total", Value::number_literal(std::to_string(rng() % 10000) + "." + std::to_string(10 + rng() % 90)));
  Value items = Value::array();
  // `k` counts down from `1 + rng() % 4`, so each order has one to four line items.
  for (unsigned k = 1 + rng() % 4; k > 0; --k) {
    Value it = Value::object();
    it.set("sku", Value::string(label("SKU-", rng() % 300)));
    it.set("name", Value::string(word(rng) + " " + word(rng)));
    it.set("qty", Value::number(static_cast<std::uint64_t>(1 + rng() % 5)));
    items.push(std::move(it));
  }
  o.set("items", std::move(items));
  Value attrs = Value::object();
  // Every order carries the same five attribute keys, and only their values vary.
  for (const char* k : {"color", "size", "channel", "region", "promo"})
    attrs.set(k, Value::string(word(rng)));
  o.set("attrs", std::move(attrs));
  return o;
}

const Value& records() {
  // The input is built once, on the first call, and then shared by every benchmark and iteration.
  // The fixed seed makes each run measure the same records.
  static const Value v = [] {
    std::mt19937 rng(7);
    Value a = Value::array();
    std::size_t bytes = 0;
    for (std::uint64_t i = 0; bytes < kSize; ++i) {
      Value o = order(rng, i);
      // The extra byte stands for the comma or bracket next to each record in the array text.
      bytes += qb::json::to_string(o).size() + 1;
      a.push(std::move(o));
    }
    return a;
  }();
  return v;
}

// A document: scalars, a table of orders, an object of objects and an object
// of mixed entries.
const Value& document() {
  static const Value v = [] {
    // The document uses a different seed from `records()`, so its orders differ from the record
    // set.
    std::mt19937 rng(11);
    Value d = Value::object();
    d.set("kind", Value::string("Report"));
    d.set("page", Value::number(std::uint64_t{1}));
    Value byName = Value::object();
    for (int i = 0; i < 2000; ++i) {
      Value o = Value::object();
      o.set("version", Value::string(std::to_string(rng() % 10) + "." + std::to_string(rng() % 30)));
      o.set("dev", Value::boolean(rng() % 3 == 0));
      o.set("size", Value::number(static_cast<std::uint64_t>(rng() % 100000)));
      byName.set(label("pkg-", i), std::move(o));
    }
    d.set("packages", std::move(byName));
    Value counts = Value::object();
    for (int i = 0; i < 500; ++i) counts.set(label("k", i), Value::number(static_cast<std::uint64_t>(rng() % 1000)));
    d.set("counts", std::move(counts));
    Value rows = Value::array();
    // Counting starts from the kind, page, packages and counts already set. The orders then fill
    // only the remaining bytes up to `kSize`.
    std::size_t bytes = qb::json::to_string(d).size();
    for (std::uint64_t i = 0; bytes < kSize; ++i) {
      Value o = order(rng, i);
      bytes += qb::json::to_string(o).size() + 1;
      rows.push(std::move(o));
    }
    d.set("orders", std::move(rows));
    return d;
  }();
  return v;
}

// Each transform gets its own byte counter, so its choices are weighed in bytes rather than
// tokenizer tokens.
qb::SharedCounter bytes() { return std::make_shared<qb::ByteCounter>(); }

void BM_NormEncode(benchmark::State& state) {
  const Value& in = records();
  // The size is measured once, outside the timed loop, so throughput is reported in bytes of
  // compact input JSON.
  const std::size_t size = qb::json::to_string(in).size();
  qb::Normalize t(bytes());
  for (auto _ : state) {
    auto enc = t.try_encode(in);
    // A refusal marks the run as failed. The loop still runs to its end.
    if (!enc) state.SkipWithError("norm refused its input");
    benchmark::DoNotOptimize(enc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_NormEncode)->Unit(benchmark::kMillisecond);

void BM_NormDecode(benchmark::State& state) {
  // The wire is encoded once, before timing starts. Only `norm::decode` is timed, and throughput
  // counts wire bytes.
  auto enc = qb::Normalize(bytes()).try_encode(records());
  if (!enc) {
    state.SkipWithError("norm refused its input");
    // Returning here skips the timed loop, so it never decodes a missing wire.
    return;
  }
  // The decode result is not checked. `DoNotOptimize` only keeps the call from being discarded.
  for (auto _ : state) benchmark::DoNotOptimize(qb::norm::decode(enc->wire));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * enc->wire.size()));
}
BENCHMARK(BM_NormDecode)->Unit(benchmark::kMillisecond);

void BM_DocEncode(benchmark::State& state) {
  const Value& in = document();
  const std::size_t size = qb::json::to_string(in).size();
  qb::Doc t(bytes());
  for (auto _ : state) {
    auto enc = t.try_encode(in);
    if (!enc) state.SkipWithError("doc refused its input");
    benchmark::DoNotOptimize(enc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DocEncode)->Unit(benchmark::kMillisecond);

#if __has_include("platform/tokenizer.h")
// As the engine runs it: the member-by-member choices counted in cl100k tokens.
void BM_DocEncodeCl100k(benchmark::State& state) {
  const Value& in = document();
  const std::size_t size = qb::json::to_string(in).size();
  // The cl100k tokenizer is built before the loop. The timing covers token counting during
  // encoding but not the tokenizer's construction.
  qb::Doc t(std::make_shared<qb::Tiktoken>(qb::Tiktoken::cl100k()));
  for (auto _ : state) {
    auto enc = t.try_encode(in);
    if (!enc) state.SkipWithError("doc refused its input");
    benchmark::DoNotOptimize(enc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_DocEncodeCl100k)->Unit(benchmark::kMillisecond);
#endif

void BM_DocDecode(benchmark::State& state) {
  // This mirrors `BM_NormDecode`: the document is encoded once, and only `doc::decode` is timed on
  // that wire.
  auto enc = qb::Doc(bytes()).try_encode(document());
  if (!enc) {
    state.SkipWithError("doc refused its input");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(qb::doc::decode(enc->wire));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * enc->wire.size()));
}
BENCHMARK(BM_DocDecode)->Unit(benchmark::kMillisecond);

}  // namespace
