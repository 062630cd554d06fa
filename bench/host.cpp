// The library as a host calls it: exported functions on request texts, the
// process's default allocator left as it is (no warm heap), throughput of the
// input. Beside each call, counting the same text's tokens alone, which no
// decision can avoid. The other benchmarks keep a warm heap and say so.
#include <benchmark/benchmark.h>


#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "core/tokens.h"
#include "platform/json.h"
#include "quillbrook.h"
#include "bench_data.h"

namespace {

// An API listing: an array of flat records.
std::string flat_records(std::size_t bytes) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)";
    out += std::to_string(1000 + i);
    out += R"(,"name":"service-)";
    out += std::to_string(i % 97);
    out += R"(","status":")";
    out += (i % 3 == 0 ? "running" : "stopped");
    out += R"(","cpu":)";
    out += std::to_string(i % 100);
    out += '.';
    out += std::to_string(i % 7);
    out += R"(,"region":"eu-west-)";
    out += std::to_string(i % 3);
    out += R"("})";
  }
  out += ']';
  return out;
}

// Records holding a list and a record each.
std::string nested_records(std::size_t bytes) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)";
    out += std::to_string(1000 + i);
    out += R"(,"name":"service-)";
    out += std::to_string(i % 97);
    out += R"(","tags":["prod","eu-west-)";
    out += std::to_string(i % 3);
    out += R"("],"owner":{"team":"platform","email":"ops)";
    out += std::to_string(i % 11);
    out += R"(@example.com"}})";
  }
  out += ']';
  return out;
}

// The blocks a host sends, about 1 MB each: JSON records and the text kinds
// tool outputs come in.
struct Kind {
  const char* name;
  std::string (*make)(std::size_t bytes);
};
constexpr Kind kKinds[] = {
    {"build log", qb::bench::build_log},
    {"flat records", flat_records},
    {"nested records", nested_records},
    {"find listing", qb::bench::find_listing},
    {"grep output", qb::bench::grep_output},
    {"prose", qb::bench::prose},
    {"source code", qb::bench::source_code},
};
constexpr std::int64_t kLastKind = std::size(kKinds) - 1;

std::string block_of(std::int64_t kind) { return kKinds[kind].make(std::size_t{1} << 20); }

void BM_HostCompress(benchmark::State& state) {
  const std::string block = block_of(state.range(0));
  const std::string request = qb::bench::block_request(block);
  for (auto _ : state) qb::bench::compress_once(request);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
  state.SetLabel(kKinds[state.range(0)].name);
}
BENCHMARK(BM_HostCompress)->DenseRange(0, kLastKind)->Unit(benchmark::kMillisecond);

// Counting the block alone: the floor of any decision on it.
void BM_HostCount(benchmark::State& state) {
  const std::string block = block_of(state.range(0));
  const qb::Tiktoken counter = qb::Tiktoken::cl100k();
  counter.count("warm");
  for (auto _ : state) benchmark::DoNotOptimize(counter.count(block));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
  state.SetLabel(kKinds[state.range(0)].name);
}
BENCHMARK(BM_HostCount)->DenseRange(0, kLastKind)->Unit(benchmark::kMillisecond);

// A realistic request of about 1 MB: turns of tool round trips, each with a
// table of records and a log, beside the user's and the assistant's words.
std::string rewrite_request() {
  qb::json::Value messages = qb::json::Value::array();
  std::size_t bytes = 0;
  for (std::size_t t = 0; bytes < (1 << 20); ++t) {
    qb::json::Value content = qb::json::Value::array();
    for (std::size_t k = 0; k < 2; ++k) {
      std::string output = k == 0 ? flat_records(6000 + t * 10) : qb::bench::build_log(5000 + t * 10);
      // Salt every output so that no two turns carry the same block.
      output.insert(k == 0 ? 1 : 0, k == 0 ? "{\"turn\":" + std::to_string(t) + "}," : "turn " + std::to_string(t) + "\n");
      bytes += output.size();
      content.push(qb::bench::tool_result("toolu_" + std::to_string(t * 2 + k), std::move(output)));
    }
    qb::bench::push_turn(messages, std::move(content), "Looking at the next service.");
  }
  return qb::bench::resolver_request(std::move(messages));
}

std::size_t rewrite_once(Session* session, const std::string& request) {
  std::size_t len = 0;
  std::uint8_t* out = qb_rewrite(session, reinterpret_cast<const std::uint8_t*>(request.data()),
                                 request.size(), &len);
  benchmark::DoNotOptimize(out);
  qb_free(out, len);
  return len;
}

// Where a benchmark's sessions keep offloaded text: argument 0, nowhere a
// host reads (the built-in store without a directory: rewrites offload
// nothing); 1, a blob directory, the usual set-up of a proxy, removed with
// its files afterwards.
class Sessions {
 public:
  explicit Sessions(std::int64_t kind) {
    if (kind == 0) return;
    dir_.emplace();
    config_ = dir_->config();
  }
  Session* make() const {
    return qb_session_new(reinterpret_cast<const std::uint8_t*>(config_.data()), config_.size());
  }

 private:
  std::optional<qb::bench::TempBlobDir> dir_;
  std::string config_;
};

// Every tool output met for the first time: a new session each call. Only
// texts whose markers a reply carries reach a blob directory.
void BM_HostRewriteFirst(benchmark::State& state) {
  const std::string request = rewrite_request();
  const Sessions sessions(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Session* session = sessions.make();
    state.ResumeTiming();
    benchmark::DoNotOptimize(rewrite_once(session, request));
    state.PauseTiming();
    qb_session_free(session);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_HostRewriteFirst)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same request again in one session: every block is remembered, and
// each offloaded one is checked to still read back.
void BM_HostRewriteAgain(benchmark::State& state) {
  const std::string request = rewrite_request();
  const Sessions sessions(state.range(0));
  Session* session = sessions.make();
  rewrite_once(session, request);
  for (auto _ : state) benchmark::DoNotOptimize(rewrite_once(session, request));
  qb_session_free(session);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request.size()));
}
BENCHMARK(BM_HostRewriteAgain)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The tool outputs of that request one by one through qb_compress: what the
// first rewrite is weighed against.
void BM_HostCompressOutputs(benchmark::State& state) {
  const std::string text = rewrite_request();
  std::vector<std::string> requests;
  const auto parsed = qb::json::parse(text);
  for (const auto& message : parsed->find("messages")->items()) {
    for (const auto& part : message.find("content")->items()) {
      if (const auto* c = part.find("content")) requests.push_back(qb::bench::block_request(c->text()));
    }
  }
  for (auto _ : state) {
    for (const auto& request : requests) qb::bench::compress_once(request);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_HostCompressOutputs)->Unit(benchmark::kMillisecond);

}  // namespace
