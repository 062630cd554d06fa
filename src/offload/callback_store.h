// The host-backed offload store: keeps nothing itself, hands every offloaded
// text to the host and reads it back from there, so the host's resolver
// serves markers from the host's own storage.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "offload/offload.h"

namespace qb {

class CallbackStore final : public OffloadStore {
 public:
  // True when the host kept the text under the id.
  using Put = std::function<bool(std::string_view id, std::string_view text)>;
  // The text the host holds under the id, or nothing.
  using Get = std::function<std::optional<std::string>(std::string_view id)>;

  // Calls neither callable. Both must allow calls from several threads at
  // once, also for the same id. An empty callable counts as one that always
  // refuses.
  CallbackStore(Put put, Get get) : put_(std::move(put)), get_(std::move(get)) {}

  std::optional<Offloaded> offload(std::string_view text) override;
  std::optional<Offloaded> offload_canonical(std::string_view text,
                                             std::string_view canonical) override;
  std::optional<Offloaded> offload_previewed(std::string_view text, std::string_view canonical,
                                             std::string_view preview) override;
  // Asks the host for the marker's inner text, whatever it holds; the answer
  // comes back unchecked.
  std::optional<std::string> resolve(std::string_view marker) override;
  bool covers(std::string_view marker, std::string_view text) override;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prospective_stub_len(
      std::string_view text) override;
  // Stages without calling the host; `commit` puts the text and reads it
  // back as an offload does.
  std::optional<Offloaded> stage(std::string_view text, std::string_view canonical,
                                 std::optional<std::string_view> preview) override;
  bool commit(std::string_view marker, std::string_view text) override;

 private:
  // Puts the text under the id; true when the host gives it back.
  bool put_and_check(std::string_view id, std::string_view text);

  // Both offloads; the preview is built from the canonical text unless given.
  std::optional<Offloaded> keep(std::string_view text, std::string_view canonical,
                                std::optional<std::string_view> preview);

  Put put_;
  Get get_;
};

}  // namespace qb
