// The content fingerprint of a large JSON value: what a store's covers check
// and a refused admission pay.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/clmh.h"
#include "platform/json.h"
#include "warm_heap.h"

namespace {

// Records with repeated keys and a mix of repeated and distinct values.
std::string records(std::size_t bytes) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)" + std::to_string(i) + R"(,"name":"user-)" + std::to_string(i % 500) +
           R"(","active":)" + (i % 2 ? "true" : "false") + R"(,"score":)" + std::to_string(i % 97) +
           R"(,"note":null})";
  }
  out += ']';
  return out;
}

void BM_ClmhOfValue(benchmark::State& state) {
  const std::string text = records(static_cast<std::size_t>(state.range(0)));
  const qb::json::Value value = *qb::json::parse(text);
  for (auto _ : state) benchmark::DoNotOptimize(qb::Clmh::of_value(value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

}  // namespace

BENCHMARK(BM_ClmhOfValue)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
