// Offload previews on arbitrary bytes: no crash or hang, every preview opens
// with its length line, and the parts stay within what they promise (views
// into the text, declaration texts of at most 90 characters, a digest that
// keeps only sentences of the text). The shortcuts agree with the long way:
// the preview of a value with that of its canonical text, the content table
// read from a text with the table of its value, the outline with the full
// list of declarations.
#include "offload/preview.h"

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/atom.h"
#include "offload/matchmap.h"
#include "offload/outline.h"
#include "offload/table.h"
#include "platform/json.h"
#include "platform/unicode.h"
#include "prose/prose.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::size_t characters(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) {
    std::size_t len = 0;
    qb::unicode::decode(s, pos, len);
    pos += len == 0 ? 1 : len;
  }
  return n;
}

bool inside(std::string_view part, std::string_view text) {
  return part.data() >= text.data() && part.data() + part.size() <= text.data() + text.size();
}

// The outline as the full list of declarations gives it.
std::optional<std::string> outline_of(std::string_view text,
                                      const std::vector<qb::outline::Decl>& decls,
                                      std::uint64_t max) {
  if (decls.size() < 3) return std::nullopt;
  std::uint64_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (!text.empty() && text.back() != '\n') ++lines;
  std::string out = std::to_string(lines);
  out.append(" lines");
  for (std::size_t i = 0; i < decls.size(); ++i) {
    std::string piece = "\n";
    piece.append(2 * decls[i].depth, ' ').append("L").append(std::to_string(decls[i].line));
    piece.append(" ").append(decls[i].text);
    if (i > 0 && out.size() + piece.size() > max) {
      out.append("\n+").append(std::to_string(decls.size() - i)).append(" more declarations");
      break;
    }
    out.append(piece);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::uint64_t budget = size == 0 ? 0 : data[0];

  const std::string preview = qb::offload::preview(text);
  // The content table writes the same opening itself.
  const std::string head =
      std::string("[").append(std::to_string(size)).append(" bytes offloaded, ");
  check(preview.starts_with(head));

  const std::vector<qb::outline::Decl> decls = qb::outline::declarations(text);
  for (const auto& decl : decls) {
    check(characters(decl.text) <= qb::outline::kMaxDeclChars);
    check(decl.line >= 1);
  }
  check(qb::outline::outline(text, budget) == outline_of(text, decls, budget));

  if (const auto value = qb::json::parse(text)) {
    const std::string canonical = qb::atom::canonicalize(*value);
    check(qb::offload::preview(*value, canonical) == qb::offload::preview(canonical));
    check(qb::offload::content_table(canonical) ==
          qb::offload::content_table(*value, canonical));
  }
  (void)qb::search::location_map(text, budget);
  (void)qb::offload::diff_summary(text, budget);

  if (const auto sel = qb::prose::select(text, budget, qb::prose::CoverageScorer())) {
    check(!sel->kept.empty() && sel->kept.size() <= sel->sentences.size());
    check(sel->covered <= sel->total_terms && sel->total_terms >= 8);
    for (std::size_t i = 0; i < sel->kept.size(); ++i) {
      check(sel->kept[i] < sel->sentences.size());
      check(i == 0 || sel->kept[i - 1] < sel->kept[i]);
    }
    for (std::string_view s : sel->sentences) check(inside(s, text) && qb::prose::is_prose(s));
  }
  return 0;
}
