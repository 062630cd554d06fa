// The usage-event file: one compact JSON line per block that a session's
// request rewrite reports for the first time, appended to
// <home>/.quillbrook/events/events.jsonl. Best effort by design: the library
// never reads the file back and never tells its caller that a line was lost.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace qb::ledger::events {

// One usage event; the line carries the fields in this order.
struct Event {
  std::uint64_t at_ms = 0;
  std::string surface;
  std::string transform;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  bool verified = true;
  bool is_inline = true;  // written as "inline"
  std::uint64_t atoms = 0;
  std::string cert;
  std::string model;
  std::string platform;
  std::string tenant;
  std::string kept_reason;
  std::string req_id;
};

// The event as one compact JSON object followed by a line feed. String
// escapes keep every line feed out of the line.
void write_line(const Event& event, std::string& out);

// Appends the event's line to the events file of `home`, creating the
// directories it needs. Every failure is swallowed. The line goes only into
// a regular file at that path (never through a symbolic link, never into a
// FIFO) that the process's user owns and no one else may write, only while
// the walk to home/.quillbrook passes files::Dir's rule and .quillbrook and
// its events directory are that user's own, and the append never waits on
// another process's lock on the file.
void record(std::string_view home, const Event& event);

// home/.quillbrook/events/events.jsonl
std::string log_path(std::string_view home);

// Milliseconds since the Unix epoch of the wall clock; 0 before the epoch.
std::uint64_t now_ms();
std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t);

}  // namespace qb::ledger::events
