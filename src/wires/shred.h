// The shredded JSON format (QBSHR): a JSON value, or an array of values,
// written column by column. Every position in the values' structure is one
// node; a node for n values is a letter line followed by its own lines:
//
//   QBSHR V | QBSHR A N          one value, or an array of N values
//   E                            no values at all, whatever n is
//   L  CODEC HEADER  [CELLS]     n leaf values (see column.h); no cells line
//                                for a const codec
//   N  MASK  CHILD               n values, null where the mask is set; the
//                                child holds the others
//   A  LENGTHS  CHILD            n arrays; LENGTHS is "" or "2,0,..." and the
//                                child holds all their elements in order
//   O  K  KEY<TAB>MASK x K  CHILD x K
//                                n objects; key k is in the rows its mask sets
//
// A cells line for n > 0 starts with its separator character; the rest, split
// at every occurrence of it, gives exactly n cells. A position mask over n
// positions is "*" or "-" (all set), "+" (none set), "+I,J,..." (only these
// set) or "-I,J,..." (all but these). After the root node the wire may hold
// one empty line, and whatever follows it is not read.
//
// No encoder writes this format; the verifier reads it. A few bytes can ask
// for any number of values (a const leaf, a "*" mask, counts), so the decoder
// charges every value it builds to a `wire::CopyBudget` before building it
// and refuses past it, and it refuses values nested deeper than the JSON
// reader accepts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "wires/column.h"
#include "wires/wire.h"
#include "platform/json.h"

namespace qb::shred {

// A decoded position mask, held as its rule instead of one flag per
// position: "*" over 2^64 - 1 positions is a single byte of wire.
struct Mask {
  std::uint64_t n = 0;
  // True: only `indices` are set. False: every position but `indices` is.
  bool only_listed = false;
  // The listed positions, sorted, distinct, each below n.
  std::vector<std::uint64_t> indices;

  std::uint64_t count_set() const {
    return only_listed ? indices.size() : n - indices.size();
  }
};

// Reads a mask over n positions; nothing when it does not parse or lists a
// position of n or more.
std::optional<Mask> decode_mask(std::string_view text, std::uint64_t n);

// Decodes a whole QBSHR wire: the value ("V") or the array of values ("A").
std::optional<json::Value> decode(std::string_view wire);

// Reads one node for n values from the lines of a wire and yields its values:
// exactly n, or none at all for "E". Everything it builds is charged to the
// budget.
std::optional<std::vector<json::Value>> decode_node(wire::LineCursor& lines, std::uint64_t n,
                                                    wire::CopyBudget& budget);
std::optional<std::vector<json::Value>> decode_node(wire::LineCursor& lines, std::uint64_t n);

// The n values of an "L" node whose codec is not const, from its cells line.
// `depth` is the number of arrays and objects the values will sit in.
std::optional<std::vector<json::Value>> decode_leaf(const column::DecodedCodec& codec,
                                                    std::string_view cells, std::uint64_t n,
                                                    int depth, wire::CopyBudget& budget);

// The lengths line of an "A" node for n arrays: exactly n counts.
std::optional<std::vector<std::uint64_t>> decode_arr(std::string_view line, std::uint64_t n);

}  // namespace qb::shred
