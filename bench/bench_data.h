// Request builders and host-call loops shared by the benchmarks, so that
// every figure calls the library the same way. Holds no heap policy: each
// benchmark decides for itself whether to include warm_heap.h.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/tokenizer.h"
#include "quillbrook.h"

namespace qb::bench {

// The qb_compress request for one block.
inline std::string block_request(std::string_view block) {
  json::Value request = json::Value::object();
  request.set("block", json::Value::string(std::string(block)));
  return json::to_string(request);
}

// One qb_compress call as a host makes it, reply freed.
inline void compress_once(const std::string& request) {
  std::size_t len = 0;
  std::uint8_t* reply =
      qb_compress(reinterpret_cast<const std::uint8_t*>(request.data()), request.size(), &len);
  benchmark::DoNotOptimize(reply);
  qb_free(reply, len);
}

// Counts `text` with the tokenizer, the figure compressors are compared to.
inline void count_tokens(benchmark::State& state, const std::string& text) {
  const auto& tok = tokenizer::cl100k();
  std::uint64_t tokens = 0;
  for (auto _ : state) {
    tokens = tok.count(text);
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.counters["tokens"] = static_cast<double>(tokens);
}

}  // namespace qb::bench
