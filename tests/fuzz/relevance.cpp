// Relevance ranking and the built-in embedding on arbitrary bytes: the first
// line is the query, every further line a document. No crash or hang; one
// score per document; selections in range and ascending; vectors of length 1
// or 0.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "prose/distilled.h"
#include "prose/relevance.h"

namespace {

class Lexical final : public qb::Embedder {
 public:
  std::vector<double> semantic(std::string_view, std::span<const std::string_view> documents) const override {
    return std::vector<double>(documents.size() / 2, 0.25);  // fewer scores than documents on purpose
  }
  bool dominant() const override { return false; }
};

void check_selection(const std::vector<std::uint64_t>& picked, std::size_t n, std::uint64_t k) {
  if (picked.size() > k) std::abort();
  for (std::size_t i = 0; i < picked.size(); ++i) {
    if (picked[i] >= n || (i > 0 && picked[i] <= picked[i - 1])) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::size_t cut = text.find('\n');
  const std::string_view query = text.substr(0, cut);
  std::vector<std::string_view> docs;
  for (std::size_t pos = cut == std::string_view::npos ? text.size() : cut + 1; pos < text.size();) {
    const std::size_t end = std::min(text.find('\n', pos), text.size());
    docs.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }

  const Lexical lexical;
  const qb::DistilledEmbedder distilled;
  if (qb::relevance::rank(docs, query, lexical).size() != docs.size()) std::abort();
  const std::uint64_t k = docs.size() / 2 + 1;
  check_selection(qb::relevance::select(docs, query, k, lexical), docs.size(), k);
  check_selection(qb::relevance::select(docs, query, k, distilled), docs.size(), k);

  const auto v = qb::distilled::encode(text);
  double s = 0;
  for (const float x : v) s += static_cast<double>(x) * x;
  if (!(s == 0.0 || std::fabs(s - 1.0) < 1e-3)) std::abort();
  const auto& m = qb::distilled::model();
  for (const std::uint32_t id : qb::distilled::pieces(m, text)) {
    if (id >= m.rows) std::abort();
  }
  return 0;
}
