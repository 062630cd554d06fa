// The cl100k_base byte-pair-encoding tokenizer.
//
// The vocabulary is constant data inside the library (a hash table, each
// token's last merge, a pair table and a trie, all built when the library is
// compiled), so the process-wide tokenizer costs nothing to set up and is
// shared read-only by all threads.
//
// Pre-tokenisation follows the cl100k split pattern
//   '(?:[sSſ]|[dD]|[mM]|[tT]|[lL][lL]|[vV][eE]|[rR][eE])
//   | [^\r\n\p{L}\p{N}]?\p{L}+ | \p{N}{1,3} | ' '?[^\s\p{L}\p{N}]+[\r\n]*
//   | \s+$ | \s*[\r\n] | \s+(?!\S) | \s
// (alternatives tried in order, each greedy), with \p{L}, \p{N} from Unicode
// 16.0 and \s the White_Space property (U+0085 is white space, U+FEFF is
// not). The contraction alternatives are those of a case-insensitive match,
// which also lets the long s U+017F stand for s. Special-token texts such as
// "<|endoftext|>" are ordinary text.
//
// Any bytes are accepted. Each ill-formed UTF-8 sequence (the maximal prefix
// of a sequence that cannot be completed, at least one byte; see
// unicode::decode) counts as one character that is neither letter, number
// nor white space, as U+FFFD would; its own bytes, not those of U+FFFD, go to
// the byte-pair encoder, which always succeeds because every single byte is a
// token. So "a\xFFb" splits into "a" and "\xFFb", and its tokens spell the
// original bytes.
//
// Merging applies the lowest-ranked adjacent pair first, the leftmost on
// ties. Pieces of up to 4 bytes merge that way directly; longer ones get the
// same result from a search over the trie that checks neighbouring tokens
// against their merge trees, in time linear in the length of the piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace qb::tokenizer {

class Tokenizer {
 public:
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Number of tokens of the text.
  std::uint64_t count(std::string_view text) const;
  // Token ids of the text.
  std::vector<std::uint32_t> encode(std::string_view text) const;
  // The pre-tokenizer's pieces, in order; their concatenation is the text.
  std::vector<std::string_view> pieces(std::string_view text) const;
  // The rank (id) of a byte string that is one token, else nothing.
  std::optional<std::uint32_t> rank(std::string_view bytes) const;
  // Number of tokens in the vocabulary.
  std::size_t vocabulary_size() const { return size_; }

 private:
  friend const Tokenizer& cl100k();
  explicit Tokenizer(const unsigned char* data);

  std::uint32_t lookup(const unsigned char* p, std::size_t len, const unsigned char* end) const;
  template <typename Sink>
  void run(std::string_view text, Sink& sink) const;
  template <typename Sink>
  void encode_piece(const unsigned char* p, std::size_t len, const unsigned char* end, Sink& sink) const;
  template <typename Sink>
  void encode_fresh(const unsigned char* p, std::size_t len, const unsigned char* end, Sink& sink) const;
  template <typename Sink>
  void merge_short(const unsigned char* p, std::size_t len, const unsigned char* end, Sink& sink) const;
  template <typename Sink>
  void merge_long(const unsigned char* p, std::size_t len, Sink& sink) const;
  template <typename Sink>
  bool merge_periodic(const unsigned char* p, std::size_t len, std::size_t unit, std::size_t run, Sink& sink) const;
  void search(const unsigned char* p, std::size_t len) const;
  std::uint64_t facts(std::uint32_t token) const;
  std::uint32_t merged(std::uint32_t left, std::uint32_t right) const;
  std::uint32_t longest_prefix(const unsigned char* p, std::size_t n, std::size_t& stop) const;
  bool pair_holds(std::uint32_t a, std::uint32_t b) const;

  const unsigned char* slots_;
  const unsigned char* long_bytes_;
  const unsigned char* byte_ranks_;
  const unsigned char* facts_;
  const unsigned char* pairs_;
  const unsigned char* trie_;
  const unsigned char* filter_;
  std::uint64_t pair_mask_;
  unsigned pair_shift_;
  unsigned filter_shift_;
  std::uint64_t mask_;
  unsigned shift_;
  std::size_t longest_;
  std::size_t size_;
};

// The process-wide cl100k_base tokenizer, set up on the first call (once,
// whatever the number of threads calling) and never freed.
const Tokenizer& cl100k();

}  // namespace qb::tokenizer
