// Relevance ranking and the built-in embedding: building the model (first use
// and a rebuild), encoding prose, and ranking JSON records against a query
// lexically and with the embedding, each at growing sizes to show the cost
// stays linear. Counting the same prose with the cl100k tokenizer gives a
// yardstick for the encoding figures.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/tokenizer.h"
#include "prose/distilled.h"
#include "prose/relevance.h"
#include "warm_heap.h"

namespace {

// Besides plain words, the list holds digits, dotted and slashed names, contractions and accented
// letters, which are multi-byte in UTF-8, so the encoder and the ranker meet mixed text.
const std::vector<std::string> kWords = {
    "the", "of", "and", "to", "in", "is", "that", "for", "on", "with", "server", "request", "timeout",
    "connection", "database", "replica", "error", "failed", "retry", "cache", "miss", "latency", "disk",
    "quota", "exceeded", "user", "session", "token", "expired", "deploy", "rollback", "Kubernetes",
    "pod", "restarted", "memory", "limit", "OOMKilled", "health", "check", "passed", "403", "2024-06-01",
    "café", "naïve", "Zürich", "config.yaml", "/var/log/app", "e.g.", "don't"};

// Seed 7 gives the same text on every run; the loop stops once the size reaches `bytes`, so the
// text overshoots by at most one word and its separator.
std::string prose(std::size_t bytes) {
  std::mt19937_64 r(7);
  std::string s;
  while (s.size() < bytes) {
    s += kWords[r() % kWords.size()];
    // On average one word in twelve ends a sentence.
    s += r() % 12 == 0 ? ". " : " ";
  }
  return s;
}

// One canonical JSON record per document, about 150 bytes each.
std::vector<std::string> records(std::size_t n) {
  // Seed 11 gives the same records to BM_RankLexical and BM_RankDistilled, so their rows compare
  // like with like.
  std::mt19937_64 r(11);
  std::vector<std::string> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::string m;
    for (int w = 0; w < 8; ++w) {
      if (w) m += ' ';
      m += kWords[r() % kWords.size()];
    }
    // Hosts run node-0 to node-63; about one record in four is at level error (r() % 4 == 0); each
    // message has eight words.
    out.push_back(R"({"host":"node-)" + std::to_string(r() % 64) + R"(","id":)" + std::to_string(i) +
                  R"(,"level":")" + (r() % 4 ? "info" : "error") + R"(","message":")" + m + R"("})");
  }
  return out;
}

constexpr std::string_view kQuery = "why does the database connection to the replica time out?";

// It returns no semantic scores and reports itself not dominant; BM_RankLexical uses it as the
// baseline beside DistilledEmbedder.
class NoEmbedder final : public qb::Embedder {
 public:
  std::vector<double> semantic(std::string_view, std::span<const std::string_view>) const override { return {}; }
  bool dominant() const override { return false; }
};

// Each iteration builds a whole model from the vocabulary text, so the throughput is in bytes of
// vocabulary.
void BM_BuildModel(benchmark::State& state) {
  const std::string_view text = qb::distilled::vocabulary();
  for (auto _ : state) benchmark::DoNotOptimize(qb::distilled::build(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EncodeProse(benchmark::State& state) {
  const std::string text = prose(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qb::distilled::encode(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Same seed and size as the 1 MiB row of BM_EncodeProse, so the two rows measure identical bytes.
void BM_CountProse(benchmark::State& state) {
  const std::string text = prose(static_cast<std::size_t>(state.range(0)));
  const auto& tok = qb::tokenizer::cl100k();
  for (auto _ : state) benchmark::DoNotOptimize(tok.count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The records and their total size are computed before the timing loop, so only rank is timed; at
// 1000 records of about 150 bytes, one pass covers about 150 KB.
void rank_records(benchmark::State& state, const qb::Embedder& embedder) {
  const std::vector<std::string> docs = records(static_cast<std::size_t>(state.range(0)));
  // The views borrow the buffers of `docs`, which must outlive them and stay unchanged while rank
  // runs.
  const std::vector<std::string_view> views(docs.begin(), docs.end());
  std::size_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  for (auto _ : state) benchmark::DoNotOptimize(qb::relevance::rank(views, kQuery, embedder));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}

// The temporary embedder lives until rank_records returns, which covers every iteration.
void BM_RankLexical(benchmark::State& state) { rank_records(state, NoEmbedder()); }
void BM_RankDistilled(benchmark::State& state) { rank_records(state, qb::DistilledEmbedder()); }

BENCHMARK(BM_BuildModel)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeProse)->Arg(64 << 10)->Arg(256 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountProse)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
// Record counts grow tenfold, so linear cost shows as roughly tenfold times.
BENCHMARK(BM_RankLexical)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RankDistilled)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The first use, timed before anything else touches the model.
  const auto t0 = std::chrono::steady_clock::now();
  // This is the first call that touches the model, so the time includes building it; v[0] is
  // printed so the result is used.
  const auto v = qb::distilled::encode("warm up the model");
  const auto t1 = std::chrono::steady_clock::now();
  std::printf("first use (model build and one encode): %.3f ms (%zu entries, first component %.4f)\n",
              std::chrono::duration<double, std::milli>(t1 - t0).count(), qb::distilled::model().vocab.size(),
              static_cast<double>(v[0]));
  benchmark::Initialize(&argc, argv);
  // Leftover flags that the library did not recognise end the run with status 1 before any
  // benchmark starts.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
