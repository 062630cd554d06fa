// Offload markers and stores: where a full tool output goes when a stub (a
// preview and a marker) is sent in its place, and how the marker gives it
// back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace qb {

// What a store hands back for an offloaded text: the stub that replaces it
// (a preview, a line feed, the marker) and the marker alone.
struct Offloaded {
  std::string stub;
  std::string marker;
  friend bool operator==(const Offloaded&, const Offloaded&) = default;
};

// Where full outputs go when a stub is sent in their place. One store is
// shared by a session and every engine built for its calls, so every
// operation must be safe to call from several threads at once.
class OffloadStore {
 public:
  virtual ~OffloadStore() = default;
  // Keeps the text and answers its stub and marker; nothing when the text is
  // too small to offload or could not be kept.
  virtual std::optional<Offloaded> offload(std::string_view text) = 0;
  // The text kept under a marker.
  virtual std::optional<std::string> resolve(std::string_view marker) = 0;
  // True when the marker gives back the text's content.
  virtual bool covers(std::string_view marker, std::string_view text) = 0;
  // (stub length, canonical length) that offloading the text would give,
  // without keeping anything.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> prospective_stub_len(
      std::string_view text) = 0;
};

namespace offload {

// Texts whose canonical form is shorter than this are never offloaded.
inline constexpr std::size_t kFloor = 512;
inline constexpr std::string_view kMarkerOpen = "<<qbload:";
inline constexpr std::string_view kMarkerClose = ">>";
inline constexpr std::size_t kMarkerLen = 27;

// The id inside the first "<<qbload:...>>" of a text: a view of its 16
// hexadecimal digits (either case). Nothing when the first marker is not
// well formed.
std::optional<std::string_view> embedded_marker_id(std::string_view text);

// The canonical JSON form when the whole text is one JSON value, else the
// text itself.
std::string canonical_of(std::string_view text);
// BLAKE3 of the bytes, 64 lowercase hexadecimal characters.
std::string hash(std::string_view text);
// "<<qbload:" id ">>".
std::string marker_of(std::string_view id);
// The text between "<<qbload:" and ">>" of a whole marker; nothing when the
// marker is shorter than 11 bytes or lacks either end.
std::optional<std::string_view> marker_inner(std::string_view marker);
// The stub: the preview of the canonical text, a line feed, the marker.
std::string stub_of(std::string_view canonical, std::string_view marker);
// The comparison behind `covers`: for a JSON text, equal content
// fingerprints (a resolved text that is not JSON never matches); for any
// other text, equal bytes.
bool same_content(std::string_view text, std::string_view resolved);
// (stub length, canonical length) of offloading a text; nothing under the
// floor.
std::optional<std::pair<std::uint64_t, std::uint64_t>> prospective_stub_len(
    std::string_view text);
// Sets a file's modification time to now; errors are ignored.
void touch(const std::string& path);

}  // namespace offload

// The built-in store: a memory map from marker to original text and, when it
// has a directory, one blob file per offload id.
class Store final : public OffloadStore {
 public:
  using Ttl = std::chrono::seconds;
  static constexpr Ttl kDefaultTtl{86400};

  // Memory only.
  static std::shared_ptr<Store> make_default();
  // Keeps blob files in `dir`, created with its parents (an error of that
  // creation shows later as failing offloads).
  static std::shared_ptr<Store> persistent(std::string_view dir, Ttl ttl = kDefaultTtl);

  std::optional<Offloaded> offload(std::string_view text) override;
  std::optional<std::string> resolve(std::string_view marker) override;
  bool covers(std::string_view marker, std::string_view text) override;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prospective_stub_len(
      std::string_view text) override;

  const std::optional<std::string>& dir() const { return dir_; }

 private:
  Store(std::optional<std::string> dir, Ttl ttl) : dir_(std::move(dir)), ttl_(ttl) {}

  std::optional<std::string> dir_;
  Ttl ttl_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> memory_;  // marker -> original text
};

}  // namespace qb
