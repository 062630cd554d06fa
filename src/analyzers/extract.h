// Extraction of the few kinds of fact a compression must keep intact:
// grep-style claims, named numbers, bare numbers and artifacts (paths,
// tool-use and request identifiers, long hexadecimal strings).
//
// Every extractor scans its text once, left to right, works on bytes, bounds
// its output by a cap and never fails. Items come back in the order they
// occur in the text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qb::analyzers::extract {

// Most claims and keyed numbers taken from one text.
inline constexpr std::size_t kClaimCap = 200;
inline constexpr std::size_t kKeyedCap = 200;

// "path:line:content" as grep -n writes it.
struct Claim {
  std::string key;      // path ":" line number, the number as written
  std::string content;  // rest of the line, white space trimmed

  bool operator==(const Claim&) const = default;
};

// A number standing after a name and ":" or "=".
struct KeyedNumber {
  std::string identifier;
  std::string number;

  bool operator==(const KeyedNumber&) const = default;
};

// Claims in line order, repeats kept, at most kClaimCap.
std::vector<Claim> grep_claims(std::string_view text);

// Keyed numbers in text order, repeats kept, at most kKeyedCap.
std::vector<KeyedNumber> keyed_numbers(std::string_view text);

// Distinct bare numbers of two or more digits not glued to a name, a unit or
// a decimal point; at most `cap`.
std::vector<std::string> numbers_capped(std::string_view text, std::size_t cap);

// Distinct artifacts among the white-space separated tokens; at most `cap`.
std::vector<std::string> artifacts_capped(std::string_view text, std::size_t cap);

}  // namespace qb::analyzers::extract
