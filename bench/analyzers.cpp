// The detector gate and the extractors on tool outputs of realistic size.
#include <benchmark/benchmark.h>

#include <string>

#include "analyzers/extract.h"
#include "analyzers/detectorgate.h"
#include "warm_heap.h"

namespace {

// grep -n style output: path, line, a line of code with numbers and names.
std::string grep_output(std::size_t bytes) {
  std::string s;
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    s.append("src/module_").append(std::to_string(i % 37)).append("/file.rs:");
    s.append(std::to_string(i * 7 % 5000)).append(":    let retries = ");
    s.append(std::to_string(i % 900 + 10)).append("; // see toolu_01").append(std::to_string(i));
    s.append("\n");
  }
  return s;
}

// A JSON array of records full of keyed numbers, paths and hex ids.
std::string json_records(std::size_t bytes) {
  std::string s = "[";
  for (std::size_t i = 0; s.size() < bytes; ++i) {
    if (i) s.append(",");
    s.append("{\"id\":").append(std::to_string(100000 + i));
    s.append(",\"path\":\"/srv/app/").append(std::to_string(i % 97)).append("/x.json\"");
    s.append(",\"size\":").append(std::to_string(i * 31 % 77777));
    s.append(",\"sha\":\"deadbeef").append(std::to_string(1000000 + i)).append("\"}");
  }
  s.append("]");
  return s;
}

void BM_GateIdenticalGrep(benchmark::State& state) {
  const std::string text = grep_output(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(qb::detectorgate::detector_findings(text, text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_GateIdenticalGrep)->Arg(10 << 10)->Arg(500 << 10);

// Worst case for the substring tests: every number of the original is
// searched for in a candidate of the same size that holds none of them.
void BM_GateNumbersGone(benchmark::State& state) {
  const std::string original = json_records(static_cast<std::size_t>(state.range(0)));
  std::string candidate(original.size(), 'x');
  for (std::size_t i = 0; i < candidate.size(); i += 10) candidate[i] = static_cast<char>('0' + i % 10);
  for (auto _ : state) benchmark::DoNotOptimize(qb::detectorgate::detector_findings(original, candidate));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(original.size()));
}
BENCHMARK(BM_GateNumbersGone)->Arg(10 << 10)->Arg(500 << 10);

void BM_Extractors(benchmark::State& state) {
  const std::string text = json_records(500 << 10);
  for (auto _ : state) {
    benchmark::DoNotOptimize(qb::analyzers::extract::grep_claims(text));
    benchmark::DoNotOptimize(qb::analyzers::extract::keyed_numbers(text));
    benchmark::DoNotOptimize(qb::analyzers::extract::numbers_capped(text, 200));
    benchmark::DoNotOptimize(qb::analyzers::extract::artifacts_capped(text, 200));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_Extractors);

}  // namespace
