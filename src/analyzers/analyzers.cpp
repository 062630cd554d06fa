#include "analyzers/analyzers.h"

#include "analyzers/detectors.h"

namespace qb::analyzers {

std::vector<std::unique_ptr<Analyzer>> all() {
  std::vector<std::unique_ptr<Analyzer>> list;
  list.reserve(3);
  list.push_back(std::make_unique<detectors::Fabrication>());
  list.push_back(std::make_unique<detectors::NumericDrift>());
  list.push_back(std::make_unique<detectors::ArtifactLoss>());
  return list;
}

}  // namespace qb::analyzers
