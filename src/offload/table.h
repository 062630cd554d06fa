// The content table: a JSON array of records previewed as a tab-separated
// table of its most telling fields. Also decides whether an offloaded JSON
// block is previewed well enough to be offloaded at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace qb::offload {

// The full content-table preview, header line included, of a canonical JSON
// text; nothing when the text is no array of records that the table covers.
std::optional<std::string> content_table(std::string_view text);
// The same for a value, given the canonical text written from it (what the
// text overload gives for that canonical text, without reading it again).
std::optional<std::string> content_table(const json::Value& value, std::string_view canonical);

// The cell text of a scalar; nothing for null, arrays and objects.
std::optional<std::string> render_scalar(const json::Value& value);

// True when the raw text parses as JSON, its canonical form is at least 512
// bytes and the content table of that canonical form exists.
bool covers_content(std::string_view text);

// Under the same conditions, that table.
std::optional<std::string> covering_preview(std::string_view text);
// The same for a value already read, given its canonical text (callers that
// have both spare a second reading of the text).
std::optional<std::string> covering_preview(const json::Value& value, std::string_view canonical);

}  // namespace qb::offload
