#include "wires/wire.h"

#include <algorithm>
#include <cstring>

#include "platform/unicode.h"

namespace qb::wire {

std::uint64_t count_lines(std::string_view wire) {
  return static_cast<std::uint64_t>(std::count(wire.begin(), wire.end(), '\n')) + 1;
}

std::uint64_t count_fields(std::string_view line) {
  return static_cast<std::uint64_t>(std::count(line.begin(), line.end(), '\t')) + 1;
}

std::optional<std::pair<std::string_view, std::string_view>> split_first_tab(std::string_view line) {
  std::size_t tab = line.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  return std::make_pair(line.substr(0, tab), line.substr(tab + 1));
}

std::optional<std::uint64_t> parse_count(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

namespace {

// Length of the white-space character at pos, 0 when there is none.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) {
    return (byte == ' ' || (byte >= 0x09 && byte <= 0x0d)) ? 1 : 0;
  }
  std::size_t len = 0;
  char32_t c = unicode::decode(text, pos, len);
  // U+FFFD stands for ill-formed bytes and is not white space either way.
  return unicode::is_white_space(c) ? len : 0;
}

// Length of the character (or ill-formed run) at pos.
std::size_t char_len_at(std::string_view text, std::size_t pos) {
  if (static_cast<unsigned char>(text[pos]) < 0x80) return 1;
  std::size_t len = 0;
  unicode::decode(text, pos, len);
  return len == 0 ? 1 : len;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t n = white_space_at(text, pos);
    if (n == 0) break;
    pos += n;
  }
  text.remove_prefix(pos);
  // Trim from the end. The decoder never takes an ASCII byte into a
  // character or an ill-formed run, so each ASCII byte is a character of its
  // own: ASCII at the end is read backwards, and a run of other bytes is
  // walked forwards from the ASCII byte before it, as a walk from the start
  // would read it.
  std::size_t end = text.size();
  while (end > 0) {
    const auto byte = static_cast<unsigned char>(text[end - 1]);
    if (byte < 0x80) {
      if (byte != ' ' && (byte < 0x09 || byte > 0x0d)) break;
      --end;
      continue;
    }
    std::size_t from = end - 1;
    while (from > 0 && static_cast<unsigned char>(text[from - 1]) >= 0x80) --from;
    std::size_t last = from;  // the end of the run's last character that is not white space
    for (std::size_t p = from; p < end;) {
      const std::size_t n = white_space_at(text, p);
      if (n == 0) {
        p += char_len_at(text, p);
        last = p;
      } else {
        p += n;
      }
    }
    if (last > from) return text.substr(0, last);
    end = from;
  }
  return text.substr(0, end);
}

std::optional<std::string_view> WordCursor::next() {
  while (pos_ < text_.size()) {
    std::size_t n = white_space_at(text_, pos_);
    if (n == 0) break;
    pos_ += n;
  }
  if (pos_ >= text_.size()) return std::nullopt;
  std::size_t start = pos_;
  while (pos_ < text_.size() && white_space_at(text_, pos_) == 0) pos_ += char_len_at(text_, pos_);
  return text_.substr(start, pos_ - start);
}

void write_string_token(std::string_view text, std::string& out) { json::write_string(text, out); }

bool has_tab_or_newline(std::string_view text) {
  // Every cell of a table is asked, most of them short: eight bytes at a
  // time, with a test for a zero byte after each of the two is xored away
  // (find_first_of calls out once per byte). The last word of a text of 8
  // bytes or more overlaps bytes already passed; a shorter text is gathered
  // into one word padded with a byte that is neither.
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHighs = 0x8080808080808080u;
  const auto found = [](std::uint64_t v) {
    const std::uint64_t tab = v ^ (kOnes * '\t');
    const std::uint64_t newline = v ^ (kOnes * '\n');
    return ((((tab - kOnes) & ~tab) | ((newline - kOnes) & ~newline)) & kHighs) != 0;
  };
  const char* p = text.data();
  const std::size_t n = text.size();
  if (n >= 8) {
    std::uint64_t v;
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      std::memcpy(&v, p + i, 8);
      if (found(v)) return true;
    }
    std::memcpy(&v, p + n - 8, 8);
    return found(v);
  }
  if (n >= 4) {
    std::uint32_t lo;
    std::uint32_t hi;
    std::memcpy(&lo, p, 4);
    std::memcpy(&hi, p + n - 4, 4);
    return found(lo | static_cast<std::uint64_t>(hi) << 32);
  }
  if (n == 0) return false;
  const auto byte = [p](std::size_t i) -> std::uint64_t { return static_cast<unsigned char>(p[i]); };
  return found((kOnes * 'a') << 24 | byte(0) | byte(n / 2) << 8 | byte(n - 1) << 16);
}

std::string string_token(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  json::write_string(text, out);
  return out;
}

namespace {

// A token of the form "..." whose content needs no unescaping: no quotation
// mark, backslash or control character inside. Such a token is a valid JSON
// string exactly when its content is valid UTF-8.
bool is_plain_string_token(std::string_view token) {
  if (token.size() < 2 || token.front() != '"' || token.back() != '"') return false;
  for (std::size_t i = 1; i + 1 < token.size(); ++i) {
    auto c = static_cast<unsigned char>(token[i]);
    if (c < 0x20 || c == '"' || c == '\\') return false;
  }
  return json::is_utf8(token.substr(1, token.size() - 2));
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// JSON number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool is_number_literal(std::string_view t) {
  std::size_t i = 0, n = t.size();
  if (i < n && t[i] == '-') ++i;
  if (i >= n) return false;
  if (t[i] == '0') {
    ++i;
  } else if (is_digit(t[i])) {
    while (i < n && is_digit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < n && t[i] == '.') {
    ++i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  if (i < n && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < n && (t[i] == '+' || t[i] == '-')) ++i;
    if (i >= n || !is_digit(t[i])) return false;
    while (i < n && is_digit(t[i])) ++i;
  }
  return i == n;
}

}  // namespace

std::optional<std::string> read_string_token(std::string_view token) {
  if (is_plain_string_token(token)) return std::string(token.substr(1, token.size() - 2));
  auto value = json::parse(token);
  if (!value || !value->is_string()) return std::nullopt;
  return std::move(value->text());
}

void write_value_token(const json::Value& value, std::string& out) { json::write(value, out); }

std::optional<json::Value> read_value_token(std::string_view token) {
  // Fast paths for the tokens that fill most cells; anything else goes to
  // the reader, which accepts exactly the same texts.
  if (!token.empty()) {
    char c = token.front();
    if (c == '"') {
      if (is_plain_string_token(token)) {
        return json::Value::string(std::string(token.substr(1, token.size() - 2)));
      }
    } else if (c == '-' || is_digit(c)) {
      if (is_number_literal(token)) return json::Value::number_literal(token);
    } else if (token == "true") {
      return json::Value::boolean(true);
    } else if (token == "false") {
      return json::Value::boolean(false);
    } else if (token == "null") {
      return json::Value::null();
    }
  }
  return json::parse(token);
}

namespace {

bool scalar_reads_as_itself(std::string_view token) {
  if (token.empty()) return false;
  const char c = token.front();
  if (c == '"') return is_plain_string_token(token);
  if (c == '-' || is_digit(c)) return token != "-0" && is_number_literal(token);
  return token == "true" || token == "false" || token == "null";
}

}  // namespace

bool reads_as_itself(std::string_view token) {
  if (token.empty() || token.front() != '[') return scalar_reads_as_itself(token);
  // An array of such scalars with nothing between them but commas. A plain
  // string holds no quote, so the next quote ends it; any other element
  // ends at the next comma or bracket.
  if (token == "[]") return true;
  std::size_t at = 1;
  for (;;) {
    std::size_t end;
    if (at < token.size() && token[at] == '"') {
      end = token.find('"', at + 1);
      if (end == std::string_view::npos) return false;
      ++end;
    } else {
      end = at;
      while (end < token.size() && token[end] != ',' && token[end] != ']') ++end;
      if (end == token.size()) return false;
    }
    if (!scalar_reads_as_itself(token.substr(at, end - at))) return false;
    if (end == token.size() - 1) return token[end] == ']';
    if (token[end] != ',') return false;
    at = end + 1;
  }
}

bool is_text(std::string_view wire) { return json::is_utf8(wire); }

std::uint64_t copy_size(const json::Value& value) {
  std::uint64_t n = sizeof(json::Value) + value.text().size();
  for (const json::Value& item : value.items()) n += copy_size(item);
  for (const json::Member& m : value.members()) n += sizeof(std::string) + m.key.size() + copy_size(m.value);
  return n;
}

}  // namespace qb::wire
