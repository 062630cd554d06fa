#include "analyzers/detectorgate.h"

#include <string>
#include <unordered_map>
#include <utility>

#include "analyzers/extract.h"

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

namespace {

// Fabrication finds nothing when every claim of the candidate is one the
// original makes, with the content of the original's last claim of that key.
bool claims_hold(std::string_view original, std::string_view candidate) {
  const std::vector<analyzers::extract::Claim> claims = analyzers::extract::grep_claims(candidate);
  if (claims.empty()) return true;
  std::unordered_map<std::string, std::string> made;
  for (analyzers::extract::Claim& c : analyzers::extract::grep_claims(original)) {
    made.insert_or_assign(std::move(c.key), std::move(c.content));
  }
  for (const analyzers::extract::Claim& c : claims) {
    const auto it = made.find(c.key);
    if (it == made.end() || it->second != c.content) return false;
  }
  return true;
}

// Numeric drift with no later turn judges only a name that has one value in
// the original and one in the candidate: the two must be equal.
bool named_numbers_hold(std::string_view original, std::string_view candidate) {
  struct Values {
    std::string first;
    std::size_t count = 0;
  };
  // With no named number on either side nothing can differ; the candidate,
  // most often the shorter, is read first.
  std::unordered_map<std::string, Values> in_candidate;
  for (analyzers::extract::KeyedNumber& k : analyzers::extract::keyed_numbers(candidate)) {
    Values& v = in_candidate[std::move(k.identifier)];
    if (v.count++ == 0) v.first = std::move(k.number);
  }
  if (in_candidate.empty()) return true;
  std::unordered_map<std::string, Values> in_original;
  for (analyzers::extract::KeyedNumber& k : analyzers::extract::keyed_numbers(original)) {
    Values& v = in_original[std::move(k.identifier)];
    if (v.count++ == 0) v.first = std::move(k.number);
  }
  for (const auto& [name, o] : in_original) {
    if (o.count != 1) continue;
    const auto it = in_candidate.find(name);
    if (it != in_candidate.end() && it->second.count == 1 && it->second.first != o.first) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool passes(std::string_view original, std::string_view candidate) {
  // Artifact loss and dropped numbers need a later turn that refers to what
  // was dropped; a one-turn trace has none.
  return claims_hold(original, candidate) && named_numbers_hold(original, candidate);
}

}  // namespace qb::detectorgate
