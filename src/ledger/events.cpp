#include "ledger/events.h"

#include <charconv>
#include <optional>

#include "platform/files.h"
#include "platform/json.h"

namespace qb::ledger::events {

namespace {

constexpr std::string_view kDotDir = ".quillbrook";
constexpr std::string_view kEventsDir = "events";
constexpr std::string_view kFileName = "events.jsonl";

void put_u64(std::string& out, std::uint64_t n) {
  char buf[20];
  const auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

void put_key(std::string& out, std::string_view key, bool first = false) {
  if (!first) out.push_back(',');
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

}  // namespace

void write_line(const Event& e, std::string& out) {
  auto str = [&out](std::string_view key, std::string_view value) {
    put_key(out, key);
    json::write_string(value, out);
  };
  auto num = [&out](std::string_view key, std::uint64_t value) {
    put_key(out, key);
    put_u64(out, value);
  };
  auto flag = [&out](std::string_view key, bool value) {
    put_key(out, key);
    out.append(value ? "true" : "false");
  };
  out.push_back('{');
  put_key(out, "at_ms", true);
  put_u64(out, e.at_ms);
  str("surface", e.surface);
  str("transform", e.transform);
  num("input_tokens", e.input_tokens);
  num("output_tokens", e.output_tokens);
  flag("verified", e.verified);
  flag("inline", e.is_inline);
  num("atoms", e.atoms);
  str("cert", e.cert);
  str("model", e.model);
  str("platform", e.platform);
  str("tenant", e.tenant);
  str("kept_reason", e.kept_reason);
  str("req_id", e.req_id);
  out.append("}\n");
}

std::string log_path(std::string_view home) {
  return files::join(files::join(files::join(home, kDotDir), kEventsDir), kFileName);
}

void record(std::string_view home, const Event& event) {
  // Lines go only where no other user can put a file of theirs, or a
  // directory or link of theirs in place of ours: the walk to .quillbrook
  // and on to its events directory judges every directory and link on the
  // way, and makes what is missing (without write rights for group and
  // others whatever the umask, or the walk would refuse what it made).
  const std::optional<files::Dir> dot = files::Dir::make_private(files::join(home, kDotDir), 0755, 0755);
  if (!dot) return;
  const std::optional<files::Dir> dir = dot->make_private_child(kEventsDir, 0755);
  if (!dir) return;
  std::string line;
  line.reserve(512);
  write_line(event, line);
  // One append per line keeps concurrent writers' lines whole; the append
  // also starts a fresh line when an earlier one was cut short. The file is
  // the user's to write alone, whatever the umask.
  dir->append_line(kFileName, line, 0644);
}

std::uint64_t ms_since_epoch(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  const auto secs = duration_cast<seconds>(since);
  const auto ms = duration_cast<milliseconds>(since - secs);
  return static_cast<std::uint64_t>(secs.count()) * 1000 + static_cast<std::uint64_t>(ms.count());
}

std::uint64_t now_ms() { return ms_since_epoch(std::chrono::system_clock::now()); }

}  // namespace qb::ledger::events
