/*
 * Supplies the default analyze_pair, which copies one original/sent pair into a one-turn trace and
 * hands it to analyze, and all(), which builds a new list of the three detectors on each call.
 */
#include "analyzers/analyzers.h"

#include "analyzers/detectors.h"

#include <string>
#include <utility>

namespace qb::analyzers {

std::vector<Finding> Analyzer::analyze_pair(std::string_view trace_id, std::string_view original,
                                            std::string_view sent) const {
  std::vector<core::Segment> segments;
  // The sent text goes first as the segment's text, the original second.
  segments.emplace_back(std::string(sent), std::string(original));
  std::vector<core::Turn> turns;
  turns.emplace_back(0, std::move(segments));
  return analyze(core::Trace(std::string(trace_id), "optimizer", std::move(turns)));
}

std::vector<std::unique_ptr<Analyzer>> all() {
  std::vector<std::unique_ptr<Analyzer>> list;
  list.reserve(3);
  list.push_back(std::make_unique<detectors::Fabrication>());
  list.push_back(std::make_unique<detectors::NumericDrift>());
  list.push_back(std::make_unique<detectors::ArtifactLoss>());
  return list;
}

}  // namespace qb::analyzers
