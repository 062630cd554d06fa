#include "analyzers/detectors.h"

#include <string.h>  // memmem

#include "analyzers/extract.h"

namespace qb::analyzers::detectors {
namespace {

constexpr std::size_t kItemCap = 200;

// Byte-substring test. memmem beats a naive find by a wide margin on the
// multi-hundred-kilobyte texts this runs on with short digit needles.
bool contains(std::string_view hay, std::string_view needle) {
  if (needle.empty()) return true;
  if (needle.size() > hay.size()) return false;
  return ::memmem(hay.data(), hay.size(), needle.data(), needle.size()) != nullptr;
}

std::string joined(std::string_view a, std::string_view sep, std::string_view b) {
  std::string s;
  s.reserve(a.size() + sep.size() + b.size());
  s.append(a).append(sep).append(b);
  return s;
}

// Whether any turn is later than `turn_index`. Every dropped-item finding
// needs a later reference, so without a later turn the substring searches of
// the sent text (up to 200 items over texts of hundreds of kilobytes) can be
// skipped outright; the detector gate's one-turn traces always take this path.
bool has_later_turn(const core::Trace& trace, std::uint64_t turn_index) {
  for (const core::Turn& turn : trace.turns) {
    if (turn.index > turn_index) return true;
  }
  return false;
}

Finding finding(std::string_view trace_id, std::uint64_t turn, std::uint8_t kind,
                std::string expected, std::string observed, std::string message) {
  return Finding{std::string(trace_id), std::move(expected), std::move(observed),
                 std::move(message), turn, kind};
}

// One segment's fabrication findings: `text` as sent, compressed from
// `original`, in turn `turn` of trace `trace_id`.
void fabrication(std::string_view trace_id, std::uint64_t turn, std::string_view text,
                 std::string_view original, std::vector<Finding>& out) {
  const std::vector<extract::Claim> claims = extract::grep_claims(text);
  // Dropping claims fabricates nothing, so the original is read only when
  // the sent text makes some.
  if (claims.empty()) return;
  std::unordered_map<std::string, std::string> made;  // key -> last content
  for (extract::Claim& c : extract::grep_claims(original)) {
    made.insert_or_assign(std::move(c.key), std::move(c.content));
  }
  for (const extract::Claim& c : claims) {
    const auto it = made.find(c.key);
    if (it == made.end()) {
      out.push_back(finding(trace_id, turn, kFabrication, {}, joined(c.key, ":", c.content),
                            c.key + " is claimed but absent from the original"));
    } else if (it->second != c.content) {
      out.push_back(finding(trace_id, turn, kFabrication, joined(c.key, ":", it->second),
                            joined(c.key, ":", c.content),
                            "content at " + c.key + " differs from the original"));
    }
  }
}

// One segment's numeric-drift findings. `trace` is read only when a later
// turn exists (`later`), to learn which numbers a later turn uses.
void numeric_drift(const core::Trace* trace, std::string_view trace_id, std::uint64_t turn,
                   bool later, std::string_view text, std::string_view original,
                   std::vector<Finding>& out) {
  // Phase A: named numbers. The identifiers are visited in order of first
  // occurrence in the original so that findings come out the same on every
  // run.
  std::vector<std::string> order;
  std::vector<std::pair<std::string, std::string>> pairs_o;
  for (extract::KeyedNumber& k : extract::keyed_numbers(original)) {
    order.push_back(k.identifier);
    pairs_o.emplace_back(std::move(k.identifier), std::move(k.number));
  }
  if (!order.empty()) {
    std::vector<std::pair<std::string, std::string>> pairs_t;
    for (extract::KeyedNumber& k : extract::keyed_numbers(text)) {
      pairs_t.emplace_back(std::move(k.identifier), std::move(k.number));
    }
    auto g_o = grouped(std::move(pairs_o));
    const auto g_t = grouped(std::move(pairs_t));
    for (const std::string& ident : order) {
      const auto io = g_o.find(ident);
      if (io == g_o.end()) continue;  // already visited
      const std::vector<std::string> values = std::move(io->second);
      g_o.erase(io);
      if (values.size() != 1) continue;  // several values: not judged
      const std::string& v = values.front();
      const auto it = g_t.find(ident);
      if (it != g_t.end()) {
        if (it->second.size() == 1 && it->second.front() != v) {
          out.push_back(finding(trace_id, turn, kNumericDrift, joined(ident, " = ", v),
                                joined(ident, " = ", it->second.front()),
                                "value of " + ident + " changed"));
        }
      } else if (later && !contains(text, v) && referenced_later(*trace, turn, v)) {
        out.push_back(finding(trace_id, turn, kNumericDrift, joined(ident, " = ", v), {},
                              joined(ident, " = ", v) + " was dropped and " + v +
                                  " is referenced later"));
      }
    }
  }

  // Phase B: bare numbers, unless a finding of this turn already names the
  // number at the end of its expected text (phase A reported it).
  if (!later) return;
  for (const std::string& num : extract::numbers_capped(original, kItemCap)) {
    if (contains(text, num)) continue;
    bool reported = false;
    for (const Finding& f : out) {
      if (f.turn == turn && f.expected.ends_with(num)) {
        reported = true;
        break;
      }
    }
    if (reported || !referenced_later(*trace, turn, num)) continue;
    out.push_back(finding(trace_id, turn, kNumericDrift, num, {},
                          num + " was dropped and is referenced later"));
  }
}

}  // namespace

std::unordered_map<std::string, std::vector<std::string>> grouped(
    std::vector<std::pair<std::string, std::string>> pairs) {
  std::unordered_map<std::string, std::vector<std::string>> map;
  for (auto& [key, value] : pairs) map[std::move(key)].push_back(std::move(value));
  return map;
}

bool referenced_later(const core::Trace& trace, std::uint64_t turn_index, std::string_view needle) {
  for (const core::Turn& turn : trace.turns) {
    if (turn.index <= turn_index) continue;
    for (const core::Segment& seg : turn.segments) {
      if (contains(seg.text, needle)) return true;
    }
  }
  return false;
}

std::vector<Finding> Fabrication::analyze(const core::Trace& trace) const {
  std::vector<Finding> out;
  for (const core::Turn& turn : trace.turns) {
    for (const core::Segment& seg : turn.segments) {
      if (seg.original) fabrication(trace.trace_id, turn.index, seg.text, *seg.original, out);
    }
  }
  return out;
}

std::vector<Finding> Fabrication::analyze_pair(std::string_view trace_id, std::string_view original,
                                               std::string_view sent) const {
  std::vector<Finding> out;
  fabrication(trace_id, 0, sent, original, out);
  return out;
}

std::vector<Finding> NumericDrift::analyze(const core::Trace& trace) const {
  std::vector<Finding> out;
  for (const core::Turn& turn : trace.turns) {
    for (const core::Segment& seg : turn.segments) {
      if (!seg.original) continue;
      numeric_drift(&trace, trace.trace_id, turn.index, has_later_turn(trace, turn.index), seg.text,
                    *seg.original, out);
    }
  }
  return out;
}

std::vector<Finding> NumericDrift::analyze_pair(std::string_view trace_id, std::string_view original,
                                                std::string_view sent) const {
  // One turn: nothing is referenced later.
  std::vector<Finding> out;
  numeric_drift(nullptr, trace_id, 0, false, sent, original, out);
  return out;
}

std::vector<Finding> ArtifactLoss::analyze(const core::Trace& trace) const {
  std::vector<Finding> out;
  for (const core::Turn& turn : trace.turns) {
    for (const core::Segment& seg : turn.segments) {
      if (!seg.original || !has_later_turn(trace, turn.index)) continue;
      for (const std::string& a : extract::artifacts_capped(*seg.original, kItemCap)) {
        if (contains(seg.text, a) || !referenced_later(trace, turn.index, a)) continue;
        out.push_back(finding(trace.trace_id, turn.index, kArtifactLoss, a, {},
                              a + " was dropped and is referenced later"));
      }
    }
  }
  return out;
}

std::vector<Finding> ArtifactLoss::analyze_pair(std::string_view /*trace_id*/,
                                                std::string_view /*original*/,
                                                std::string_view /*sent*/) const {
  // A loss is reported only for what a later turn uses, and one turn has none.
  return {};
}

}  // namespace qb::analyzers::detectors
