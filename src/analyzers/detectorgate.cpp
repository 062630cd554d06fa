#include "analyzers/detectorgate.h"

#include <string>
#include <utility>


namespace qb::detectorgate {

std::vector<analyzers::Finding> detector_findings(std::string_view original,
                                                  std::string_view candidate) {
  std::vector<analyzers::Finding> findings;
  // Every analyzer runs to completion even once one has reported: callers
  // only ask whether the list is empty, but the list is the whole answer.
  // Each reads the pair where it stands rather than a trace of copies.
  for (const auto& analyzer : analyzers::all()) {
    std::vector<analyzers::Finding> part = analyzer->analyze_pair("gate", original, candidate);
    findings.insert(findings.end(), std::make_move_iterator(part.begin()),
                    std::make_move_iterator(part.end()));
  }
  return findings;
}

}  // namespace qb::detectorgate
