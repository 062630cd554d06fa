// The "[lines]" decoder on arbitrary bytes: no crash, no hang, bounded
// memory, and it agrees with a plain reading that replaces line by line.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "platform/json.h"
#include "wires/lines.h"
#include "wires/wire.h"

namespace {

// Reads a "[lines]" text the plain way: a section of key=value lines, the separator line "==",
// then a body in which each line that equals a key as a whole becomes that key's value.
std::optional<std::string> reference(std::string_view text) {
  if (text.substr(0, 8) != "[lines]\n" || !qb::json::is_utf8(text)) return std::nullopt;
  // Searching from offset 8 means the header's own newline cannot open the separator.
  const std::size_t sep = text.find("\n==\n", 8);
  if (sep == std::string_view::npos) return std::nullopt;
  std::map<std::string, std::string> entries;
  qb::wire::LineCursor section(text.substr(8, sep - 8));
  while (auto line = section.next()) {
    std::string l(*line);
    // A carriage return is stripped from every section line except the last one the cursor hands
    // out.
    if (!section.done() && !l.empty() && l.back() == '\r') l.pop_back();
    const std::size_t eq = l.find('=');
    // The key ends at the first '='. For "a=b=c", the key is "a" and the value is "b=c". A
    // repeated key keeps its last value, and lines without '=' are skipped.
    if (eq != std::string::npos) entries[l.substr(0, eq)] = l.substr(eq + 1);
  }
  // A section that yields no entries refuses the whole text.
  if (entries.empty()) return std::nullopt;
  std::string out;
  qb::wire::LineCursor body(text.substr(sep + 4));
  bool first = true;
  while (auto line = body.next()) {
    if (!first) out += '\n';
    first = false;
    auto it = entries.find(std::string(*line));
    out += it == entries.end() ? std::string(*line) : it->second;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (qb::lines::decode(text) != reference(text)) std::abort();
  return 0;
}
