// The conversation model shared by the whole system: a trace of turns, each
// turn a list of segments. A segment that was compressed also carries the
// text it replaced, which is what the output analyzers compare against.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qb::core {

struct Segment {
  // The segment as sent.
  std::string text;
  // The text before compression; absent when the segment was not compressed.
  std::optional<std::string> original;

  Segment() = default;
  explicit Segment(std::string sent);
  Segment(std::string sent, std::optional<std::string> before);
};

struct Turn {
  // Position in the conversation: a turn is later than another when its
  // index is greater (not when it stands later in the list).
  std::uint64_t index = 0;
  std::vector<Segment> segments;

  Turn() = default;
  Turn(std::uint64_t turn_index, std::vector<Segment> turn_segments);
};

struct Trace {
  std::string trace_id;
  // What produced the trace; carried for readers, no analyzer uses it.
  std::string source;
  std::vector<Turn> turns;

  Trace() = default;
  Trace(std::string id, std::string produced_by, std::vector<Turn> trace_turns);
};

}  // namespace qb::core
