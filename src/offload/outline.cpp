#include "offload/outline.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/linescan.h"
#include "platform/unicode.h"
#include "wires/wire.h"

namespace qb::outline {

namespace {

// "export default " sits before "export " only for clarity: the words are
// stripped repeatedly, so either order leaves the same text.
constexpr std::array<std::string_view, 19> kModifiers = {
    "pub ",       "pub(crate) ", "pub(super) ",     "public ",   "private ",
    "protected ", "internal ",   "export default ", "export ",   "default ",
    "async ",     "static ",     "final ",          "abstract ", "sealed ",
    "open ",      "override ",   "unsafe ",         "const "};

constexpr std::array<std::string_view, 27> kKeywords = {
    "fn ",    "def ",       "func ",      "function ", "class ",     "struct ",      "enum ",
    "trait ", "impl ",      "interface ", "protocol ", "extension ", "type ",        "module ",
    "mod ",   "namespace ", "package ",   "object ",   "record ",    "macro_rules!", "import ",
    "from ",  "use ",       "#include",   "let ",      "var ",       "val "};

// Bytes that begin some modifier or keyword.
constexpr std::array<bool, 256> kFirstBytes = [] {
  std::array<bool, 256> first{};
  for (std::string_view w : kModifiers) first[static_cast<unsigned char>(w.front())] = true;
  for (std::string_view w : kKeywords) first[static_cast<unsigned char>(w.front())] = true;
  return first;
}();

// For each byte, the words of a list that begin with it, in list order:
// a line is compared with those alone.
template <std::size_t N>
struct ByFirstByte {
  std::array<std::array<std::uint8_t, 8>, 256> words{};
  std::array<std::uint8_t, 256> count{};
};

template <std::size_t N>
constexpr ByFirstByte<N> by_first_byte(const std::array<std::string_view, N>& list) {
  ByFirstByte<N> table;
  for (std::size_t i = 0; i < N; ++i) {
    const auto b = static_cast<unsigned char>(list[i].front());
    table.words[b][table.count[b]++] = static_cast<std::uint8_t>(i);
  }
  return table;
}

constexpr auto kModifiersByByte = by_first_byte(kModifiers);
constexpr auto kKeywordsByByte = by_first_byte(kKeywords);

// s.starts_with(w) for a word w whose first byte s is known to open with:
// the words are short and most lines differ from them in their second byte,
// where a byte loop stops sooner than a call to compare.
inline bool opens_with(std::string_view s, std::string_view w) {
  if (s.size() < w.size()) return false;
  for (std::size_t i = 1; i < w.size(); ++i) {
    if (s[i] != w[i]) return false;
  }
  return true;
}

bool starts_with_keyword(std::string_view s) {
  if (s.empty()) return false;
  const auto b = static_cast<unsigned char>(s.front());
  for (std::size_t i = 0; i < kKeywordsByByte.count[b]; ++i) {
    if (opens_with(s, kKeywords[kKeywordsByByte.words[b][i]])) return true;
  }
  return false;
}

// The line without its leading modifiers, stripped repeatedly, each time the
// first in list order that it opens with.
std::string_view strip_modifiers(std::string_view s) {
  for (bool again = true; again && !s.empty();) {
    again = false;
    const auto b = static_cast<unsigned char>(s.front());
    for (std::size_t i = 0; i < kModifiersByByte.count[b]; ++i) {
      const std::string_view m = kModifiers[kModifiersByByte.words[b][i]];
      if (opens_with(s, m)) {
        s.remove_prefix(m.size());
        again = true;
        break;
      }
    }
  }
  return s;
}

// Leading white space removed (Unicode White_Space).
std::string_view trim_start(std::string_view s) {
  // Indentation eight spaces at a time.
  constexpr std::uint64_t kEightSpaces = 0x2020202020202020ULL;
  while (s.size() >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s.data(), 8);
    if (w != kEightSpaces) break;
    s.remove_prefix(8);
  }
  while (!s.empty()) {
    const auto byte = static_cast<unsigned char>(s.front());
    if (byte < 0x80) {
      if (byte != ' ' && (byte < 0x09 || byte > 0x0d)) break;
      s.remove_prefix(1);
      continue;
    }
    std::size_t len = 0;
    const char32_t c = unicode::decode(s, 0, len);
    if (len == 0 || !unicode::is_white_space(c)) break;
    s.remove_prefix(len);
  }
  return s;
}

// The declaration text: trimmed, trailing "(", ":" and "{" removed, trimmed
// again, cut to kMaxDeclChars characters.
std::string decl_text(std::string_view line) {
  // A line of ASCII alone (most code) is trimmed of ASCII white space, and
  // its characters are its bytes.
  const bool ascii = std::all_of(line.begin(), line.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  const auto trim = [ascii](std::string_view t) {
    if (!ascii) return wire::trim_white_space(t);
    const auto space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0d); };
    while (!t.empty() && space(t.front())) t.remove_prefix(1);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    return t;
  };
  std::string_view s = trim(line);
  while (!s.empty() && (s.back() == '(' || s.back() == ':' || s.back() == '{')) s.remove_suffix(1);
  s = trim(s);
  if (ascii) return std::string(s.substr(0, kMaxDeclChars));
  std::size_t end = 0;
  for (std::size_t chars = 0; end < s.size() && chars < kMaxDeclChars; ++chars) {
    std::size_t len = 0;
    unicode::decode(s, end, len);
    end += len == 0 ? 1 : len;
  }
  return std::string(s.substr(0, end));
}

// Occurrences of a byte in the text, counted up to `limit` only. memchr
// leaps over the stretches between them, which are long in most texts.
std::uint64_t count_up_to(std::string_view text, char byte, std::uint64_t limit) {
  std::uint64_t n = 0;
  const char* p = text.data();
  const char* const end = p + text.size();
  while (n < limit && p < end) {
    p = static_cast<const char*>(std::memchr(p, byte, static_cast<std::size_t>(end - p)));
    if (p == nullptr) break;
    ++n;
    ++p;
  }
  return n;
}

// Lines split at line feeds; a final line feed adds no empty line.
std::uint64_t count_lines(std::string_view text) {
  if (text.empty()) return 0;
  const std::uint64_t feeds = count_up_to(text, '\n', UINT64_MAX);
  return text.back() == '\n' ? feeds : feeds + 1;
}

}  // namespace

namespace {

// Walks the declaration lines of a text in order. `detail(line, number,
// depth)` sees each one and answers whether it still wants the next one in
// detail; once it does not, `more()` only counts the rest, and nesting is no
// longer tracked. Depth follows the brace counter when the text has many
// braces for its lines (fewer than 8 lines per "{"), else the indentation.
// `lines` is count_lines(text).
template <class Detail, class More>
void scan(std::string_view text, std::uint64_t lines, Detail&& detail, More&& more) {
  // Many braces for the lines (more than one per 8): the braces tell the
  // nesting; otherwise the indentation does (Python, YAML-like sources).
  // Counting stops at the first brace past that share.
  const std::uint64_t enough = lines / 8 + 1;
  const bool brace_mode = count_up_to(text, '{', enough) == enough;
  bool detailed = true;
  // Wider than the 32 bits the counter needs, so no text can overflow it.
  std::int64_t counter = 0;
  std::uint64_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::string_view line = linescan::next_line(text, start);
    ++number;

    const std::string_view lead = trim_start(line);
    if (!lead.empty() && kFirstBytes[static_cast<unsigned char>(lead.front())] &&
        starts_with_keyword(strip_modifiers(lead))) {
      if (!detailed) {
        more();
        continue;
      }
      std::uint64_t depth = 0;
      if (brace_mode) {
        depth = counter > 0 ? static_cast<std::uint64_t>(counter) : 0;
      } else {
        std::uint64_t tabs = 0;
        std::uint64_t spaces = 0;
        for (char c : line) {
          if (c == '\t') {
            ++tabs;
          } else if (c == ' ') {
            ++spaces;
          } else {
            break;
          }
        }
        depth = tabs + spaces / 4;
      }
      detailed = detail(line, number, depth);
    }
    // Braces in strings and comments count too: cheap, and right often enough.
    // Only a later line in detail reads the counter: other texts, the last
    // line and lines past the detail skip the count.
    if (brace_mode && detailed && start < text.size()) {
      for (char c : line) counter += (c == '{') - (c == '}');
    }
  }
}

}  // namespace

std::vector<Decl> declarations(std::string_view text) {
  std::vector<Decl> decls;
  scan(
      text, count_lines(text),
      [&decls](std::string_view line, std::uint64_t number, std::uint64_t depth) {
        decls.push_back(Decl{decl_text(line), number, depth});
        return true;
      },
      [] {});
  return decls;
}

std::optional<std::string> outline(std::string_view text, std::uint64_t max) {
  // Declarations are written as they are met until one does not fit; past
  // it they are only counted, so their text is never cut out.
  const std::uint64_t lines = count_lines(text);
  std::string out = std::to_string(lines);
  out.append(" lines");
  std::uint64_t shown = 0;
  std::uint64_t left = 0;  // the declarations from the first that did not fit
  scan(
      text, lines,
      [&](std::string_view line, std::uint64_t number, std::uint64_t depth) {
        const std::string decl = decl_text(line);
        // Each piece is "\n{indent}L{line} {text}"; measured before it is written.
        const std::string digits = std::to_string(number);
        const std::uint64_t piece = 3 + 2 * depth + digits.size() + decl.size();
        if (shown > 0 && out.size() + piece > max) {
          left = 1;
          return false;
        }
        out.push_back('\n');
        out.append(2 * depth, ' ');
        out.push_back('L');
        out.append(digits);
        out.push_back(' ');
        out.append(decl);
        ++shown;
        return true;
      },
      [&left] { ++left; });
  if (shown + left < 3) return std::nullopt;
  if (left > 0) {
    out.append("\n+");
    out.append(std::to_string(left));
    out.append(" more declarations");
  }
  return out;
}

}  // namespace qb::outline
