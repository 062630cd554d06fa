// What a long session keeps on the heap: one session rewrites hundreds of
// new tool outputs of about 0.9 MB, each offloaded behind a stub of about
// 190 KB (or, without a store the host reads, replaced by a wire), far more
// than the rewrite memory's 64 MiB cap holds. The figure is the growth of
// the heap in use (glibc's mallinfo2: uordblks + hblkhd) from before the
// session is made to after its last rewrite, with the session still alive,
// so that the cap can be checked against what is actually held. The
// process's default allocator is left as it is (no warm heap), as a host
// has it. Each variant takes several seconds; run them by hand:
//   build/bench/bench_session_heap
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "offload/offload.h"
#include "platform/json.h"
#include "quillbrook.h"
#include "bench_data.h"

namespace {

constexpr std::size_t kOutputs = 420;
constexpr std::size_t kOutputBytes = 900'000;
constexpr double kMiB = 1 << 20;

double heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// An issue listing whose short fields all make the content table, so the
// table is cut at its budget, a fifth of the text; the bodies are varied
// enough that no wire comes near the stub. `salt` makes every output a new
// block with a new offload id.
std::string issues(std::size_t salt) {
  std::string out = "[";
  out.reserve(kOutputBytes + 512);
  for (std::size_t i = 0; out.size() < kOutputBytes; ++i) {
    const std::size_t n = salt * 100'000 + i;
    out.append(i ? ",\n" : "").append(R"({"number":)").append(std::to_string(n));
    out.append(R"(,"title":"Worker )").append(std::to_string(n * 7919 % 1000));
    out.append(" stalls after ").append(std::to_string(n % 97)).append(R"( requests","state":")");
    out.append(i % 3 ? "open" : "closed").append(R"(","user":{"login":"dev)");
    out.append(std::to_string(n % 13)).append(R"("},"body":")");
    out.append(qb::bench::kIssueSentences[n % 7]).append(" Seen on build ").append(std::to_string(n * 31 % 10007));
    out.append(R"(."})");
  }
  out.append("]");
  return out;
}

// One request of a conversation that carries one new tool output.
std::string request_for(std::size_t output) {
  qb::json::Value messages = qb::json::Value::array();
  qb::json::Value content = qb::json::Value::array();
  content.push(qb::bench::tool_result("toolu_" + std::to_string(output), issues(output)));
  qb::bench::push_turn(messages, std::move(content), "Looking at the next page of issues.");
  return qb::bench::resolver_request(std::move(messages));
}

// What one rewrite gave back: whether its reply carries a stub's marker,
// and the reply's length.
struct Replaced {
  bool offloaded = false;
  std::size_t bytes = 0;
};

Replaced rewrite_once(Session* session, const std::string& request) {
  std::size_t len = 0;
  std::uint8_t* out = qb_rewrite(session, reinterpret_cast<const std::uint8_t*>(request.data()),
                                 request.size(), &len);
  Replaced r;
  if (out != nullptr) {
    const std::string_view reply(reinterpret_cast<const char*>(out), len);
    r.offloaded = reply.find("<<qbload:") != std::string_view::npos;
    r.bytes = len;
  }
  qb_free(out, len);
  return r;
}

// The host's store keeps one text, the last one put: the library reads each
// put back at once, and no output comes twice, so nothing else is ever
// asked for. What a host keeps is the host's own and stays out of the
// figure; its one text has room made before the session is measured.
struct HostStore {
  std::string id;
  std::string text;
};

int host_put(void* user, const std::uint8_t* id, std::size_t id_len, const std::uint8_t* text,
             std::size_t text_len) {
  auto* store = static_cast<HostStore*>(user);
  store->id.assign(reinterpret_cast<const char*>(id), id_len);
  store->text.assign(reinterpret_cast<const char*>(text), text_len);
  return 1;
}

const std::uint8_t* host_get(void* user, const std::uint8_t* id, std::size_t id_len,
                             std::size_t* out_len) {
  auto* store = static_cast<HostStore*>(user);
  if (std::string_view(reinterpret_cast<const char*>(id), id_len) != store->id) return nullptr;
  *out_len = store->text.size();
  return reinterpret_cast<const std::uint8_t*>(store->text.data());
}

// Argument 0: the host's store; 1: the built-in store with a blob
// directory of its own, removed with its files afterwards; 2: the built-in
// store without one, so that nothing is offloaded and wires alone remain.
class Variant {
 public:
  explicit Variant(std::int64_t kind) : kind_(kind) {
    host_.id.reserve(32);
    host_.text.reserve(kOutputBytes + 4096);
    if (kind_ != 1) return;
    dir_.emplace();
    config_ = dir_->config();
  }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;

  Session* make() {
    const auto* config = reinterpret_cast<const std::uint8_t*>(config_.data());
    if (kind_ == 0) return qb_session_new_with_store(config, config_.size(), &host_, host_put, host_get);
    return qb_session_new(config, config_.size());
  }
  const char* name() const {
    static constexpr const char* kNames[] = {"host store", "built-in store", "wires only"};
    return kNames[kind_];
  }

 private:
  std::int64_t kind_;
  std::optional<qb::bench::TempBlobDir> dir_;
  std::string config_ = "{}";
  HostStore host_;
};

void BM_SessionHeap(benchmark::State& state) {
  Variant variant(state.range(0));
  {
    // The process's own tables (the tokenizer's among them) are built on
    // first use: a throwaway session builds them before anything is
    // measured.
    Session* warm = variant.make();
    rewrite_once(warm, request_for(kOutputs));
    qb_session_free(warm);
  }
  for (auto _ : state) {
    const double before = heap_in_use();
    Session* session = variant.make();
    double peak = 0;
    std::size_t offloaded = 0;
    std::size_t replaced = 0;
    for (std::size_t i = 0; i < kOutputs; ++i) {
      const Replaced r = rewrite_once(session, request_for(i));
      offloaded += r.offloaded;
      replaced += r.bytes;
      const double now = heap_in_use() - before;
      if (now > peak) peak = now;
    }
    const double held = heap_in_use() - before;
    qb_session_free(session);
    state.counters["heap_MiB"] = held / kMiB;
    state.counters["peak_MiB"] = peak / kMiB;
    // Anything left once the session is gone would be a leak.
    state.counters["after_free_MiB"] = (heap_in_use() - before) / kMiB;
    state.counters["offloaded"] = static_cast<double>(offloaded);
    state.counters["reply_KB"] = static_cast<double>(replaced) / kOutputs / 1000;
  }
  state.SetLabel(variant.name());
}
BENCHMARK(BM_SessionHeap)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The built-in store's own cap, with texts just over the offload floor,
// where what each entry takes besides its text weighs most: the store
// offloads four times its cap of such texts, in memory only, and the figure
// is the heap it holds at the end, beside the bytes it charged.
void BM_StoreHeap(benchmark::State& state) {
  const std::size_t text_bytes = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    const double before = heap_in_use();
    std::shared_ptr<qb::Store> store = qb::Store::make_default();
    const std::size_t count = 4 * qb::Store::kDefaultMemoryCap / text_bytes;
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
      text.assign(std::to_string(i)).append(text_bytes, 'x');
      benchmark::DoNotOptimize(store->offload(text));
    }
    state.counters["heap_MiB"] = (heap_in_use() - before) / kMiB;
    state.counters["charged_MiB"] = static_cast<double>(store->memory_bytes()) / kMiB;
    state.counters["entries"] = static_cast<double>(store->memory_entries());
  }
}
BENCHMARK(BM_StoreHeap)->Arg(600)->Arg(64'000)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
