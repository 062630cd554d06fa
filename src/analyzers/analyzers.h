// Output analyzers: checks that a compressed text neither invents, alters nor
// loses the facts its original states. Each analyzer reads a conversation
// trace and compares every compressed segment with its original.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/trace.h"

namespace qb::analyzers {

// Which analyzer produced a finding.
inline constexpr std::uint8_t kFabrication = 0;
inline constexpr std::uint8_t kNumericDrift = 1;
inline constexpr std::uint8_t kArtifactLoss = 2;

struct Finding {
  std::string trace_id;
  // What the original says about the item; empty when it does not hold it.
  std::string expected;
  // What the sent text says about the item; empty when it was dropped.
  std::string observed;
  std::string message;
  // Turn::index of the turn whose segment produced the finding.
  std::uint64_t turn = 0;
  std::uint8_t kind = 0;

  bool operator==(const Finding&) const = default;
};

// Analyzers are stateless: analyze() builds its result from scratch and may
// run on any number of threads at once.
class Analyzer {
 public:
  virtual ~Analyzer() = default;
  virtual std::string_view id() const = 0;
  virtual std::vector<Finding> analyze(const core::Trace& trace) const = 0;
  // What analyze() finds in a trace `trace_id` of one turn (index 0) holding
  // one segment: `sent`, which replaced `original`. The texts are read where
  // they stand; this default copies them into such a trace.
  virtual std::vector<Finding> analyze_pair(std::string_view trace_id, std::string_view original,
                                            std::string_view sent) const;
};

// A fresh list of the three analyzers, always in this order: fabrication,
// numeric drift, artifact loss.
std::vector<std::unique_ptr<Analyzer>> all();

}  // namespace qb::analyzers
