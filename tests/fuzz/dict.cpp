// The "[dict]" decoder on arbitrary bytes: no crash, no hang, bounded memory,
// and it agrees with a plain reading that replaces run by run; the runs are
// maximal, each all white space or none, and give back the text.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "platform/unicode.h"
#include "wires/dict.h"
#include "wires/wire.h"

namespace {

// -1: the run mixes white space and other characters; else 1 or 0.
int blank_class(std::string_view run) {
  int cls = -2;
  for (std::size_t i = 0, len = 0; i < run.size(); i += len) {
    const char32_t c = qb::unicode::decode(run, i, len);
    if (len == 0) len = 1;
    const int now = qb::unicode::is_white_space(c) ? 1 : 0;
    if (cls != -2 && cls != now) return -1;
    cls = now;
  }
  return cls;
}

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
  int previous = -2;
  for (std::string_view run : qb::dict::runs(text)) {
    const int cls = blank_class(run);
    if (run.empty() || cls < 0 || cls == previous) std::abort();
    previous = cls;
    joined += run;
  }
  if (joined != text) std::abort();
  return 0;
}
