// Offload markers and the offload store.
#pragma once

#include <optional>
#include <string_view>

namespace qb::offload {

// The id inside the first "<<qbload:...>>" of a text: a view of its 16
// hexadecimal digits (either case). Nothing when the first marker is not
// well formed.
std::optional<std::string_view> embedded_marker_id(std::string_view text);

}  // namespace qb::offload
