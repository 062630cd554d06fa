#include "wires/tree.h"

#include <string.h>  // memrchr

#include <cstdint>
#include <vector>

#include "wires/wire.h"

namespace qb::tree {

namespace {

constexpr std::string_view kTag = "QBTREE";
constexpr std::string_view kBar = "\xE2\x94\x82   ";                      // "│   "
constexpr std::string_view kBlank = "    ";
constexpr std::string_view kMiddle = "\xE2\x94\x9C\xE2\x94\x80\xE2\x94\x80 ";  // "├── "
constexpr std::string_view kLast = "\xE2\x94\x94\xE2\x94\x80\xE2\x94\x80 ";    // "└── "

enum class Kind : std::uint8_t { Root, Plain, Connector };

struct Line {
  std::size_t depth;
  Kind kind;
  std::string_view text;
};

// One piece of the prefix at a level: blank below a closed level (or one
// that is not open), a bar below one whose entry has siblings to come.
std::string_view piece(const std::vector<bool>& stack, std::size_t level) {
  return level < stack.size() && !stack[level] ? kBar : kBlank;
}

// Reads one wire line: its depth, kind and text; nothing when its
// indentation is odd.
std::optional<Line> read_line(std::string_view line) {
  std::size_t spaces = 0;
  while (spaces < line.size() && line[spaces] == ' ') ++spaces;
  if (spaces % 2 != 0) return std::nullopt;
  line.remove_prefix(spaces);
  if (line.starts_with("- ")) return Line{spaces / 2 + 1, Kind::Connector, line.substr(2)};
  return Line{spaces / 2, spaces > 0 ? Kind::Plain : Kind::Root, line};
}

// The decoder's steps, writing into a std::string or a wire::ReadBack.
template <class Out>
bool decode_into(std::string_view wire_text, Out& out) {
  if (wire_text.substr(0, kTag.size()) != kTag || !wire::is_text(wire_text)) return false;
  const std::size_t header_end = wire_text.find('\n');
  const std::string_view header = wire_text.substr(0, header_end);
  if (header.size() != 7 || (header[6] != '0' && header[6] != '1')) return false;
  const bool final_newline = header[6] == '1';
  if (header_end == std::string_view::npos) {
    if (final_newline) out.push_back('\n');
    return true;
  }
  const std::string_view body = wire_text.substr(header_end + 1);

  // Whether each entry is the last of its siblings. The first later line
  // that decides for an entry of depth d is a connector or root line of depth
  // d (not last) or shallower (last), or a plain line of depth d - 1 (last);
  // with none, it is last. Walking backwards, `next_is_last[d]` holds that
  // answer for an entry of depth d at the current position; depths past its
  // end answer "last". A connector or root line of depth e decides for every
  // depth from e on, so the vector is cut there: each line costs time in
  // proportion to its own indentation. Flags are kept one bit per line, in
  // reverse order, and lines are read again on the way forward rather than
  // stored.
  std::vector<bool> last_from_end;
  std::vector<bool> next_is_last;
  for (std::size_t end = body.size();;) {
    // memrchr, unlike rfind, scans a word at a time.
    const void* found = end == 0 ? nullptr : ::memrchr(body.data(), '\n', end);
    const std::size_t newline = found == nullptr ? std::string_view::npos
                                                 : static_cast<std::size_t>(static_cast<const char*>(found) - body.data());
    const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::optional<Line> line = read_line(body.substr(start, end - start));
    if (!line) return false;
    const std::size_t e = line->depth;
    if (line->kind == Kind::Plain) {
      if (e + 1 < next_is_last.size()) next_is_last[e + 1] = true;
      last_from_end.push_back(true);
    } else {
      last_from_end.push_back(e < next_is_last.size() ? static_cast<bool>(next_is_last[e]) : true);
      next_is_last.resize(e + 1, true);
      next_is_last[e] = false;
    }
    if (newline == std::string_view::npos) break;
    end = newline;
  }

  // Redraw with one flag per open level. The drawn prefixes are copies that
  // the wire writes as two spaces per level: they are charged.
  wire::CopyBudget budget;
  out.reserve(wire_text.size());
  std::vector<bool> stack;
  wire::LineCursor lines(body);
  for (std::size_t i = last_from_end.size(); i-- > 0;) {
    const Line line = *read_line(*lines.next());
    const bool last = last_from_end[i];
    std::size_t levels = 0;
    switch (line.kind) {
      case Kind::Root:
        stack.clear();
        break;
      case Kind::Connector:
        levels = line.depth - 1;
        break;
      case Kind::Plain:
        levels = line.depth;
        break;
    }
    if (levels > 0 || line.kind == Kind::Connector) {
      if (stack.size() > levels) stack.resize(levels);
      if (!budget.charge((levels + 1) * kBar.size())) return false;
      for (std::size_t u = 0; u < levels; ++u) out.append(piece(stack, u));
      if (line.kind == Kind::Connector) {
        out.append(last ? kLast : kMiddle);
        stack.push_back(last);
      }
    }
    out.append(line.text);
    if (i > 0) out.push_back('\n');
  }
  if (final_newline) out.push_back('\n');
  return true;
}

}  // namespace

std::optional<std::string> encode(std::string_view text) {
  if (text.empty() || text == "\n") return std::nullopt;
  const char flag = wire::newline_flag(text);
  const std::string_view body = wire::without_final_newline(text);

  // Most texts tried are no drawing at all: a pass that writes nothing tells
  // them apart before an output the size of the text is built.
  {
    std::size_t n_lines = 0;
    bool any_prefix = false;
    wire::LineCursor scan(body);
    while (auto line = scan.next()) {
      ++n_lines;
      any_prefix = any_prefix || line->starts_with(kBar) || line->starts_with(kBlank) ||
                   line->starts_with(kMiddle) || line->starts_with(kLast);
      if (any_prefix && n_lines >= 4) break;
    }
    if (n_lines < 4 || !any_prefix) return std::nullopt;
  }

  std::string out;
  out.reserve(body.size());
  out += kTag;
  out.push_back(flag);
  std::size_t n_lines = 0;
  bool any_prefix = false;
  // Whether every prefix unit so far is blank: with no bar and no connector
  // the decoder draws blanks alone, and the read-back below can be settled
  // here. `charged` is what its copy budget would be charged.
  bool blanks_only = true;
  std::uint64_t charged = 0;
  wire::LineCursor lines(body);
  while (auto next = lines.next()) {
    std::string_view line = *next;
    ++n_lines;
    std::size_t units = 0;
    bool connector = false;
    for (;;) {
      if (line.starts_with(kBar)) {
        line.remove_prefix(kBar.size());
        blanks_only = false;
      } else if (line.starts_with(kBlank)) {
        line.remove_prefix(kBlank.size());
      } else if (line.starts_with(kMiddle) || line.starts_with(kLast)) {
        line.remove_prefix(kMiddle.size());
        connector = true;
        blanks_only = false;
      } else {
        break;
      }
      ++units;
      if (connector) break;
    }
    any_prefix = any_prefix || units > 0;
    // A line other than an entry whose text starts with a space or "- "
    // reads back with other units or as an entry: the decoder would fail on
    // it or draw it otherwise, so the drawing is refused as soon as it shows.
    if (!connector && (line.starts_with(' ') || line.starts_with("- "))) return std::nullopt;
    if (units > 0) charged += (units + 1) * kBar.size();
    out.push_back('\n');
    if (connector) {
      out.append(2 * (units - 1), ' ');
      out += "- ";
    } else {
      out.append(2 * units, ' ');
    }
    out += line;
  }
  if (n_lines < 4 || !any_prefix) return std::nullopt;

  // Drawings that break the last-sibling rule, and plain lines whose text
  // starts with a space or "- ", would come back different: refused. So are
  // bytes that are not UTF-8, which the decoder refuses since a wire is text.
  // With blanks alone every line reads back as its units and text, so the
  // decoder would give the text back whenever the wire is text and the
  // budget holds; otherwise the decoder is run against the text.
  if (blanks_only) {
    if (charged > wire::kCopyBudgetBytes || !wire::is_text(out)) return std::nullopt;
    return out;
  }
  wire::ReadBack back(text);
  if (!decode_into(out, back) || !back.matched()) return std::nullopt;
  return out;
}

std::optional<std::string> decode(std::string_view wire_text) {
  std::string out;
  if (!decode_into(wire_text, out)) return std::nullopt;
  return out;
}

}  // namespace qb::tree
