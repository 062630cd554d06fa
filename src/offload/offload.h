// Offload markers and the offload store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace qb::offload {

// The id inside the first "<<qbload:...>>" of a text: a view of its 16
// hexadecimal digits (either case). Nothing when the first marker is not
// well formed.
std::optional<std::string_view> embedded_marker_id(std::string_view text);

}  // namespace qb::offload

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

}  // namespace qb
