#include "offload/table.h"

namespace qb::offload {

// Interim: no table yet, so nothing is covered.
std::optional<std::string> content_table(std::string_view) { return std::nullopt; }
std::optional<std::string> render_scalar(const json::Value&) { return std::nullopt; }
bool covers_content(std::string_view) { return false; }
std::optional<std::string> covering_preview(std::string_view) { return std::nullopt; }

}  // namespace qb::offload
