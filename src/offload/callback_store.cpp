/*
 * Hands every offloaded text to the host through put and counts it kept only when get returns the
 * same bytes. The three offload entry points funnel into keep; stage derives the identical id and
 * stub without a host call, leaving the put and read-back to commit.
 */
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
  // Below the floor nothing is offloaded and the host is never called.
  if (canonical.size() < offload::kFloor) return std::nullopt;
  const std::string id = offload::id_of(canonical);
  if (!put_and_check(id, text)) return std::nullopt;
  return offload::offloaded_as(id, canonical, preview);
}

bool CallbackStore::put_and_check(std::string_view id, std::string_view text) {
  // Either callable empty counts as refusal, before any host call.
  if (!put_ || !get_ || !put_(id, text)) return false;
  // The host keeps what it was given even when the read-back fails: there is
  // no way to ask it to forget a text.
  const std::optional<std::string> back = get_(id);
  return back && *back == text;
}

std::optional<Offloaded> CallbackStore::stage(std::string_view text, std::string_view canonical,
                                              std::optional<std::string_view> preview) {
  (void)text;
  // Hands out exactly what keep would, so commit later fills the marker's id.
  if (canonical.size() < offload::kFloor || !put_ || !get_) return std::nullopt;
  return offload::offloaded_as(offload::id_of(canonical), canonical, preview);
}

bool CallbackStore::commit(std::string_view marker, std::string_view text) {
  // Any inner text is accepted as the host's key; only put_and_check decides.
  const auto inner = offload::marker_inner(marker);
  return inner && put_and_check(*inner, text);
}

std::optional<std::string> CallbackStore::resolve(std::string_view marker) {
  const auto inner = offload::marker_inner(marker);
  if (!inner || !get_) return std::nullopt;
  return get_(*inner);
}

bool CallbackStore::covers(std::string_view marker, std::string_view text) {
  const auto resolved = resolve(marker);
  // Equal bytes match outright; otherwise two JSON texts match by fingerprint.
  return resolved && offload::same_content(text, *resolved);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> CallbackStore::prospective_stub_len(
    std::string_view text) {
  // Stub length depends only on the text, not on the host.
  return offload::prospective_stub_len(text);
}

}  // namespace qb
