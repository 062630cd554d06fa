// The grouped listing encoding (QBGRP): directory listings and grep output
// repeat the same directory on many consecutive lines, so each directory is
// written once on a line of its own and every line under it without it.
//
//   QBGRP F              F: "1" when the text ended with "\n", else "0"
//   DIR                  any line not starting with a tab sets the directory
//   <TAB>REST            one text line: the current directory, then REST
//
// The current directory is empty before the first directory line. The
// encoder returns a wire only when it decodes back to its input byte for
// byte; the decoder accepts every wire with a valid header.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qb::grouped {

// The QBGRP wire of a listing or grep output; nothing when the text is
// neither, when no two lines share a directory, or when the wire would not
// read back exactly.
std::optional<std::string> encode(std::string_view text);

// The text of a QBGRP wire; nothing when the header is not a QBGRP header.
// Copies of a directory into its entries are charged to a `wire::CopyBudget`.
std::optional<std::string> decode(std::string_view wire);

// The directory of each line in listing mode: the line up to and including
// its last "/", or empty. Views into the lines.
std::vector<std::string_view> encode_listing(const std::vector<std::string_view>& lines);
// The directory of each line in grep mode: the path before the line's first
// colon, up to and including its last "/", or empty.
std::vector<std::string_view> encode_grep_dirs(const std::vector<std::string_view>& lines);

// True when the line holds a colon, one or more ASCII digits and a colon.
bool grep_like(std::string_view line);

}  // namespace qb::grouped
