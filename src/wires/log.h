// The templated log format (QBLOG): each distinct message template is written
// once, and every log line as its template's index plus the texts that fill
// the template's slots.
//
//   QBLOG N                      N output lines (the count trimmed of white space)
//   T                            T templates
//   TEMPLATE                     T lines, string tokens; U+0000 marks a slot
//   INDEX<TAB>ARG<TAB>...        N lines: template index below T, then one raw
//                                argument per slot (an empty field is an
//                                empty argument)
//
// The output is the N filled templates joined with "\n". The wire is exact:
// nothing follows the last argument line. No encoder writes this format; the
// verifier reads it. A long template can be named by every line, so the text
// copied from templates is charged to a `wire::CopyBudget`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "wires/wire.h"

namespace qb::log {

// Decodes a QBLOG wire to its text; nothing on any mismatch.
std::optional<std::string> decode(std::string_view text);
// The same, charging copies to a budget the caller holds.
std::optional<std::string> decode_within(std::string_view text, wire::CopyBudget& budget);

}  // namespace qb::log
