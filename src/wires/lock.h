// The lock-file encoding (QBLOCK): package lock files list one block per
// package, each opening with "[[package]]" and holding the same few keys.
// The packages become an array of records written as a QBNEST table, which
// states each key once and the constant values once.
//
//   QBLOCK F N           F: "1" when the text ended with "\n"; N: preamble bytes
//   PREAMBLE             exactly N bytes: the text before the first package
//   QBNEST ...           the table of package records, to the end of the wire
//
// A block is rebuilt from the keys name, version, source and checksum (one
// line each, compact JSON) and a multi-line dependencies list, in that
// order, so the encoder returns a wire only when the rebuilt text equals its
// input byte for byte: other keys, orders or layouts are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/json.h"

namespace qb::lock {

// The QBLOCK wire of a lock file of at least three packages; nothing when
// any package line does not parse or the file would not read back exactly.
std::optional<std::string> encode(std::string_view text);

// The lock file of a QBLOCK wire; nothing on a malformed header, a preamble
// length beyond the wire or inside a character, or a table that is not a
// QBNEST wire of objects. What the blocks copy is charged to one
// `wire::CopyBudget` with the table's own copies.
std::optional<std::string> decode(std::string_view wire);

// The text of one package block, starting "[[package]]", without a final
// newline. Keys other than the five written are left out.
std::string build_block(const json::Value& package);

}  // namespace qb::lock
