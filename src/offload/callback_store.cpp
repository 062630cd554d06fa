#include "offload/callback_store.h"

namespace qb {

std::optional<Offloaded> CallbackStore::offload(std::string_view text) {
  return offload_canonical(text, offload::canonical_of(text));
}

std::optional<Offloaded> CallbackStore::offload_canonical(std::string_view text,
                                                          std::string_view canonical) {
  return keep(text, canonical, std::nullopt);
}

std::optional<Offloaded> CallbackStore::offload_previewed(std::string_view text,
                                                          std::string_view canonical,
                                                          std::string_view preview) {
  return keep(text, canonical, preview);
}

std::optional<Offloaded> CallbackStore::keep(std::string_view text, std::string_view canonical,
                                             std::optional<std::string_view> preview) {
  if (canonical.size() < offload::kFloor) return std::nullopt;
  const std::string digest = offload::hash(canonical);
  const std::string_view id = std::string_view(digest).substr(0, 16);
  if (!put_ || !get_ || !put_(id, text)) return std::nullopt;
  // The host keeps what it was given even when the read-back fails: there is
  // no way to ask it to forget a text.
  const std::optional<std::string> back = get_(id);
  if (!back || *back != text) return std::nullopt;
  std::string marker = offload::marker_of(id);
  std::string stub =
      preview ? offload::stub_with(*preview, marker) : offload::stub_of(canonical, marker);
  return Offloaded{std::move(stub), std::move(marker)};
}

std::optional<std::string> CallbackStore::resolve(std::string_view marker) {
  const auto inner = offload::marker_inner(marker);
  if (!inner || !get_) return std::nullopt;
  return get_(*inner);
}

bool CallbackStore::covers(std::string_view marker, std::string_view text) {
  const auto resolved = resolve(marker);
  return resolved && offload::same_content(text, *resolved);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> CallbackStore::prospective_stub_len(
    std::string_view text) {
  return offload::prospective_stub_len(text);
}

}  // namespace qb
