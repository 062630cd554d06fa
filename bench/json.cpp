// Throughput of the JSON reader, the two writers and BLAKE3 hashing.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "core/atom.h"
#include "optimize/certificate.h"
#include "platform/hashing.h"
#include "platform/json.h"
#include "bench_data.h"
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

// A model request of about 1 MB as qb_rewrite reads it: tool outputs held
// as JSON strings, so every record's quotes and every log line's line feed
// is an escape.
const std::string& model_request() {
  static const std::string request = [] {
    qb::json::Value messages = qb::json::Value::array();
    std::size_t bytes = 0;
    for (std::size_t t = 0; bytes < (1 << 20); ++t) {
      qb::json::Value content = qb::json::Value::array();
      std::string records = "[";
      for (std::size_t i = 0; records.size() < 6000; ++i) {
        records += i > 0 ? ",{\"id\":" : "{\"id\":";
        records += std::to_string(t * 1000 + i);
        records += ",\"name\":\"service-";
        records += std::to_string(i % 97);
        records += "\",\"status\":\"running\"}";
      }
      records += "]";
      std::string log = qb::bench::build_log(5000);
      bytes += records.size() + log.size();
      content.push(qb::bench::tool_result("toolu_a" + std::to_string(t), std::move(records)));
      content.push(qb::bench::tool_result("toolu_b" + std::to_string(t), std::move(log)));
      qb::bench::push_turn(messages, std::move(content), "Looking at the next service.");
    }
    return qb::bench::resolver_request(std::move(messages));
  }();
  return request;
}

void BM_ParseRequest(benchmark::State& state) {
  const std::string& request = model_request();
  for (auto _ : state) benchmark::DoNotOptimize(qb::json::parse(request));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}

void BM_WriteRequest(benchmark::State& state) {
  const auto value = qb::json::parse(model_request());
  for (auto _ : state) benchmark::DoNotOptimize(qb::json::to_string(*value));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * model_request().size()));
}

// One block of about 1 MB held in a request as one string, as qb_compress
// reads it and a reply carries a wire: JSON records (a quote escaped every
// few bytes, arg 0) or lines of text (a line feed escaped per line, arg 1).
const std::string& escaped_block(std::int64_t kind) {
  static const std::string blocks[2] = {
      [] {
        std::string records = "[";
        for (std::size_t i = 0; records.size() < (1 << 20); ++i) {
          records += i > 0 ? ",{\"id\":" : "{\"id\":";
          records += std::to_string(i);
          records += ",\"name\":\"service-";
          records += std::to_string(i % 97);
          records += "\",\"status\":\"running\"}";
        }
        return records + "]";
      }(),
      qb::bench::build_log(std::size_t{1} << 20)};
  return blocks[kind];
}

void BM_ReadEscapedBlock(benchmark::State& state) {
  std::string request = "{\"block\":";
  qb::json::write_string(escaped_block(state.range(0)), request);
  request += '}';
  for (auto _ : state) benchmark::DoNotOptimize(qb::json::is_valid(request));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}

void BM_WriteEscapedBlock(benchmark::State& state) {
  const std::string& block = escaped_block(state.range(0));
  for (auto _ : state) {
    std::string out;
    qb::json::write_string(block, out);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

// One array of `n` numbers: the reader holds every element while the array
// is open, then gives the array its own exact vector.
void BM_ParseWideArray(benchmark::State& state) {
  std::string doc = "[0";
  for (std::int64_t i = 1; i < state.range(0); ++i) doc += ",0";
  doc += ']';
  for (auto _ : state) benchmark::DoNotOptimize(qb::json::parse(doc));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}

}  // namespace

BENCHMARK(BM_ParseRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRequest)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadEscapedBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteEscapedBlock)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseWideArray)->Arg(1 << 18)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Validate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuplicateKeys)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseRepeatedKey)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DuplicateKeysSiblings)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteCanonical)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Certify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Blake3)->Arg(1 << 10)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMicrosecond);
