// Offload previews: the short text, headed by one bracketed line, that opens
// every offload stub and tells the model what the offloaded output holds.
#pragma once

#include <string>
#include <string_view>

namespace qb::offload {

// The preview of an offloaded output, given its canonical text. The first
// kind that applies wins: diff summary, match map, code outline, content
// table, JSON index, prose digest, and the first 80 characters. Never fails.
std::string preview(std::string_view text);

}  // namespace qb::offload
