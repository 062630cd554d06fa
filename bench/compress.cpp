// qb_compress on one large block (an array of records, or log text), next to
// counting that block's tokens once, which no decision can avoid.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "core/tokens.h"
#include "platform/json.h"
#include "quillbrook.h"
#include "bench_data.h"
#include "warm_heap.h"

namespace {

// An API listing: an array of flat records.
std::string json_block(std::size_t bytes) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)" + std::to_string(1000 + i) + R"(,"name":"service-)" + std::to_string(i % 97) +
           R"(","status":")" + (i % 3 == 0 ? "running" : "stopped") + R"(","cpu":)" +
           std::to_string(i % 100) + "." + std::to_string(i % 7) + R"(,"tags":["prod","eu-west-)" +
           std::to_string(i % 3) + R"("],"owner":{"team":"platform","email":"ops)" +
           std::to_string(i % 11) + R"(@example.com"}})";
  }
  out += ']';
  return out;
}

// Records that each hold a key of their own: any table of them is mostly
// empty cells, records times columns.
std::string own_keys_block(std::size_t bytes) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"file_)" + std::to_string(i) + R"(.txt":"ok"})";
  }
  out += ']';
  return out;
}

// One wide record (half the bytes) followed by small ones.
std::string wide_first_block(std::size_t bytes) {
  std::string out = "[{";
  for (std::size_t i = 0; out.size() < bytes / 2; ++i) {
    if (i > 0) out += ',';
    out += R"("k)" + std::to_string(i) + R"(":0)";
  }
  out += '}';
  while (out.size() < bytes) out += R"(,{"a":1})";
  out += ']';
  return out;
}

std::string block_of(std::int64_t kind, std::int64_t bytes) {
  const auto n = static_cast<std::size_t>(bytes);
  switch (kind) {
    case 0: return json_block(n);
    case 1: return qb::bench::build_log(n);
    case 2: return own_keys_block(n);
    default: return wide_first_block(n);
  }
}

void set_label(benchmark::State& state) {
  static constexpr const char* kNames[] = {"json ", "text ", "own-keys ", "wide-first "};
  state.SetLabel(std::string(kNames[state.range(0)]) + std::to_string(state.range(1) / 1000) + "KB");
}

void BM_Compress(benchmark::State& state) {
  const std::string block = block_of(state.range(0), state.range(1));
  const std::string request = qb::bench::block_request(block);
  qb::Tiktoken::cl100k().count("warm");  // the tokenizer is built once per process
  for (auto _ : state) qb::bench::compress_once(request);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
  set_label(state);
}

void BM_CountOnce(benchmark::State& state) {
  const std::string block = block_of(state.range(0), state.range(1));
  const qb::Tiktoken counter = qb::Tiktoken::cl100k();
  counter.count("warm");
  for (auto _ : state) benchmark::DoNotOptimize(counter.count(block));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
  set_label(state);
}

void sizes(benchmark::internal::Benchmark* b) {
  for (std::int64_t kind : {0, 1, 2, 3}) {
    for (std::int64_t bytes : {100'000, 1'000'000}) b->Args({kind, bytes});
  }
  b->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_Compress)->Apply(sizes);
BENCHMARK(BM_CountOnce)->Apply(sizes);
