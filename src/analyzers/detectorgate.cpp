#include "analyzers/detectorgate.h"

#include <string>
#include <utility>

#include "core/trace.h"

namespace qb::detectorgate {

std::vector<analyzers::Finding> detector_findings(std::string_view original,
                                                  std::string_view candidate) {
  std::vector<core::Segment> segments;
  segments.emplace_back(std::string(candidate), std::string(original));
  std::vector<core::Turn> turns;
  turns.emplace_back(0, std::move(segments));
  const core::Trace trace("gate", "optimizer", std::move(turns));

  std::vector<analyzers::Finding> findings;
  // Every analyzer runs to completion even once one has reported: callers
  // only ask whether the list is empty, but the list is the whole answer.
  for (const auto& analyzer : analyzers::all()) {
    std::vector<analyzers::Finding> part = analyzer->analyze(trace);
    findings.insert(findings.end(), std::make_move_iterator(part.begin()),
                    std::make_move_iterator(part.end()));
  }
  return findings;
}

}  // namespace qb::detectorgate
