// A large block that ends offloaded: qb_compress with its memory-only store,
// an engine whose store keeps blob files on disk, the content table and the
// store alone, next to counting the block's tokens once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <variant>

#include "core/tokens.h"
#include "ffi/ffi.h"
#include "offload/offload.h"
#include "offload/table.h"
#include "optimize/optimizer.h"
#include "platform/files.h"
#include "platform/json.h"
#include "quillbrook.h"
#include "bench_data.h"
#include "warm_heap.h"

namespace {

// An issue listing: records whose long free-text bodies no transform
// shrinks much, so the decision offloads the block.
std::string issues_block(std::size_t bytes) {
  std::string out = "[";
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out.append(i ? ",\n" : "").append(R"({"number":)").append(std::to_string(1200 + i));
    out.append(R"(,"title":"Worker )").append(std::to_string(i % 9)).append(R"( stalls","state":")");
    out.append(i % 3 ? "open" : "closed").append(R"(","user":{"login":"dev)");
    out.append(std::to_string(i % 13)).append(R"("},"body":")");
    for (std::size_t k = 0; k < 5; ++k) out.append(k ? " " : "").append(qb::bench::kIssueSentences[(i * 3 + k * 5) % 7]);
    out.append("\"}");
  }
  out.append("]");
  return out;
}

constexpr std::size_t kBytes = 1'000'000;

const std::string& block() {
  static const std::string b = issues_block(kBytes);
  return b;
}

qb::Optimizer engine() {
  qb::Tiktoken::cl100k().count("warm");  // the tokenizer is built once per process
  return qb::ffi::optimizer();
}

void BM_CompressOffloadedMemoryStore(benchmark::State& state) {
  const std::string request = qb::bench::block_request(block());
  if (!std::holds_alternative<qb::Offloaded>(engine().compress_block(block()))) {
    state.SkipWithError("the block does not end offloaded");
    return;
  }
  for (auto _ : state) qb::bench::compress_once(request);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block().size()));
}

void BM_CompressOffloadedBlobDirectory(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  qb::Optimizer opt = engine().with_shared_store(qb::Store::persistent(dir));
  for (auto _ : state) {
    qb::Outcome o = opt.compress_block(block());
    if (!std::holds_alternative<qb::Offloaded>(o)) {
      state.SkipWithError("the block does not end offloaded");
      break;
    }
    benchmark::DoNotOptimize(o);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block().size()));
  std::filesystem::remove_all(dir);
}

void BM_CountOnce(benchmark::State& state) {
  const qb::Tiktoken counter = qb::Tiktoken::cl100k();
  counter.count("warm");
  for (auto _ : state) benchmark::DoNotOptimize(counter.count(block()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block().size()));
}

void BM_CoveringPreview(benchmark::State& state) {
  for (auto _ : state) {
    auto t = qb::offload::covering_preview(block());
    if (!t) {
      state.SkipWithError("no table");
      break;
    }
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block().size()));
}

// The store alone: offload (canonical text, preview, blob write and read
// back) and covers, as the engine calls them.
void BM_StoreOffloadAndCovers(benchmark::State& state) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  auto store = state.range(0) == 0 ? qb::Store::make_default() : qb::Store::persistent(dir);
  for (auto _ : state) {
    auto o = store->offload(block());
    if (!o || !store->covers(o->marker, block())) {
      state.SkipWithError("offload failed");
      break;
    }
  }
  state.SetLabel(state.range(0) == 0 ? "memory" : "blob directory");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block().size()));
  std::filesystem::remove_all(dir);
}

// One blob operation as a rewrite that sends a remembered stub again does
// it: the walk to the blob directory, then the blob opened, compared and
// touched; beside it, the walk alone. The directory lies `range(0)` folders
// below the temporary directory, so the walk's cost per component shows.
class DeepBlobDir {
 public:
  explicit DeepBlobDir(std::int64_t depth) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qb-bench-XXXXXX").string();
    top_ = ::mkdtemp(tmpl.data());
    dir_ = top_;
    for (std::int64_t i = 0; i < depth; ++i) dir_ += "/d" + std::to_string(i);
  }
  ~DeepBlobDir() { std::filesystem::remove_all(top_); }
  const std::string& path() const { return dir_; }

 private:
  std::string top_;
  std::string dir_;
};

const std::string& small_block() {
  static const std::string b = issues_block(8000);
  return b;
}

void BM_BlobHolds(benchmark::State& state) {
  const DeepBlobDir dir(state.range(0));
  auto store = qb::Store::persistent(dir.path());
  const auto o = store->offload(small_block());
  if (!o) {
    state.SkipWithError("offload failed");
    return;
  }
  for (auto _ : state) {
    if (!store->holds(o->marker, small_block())) {
      state.SkipWithError("the blob does not read back");
      break;
    }
  }
  state.SetLabel(std::to_string(std::count(dir.path().begin(), dir.path().end(), '/')) +
                 " directories deep, 8 KB blob");
}

void BM_BlobDirectoryWalk(benchmark::State& state) {
  const DeepBlobDir dir(state.range(0));
  qb::Store::persistent(dir.path());
  for (auto _ : state) {
    if (!qb::files::Dir::open_private(dir.path())) {
      state.SkipWithError("the directory is refused");
      break;
    }
  }
  state.SetLabel(std::to_string(std::count(dir.path().begin(), dir.path().end(), '/')) + " directories deep");
}

}  // namespace

BENCHMARK(BM_CompressOffloadedMemoryStore)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressOffloadedBlobDirectory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountOnce)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CoveringPreview)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreOffloadAndCovers)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BlobHolds)->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BlobDirectoryWalk)->Arg(0)->Arg(4)->Unit(benchmark::kMicrosecond);
