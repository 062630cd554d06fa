// The line dictionary format ("[lines]"): a dictionary section as in
// "[dict]" (dict.h), the separator "\n==\n", and a body in which every whole
// line that equals a key stands for its value.
//
//   [lines]
//   h=GET /index.html 200
//   ==
//   h                            GET /index.html 200
//   h                            GET /index.html 200
//
// Body lines end at "\n" only (a "\r" stays), so a body ending in "\n" has
// an empty last line, which the empty key replaces. No encoder writes this
// format; the verifier reads it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wires/wire.h"

namespace qb::lines {

// Decodes a "[lines]" text; nothing for a missing header, a missing separator
// or a section without an entry.
std::optional<std::string> decode(std::string_view text);
// The same, charging copies to a budget the caller holds.
std::optional<std::string> decode_within(std::string_view text, wire::CopyBudget& budget);

}  // namespace qb::lines
