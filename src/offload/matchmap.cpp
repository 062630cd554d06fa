#include "offload/matchmap.h"

#include <cstddef>
#include <unordered_map>
#include <vector>

#include "platform/linescan.h"

namespace qb::search {

std::optional<std::string_view> grep_path(std::string_view line) {
  // An indented line (code) holds no path, with or without a colon: refused
  // before the colon is looked for.
  if (line.starts_with(' ')) return std::nullopt;
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view path = line.substr(0, colon);
  if (path.find(' ') != std::string_view::npos) return std::nullopt;
  // Two scans for one byte each outrun find_first_of's test of every byte
  // against the set.
  if (path.find('/') == std::string_view::npos && path.find('.') == std::string_view::npos) {
    return std::nullopt;
  }
  return path;
}

std::optional<MatchLine> split_match(std::string_view line) {
  const auto path = grep_path(line);
  if (!path) return std::nullopt;
  const std::string_view after = line.substr(path->size() + 1);
  const std::size_t colon = after.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string_view digits = after.substr(0, colon);
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  return MatchLine{*path, digits, after.substr(colon + 1)};
}

std::optional<std::string> location_map(std::string_view text, std::uint64_t budget) {
  struct File {
    std::string_view path;
    std::vector<std::string_view> numbers;
  };
  // Files in first-seen order; the map only finds a path's place.
  std::vector<File> files;
  std::unordered_map<std::string_view, std::size_t> where;
  std::uint64_t matches = 0;
  std::size_t start = 0;
  // A dropped carriage return or empty last line never held a match.
  while (start < text.size()) {
    if (const auto m = split_match(linescan::next_line(text, start))) {
      ++matches;
      const auto [it, fresh] = where.try_emplace(m->path, files.size());
      if (fresh) files.push_back(File{m->path, {}});
      files[it->second].numbers.push_back(m->line);
    }
  }
  if (matches < 2) return std::nullopt;

  std::string out = std::to_string(matches);
  out.append(" matches in ");
  out.append(std::to_string(files.size()));
  out.append(" files:");
  for (std::size_t f = 0; f < files.size(); ++f) {
    if (out.size() >= budget) {
      out.append("\n+");
      out.append(std::to_string(files.size() - f));
      out.append(" more files");
      break;
    }
    const File& file = files[f];
    // The first number always; each further one while the line so far still
    // fits the budget with it.
    const std::uint64_t base = out.size() + 2 + file.path.size();
    std::uint64_t used = 0;
    std::size_t chosen = 0;
    while (chosen < file.numbers.size()) {
      if (chosen > 0 && used + base + file.numbers[chosen].size() > budget) break;
      used += file.numbers[chosen].size() + 2;
      ++chosen;
    }
    out.push_back('\n');
    out.append(file.path);
    out.append(": ");
    for (std::size_t k = 0; k < chosen; ++k) {
      if (k > 0) out.append(", ");
      out.append(file.numbers[k]);
    }
    if (chosen < file.numbers.size()) {
      out.append(", +");
      out.append(std::to_string(file.numbers.size() - chosen));
      out.append(" more");
    }
  }
  return out;
}

}  // namespace qb::search
