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

// Entry text to id in one flat table probed linearly: greedy matching looks
// up many pieces that are not there, and such a lookup mostly ends at the
// first empty slot after comparing a stored hash. Keys point into the text
// they were inserted from, which must outlive the table; keys are never
// empty.
class Vocab {
 public:
  // Room for `entries` keys without growing.
  void reserve(std::size_t entries);
  // A key inserted again takes the new id.
  void insert_or_assign(std::string_view key, std::uint32_t id);
  // The key's id, or null.
  const std::uint32_t* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t size() const { return size_; }
  // Calls f(key, id) for every entry, in no particular order.
  template <class F>
  void for_each(F&& f) const {
    for (const Slot& s : slots_) {
      if (s.data != nullptr) f(std::string_view(s.data, s.length), s.id);
    }
  }

 private:
  struct Slot {
    std::uint64_t hash = 0;
    const char* data = nullptr;  // null: empty slot
    std::uint32_t length = 0;
    std::uint32_t id = 0;
  };
  void grow(std::size_t slots);

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

struct Model {
  Vocab vocab;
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

// A model over any vocabulary text: line i (split at line feeds, a carriage
// return before one dropped) has id i; an empty line takes its id without an
// entry, and a line given twice keeps the later id. The text must outlive the
// model. Built-in data goes through `model`.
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
