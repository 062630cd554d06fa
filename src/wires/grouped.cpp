#include "wires/grouped.h"

#include <cstdint>
#include <unordered_set>

#include "wires/wire.h"

namespace qb::grouped {

namespace {

constexpr std::string_view kTag = "QBGRP ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Everything up to and including the last "/", or empty.
std::string_view dir_of(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
}

}  // namespace

bool grep_like(std::string_view line) {
  // Each colon is tried as the first one; a digit run that fails is skipped
  // whole, so every byte is looked at a bounded number of times.
  std::size_t i = line.find(':');
  while (i != std::string_view::npos) {
    std::size_t j = i + 1;
    while (j < line.size() && is_digit(line[j])) ++j;
    if (j > i + 1 && j < line.size() && line[j] == ':') return true;
    i = line.find(':', j == i + 1 ? i + 1 : j);
  }
  return false;
}

std::vector<std::string_view> encode_listing(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> dirs;
  dirs.reserve(lines.size());
  for (std::string_view line : lines) dirs.push_back(dir_of(line));
  return dirs;
}

std::vector<std::string_view> encode_grep_dirs(const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> dirs;
  dirs.reserve(lines.size());
  for (std::string_view line : lines) dirs.push_back(dir_of(line.substr(0, line.find(':'))));
  return dirs;
}

std::optional<std::string> encode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char flag = wire::newline_flag(text);
  const std::string_view body = wire::without_final_newline(text);
  if (body.empty()) return std::nullopt;

  std::vector<std::string_view> lines;
  bool listing = true, grep = true, any_slash = false;
  wire::LineCursor cursor(body);
  while (auto line = cursor.next()) {
    const bool is_grep = grep_like(*line);
    grep = grep && is_grep;
    listing = listing && !line->empty() && line->find('\t') == std::string_view::npos && !is_grep;
    any_slash = any_slash || line->find('/') != std::string_view::npos;
    if (!listing && !grep) return std::nullopt;
    lines.push_back(*line);
  }
  if (lines.size() < 3) return std::nullopt;

  std::vector<std::string_view> dirs;
  if (listing && any_slash) {
    dirs = encode_listing(lines);
  } else if (grep) {
    dirs = encode_grep_dirs(lines);
  } else {
    return std::nullopt;
  }

  // At least two lines, consecutive or not, must share a directory.
  bool shared = false;
  for (std::size_t i = 1; i < dirs.size() && !shared; ++i) shared = dirs[i] == dirs[i - 1];
  if (!shared) {
    std::unordered_set<std::string_view> distinct(dirs.begin(), dirs.end());
    if (distinct.size() == dirs.size()) return std::nullopt;
  }

  std::string out;
  out.reserve(body.size() + 16);
  out += kTag;
  out.push_back(flag);
  // No directory is ever a lone NUL, so the first line always gets its
  // directory line (an empty one for the empty directory).
  std::string_view last("\0", 1);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (dirs[i] != last) {
      out.push_back('\n');
      out += dirs[i];
      last = dirs[i];
    }
    out += "\n\t";
    out += lines[i].substr(dirs[i].size());
  }

  // What does not read back exactly (a grep path starting with a tab, say)
  // is refused rather than altered; so are bytes that are not UTF-8, which
  // the decoder refuses since a wire is text.
  auto back = decode(out);
  if (!back || *back != text) return std::nullopt;
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  if (text.substr(0, kTag.size()) != kTag || !wire::is_text(text)) return std::nullopt;
  wire::LineCursor lines(text);
  auto header = lines.next();
  if (!header || header->size() != 7 || ((*header)[6] != '0' && (*header)[6] != '1')) {
    return std::nullopt;
  }
  const bool final_newline = (*header)[6] == '1';

  // Each entry copies its directory, which the wire writes once: a few bytes
  // of wire could otherwise ask for gigabytes. The copies are charged in a
  // first pass, so a wire that asks too much is refused before anything is
  // written, and the output is then allocated once at its exact size.
  wire::CopyBudget budget;
  const std::string_view entries = lines.rest();
  std::uint64_t size = 0;
  {
    wire::LineCursor pass(entries);
    std::string_view dir;
    while (auto line = pass.next()) {
      if (line->empty() || line->front() != '\t') {
        dir = *line;
        continue;
      }
      if (!budget.charge(dir.size() + 1)) return std::nullopt;
      size += dir.size() + line->size();  // the tab's byte pays for the "\n"
    }
  }

  std::string out;
  out.reserve(size + 1);
  std::string_view dir;
  bool first = true;
  wire::LineCursor pass(entries);
  while (auto line = pass.next()) {
    if (line->empty() || line->front() != '\t') {
      dir = *line;
      continue;
    }
    if (!first) out.push_back('\n');
    first = false;
    out += dir;
    out += line->substr(1);
  }
  if (final_newline) out.push_back('\n');
  return out;
}

}  // namespace qb::grouped
