/*
 * Turns text into word-piece ids and averages their quantised rows into a unit vector. Splitter
 * lower-cases the text, breaks it into words and greedily matches each word against a Vocab hash
 * table, which build fills and model builds once from the embedded vocabulary. encode adds each
 * id's row, scale times int8 components, divides by the piece count and normalises.
 * DistilledEmbedder scores each document by the dot product of its vector with the query's. Vocab
 * keeps views into the vocabulary text, so that text must outlive the model.
 */
#include "prose/distilled.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/unicode.h"

// The vocabulary text and the matrix, made by tools/gen_embedding.py and
// embedded by the assembler (cmake/generated.cmake, which also checks the
// matrix's size). The matrix is 8 header bytes, then per row a float scale
// and kDimensions int8 components.
extern "C" const unsigned char qb_distilled_matrix[];
extern "C" const char qb_distilled_vocab[];
extern "C" const std::uint64_t qb_distilled_vocab_size;

namespace qb {
namespace distilled {

static_assert(std::endian::native == std::endian::little, "the embedding matrix is little-endian");

namespace {

// Row id starts at kHeader + kRowBytes * id; with 256 dimensions a row is 260 bytes, a 4-byte
// float scale followed by the int8 components.
constexpr std::size_t kHeader = 8;
constexpr std::size_t kRowBytes = 4 + kDimensions;
constexpr std::string_view kUnk = "[UNK]";

std::uint64_t read64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The key's length seeds the hash, then each 8-byte block is xored in, multiplied and folded by a
// shift, and a shorter tail is copied into a zeroed word. "a" and "a\0" get the same tail word and
// differ only through the seed. The final steps spread high bits into the low bits that the
// table's mask uses.
std::uint64_t hash_key(std::string_view key) {
  constexpr std::uint64_t kMul = 0xbf58476d1ce4e5b9ULL;
  std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ key.size();
  const char* p = key.data();
  std::size_t n = key.size();
  for (; n >= 8; p += 8, n -= 8) {
    h = (h ^ read64(p)) * kMul;
    h ^= h >> 31;
  }
  if (n > 0) {
    std::uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = (h ^ tail) * kMul;
    h ^= h >> 31;
  }
  h *= 0x94d049bb133111ebULL;
  return h ^ (h >> 29);
}

// Each ill-formed sequence counts as one character. decode's length is at least 1 inside the text,
// so the loop always advances.
std::size_t count_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) {
    std::size_t len = 0;
    unicode::decode(s, pos, len);
    pos += len;
  }
  return n;
}

// Splits a text into words and each word into word-piece ids, handing the
// ids to `sink` in order. Scratch space lives as long as the splitter, so a
// text costs no allocation per word.
class Splitter {
 public:
  explicit Splitter(const Model& m) : m_(m) {}

  template <class Sink>
  void run(std::string_view text, Sink&& sink) {
    word_.clear();
    starts_.clear();
    chars_ = 0;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    for (std::size_t pos = 0; pos < text.size();) {
      const unsigned char b = s[pos];
      if (b < 0x80) {
        ++pos;
        take(b >= 'A' && b <= 'Z' ? static_cast<char32_t>(b - 'A' + 'a') : char32_t{b}, sink);
        continue;
      }
      std::size_t len = 0;
      const char32_t c = unicode::decode(text, pos, len);
      pos += len;
      lower_.clear();
      unicode::append_lower(c, lower_);
      for (std::size_t at = 0; at < lower_.size();) {
        std::size_t n = 0;
        const char32_t l = unicode::decode(lower_, at, n);
        at += n;
        take(l, sink);
      }
    }
    finish(sink);
  }

 private:
  template <class Sink>
  void take(char32_t c, Sink& sink) {
    const bool ascii_alnum = c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
    if (ascii_alnum || (c >= 0x80 && unicode::is_alphanumeric(c))) {
      // A word past the length limit is unknown whatever it holds: count
      // its characters but keep no more of them.
      if (++chars_ > kLongestWord) return;
      starts_.push_back(static_cast<std::uint32_t>(word_.size()));
      if (ascii_alnum) {
        word_.push_back(static_cast<char>(c));
      } else {
        unicode::append_utf8(c, word_);
      }
      return;
    }
    finish(sink);
    if (unicode::is_white_space(c)) return;
    // ASCII punctuation, controls, symbols and marks that are not alphabetic
    // are words of their own.
    chars_ = 1;
    starts_.push_back(0);
    unicode::append_utf8(c, word_);
    finish(sink);
  }

  template <class Sink>
  void finish(Sink& sink) {
    // A word of 101 alphanumeric characters keeps only 100 of them and sends a single unk id
    // without any lookup.
    if (chars_ > kLongestWord) {
      sink(m_.unk);
    } else if (chars_ > 0) {
      split(sink);
    }
    word_.clear();
    starts_.clear();
    chars_ = 0;
  }

  // Greedy longest match first. A word with a part that matches nothing is
  // one unknown piece as a whole.
  template <class Sink>
  void split(Sink& sink) {
    // The pushed sentinel makes starts_[k] the byte end of the first k characters for every k up
    // to chars. Later pieces carry "##", which counts towards m_.longest, so their body holds two
    // characters fewer: with longest 18, the first piece is tried at up to 18 characters and later
    // ones at up to 16. Candidates shrink from the longest, so the first hit is the longest match.
    const std::size_t chars = starts_.size();
    starts_.push_back(static_cast<std::uint32_t>(word_.size()));
    ids_.clear();
    const std::string_view word = word_;
    for (std::size_t start = 0; start < chars;) {
      // Candidates longer than the longest entry cannot match.
      const std::size_t room = start == 0 ? m_.longest : (m_.longest > 2 ? m_.longest - 2 : 0);
      const std::size_t top = std::min(chars, start + room);
      std::string_view tail;
      if (start == 0) {
        tail = word.substr(0, starts_[top]);
      } else {
        cont_.assign("##");
        cont_.append(word.substr(starts_[start], starts_[top] - starts_[start]));
        tail = cont_;
      }
      const std::size_t prefix = start == 0 ? 0 : 2;
      bool found = false;
      for (std::size_t end = top; end > start; --end) {
        const std::uint32_t* id = m_.vocab.find(tail.substr(0, prefix + starts_[end] - starts_[start]));
        if (id == nullptr) continue;
        ids_.push_back(*id);
        start = end;
        found = true;
        break;
      }
      // Matched ids wait in ids_ until the whole word has matched, so a failure sends only the
      // single unk.
      if (!found) {
        sink(m_.unk);
        return;
      }
    }
    for (const std::uint32_t id : ids_) sink(id);
  }

  const Model& m_;
  std::string word_;                   // the current word, lower-cased
  std::vector<std::uint32_t> starts_;  // byte offset of each of its characters
  std::size_t chars_ = 0;              // its length, counted past the limit too
  std::string lower_;
  std::string cont_;
  std::vector<std::uint32_t> ids_;
};

}  // namespace

// Slot counts stay powers of two, at least 16 and at least twice the entries, so masking works:
// 30522 entries get 65536 slots.
void Vocab::reserve(std::size_t entries) {
  std::size_t slots = 16;
  while (slots < 2 * entries) slots *= 2;
  if (slots > slots_.size()) grow(slots);
}

// Stored hashes are reused, and keys already in the table are distinct, so each entry takes the
// first free slot on its probe without any key comparison.
void Vocab::grow(std::size_t slots) {
  std::vector<Slot> old(slots, Slot{});
  old.swap(slots_);
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& s : old) {
    if (s.data == nullptr) continue;
    std::size_t i = s.hash & mask;
    while (slots_[i].data != nullptr) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void Vocab::insert_or_assign(std::string_view key, std::uint32_t id) {
  // At most half full, so every probe meets an empty slot.
  if (2 * (size_ + 1) > slots_.size()) grow(slots_.empty() ? 16 : 2 * slots_.size());
  const std::uint64_t h = hash_key(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    Slot& s = slots_[i];
    if (s.data == nullptr) {
      s = Slot{h, key.data(), static_cast<std::uint32_t>(key.size()), id};
      ++size_;
      return;
    }
    if (s.hash == h && std::string_view(s.data, s.length) == key) {
      s.id = id;
      return;
    }
  }
}

// A table that never grew has no slots and finds nothing. Otherwise the load of at most one half
// guarantees that the probe reaches an empty slot.
const std::uint32_t* Vocab::find(std::string_view key) const {
  if (slots_.empty()) return nullptr;
  const std::uint64_t h = hash_key(key);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = h & mask;; i = (i + 1) & mask) {
    const Slot& s = slots_[i];
    if (s.data == nullptr) return nullptr;
    if (s.hash == h && std::string_view(s.data, s.length) == key) return &s.id;
  }
}

// Counting line feeds first sizes the table once. Ids advance for every line, empty ones included:
// "a\n\nb" gives a the id 0 and b the id 2, and a trailing line feed adds no further id. A
// carriage return is dropped only before a line feed.
Model build(std::string_view vocabulary) {
  Model m;
  std::size_t lines = 0;
  for (const char ch : vocabulary) lines += ch == '\n';
  m.vocab.reserve(lines + 1);
  std::uint32_t id = 0;
  for (std::size_t pos = 0; pos < vocabulary.size(); ++id) {
    std::size_t end = vocabulary.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = vocabulary.substr(pos);
      end = vocabulary.size();
    } else {
      line = vocabulary.substr(pos, end - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    pos = end + 1;
    if (line.empty()) continue;
    m.vocab.insert_or_assign(line, id);
    m.longest = std::max(m.longest, count_chars(line));
  }
  const std::uint32_t* unk = m.vocab.find(kUnk);
  m.unk = unk == nullptr ? 0 : *unk;
  return m;
}

std::string_view vocabulary() { return {qb_distilled_vocab, qb_distilled_vocab_size}; }

const Model& model() {
  // A function-local static is initialised exactly once; concurrent first callers wait until it is
  // done.
  static const Model built = build(vocabulary());
  return built;
}

std::vector<std::uint32_t> pieces(const Model& m, std::string_view text) {
  std::vector<std::uint32_t> out;
  Splitter(m).run(text, [&](std::uint32_t id) { out.push_back(id); });
  return out;
}

Vector encode(const Model& m, std::string_view text) {
  Vector sum{};
  std::uint64_t n = 0;
  // Ids are bounded by the built-in matrix even when a model claims more rows.
  const std::uint64_t rows = std::min(m.rows, kRows);
  Splitter(m).run(text, [&](std::uint32_t id) {
    ++n;
    if (id >= rows) return;  // no vector: adds zeros, still counts
    const unsigned char* row = qb_distilled_matrix + kHeader + kRowBytes * id;
    float scale;
    std::memcpy(&scale, row, 4);
    const auto* q = reinterpret_cast<const signed char*>(row + 4);
    for (std::size_t k = 0; k < kDimensions; ++k) sum[k] += static_cast<float>(q[k]) * scale;
  });
  // Dividing by the count and then by the norm leaves a unit vector. A sum that stays zero because
  // no id had a row comes back as zeros.
  if (n == 0) return sum;
  const float mean = 1.0f / static_cast<float>(n);
  for (float& x : sum) x *= mean;
  float squares = 0.0f;
  for (const float x : sum) squares += x * x;
  if (squares > 0.0f) {
    const float norm = std::sqrt(squares);
    for (float& x : sum) x /= norm;
  }
  return sum;
}

Vector encode(std::string_view text) { return encode(model(), text); }

float dot(const Vector& a, const Vector& b) {
  float s = 0.0f;
  for (std::size_t j = 0; j < kDimensions; ++j) s += a[j] * b[j];
  return s;
}

}  // namespace distilled

// The query is encoded once and each document in turn. Since each vector is unit length or zero,
// the dot product is their cosine, or 0 when either text has no pieces.
std::vector<double> DistilledEmbedder::semantic(std::string_view query,
                                                std::span<const std::string_view> documents) const {
  std::vector<double> out;
  if (documents.empty()) return out;
  const distilled::Vector q = distilled::encode(query);
  out.reserve(documents.size());
  for (const std::string_view d : documents) out.push_back(distilled::dot(q, distilled::encode(d)));
  return out;
}

}  // namespace qb
