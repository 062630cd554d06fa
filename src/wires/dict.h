// The dictionary formats: a section of KEY=VALUE lines, a separator line, and
// a body in which a key stands for its value. In "[dict]" texts every word or
// run of blanks of the body may be a key; in "[lines]" texts (lines.h) every
// whole line.
//
//   [dict]
//   k1=hello world               KEY=VALUE: the key ends at the first "="
//   --
//   k1 k1                        hello world hello world
//
// The section runs from the header to the first "\n--\n" (its newline
// belongs to the separator). Its lines end at "\n", a "\r" before it dropped;
// a line without "=" is ignored, at least one entry must result, and a later
// entry replaces an earlier one. Values are never expanded again, so keys
// that name each other cannot feed a loop; each copy of a value is charged to
// a `wire::CopyBudget`. No encoder writes these formats; the verifier reads
// them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "wires/wire.h"

namespace qb::dict {

// The entries of a dictionary section, as views into it.
class Dictionary {
 public:
  // Reads a section; nothing when it has no line holding "=".
  static std::optional<Dictionary> read(std::string_view section);

  // The value a key stands for; nullptr when it is no key. Texts of a length
  // no key has are answered without hashing them.
  const std::string_view* find(std::string_view text) const {
    const std::size_t bit = text.size() < 63 ? text.size() : 63;
    if (((lengths_ >> bit) & 1) == 0) return nullptr;
    auto it = entries_.find(text);
    return it == entries_.end() ? nullptr : &it->second;
  }

 private:
  std::unordered_map<std::string_view, std::string_view> entries_;
  std::uint64_t lengths_ = 0;  // bit i: a key of i bytes (63: of 63 or more)
};

// The maximal runs of white space (Unicode White_Space) and of other
// characters of a text, in order; they concatenate to the text.
std::vector<std::string_view> runs(std::string_view text);

// Decodes a "[dict]" text; nothing for a missing header, a missing separator
// or a section without an entry.
std::optional<std::string> decode(std::string_view text);
// The same, charging copies to a budget the caller holds.
std::optional<std::string> decode_within(std::string_view text, wire::CopyBudget& budget);

}  // namespace qb::dict
