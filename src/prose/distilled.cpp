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

constexpr std::size_t kHeader = 8;
constexpr std::size_t kRowBytes = 4 + kDimensions;
constexpr std::string_view kUnk = "[UNK]";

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
        const auto it = m_.vocab.find(tail.substr(0, prefix + starts_[end] - starts_[start]));
        if (it == m_.vocab.end()) continue;
        ids_.push_back(it->second);
        start = end;
        found = true;
        break;
      }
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
  const auto unk = m.vocab.find(kUnk);
  m.unk = unk == m.vocab.end() ? 0 : unk->second;
  return m;
}

std::string_view vocabulary() { return {qb_distilled_vocab, qb_distilled_vocab_size}; }

const Model& model() {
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
