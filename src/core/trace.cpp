/*
 * Constructors of the conversation model: each moves its by-value arguments into the fields, so
 * callers passing temporaries hand over strings and vectors uncopied.
 */
#include "core/trace.h"

#include <utility>

namespace qb::core {

Segment::Segment(std::string sent) : text(std::move(sent)) {}

// An empty `before` marks the segment as sent uncompressed.
Segment::Segment(std::string sent, std::optional<std::string> before)
    : text(std::move(sent)), original(std::move(before)) {}

Turn::Turn(std::uint64_t turn_index, std::vector<Segment> turn_segments)
    : index(turn_index), segments(std::move(turn_segments)) {}

Trace::Trace(std::string id, std::string produced_by, std::vector<Turn> trace_turns)
    : trace_id(std::move(id)), source(std::move(produced_by)), turns(std::move(trace_turns)) {}

}  // namespace qb::core
