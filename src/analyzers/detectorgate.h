// The detector gate: runs every output analyzer over one candidate
// replacement and the block it would replace. A candidate passes only when
// the returned list is empty.
#pragma once

#include <string_view>
#include <vector>

#include "analyzers/analyzers.h"

namespace qb::detectorgate {

// Wraps the pair into a one-turn trace (trace id "gate", source "optimizer",
// turn index 0, one segment: text = candidate, original = original) and
// returns the findings of every analyzer of analyzers::all(), joined in that
// order. With a single turn nothing is referenced later, so only invented or
// altered claims and changed named numbers can refuse a candidate.
std::vector<analyzers::Finding> detector_findings(std::string_view original,
                                                  std::string_view candidate);

// Exactly `detector_findings(original, candidate).empty()`, read from the two
// views without copying them into a trace: of a one-turn trace only a claim
// the original does not make alike and a named number whose single value
// changed can be reported, and only whether any is matters here.
bool passes(std::string_view original, std::string_view candidate);

}  // namespace qb::detectorgate
