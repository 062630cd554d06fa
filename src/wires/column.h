// Column codecs: one-line descriptions of how a column of JSON values is
// written as cells, and the token functions the JSON encoders share.
//
// A column, on the encoding side, is the list of its cells' value tokens (one
// per row) with a parallel list of flags telling which cells are JSON strings.
// Codec header lines (fields separated by tabs):
//
//   const  TOKEN                 every cell is TOKEN; the column writes no cells
//   dict   N  TOKEN_0 .. TOKEN_N-1   a cell is the index of its token
//   str                          a cell is the raw text of a string
//   affix  PREFIX  SUFFIX        a cell is a string's text between the two
//   json                         a cell is the value token
//
// All functions are pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tokens.h"
#include "platform/json.h"

namespace qb::column {

enum class CodecKind : std::uint8_t { Const, Dict, Str, Affix, Json };

// How an encoder writes one column. Only the fields of its kind are used.
struct ColumnCodec {
  CodecKind kind = CodecKind::Json;
  std::string token;                // Const: the one token of every cell
  std::vector<std::string> values;  // Dict: distinct tokens, first occurrence order
  std::vector<std::uint64_t> cells; // Dict: per row, index into values
  std::string prefix;               // Affix
  std::string suffix;               // Affix
};

// What a reader makes of a codec header. Only the fields of its kind are used.
struct DecodedCodec {
  CodecKind kind = CodecKind::Json;
  json::Value value;                // Const
  std::vector<json::Value> values;  // Dict
  std::string prefix;               // Affix
  std::string suffix;               // Affix
};

// The string token (JSON string literal) of a text.
std::string string_token(std::string_view text);
// The value token (compact JSON text) of a value. Nothing only if the writer
// fails, which it does not for a parsed value.
std::optional<std::string> scalar_token(const json::Value& value);
// The text of a string token; a token that is not a JSON string comes back
// unchanged.
std::string unquote(std::string_view token);

// The codec header line.
std::string codec_header(const ColumnCodec& codec);
// Reads a codec header line; nothing when it is not one.
std::optional<DecodedCodec> parse_codec(std::string_view line);

// The cell texts of a column under a codec, one per token; nothing for Const.
std::optional<std::vector<std::string>> render_cells(const ColumnCodec& codec,
                                                     const std::vector<std::string>& tokens);
// The value of one cell; `cell` is nothing when the row has no cell for this
// column. Const ignores the cell.
std::optional<json::Value> decode_cell(const DecodedCodec& codec,
                                       std::optional<std::string_view> cell);

// Picks a codec. Plain mode (what the columnar encoder uses) picks Str or Json
// without counting. Cost mode needs at least one token and picks the cheapest
// of Const, Dict, Json, Str and Affix under the counter (earlier wins ties).
ColumnCodec choose_codec(const std::vector<std::string>& tokens,
                         const std::vector<bool>& string_flags, const TokenCounter& counter,
                         bool plain);
// The counter's count of the codec header plus that of every cell it writes.
std::uint64_t column_cost(const ColumnCodec& codec, const std::vector<std::string>& tokens,
                          const TokenCounter& counter);

}  // namespace qb::column
