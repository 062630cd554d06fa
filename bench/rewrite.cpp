// Rewriting a whole model request: parse, rewrite every tool output, write,
// as the host's call does. "first" meets every output for the first time
// (each is counted and compressed); "again" rewrites the same request with
// the memory of the first pass, which only hashes, looks up, copies and
// writes. Next to it, counting the request's tokens once.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/tokens.h"
#include "platform/json.h"
#include "rewrite/proxy.h"
#include "bench_data.h"
#include "warm_heap.h"

namespace {

std::string records(std::size_t n, std::size_t salt) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)";
    out += std::to_string(salt * 1000 + i);
    out += R"(,"name":"service-)";
    out += std::to_string(i % 97);
    out += R"(","status":")";
    out += (i % 3 == 0 ? "running" : "stopped");
    out += R"(","region":"eu-west-)";
    out += std::to_string(i % 3);
    out += R"("})";
  }
  out += ']';
  return out;
}

std::string log_text(std::size_t lines, std::size_t salt) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) {
    out += "compiling module_";
    out += std::to_string((salt * 31 + i) % 211);
    out += " with optimisations enabled; cache hit ratio ";
    out += std::to_string(i % 100);
    out += "%\n";
  }
  return out;
}

// An Anthropic request of `turns` tool round trips, each with a table and a
// log, and a resolver tool declared.
std::string request_text(std::size_t turns) {
  qb::json::Value messages = qb::json::Value::array();
  for (std::size_t t = 0; t < turns; ++t) {
    qb::json::Value content = qb::json::Value::array();
    for (std::size_t k = 0; k < 2; ++k) {
      content.push(qb::bench::tool_result("toolu_" + std::to_string(t * 2 + k),
                                          k == 0 ? records(60, t) : log_text(40, t)));
    }
    qb::bench::push_turn(messages, std::move(content), "Next step.");
  }
  return qb::bench::resolver_request(std::move(messages));
}

qb::Optimizer engine() {
  return qb::Optimizer::make_default().with_counter(
      std::make_shared<qb::Tiktoken>(qb::Tiktoken::cl100k()));
}

std::size_t rewrite_once(const std::string& text, qb::Optimizer& opt, qb::proxy::FreezeState& freeze) {
  auto request = qb::json::parse(text);
  auto rows = qb::proxy::rewrite(*request, opt, std::nullopt, freeze);
  std::string out;
  qb::json::write(*request, out);
  benchmark::DoNotOptimize(out.data());
  return rows.size();
}

void BM_RewriteFirst(benchmark::State& state) {
  const std::string text = request_text(static_cast<std::size_t>(state.range(0)));
  qb::Optimizer opt = engine();
  opt.count("warm");
  for (auto _ : state) {
    qb::proxy::FreezeState freeze;
    benchmark::DoNotOptimize(rewrite_once(text, opt, freeze));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size() / 1000) + "KB");
}

void BM_RewriteAgain(benchmark::State& state) {
  const std::string text = request_text(static_cast<std::size_t>(state.range(0)));
  qb::Optimizer opt = engine();
  qb::proxy::FreezeState freeze;
  rewrite_once(text, opt, freeze);
  for (auto _ : state) benchmark::DoNotOptimize(rewrite_once(text, opt, freeze));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size() / 1000) + "KB");
}

void BM_CountRequest(benchmark::State& state) {
  const std::string text = request_text(static_cast<std::size_t>(state.range(0)));
  const qb::Tiktoken counter = qb::Tiktoken::cl100k();
  counter.count("warm");
  for (auto _ : state) benchmark::DoNotOptimize(counter.count(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(std::to_string(text.size() / 1000) + "KB");
}

void turns(benchmark::internal::Benchmark* b) {
  b->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);
}

}  // namespace

BENCHMARK(BM_RewriteFirst)->Apply(turns);
BENCHMARK(BM_RewriteAgain)->Apply(turns);
BENCHMARK(BM_CountRequest)->Apply(turns);
