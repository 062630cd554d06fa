#include "offload/preview.h"

#include <cstddef>
#include <string>

namespace qb::offload {

// Interim: only the last-resort kind, until the other six land.
std::string preview(std::string_view text) {
  std::size_t end = 0;
  for (int chars = 0; end < text.size() && chars < 80; ++chars) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  std::string out = "[";
  out.append(std::to_string(text.size()));
  out.append(" bytes offloaded, preview: ");
  out.append(text.substr(0, end));
  out.append(" ...]");
  return out;
}

}  // namespace qb::offload
