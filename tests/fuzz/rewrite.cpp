// The request rewriter on arbitrary JSON values: never crashes, writes a
// request that reads back, and a second rewrite of the same input with the
// same memory gives the very same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "offload/offload.h"
#include "platform/json.h"
#include "rewrite/proxy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<qb::json::Value> first = qb::json::parse(text);
  if (!first) return 0;
  qb::json::Value second = *first;

  static const std::shared_ptr<qb::Store> store = qb::Store::make_default();
  qb::Optimizer opt = qb::Optimizer::make_default().with_shared_store(store);
  qb::proxy::FreezeState freeze;
  qb::proxy::rewrite(*first, opt, std::nullopt, freeze);
  const std::string out1 = qb::json::to_string(*first);
  if (!qb::json::parse(out1)) std::abort();

  const auto rows = qb::proxy::rewrite(second, opt, std::nullopt, freeze);
  if (qb::json::to_string(second) != out1) std::abort();
  for (const auto& row : rows) {
    if (!row.kept_reason.empty() || row.first_seen) std::abort();
  }
  return 0;
}
