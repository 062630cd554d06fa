// The engine's query split and prose fallback: splitting a JSON array of
// records by relevance to a question (ranking with the built-in embedding,
// the columnar head, the offload of the other rows) and putting a summary of
// a long prose block in front of its marker. Counting the same text once with
// the cl100k tokenizer is the yardstick: a rewrite counts every block anyway.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/tokens.h"
#include "optimize/optimizer.h"
#include "platform/tokenizer.h"
#include "prose/distilled.h"
#include "warm_heap.h"

namespace {

const std::vector<std::string> kWords = {
    "the", "of", "and", "to", "in", "is", "that", "for", "on", "with", "server", "request", "timeout",
    "connection", "database", "replica", "error", "failed", "retry", "cache", "miss", "latency", "disk",
    "quota", "exceeded", "user", "session", "token", "expired", "deploy", "rollback", "Kubernetes",
    "pod", "restarted", "memory", "limit", "health", "check", "passed", "scheduler", "gateway"};

constexpr std::string_view kQuery = "why does the database connection to the replica time out?";

// A JSON array of log records of about `bytes` bytes, ~150 bytes a record.
std::string records(std::size_t bytes) {
  std::mt19937_64 r(11);
  std::string out = "[";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i) out += ',';
    std::string m;
    for (int w = 0; w < 8; ++w) {
      if (w) m += ' ';
      m += kWords[r() % kWords.size()];
    }
    out += R"({"host":"node-)" + std::to_string(r() % 64) + R"(","id":)" + std::to_string(i) +
           R"(,"level":")" + (r() % 4 ? "info" : "error") + R"(","message":")" + m + R"("})";
  }
  return out + "]";
}

// Sentences of 10 to 17 words that pass the prose test.
std::string prose(std::size_t bytes) {
  std::mt19937_64 r(7);
  std::string s;
  while (s.size() < bytes) {
    s += "The";
    const int n = 9 + static_cast<int>(r() % 8);
    for (int w = 0; w < n; ++w) s += ' ' + kWords[10 + r() % (kWords.size() - 10)];
    s += ". ";
  }
  return s;
}

qb::Optimizer engine() {
  qb::Optimizer opt = qb::Optimizer::make_default().with_counter(
      std::make_shared<qb::Tiktoken>(qb::Tiktoken::cl100k()));
  opt.set_prose_fallback(true);
  return opt;
}

void BM_QuerySplit(benchmark::State& state) {
  const std::string block = records(static_cast<std::size_t>(state.range(0)));
  const qb::Optimizer opt = engine();
  bool split = false;
  for (auto _ : state) {
    qb::Outcome o = opt.compress_block_with_query(block, kQuery);
    split = std::holds_alternative<qb::Offloaded>(o);
    benchmark::DoNotOptimize(o);
  }
  state.counters["split"] = split ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

void BM_ProseFallback(benchmark::State& state) {
  const std::string block = prose(static_cast<std::size_t>(state.range(0)));
  const qb::Optimizer opt = engine();
  bool summary = false;
  for (auto _ : state) {
    qb::Outcome o = opt.compress_block(block);
    const auto* off = std::get_if<qb::Offloaded>(&o);
    summary = off != nullptr && off->stub.starts_with("[prose summary: ");
    benchmark::DoNotOptimize(o);
  }
  state.counters["summary"] = summary ? 1 : 0;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

void count(benchmark::State& state, const std::string& text) {
  const auto& tok = qb::tokenizer::cl100k();
  for (auto _ : state) benchmark::DoNotOptimize(tok.count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
void BM_CountRecords(benchmark::State& state) {
  count(state, records(static_cast<std::size_t>(state.range(0))));
}
void BM_CountProse(benchmark::State& state) {
  count(state, prose(static_cast<std::size_t>(state.range(0))));
}

BENCHMARK(BM_QuerySplit)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountRecords)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProseFallback)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountProse)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Build the tokenizer and the embedding model before any timing.
  benchmark::DoNotOptimize(qb::tokenizer::cl100k().count("warm up"));
  benchmark::DoNotOptimize(qb::distilled::encode("warm up the model"));
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
