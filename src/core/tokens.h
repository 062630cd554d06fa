// Measures of text: cl100k tokens or bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace qb {

namespace tokenizer {
class Tokenizer;
}

class TokenCounter {
 public:
  virtual ~TokenCounter() = default;
  // The size of the text in this counter's unit.
  virtual std::uint64_t count(std::string_view text) const = 0;
  // True when `count` is a true tokenizer count (not bytes).
  virtual bool native() const = 0;
  // The count of `text`, given that `base` counts `base_count`: a counter
  // may reuse the count of stretches the two texts share. This one counts
  // `text` afresh.
  virtual std::uint64_t count_beside(std::string_view text, std::string_view /*base*/,
                                     std::uint64_t /*base_count*/) const {
    return count(text);
  }
};

// cl100k_base token counts over the process-wide tokenizer, built on first use.
class Tiktoken final : public TokenCounter {
 public:
  static Tiktoken cl100k();
  std::uint64_t count(std::string_view text) const override;
  bool native() const override { return true; }
  // Counts only what `text` does not share with `base`: see tokens.cpp.
  std::uint64_t count_beside(std::string_view text, std::string_view base,
                             std::uint64_t base_count) const override;
  // The process-wide tokenizer this counter counts with.
  const tokenizer::Tokenizer& tokenizer() const { return *tokenizer_; }

 private:
  explicit Tiktoken(const tokenizer::Tokenizer* tokenizer) : tokenizer_(tokenizer) {}
  const tokenizer::Tokenizer* tokenizer_;
};

// Counts bytes.
class ByteCounter final : public TokenCounter {
 public:
  std::uint64_t count(std::string_view text) const override { return text.size(); }
  bool native() const override { return false; }
};

namespace detail {
// Whether cl100k counts the text s[from, end) as the sum of its parts cut at
// i (from <= i <= s.size()) by the rules `Tiktoken::count_beside` relies on.
// False means only that no rule applies.
bool splits_at(std::string_view s, std::size_t from, std::size_t i);
// The counter's count of the text summed over its lines, the way
// `Tiktoken::count_beside` counts a text once pairing does not pay.
std::uint64_t count_in_lines(const Tiktoken& counter, std::string_view text);
}  // namespace detail

using SharedCounter = std::shared_ptr<const TokenCounter>;

}  // namespace qb
