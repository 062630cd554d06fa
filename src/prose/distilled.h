// The built-in word-embedding model: a word-piece vocabulary and a matrix of
// int8-quantised 256-dimensional vectors, one per entry, both constant data of
// the library (distilled from all-MiniLM-L6-v2 by tools/gen_embedding.py).
// A text's vector is the normalised mean of its word pieces' vectors, and
// `DistilledEmbedder` scores documents by the cosine with the query's.
//
// No file is read. The vocabulary map is built once per process, on first
// use, and only read afterwards; the matrix is read in place.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "prose/relevance.h"

namespace qb {
namespace distilled {

inline constexpr std::size_t kDimensions = 256;
// Rows of the built-in matrix; ids from here on have no vector.
inline constexpr std::uint64_t kRows = 29525;
// Words longer than this many characters are not searched for pieces.
inline constexpr std::size_t kLongestWord = 100;

using Vector = std::array<float, kDimensions>;

struct Model {
  // Entry text to id. Keys point into the vocabulary text the model was
  // built from, which outlives it.
  std::unordered_map<std::string_view, std::uint32_t> vocab;
  std::uint64_t rows = kRows;
  // Id of "[UNK]", or 0 when the vocabulary lacks it.
  std::uint32_t unk = 0;
  // Characters in the longest entry: no longer candidate piece can match,
  // so none is looked up.
  std::size_t longest = 0;
};

// The built-in vocabulary text: one entry a line, "[PAD]" and "[UNK]" first,
// continuation pieces marked "##".
std::string_view vocabulary();

// A model over any vocabulary text (one entry a line, line i has id i). The
// text must outlive the model. Built-in data goes through `model`.
Model build(std::string_view vocabulary);
// The model of the built-in vocabulary, built on the first call from any
// thread; concurrent first callers wait for it.
const Model& model();

// The word-piece ids of a text under a model, in order: the text is split
// into lower-cased words and single-character punctuation and symbol words,
// and each word into the longest pieces the vocabulary holds, or `unk` for
// the whole word when some part of it matches nothing.
std::vector<std::uint32_t> pieces(const Model& m, std::string_view text);

// The text's unit vector under the built-in matrix, or the zero vector when
// the text has no word pieces. The overload taking a model exists so that
// other vocabularies can be tried against the same matrix.
Vector encode(std::string_view text);
Vector encode(const Model& m, std::string_view text);

// Sum of products in index order, in 32-bit floating point.
float dot(const Vector& a, const Vector& b);

}  // namespace distilled

// Scores each document by the cosine of its vector with the query's; the
// scores replace the lexical ranking. Stateless: any number of threads may
// use one instance.
class DistilledEmbedder final : public Embedder {
 public:
  std::vector<double> semantic(std::string_view query,
                               std::span<const std::string_view> documents) const override;
  bool dominant() const override { return true; }
};

}  // namespace qb
