#include "wires/log.h"

#include <cstdint>
#include <vector>

#include "wires/wire.h"

namespace qb::log {

namespace {

// A template split at its slots: the text between slots, in order, so that
// filling it is a sequence of appends.
struct Template {
  std::string text;
  std::vector<std::size_t> slots;  // byte offsets of the U+0000 markers
  std::uint64_t fixed = 0;         // bytes copied into every line that uses it
};

}  // namespace

std::optional<std::string> decode(std::string_view text) {
  wire::CopyBudget budget;
  return decode_within(text, budget);
}

std::optional<std::string> decode_within(std::string_view text, wire::CopyBudget& budget) {
  // The tag first: most texts the verifier offers are not this format.
  if (text.substr(0, 5) != "QBLOG" || !wire::is_text(text)) return std::nullopt;
  wire::LineCursor lines(text);
  auto n_lines = wire::parse_count(wire::trim_white_space(lines.next()->substr(5)));
  if (!n_lines) return std::nullopt;
  auto count_line = lines.next();
  if (!count_line) return std::nullopt;
  auto n_templates = wire::parse_count(*count_line);
  if (!n_templates) return std::nullopt;

  std::vector<Template> templates;  // one per line read: the count is a claim
  for (std::uint64_t t = 0; t < *n_templates; ++t) {
    auto line = lines.next();
    if (!line) return std::nullopt;
    auto token = wire::read_string_token(*line);
    if (!token) return std::nullopt;
    Template tpl;
    tpl.text = std::move(*token);
    // U+0000 is the byte 0 in UTF-8 and no other character contains it.
    for (std::size_t at = tpl.text.find('\0'); at != std::string::npos; at = tpl.text.find('\0', at + 1)) {
      tpl.slots.push_back(at);
    }
    tpl.fixed = tpl.text.size() - tpl.slots.size();
    templates.push_back(std::move(tpl));
  }

  std::string out;
  out.reserve(text.size());  // bounded by the wire, not by what it claims
  for (std::uint64_t i = 0; i < *n_lines; ++i) {
    auto line = lines.next();
    if (!line) return std::nullopt;
    wire::FieldCursor fields(*line);
    auto index = wire::parse_count(*fields.next());
    if (!index || *index >= templates.size()) return std::nullopt;
    const Template& tpl = templates[static_cast<std::size_t>(*index)];
    if (!budget.charge(tpl.fixed)) return std::nullopt;
    if (i != 0) out.push_back('\n');
    std::size_t from = 0;
    for (std::size_t slot : tpl.slots) {
      auto arg = fields.next();
      if (!arg) return std::nullopt;
      out.append(tpl.text, from, slot - from);
      out += *arg;
      from = slot + 1;
    }
    out.append(tpl.text, from);
    if (!fields.done()) return std::nullopt;  // arguments left over
  }
  if (!lines.done()) return std::nullopt;
  return out;
}

}  // namespace qb::log
