/*
 * Turns a column of value tokens into cells under one of five codecs and back again. On the
 * writing side, `choose_codec` picks a codec, either by plain string checks or by the lowest
 * counted cost, and `codec_header` and `render_cells` give the text an encoder writes. On the
 * reading side, `parse_codec` and `decode_cell` rebuild the values. `column_cost` counts the
 * header plus every rendered cell, so cost mode relies on `render_cells` producing exactly the
 * cells a writer emits. The token helpers forward to the wire module, so every encoder shares one
 * token form.
 */
#include "wires/column.h"

#include <algorithm>
#include <unordered_map>

#include "wires/wire.h"

namespace qb::column {

std::string string_token(std::string_view text) { return wire::string_token(text); }

std::optional<std::string> scalar_token(const json::Value& value) {
  std::string out;
  wire::write_value_token(value, out);
  // An empty result is taken as a writer failure, since any JSON value token has at least one
  // character.
  if (out.empty()) return std::nullopt;
  return out;
}

std::string unquote(std::string_view token) {
  // Tokens that are not JSON strings, such as 42 or null, pass through unchanged, so callers may
  // apply this to any token.
  if (auto text = wire::read_string_token(token)) return std::move(*text);
  return std::string(token);
}

std::string codec_header(const ColumnCodec& codec) {
  std::string out;
  switch (codec.kind) {
    case CodecKind::Const:
      out = "const\t";
      out += codec.token;
      break;
    case CodecKind::Dict:
      out = "dict\t";
      // The count tells `parse_codec` how many value fields follow; values "a" and "b" give the
      // header dict, 2, "a", "b" joined by tabs.
      out += std::to_string(codec.values.size());
      for (const auto& v : codec.values) {
        out.push_back('\t');
        out += v;
      }
      break;
    case CodecKind::Str:
      out = "str";
      break;
    case CodecKind::Affix:
      out = "affix\t";
      // Both parts are written as string tokens, so an empty prefix still fills its field as ""
      // and the line keeps three fields.
      wire::write_string_token(codec.prefix, out);
      out.push_back('\t');
      wire::write_string_token(codec.suffix, out);
      break;
    case CodecKind::Json:
      out = "json";
      break;
  }
  return out;
}

std::optional<DecodedCodec> parse_codec(std::string_view line) {
  wire::FieldCursor fields(line);
  std::string_view name = *fields.next();  // a line has at least one field
  DecodedCodec codec;
  if (name == "str") {
    codec.kind = CodecKind::Str;
    return codec;
  }
  if (name == "json") {
    codec.kind = CodecKind::Json;
    return codec;
  }
  if (name == "const") {
    auto token = fields.next();
    if (!token) return std::nullopt;
    auto value = wire::read_value_token(*token);
    if (!value) return std::nullopt;
    codec.kind = CodecKind::Const;
    codec.value = std::move(*value);
    return codec;
  }
  if (name == "dict") {
    auto count_field = fields.next();
    if (!count_field) return std::nullopt;
    auto n = wire::parse_count(*count_field);
    if (!n) return std::nullopt;
    codec.kind = CodecKind::Dict;
    // N is a claim: read the values one field at a time.
    for (std::uint64_t i = 0; i < *n; ++i) {
      auto token = fields.next();
      if (!token) return std::nullopt;
      auto value = wire::read_value_token(*token);
      if (!value) return std::nullopt;
      codec.values.push_back(std::move(*value));
    }
    // Fields left over after the N claimed values mean the line is not a dict header; dict 1 "a"
    // "b" is refused.
    if (!fields.done()) return std::nullopt;
    return codec;
  }
  if (name == "affix") {
    auto prefix_field = fields.next();
    auto suffix_field = fields.next();
    // Exactly two fields must follow the name; a third makes the line invalid.
    if (!prefix_field || !suffix_field || !fields.done()) return std::nullopt;
    auto prefix = wire::read_string_token(*prefix_field);
    auto suffix = wire::read_string_token(*suffix_field);
    if (!prefix || !suffix) return std::nullopt;
    codec.kind = CodecKind::Affix;
    codec.prefix = std::move(*prefix);
    codec.suffix = std::move(*suffix);
    return codec;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> render_cells(const ColumnCodec& codec,
                                                     const std::vector<std::string>& tokens) {
  std::vector<std::string> cells;
  switch (codec.kind) {
    case CodecKind::Const:
      // Const writes no cells, so there is nothing to render, and `column_cost` then counts only
      // its header.
      return std::nullopt;
    case CodecKind::Dict:
      cells.reserve(codec.cells.size());
      // Dict ignores `tokens` and uses the indices that `choose_codec` stored, so `codec.cells`
      // must hold one index per row.
      for (std::uint64_t index : codec.cells) cells.push_back(std::to_string(index));
      break;
    case CodecKind::Str:
      cells.reserve(tokens.size());
      for (const auto& t : tokens) cells.push_back(unquote(t));
      break;
    case CodecKind::Affix:
      cells.reserve(tokens.size());
      for (const auto& t : tokens) {
        std::string text = unquote(t);
        std::size_t cut = codec.prefix.size() + codec.suffix.size();
        // With prefix "id-" and suffix ".json" the cut is 8 bytes: "id-7.json" gives "7", while a
        // 5-byte text yields nothing.
        if (cut > text.size()) return std::nullopt;  // not a column of this codec
        cells.push_back(text.substr(codec.prefix.size(), text.size() - cut));
      }
      break;
    case CodecKind::Json:
      cells = tokens;
      break;
  }
  return cells;
}

std::optional<json::Value> decode_cell(const DecodedCodec& codec,
                                       std::optional<std::string_view> cell) {
  switch (codec.kind) {
    case CodecKind::Const:
      // The cell is ignored even when the row has one.
      return codec.value;
    case CodecKind::Dict: {
      if (!cell) return std::nullopt;
      auto index = wire::parse_count(*cell);
      // The index must be below the value count; with two values, the cell "2" fails.
      if (!index || *index >= codec.values.size()) return std::nullopt;
      return codec.values[static_cast<std::size_t>(*index)];
    }
    case CodecKind::Str:
      if (!cell) return std::nullopt;
      return json::Value::string(std::string(*cell));
    case CodecKind::Affix: {
      if (!cell) return std::nullopt;
      std::string text;
      text.reserve(codec.prefix.size() + cell->size() + codec.suffix.size());
      text += codec.prefix;
      text += *cell;
      text += codec.suffix;
      return json::Value::string(std::move(text));
    }
    case CodecKind::Json:
      // An empty cell is refused rather than handed to the token reader.
      if (!cell || cell->empty()) return std::nullopt;
      return wire::read_value_token(*cell);
  }
  return std::nullopt;
}

namespace {

// The token's text holds a tab or a newline. A token without backslash, tab
// or newline cannot hold either, whatever it is.
bool text_has_tab_or_newline(const std::string& token) {
  if (token.find_first_of("\\\t\n") == std::string::npos) return false;
  return unquote(token).find_first_of("\t\n") != std::string::npos;
}

// UTF-8 continuation bytes have the form 10xxxxxx; for example, 0xA9 & 0xC0 gives 0x80.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The longest prefix and suffix that all texts share (the suffix leaving room
// for the prefix in every text), both on character boundaries of the first.
void common_affix(const std::vector<std::string>& texts, std::string& prefix, std::string& suffix) {
  // Needs at least one text; `choose_codec` calls this only after it has returned early for an
  // empty column.
  const std::string& first = texts.front();
  std::size_t p = first.size();
  for (const auto& t : texts) {
    std::size_t limit = std::min(p, t.size());
    std::size_t i = 0;
    while (i < limit && t[i] == first[i]) ++i;
    // `p` only shrinks, ending at the shortest shared run; "ab1" and "ab2" give p = 2.
    p = i;
  }
  while (p > 0 && p < first.size() && is_continuation(first[p])) --p;

  std::size_t s = first.size() - p;
  for (const auto& t : texts) {
    // Each text's suffix window excludes its first `p` bytes, so the prefix and suffix never
    // overlap: two texts "aa" give prefix "aa" and an empty suffix.
    std::size_t limit = std::min(s, t.size() - std::min(p, t.size()));
    std::size_t i = 0;
    while (i < limit && t[t.size() - 1 - i] == first[first.size() - 1 - i]) ++i;
    s = i;
  }
  while (s > 0 && is_continuation(first[first.size() - s])) --s;

  prefix = first.substr(0, p);
  suffix = first.substr(first.size() - s);
}

}  // namespace

ColumnCodec choose_codec(const std::vector<std::string>& tokens,
                         const std::vector<bool>& string_flags, const TokenCounter& counter,
                         bool plain) {
  ColumnCodec codec;
  // An empty flag list counts as all strings.
  bool all_strings = std::all_of(string_flags.begin(), string_flags.end(), [](bool f) { return f; });

  if (plain) {
    // A default codec is Json.
    if (!all_strings) return codec;  // Json
    for (const auto& t : tokens) {
      if (text_has_tab_or_newline(t)) return codec;
    }
    codec.kind = CodecKind::Str;
    return codec;
  }

  if (tokens.empty()) return codec;  // callers never ask; Json is always valid
  // When every token is equal, for example three copies of true, Const is taken without counting,
  // because it writes no cells.
  if (std::all_of(tokens.begin(), tokens.end(), [&](const std::string& t) { return t == tokens.front(); })) {
    codec.kind = CodecKind::Const;
    codec.token = tokens.front();
    return codec;
  }

  ColumnCodec best;
  best.kind = CodecKind::Dict;
  {
    // The map holds views into `tokens`, which outlives it. Values keep first-occurrence order, so
    // "x", "y", "x" give values x, y and cells 0, 1, 0.
    std::unordered_map<std::string_view, std::uint64_t> index;
    best.cells.reserve(tokens.size());
    for (const auto& t : tokens) {
      auto [it, inserted] = index.try_emplace(t, best.values.size());
      if (inserted) best.values.push_back(t);
      best.cells.push_back(it->second);
    }
  }
  // Dict is the starting best, and `consider` replaces it only on a strictly lower cost, so
  // earlier candidates win ties.
  std::uint64_t best_cost = column_cost(best, tokens, counter);

  auto consider = [&](ColumnCodec candidate) {
    std::uint64_t cost = column_cost(candidate, tokens, counter);
    if (cost < best_cost) {
      best_cost = cost;
      best = std::move(candidate);
    }
  };

  consider(ColumnCodec{});  // Json

  // Str and Affix cells are raw text, so a tab or newline in any text would split a field or a
  // line; such columns are left to Dict or Json.
  bool str_ok = all_strings && std::none_of(tokens.begin(), tokens.end(), text_has_tab_or_newline);
  if (str_ok) {
    ColumnCodec str;
    str.kind = CodecKind::Str;
    consider(str);

    std::vector<std::string> texts;
    texts.reserve(tokens.size());
    for (const auto& t : tokens) texts.push_back(unquote(t));
    ColumnCodec affix;
    affix.kind = CodecKind::Affix;
    common_affix(texts, affix.prefix, affix.suffix);
    // An Affix with both parts empty writes the same cells as Str but a longer header, so it is
    // not tried.
    if (!affix.prefix.empty() || !affix.suffix.empty()) consider(std::move(affix));
  }
  return best;
}

std::uint64_t column_cost(const ColumnCodec& codec, const std::vector<std::string>& tokens,
                          const TokenCounter& counter) {
  std::uint64_t cost = counter.count(codec_header(codec));
  // When `render_cells` gives nothing (for Const, or an Affix longer than some text), only the
  // header is counted.
  if (auto cells = render_cells(codec, tokens)) {
    for (const auto& c : *cells) cost += counter.count(c);
  }
  return cost;
}

}  // namespace qb::column
