// The "[fl]" decoder on arbitrary bytes: no crash, no hang, bounded memory,
// and it agrees with a plain reading that splits every line into characters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "platform/unicode.h"
#include "wires/frontlines.h"
#include "wires/wire.h"

namespace {

std::optional<std::string> reference(std::string_view text) {
  if (text.substr(0, 5) != "[fl]\n" || !qb::json::is_utf8(text)) return std::nullopt;
  std::vector<std::string> lines;
  std::vector<std::string> prev;  // the previous line, one character per entry
  qb::wire::LineCursor cursor(text.substr(5));
  while (auto line = cursor.next()) {
    const std::size_t space = line->find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    auto p = qb::wire::parse_count(line->substr(0, space));
    if (!p) return std::nullopt;
    std::vector<std::string> now(prev.begin(), prev.begin() + static_cast<std::ptrdiff_t>(
                                                                  std::min<std::uint64_t>(*p, prev.size())));
    const std::string_view rest = line->substr(space + 1);
    for (std::size_t i = 0, len = 0; i < rest.size(); i += len) {
      qb::unicode::decode(rest, i, len);
      now.emplace_back(rest.substr(i, len));
    }
    std::string joined;
    for (const auto& c : now) joined += c;
    lines.push_back(joined);
    prev = std::move(now);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (qb::frontlines::decode(text) != reference(text)) std::abort();
  return 0;
}
