#include "wires/grouped.h"

#include <string.h>  // memrchr

#include <cstdint>
#include <unordered_set>

#include "wires/wire.h"

namespace qb::grouped {

namespace {

constexpr std::string_view kTag = "QBGRP ";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Everything up to and including the last "/", or empty.
std::string_view dir_of(std::string_view path) {
  // memrchr, unlike rfind, scans a word at a time.
  const void* slash = path.empty() ? nullptr : ::memrchr(path.data(), '/', path.size());
  if (slash == nullptr) return {};
  return path.substr(0, static_cast<std::size_t>(static_cast<const char*>(slash) - path.data()) + 1);
}

// The directory of a grep line: that of the path before its first colon.
std::string_view grep_dir(std::string_view line) { return dir_of(line.substr(0, line.find(':'))); }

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
  for (std::string_view line : lines) dirs.push_back(grep_dir(line));
  return dirs;
}

namespace {

// The decoder's steps, writing into a std::string or a wire::ReadBack.
template <class Out>
bool decode_into(std::string_view text, Out& out) {
  if (text.substr(0, kTag.size()) != kTag || !wire::is_text(text)) return false;
  wire::LineCursor lines(text);
  auto header = lines.next();
  if (!header || header->size() != 7 || ((*header)[6] != '0' && (*header)[6] != '1')) {
    return false;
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
      if (!budget.charge(dir.size() + 1)) return false;
      size += dir.size() + line->size();  // the tab's byte pays for the "\n"
    }
  }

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
    out.append(dir);
    out.append(line->substr(1));
  }
  if (final_newline) out.push_back('\n');
  return true;
}

}  // namespace

std::optional<std::string> encode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char flag = wire::newline_flag(text);
  const std::string_view body = wire::without_final_newline(text);
  if (body.empty()) return std::nullopt;

  // The lines are read again in each pass rather than kept: a pass costs a
  // scan, keeping them an array as long as the text has lines.
  std::size_t n_lines = 0;
  bool listing = true, grep = true, any_slash = false;
  {
    wire::LineCursor cursor(body);
    while (auto line = cursor.next()) {
      const bool is_grep = grep_like(*line);
      grep = grep && is_grep;
      listing = listing && !line->empty() && line->find('\t') == std::string_view::npos && !is_grep;
      any_slash = any_slash || line->find('/') != std::string_view::npos;
      if (!listing && !grep) return std::nullopt;
      ++n_lines;
    }
  }
  if (n_lines < 3) return std::nullopt;
  bool grep_mode;
  if (listing && any_slash) {
    grep_mode = false;
  } else if (grep) {
    grep_mode = true;
  } else {
    return std::nullopt;
  }
  auto dir_of_line = [grep_mode](std::string_view line) {
    return grep_mode ? grep_dir(line) : dir_of(line);
  };

  // The wire's exact size, so that it is written once, and whether two
  // consecutive lines share a directory. No directory is ever a lone NUL,
  // so the first line always gets its directory line (an empty one for the
  // empty directory).
  const std::string_view no_dir("\0", 1);
  std::size_t size = kTag.size() + 1;
  bool shared = false;
  {
    std::string_view last = no_dir;
    wire::LineCursor cursor(body);
    while (auto line = cursor.next()) {
      const std::string_view dir = dir_of_line(*line);
      if (dir == last) {
        shared = true;
      } else {
        size += 1 + dir.size();
        last = dir;
      }
      size += 2 + line->size() - dir.size();
    }
  }
  // Else at least two lines further apart must share one.
  if (!shared) {
    std::unordered_set<std::string_view> distinct;
    wire::LineCursor cursor(body);
    while (!shared) {
      auto line = cursor.next();
      if (!line) return std::nullopt;
      shared = !distinct.insert(dir_of_line(*line)).second;
    }
  }

  std::string out;
  out.reserve(size);
  out += kTag;
  out.push_back(flag);
  std::string_view last = no_dir;
  wire::LineCursor cursor(body);
  while (auto line = cursor.next()) {
    const std::string_view dir = dir_of_line(*line);
    if (dir != last) {
      out.push_back('\n');
      out += dir;
      last = dir;
    }
    out += "\n\t";
    out += line->substr(dir.size());
  }

  // What does not read back exactly (a grep path starting with a tab, say)
  // is refused rather than altered; so are bytes that are not UTF-8, which
  // the decoder refuses since a wire is text. The decode compares as it
  // goes, so no second copy of the text is built.
  wire::ReadBack back(text);
  if (!decode_into(out, back) || !back.matched()) return std::nullopt;
  return out;
}

std::optional<std::string> decode(std::string_view text) {
  std::string out;
  if (!decode_into(text, out)) return std::nullopt;
  return out;
}

}  // namespace qb::grouped
