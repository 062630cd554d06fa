// POSIX files and directories: the few calls the blob directory and the
// usage-event file need, with errors reported as false or nothing and
// interrupted system calls retried.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qb::files {

// `dir` and `name` joined by one '/'; an empty `dir` leaves `name` relative
// to the working directory.
std::string join(std::string_view dir, std::string_view name);

// Creates `path` and every missing parent with `mode` (before the umask).
// True when the path is a directory afterwards, whether or not it existed.
// A path holding a NUL byte is refused, here and in append_line.
bool make_dirs(std::string_view path, mode_t mode);

// Writes every byte to `fd`, retrying short and interrupted writes. False on
// any error or on a write that makes no progress.
bool write_all(int fd, std::string_view bytes);

// The whole content of a regular file; nothing when it cannot be opened or
// read, or is not a regular file.
std::optional<std::string> read_file(const std::string& path);

// Appends `line` (which ends with a line feed) to the file at `path`,
// creating it with `mode` (before the umask), as one write so that lines of
// concurrent appenders never interleave. When the file does not end with a
// line feed (an earlier append was cut short) a line feed goes first, so the
// new line starts on a line of its own; appenders through this function hold
// an advisory lock on the file while they look and write. False when the file
// cannot be opened or the line was not written whole.
bool append_line(const std::string& path, std::string_view line, mode_t mode);

// Removes a file, ignoring every error.
void remove_quietly(const std::string& path);

}  // namespace qb::files
