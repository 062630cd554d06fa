// The QBLOG decoder on arbitrary bytes: no crash, no hang, bounded memory,
// and it agrees with a plain reading that splits every template at its slots
// and every argument line into all its fields.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "wires/log.h"
#include "wires/wire.h"

namespace {

// Empty fields are kept, so the result always has at least one element. Splitting "a\tb\t" gives
// {"a","b",""}, and splitting "" gives {""}.
std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> out(1);
  for (char c : text) {
    if (c == sep) {
      out.emplace_back();
    } else {
      out.back() += c;
    }
  }
  return out;
}

std::optional<std::string> reference(std::string_view wire) {
  if (wire.substr(0, 5) != "QBLOG" || !qb::json::is_utf8(wire)) return std::nullopt;
  const std::vector<std::string> lines = split(wire, '\n');
  auto n = qb::wire::parse_count(qb::wire::trim_white_space(std::string_view(lines[0]).substr(5)));
  if (!n || lines.size() < 2) return std::nullopt;
  auto t = qb::wire::parse_count(lines[1]);
  // The template count must fit in the lines after the two header lines, and the argument count
  // must use up exactly the rest. With 6 lines and t=2, n must be 2. The first test also keeps the
  // subtraction from wrapping.
  if (!t || *t > lines.size() - 2 || *n != lines.size() - 2 - *t) return std::nullopt;
  std::vector<std::vector<std::string>> templates;
  for (std::uint64_t i = 0; i < *t; ++i) {
    auto text = qb::wire::read_string_token(lines[2 + i]);
    if (!text) return std::nullopt;
    // Each NUL in a template marks a slot, so k slots give k+1 pieces.
    templates.push_back(split(*text, '\0'));
  }
  std::string out;
  for (std::size_t i = 2 + *t; i < lines.size(); ++i) {
    const std::vector<std::string> fields = split(lines[i], '\t');
    auto index = qb::wire::parse_count(fields[0]);
    if (!index || *index >= templates.size()) return std::nullopt;
    const auto& pieces = templates[*index];
    // Field 0 is the template index, and each later field fills one slot. Pieces {"a ","b"} with
    // the line "0\tX" give "a Xb".
    if (fields.size() != pieces.size()) return std::nullopt;
    if (i != 2 + *t) out += '\n';
    for (std::size_t k = 0; k < pieces.size(); ++k) out += (k ? fields[k] : "") + pieces[k];
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view wire(reinterpret_cast<const char*>(data), size);
  // Aborts when the decoders disagree, including when one accepts and the other refuses.
  if (qb::log::decode(wire) != reference(wire)) std::abort();
  return 0;
}
