#include "wires/lines.h"

#include "wires/dict.h"
#include "wires/wire.h"

namespace qb::lines {

std::optional<std::string> decode(std::string_view text) {
  wire::CopyBudget budget;
  return decode_within(text, budget);
}

std::optional<std::string> decode_within(std::string_view text, wire::CopyBudget& budget) {
  constexpr std::string_view kHeader = "[lines]\n";
  if (text.substr(0, kHeader.size()) != kHeader || !wire::is_text(text)) return std::nullopt;
  const std::size_t sep = text.find("\n==\n", kHeader.size());
  if (sep == std::string_view::npos) return std::nullopt;
  auto dict = dict::Dictionary::read(text.substr(kHeader.size(), sep - kHeader.size()));
  if (!dict) return std::nullopt;

  // Lines are replaced in place: the newlines between them stay where they
  // are, and lines that are no key are copied in stretches.
  const std::string_view body = text.substr(sep + 4);
  std::string out;
  out.reserve(body.size());  // what the body alone takes: bounded by the text
  std::size_t copied = 0;  // body bytes already in `out`
  std::size_t pos = 0;
  for (;;) {
    std::size_t end = body.find('\n', pos);
    if (end == std::string_view::npos) end = body.size();
    if (const std::string_view* value = dict->find(body.substr(pos, end - pos))) {
      if (!budget.charge(value->size())) return std::nullopt;
      out += body.substr(copied, pos - copied);
      out += *value;
      copied = end;
    }
    if (end == body.size()) break;
    pos = end + 1;
  }
  out += body.substr(copied);
  return out;
}

}  // namespace qb::lines
