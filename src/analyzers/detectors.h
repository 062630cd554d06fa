// The three output analyzers and the two helpers they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "analyzers/analyzers.h"
#include "core/trace.h"

namespace qb::analyzers::detectors {

// Path-and-line claims of the sent text that the original does not make, or
// makes with other content.
class Fabrication final : public Analyzer {
 public:
  std::string_view id() const override { return "fabrication"; }
  std::vector<Finding> analyze(const core::Trace& trace) const override;
  std::vector<Finding> analyze_pair(std::string_view trace_id, std::string_view original,
                                    std::string_view sent) const override;
};

// Named numbers whose value changed, and numbers dropped although a later
// turn uses them.
class NumericDrift final : public Analyzer {
 public:
  std::string_view id() const override { return "numeric-drift"; }
  std::vector<Finding> analyze(const core::Trace& trace) const override;
  std::vector<Finding> analyze_pair(std::string_view trace_id, std::string_view original,
                                    std::string_view sent) const override;
};

// Paths, tool-use and request identifiers and long hexadecimal strings
// dropped although a later turn uses them.
class ArtifactLoss final : public Analyzer {
 public:
  std::string_view id() const override { return "artifact-loss"; }
  std::vector<Finding> analyze(const core::Trace& trace) const override;
  std::vector<Finding> analyze_pair(std::string_view trace_id, std::string_view original,
                                    std::string_view sent) const override;
};

// Each distinct key with its values in arrival order. Iteration order of the
// map is unspecified.
std::unordered_map<std::string, std::vector<std::string>> grouped(
    std::vector<std::pair<std::string, std::string>> pairs);

// True when a turn whose index is strictly greater than `turn_index` holds a
// segment whose sent text contains `needle` as a byte substring.
bool referenced_later(const core::Trace& trace, std::uint64_t turn_index, std::string_view needle);

}  // namespace qb::analyzers::detectors
