// The "[dict]" decoder on arbitrary bytes: no crash, no hang, bounded memory,
// and it agrees with a plain reading that replaces run by run.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "wires/dict.h"
#include "wires/wire.h"

namespace {

std::optional<std::string> reference(std::string_view text) {
  if (text.substr(0, 7) != "[dict]\n" || !qb::json::is_utf8(text)) return std::nullopt;
  const std::size_t sep = text.find("\n--\n", 7);
  if (sep == std::string_view::npos) return std::nullopt;
  std::map<std::string, std::string> entries;
  qb::wire::LineCursor lines(text.substr(7, sep - 7));
  while (auto line = lines.next()) {
    std::string l(*line);
    if (!lines.done() && !l.empty() && l.back() == '\r') l.pop_back();
    const std::size_t eq = l.find('=');
    if (eq != std::string::npos) entries[l.substr(0, eq)] = l.substr(eq + 1);
  }
  if (entries.empty()) return std::nullopt;
  std::string out;
  for (std::string_view run : qb::dict::runs(text.substr(sep + 4))) {
    auto it = entries.find(std::string(run));
    out += it == entries.end() ? std::string(run) : it->second;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (qb::dict::decode(text) != reference(text)) std::abort();
  std::string joined;
  for (std::string_view run : qb::dict::runs(text)) {
    if (run.empty()) std::abort();
    joined += run;
  }
  if (joined != text) std::abort();
  return 0;
}
