#include "offload/offload.h"

#include <mutex>

#include "core/atom.h"
#include "core/clmh.h"
#include "offload/preview.h"
#include "platform/hashing.h"
#include "platform/json.h"

namespace qb::offload {

std::optional<std::string_view> embedded_marker_id(std::string_view text) {
  const std::size_t open = text.find(kMarkerOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t start = open + kMarkerOpen.size();
  const std::size_t close = text.find(kMarkerClose, start);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view id = text.substr(start, close - start);
  if (id.size() != 16) return std::nullopt;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return id;
}

std::string canonical_of(std::string_view text) {
  if (auto value = json::parse(text)) return atom::canonicalize(*value);
  return std::string(text);
}

std::string hash(std::string_view text) { return hashing::blake3_hex(text); }

std::string marker_of(std::string_view id) {
  std::string marker;
  marker.reserve(kMarkerOpen.size() + id.size() + kMarkerClose.size());
  marker.append(kMarkerOpen).append(id).append(kMarkerClose);
  return marker;
}

std::optional<std::string_view> marker_inner(std::string_view marker) {
  if (marker.size() < kMarkerOpen.size() + kMarkerClose.size() ||
      !marker.starts_with(kMarkerOpen) || !marker.ends_with(kMarkerClose)) {
    return std::nullopt;
  }
  return marker.substr(kMarkerOpen.size(),
                       marker.size() - kMarkerOpen.size() - kMarkerClose.size());
}

std::string stub_of(std::string_view canonical, std::string_view marker) {
  std::string stub = preview(canonical);
  stub.push_back('\n');
  stub.append(marker);
  return stub;
}

bool same_content(std::string_view text, std::string_view resolved) {
  if (auto value = json::parse(text)) {
    const auto other = json::parse(resolved);
    // A stored text that is not JSON stands for 32 zero bytes.
    return Clmh::of_value(*value) == (other ? Clmh::of_value(*other) : Clmh{});
  }
  return text == resolved;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> prospective_stub_len(
    std::string_view text) {
  const std::string canonical = canonical_of(text);
  if (canonical.size() < kFloor) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{kMarkerLen + 1 + preview(canonical).size(),
                                                 canonical.size()};
}

void touch(const std::string&) {}

}  // namespace qb::offload

namespace qb {

// Interim: memory only, until the blob directory lands.
std::shared_ptr<Store> Store::make_default() {
  return std::shared_ptr<Store>(new Store(std::nullopt, kDefaultTtl));
}

std::shared_ptr<Store> Store::persistent(std::string_view dir, Ttl ttl) {
  return std::shared_ptr<Store>(new Store(std::string(dir), ttl));
}

std::optional<Offloaded> Store::offload(std::string_view text) {
  const std::string canonical = offload::canonical_of(text);
  if (canonical.size() < offload::kFloor) return std::nullopt;
  std::string marker = offload::marker_of(std::string_view(offload::hash(canonical)).substr(0, 16));
  {
    std::unique_lock lock(mu_);
    memory_[marker] = std::string(text);
  }
  std::string stub = offload::stub_of(canonical, marker);
  return Offloaded{std::move(stub), std::move(marker)};
}

std::optional<std::string> Store::resolve(std::string_view marker) {
  std::shared_lock lock(mu_);
  const auto it = memory_.find(std::string(marker));
  if (it == memory_.end()) return std::nullopt;
  return it->second;
}

bool Store::covers(std::string_view marker, std::string_view text) {
  const auto resolved = resolve(marker);
  return resolved && offload::same_content(text, *resolved);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Store::prospective_stub_len(
    std::string_view text) {
  return offload::prospective_stub_len(text);
}

}  // namespace qb
