// qb_rewrite of a realistic 1 MB agent request with 20 tool outputs, the
// first time a session meets it and again once every block is remembered,
// next to qb_compress over the same tool outputs alone (what the first
// rewrite cannot avoid doing).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/json.h"
#include "quillbrook.h"
#include "bench_data.h"
#include "warm_heap.h"

namespace {

using qb::json::Value;

std::string listing(std::size_t bytes, int seed) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    if (i > 0) out += ',';
    // seed * 100000 + i keeps ids distinct across listings while each has fewer than 100000
    // records, so seed 4 starts at 400000.
    out += R"({"id":)" + std::to_string(seed * 100000 + i) + R"(,"name":"service-)" + std::to_string(i % 97) +
           R"(","status":")" + (i % 3 == 0 ? "running" : "stopped") + R"(","cpu":)" + std::to_string(i % 100) +
           "." + std::to_string(i % 7) + R"(,"region":"eu-west-)" + std::to_string(i % 3) +
           R"(","owner":"ops)" + std::to_string(i % 11) + R"(@example.com"})";
  }
  return out + "]";
}

std::string grep_output(std::size_t bytes, int seed) {
  std::string out;
  // The module changes every seven lines, and 40 + i * 13 % 900 evaluates as 40 + ((i * 13) %
  // 900), giving line numbers 40 to 939.
  for (std::size_t i = 0; out.size() < bytes; ++i)
    out += "src/module_" + std::to_string((i / 7 + static_cast<std::size_t>(seed)) % 61) + "/handler.cpp:" +
           std::to_string(40 + i * 13 % 900) + ":  if (request.status() == Status::kRetry) return retry(request, " +
           std::to_string(i % 5) + ");\n";
  return out;
}

std::string source_file(std::size_t bytes, int seed) {
  std::string out = "// Connection pool of the gateway.\n#include <chrono>\n#include <mutex>\n\n";
  // The seed goes into each function name, so no two source files share their text.
  for (std::size_t i = 0; out.size() < bytes; ++i)
    out += "int Pool::step_" + std::to_string(seed) + "_" + std::to_string(i) +
           "(Connection& c) {\n  std::lock_guard lock(mu_);\n  if (c.idle() > limit_) return close(c);\n  "
           "return c.ping() ? 0 : -" + std::to_string(i % 9 + 1) + ";\n}\n\n";
  return out;
}

std::string log_text(std::size_t bytes, int seed) {
  std::string out;
  // The seed offsets the worker index, so logs with different seeds differ line by line.
  for (std::size_t i = 0; out.size() < bytes; ++i)
    out += "2024-05-01T12:" + std::to_string(10 + i % 50) + ":" + std::to_string(10 + i % 47) + "Z INFO worker-" +
           std::to_string((i + static_cast<std::size_t>(seed)) % 8) + " processed job " + std::to_string(i * 37 % 99991) +
           " in " + std::to_string(i % 400) + "ms\n";
  return out;
}

// Twenty outputs of about 50 KB each: listings, grep results, source files
// and logs in turn.
std::vector<std::string> tool_outputs() {
  std::vector<std::string> outputs;
  for (int i = 0; i < 20; ++i) {
    // i % 4 picks the kind, so each of the four kinds appears five times with distinct seeds.
    // Outputs 0, 4, 8, 12 and 16 are listings.
    switch (i % 4) {
      case 0: outputs.push_back(listing(50000, i)); break;
      case 1: outputs.push_back(grep_output(50000, i)); break;
      case 2: outputs.push_back(source_file(50000, i)); break;
      default: outputs.push_back(log_text(50000, i)); break;
    }
  }
  return outputs;
}

// An Anthropic Messages request carrying the outputs.
std::string request_of(const std::vector<std::string>& outputs) {
  Value req = Value::object();
  req.set("model", Value::string("claude-sonnet-4-5"));
  req.set("max_tokens", Value::number(std::uint64_t{4096}));
  req.set("system", Value::string("You are a coding agent working in the gateway repository."));
  Value messages = Value::array();
  Value ask = Value::object();
  ask.set("role", Value::string("user"));
  ask.set("content", Value::string("Why do retries pile up in the gateway?"));
  messages.push(std::move(ask));
  // For each output there is an assistant turn holding a tool_use with id toolu_i, followed by a
  // user turn holding the tool_result with the same id.
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    const std::string id = "toolu_" + std::to_string(i);
    Value use = Value::object();
    use.set("type", Value::string("tool_use"));
    use.set("id", Value::string(id));
    use.set("name", Value::string("bash"));
    use.set("input", Value::object());
    Value call = Value::object();
    call.set("role", Value::string("assistant"));
    call.set("content", Value::array({std::move(use)}));
    messages.push(std::move(call));
    Value answer = Value::object();
    answer.set("role", Value::string("user"));
    answer.set("content", Value::array({qb::bench::tool_result(id, outputs[i])}));
    messages.push(std::move(answer));
  }
  req.set("messages", std::move(messages));
  return qb::json::to_string(req);
}

const std::vector<std::string>& outputs() {
  static const std::vector<std::string> o = tool_outputs();
  return o;
}
const std::string& request() {
  static const std::string r = request_of(outputs());
  return r;
}

const std::uint8_t* bytes(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

void rewrite_once(Session* s) {
  std::size_t len = 0;
  // qb_rewrite returns a buffer and writes its length to len. qb_free receives both the pointer
  // and that length.
  std::uint8_t* reply = qb_rewrite(s, bytes(request()), request().size(), &len);
  benchmark::DoNotOptimize(reply);
  qb_free(reply, len);
}

void BM_RewriteFirstTime(benchmark::State& state) {
  for (auto _ : state) {
    // Creating and freeing the session happen with timing paused, so only the rewrite is measured,
    // and each iteration starts from a new session with nothing remembered.
    state.PauseTiming();
    Session* s = qb_session_new(nullptr, 0);
    state.ResumeTiming();
    rewrite_once(s);
    state.PauseTiming();
    qb_session_free(s);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request().size()));
}
// UseRealTime reports wall-clock time rather than the calling thread's CPU time.
BENCHMARK(BM_RewriteFirstTime)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RewriteRemembered(benchmark::State& state) {
  Session* s = qb_session_new(nullptr, 0);
  // This untimed first rewrite fills the session, so every timed rewrite finds all its blocks
  // remembered.
  rewrite_once(s);
  for (auto _ : state) rewrite_once(s);
  qb_session_free(s);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request().size()));
}
BENCHMARK(BM_RewriteRemembered)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CompressToolOutputs(benchmark::State& state) {
  // The per-output requests are serialized before the loop, so building the JSON is not timed.
  std::vector<std::string> requests;
  for (const std::string& o : outputs()) {
    Value v = Value::object();
    v.set("block", Value::string(o));
    v.set("model", Value::string("claude-sonnet-4-5"));
    requests.push_back(qb::json::to_string(v));
  }
  for (auto _ : state) {
    for (const std::string& r : requests) qb::bench::compress_once(r);
  }
  // Throughput is counted over the full request size rather than the sum of the outputs, so this
  // figure reads directly against the rewrite benchmarks.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * request().size()));
}
BENCHMARK(BM_CompressToolOutputs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
