// The front-coded line format ("[fl]"): every line is written as the number
// of leading characters it shares with the line before it, a space, and the
// rest of the line.
//
//   [fl]
//   0 alpha                      alpha
//   3 ine                        alp + ine = alpine
//   10 s                         a count past the end takes the whole line
//
// Counts are Unicode characters, not bytes; the first line's predecessor is
// empty. The output is the lines joined with "\n", so the text never ends
// with "\n" (that would be a line without a space). No encoder writes this
// format; the verifier reads it. A line may copy a long predecessor again and
// again, so the copied prefixes are charged to a `wire::CopyBudget`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wires/wire.h"

namespace qb::frontlines {

// Decodes a "[fl]" text; nothing on any mismatch.
std::optional<std::string> decode(std::string_view text);
// The same, charging copies to a budget the caller holds.
std::optional<std::string> decode_within(std::string_view text, wire::CopyBudget& budget);

}  // namespace qb::frontlines
