// Throughput of the JSON reader, the two writers and BLAKE3 hashing.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/atom.h"
#include "optimize/certificate.h"
#include "platform/hashing.h"
#include "platform/json.h"
#include "warm_heap.h"

namespace {

// A tool-output-like document of about `bytes`: records with strings,
// numbers, booleans, nested objects and arrays, some escapes and non-ASCII.
const std::string& document(std::size_t bytes) {
  static std::string doc;
  if (!doc.empty()) return doc;
  std::mt19937 rng(42);
  const char* words[] = {"alpha", "beta", "gamma", "delta", "caf\u00e9", "na\u00efve", "line\\nbreak", "\\\"q\\\""};
  doc = "[\n";
  for (int i = 0; doc.size() < bytes; ++i) {
    if (i) doc += ",\n";
    doc += "  {\"id\": " + std::to_string(i) + ", \"name\": \"user " + words[rng() % 8] + " " +
           std::to_string(rng() % 100000) + "\", \"score\": " + std::to_string(rng() % 1000) + "." +
           std::to_string(rng() % 100) + ", \"active\": " + (rng() % 2 ? "true" : "false") +
           ", \"tags\": [\"" + words[rng() % 8] + "\", \"" + words[rng() % 8] +
           "\"], \"address\": {\"city\": \"" + words[rng() % 8] + "\", \"zip\": \"" + std::to_string(rng() % 99999) +
           "\", \"geo\": null}, \"bio\": \"Lorem ipsum dolor sit amet, consectetur adipiscing elit " +
           std::to_string(i) + "\"}";
  }
  doc += "\n]\n";
  return doc;
}

constexpr std::size_t kSize = 6 << 20;

void BM_Parse(benchmark::State& state) {
  const std::string& doc = document(kSize);
  for (auto _ : state) benchmark::DoNotOptimize(qb::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_Validate(benchmark::State& state) {
  const std::string& doc = document(kSize);
  for (auto _ : state) benchmark::DoNotOptimize(qb::json::is_valid(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_DuplicateKeys(benchmark::State& state) {
  const std::string& doc = document(kSize);
  for (auto _ : state) benchmark::DoNotOptimize(qb::atom::has_duplicate_keys(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_WriteCompact(benchmark::State& state) {
  const auto value = qb::json::parse(document(kSize));
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    std::string out;
    qb::json::write(*value, out);
    out_bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out_bytes));
}

void BM_WriteCanonical(benchmark::State& state) {
  const auto value = qb::json::parse(document(kSize));
  std::size_t out_bytes = 0;
  for (auto _ : state) {
    std::string out;
    qb::atom::write_canonical(*value, out);
    out_bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out_bytes));
}

void BM_Certify(benchmark::State& state) {
  const std::string& doc = document(kSize);
  for (auto _ : state) benchmark::DoNotOptimize(qb::certificate::certify(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

void BM_Blake3(benchmark::State& state) {
  const std::string data(static_cast<std::size_t>(state.range(0)), 'x');
  for (auto _ : state) benchmark::DoNotOptimize(qb::hashing::blake3(data));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// One object of `keys` distinct members and a repeat of its first key: the
// reader must drop the repeat without comparing every pair of members.
void BM_ParseRepeatedKey(benchmark::State& state) {
  std::string doc = "{";
  for (std::int64_t i = 0; i < state.range(0); ++i) doc += "\"k" + std::to_string(i) + "\":0,";
  doc += "\"k0\":1}";
  for (auto _ : state) benchmark::DoNotOptimize(qb::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

// A huge object followed by many siblings just past the small-object size:
// the per-object key sets must not cost the huge object's size again for
// every sibling.
void BM_DuplicateKeysSiblings(benchmark::State& state) {
  std::string doc = "[{";
  for (std::int64_t i = 0; i < state.range(0); ++i) doc += "\"k" + std::to_string(i) + "\":0,";
  doc += "\"z\":0}";
  for (std::int64_t j = 0; j < state.range(0) / 10; ++j) {
    doc += ",{";
    for (char k = 'a'; k < 'a' + 17; ++k) doc += std::string(k == 'a' ? "\"" : ",\"") + k + "\":0";
    doc += "}";
  }
  doc += "]";
  for (auto _ : state) benchmark::DoNotOptimize(qb::atom::has_duplicate_keys(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

}  // namespace

BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuplicateKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRepeatedKey)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuplicateKeysSiblings)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCanonical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Certify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blake3)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
