// The tree listing encoding (QBTREE): tree drawings put a prefix of
// box-drawing characters before every entry, which costs many tokens. Each
// prefix becomes two spaces per level and "- " for an entry; the decoder
// redraws the prefixes by working out which entries are the last of their
// siblings.
//
//   QBTREEF              F: "1" when the text ended with "\n", else "0"
//   <2g spaces>- TEXT    an entry (connector line) of depth g + 1
//   <2g spaces>TEXT      a continuation (plain line, g > 0) or a root line
//
// Prefix units read from a listing line: "│   " (bar), four spaces (blank),
// then at most one "├── " or "└── " (connector). The encoder returns a wire
// only when it decodes back to its input byte for byte, so drawings the
// decoder cannot redraw are refused rather than altered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qb::tree {

// The QBTREE wire of a tree drawing; nothing when no line has a prefix, the
// text has fewer than 4 lines, or the wire would not read back exactly.
std::optional<std::string> encode(std::string_view text);

// The drawing of a QBTREE wire; nothing when the header is malformed or a
// line has an odd number of leading spaces. Linear in the wire; the drawn
// prefixes are charged to a `wire::CopyBudget`.
std::optional<std::string> decode(std::string_view wire);

}  // namespace qb::tree
