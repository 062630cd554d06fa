#include "offload/offload.h"

namespace qb::offload {

std::optional<std::string_view> embedded_marker_id(std::string_view text) {
  constexpr std::string_view kOpen = "<<qbload:";
  const std::size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t start = open + kOpen.size();
  const std::size_t close = text.find(">>", start);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view id = text.substr(start, close - start);
  if (id.size() != 16) return std::nullopt;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return std::nullopt;
  }
  return id;
}

}  // namespace qb::offload
