// Offload previews: the short text, headed by one bracketed line, that opens
// every offload stub and tells the model what the offloaded output holds and
// how to get the rest.
//
// `preview` tries seven kinds in a fixed order and takes the first that
// applies: a diff summary, a match map of grep output, a code outline, a
// content table of JSON records, a JSON index, a prose digest, and the first
// 80 characters. Every function here is pure. Lengths are UTF-8 bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/json.h"

namespace qb::offload {

// The preview budget B: max(160, 5% of the length). It bounds the diff
// summary, the match map, the code outline and the key lists, not the whole
// preview.
std::uint64_t preview_budget(std::uint64_t len);
// The budget of the prose digest: max(400, 25% of the length).
std::uint64_t prose_budget(std::uint64_t len);

// One changed file of a unified diff.
struct FileChange {
  std::string path;  // first word after "diff --git "
  std::vector<std::string>
      sections;  // hunk contexts and changed declarations, each once, first seen first
  std::uint32_t added = 0;
  std::uint32_t removed = 0;

  // "{path}  +{added} -{removed}" followed by the sections that fit the
  // budget and ", +{n} more" for those that do not. The path and counts are
  // always written.
  std::string render(std::uint64_t budget) const;
};

// The keys joined with ", " while the text stays within the budget (the first
// key always), then ", +{n} more" for the rest.
std::string key_list(const std::vector<std::string>& keys, std::uint64_t budget);

// Appends the text to the list unless an equal string is already there.
// `seen` must hold exactly the strings of the list, as views of texts that
// outlive it (the diff summary's views point into the diff); it makes the
// test constant time, so remembering every line of a large diff stays linear.
void remember(std::vector<std::string>& list, std::unordered_set<std::string_view>& seen,
              std::string_view text);

// The body of the diff summary (one rendered line per file within the
// budget), or nothing when no line begins with "diff --git ".
std::optional<std::string> diff_summary(std::string_view text, std::uint64_t budget);

// The preview of an offloaded output, given its canonical text. Never fails.
std::string preview(std::string_view text);
// The same preview of a JSON value, given the canonical text written from
// it: a caller that holds the value is spared reading the text again.
std::string preview(const json::Value& value, std::string_view canonical);
// The same, also setting `covering` to whether the preview is a content
// table of a canonical text of at least the offload floor: what
// `covers_content` tells of the raw text the value was read from.
std::string preview(const json::Value& value, std::string_view canonical, bool& covering);

}  // namespace qb::offload
