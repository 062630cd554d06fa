// Prose summaries, shrunk copies, the query split and the prose fallback on
// arbitrary bytes, with the engine's gates open: no crash or hang, the
// headers open every text, a shrunk copy never claims to keep everything,
// and whatever is offloaded comes back from the store.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "optimize/optimizer.h"
#include "platform/json.h"
#include "prose/prose.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

const qb::Optimizer& engine() {
  static const qb::Optimizer opt = [] {
    qb::Optimizer o = qb::Optimizer::make_default();
    o.set_prose_fallback(true);
    o.set_offload_mode(qb::OffloadMode::Always);
    return o;
  }();
  return opt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // First byte: how much of the rest is the query; then up to 8 spans of two
  // 16-bit offsets each, read from the front of the block.
  const std::size_t query_len = std::min<std::size_t>(data[0] % 64, size - 1);
  const std::string_view query(reinterpret_cast<const char*>(data) + 1, query_len);
  const std::string_view block(reinterpret_cast<const char*>(data) + 1 + query_len,
                               size - 1 - query_len);

  std::vector<qb::prose::Span> spans;
  for (std::size_t i = 0; i + 4 <= block.size() && spans.size() < 8; i += 4) {
    const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(block[k]); };
    spans.push_back({static_cast<std::uint64_t>(at(i) | at(i + 1) << 8),
                     static_cast<std::uint64_t>(at(i + 2) | at(i + 3) << 8)});
  }
  if (const auto shrunk = qb::prose::shrink(block, spans)) {
    check(shrunk->starts_with("[prose shrunk: ~"));
    // Some character was dropped, so the share kept is below 100 %. Stray
    // continuation bytes count as no character: only text, which a request
    // always carries, is held to it.
    if (qb::json::is_utf8(block)) check(!shrunk->starts_with("[prose shrunk: ~100%"));
  }
  if (const auto summary = qb::prose::summary(block, data[0], qb::prose::CoverageScorer())) {
    check(summary->starts_with("[prose summary: "));
  }

  const qb::Optimizer& opt = engine();
  for (const qb::Outcome& o : {opt.compress_block_with_query(block, query), opt.compress_block(block)}) {
    if (const auto* off = std::get_if<qb::Offloaded>(&o)) {
      check(off->stub.ends_with(off->marker));
      check(opt.store()->resolve(off->marker).has_value());
    }
  }
  return 0;
}
