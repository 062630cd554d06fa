// POSIX files and directories: the few calls the blob directory and the
// usage-event file need, with errors reported as false or nothing and
// interrupted system calls retried.
#pragma once

#include <chrono>
#include <cstdint>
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
// The same, with `leaf_mode` for the last component when it is created here
// and `mode` for the missing parents. A directory that already exists keeps
// its permissions.
bool make_dirs(std::string_view path, mode_t mode, mode_t leaf_mode);

using Clock = std::chrono::system_clock;

// What `stat` tells about a path (symbolic links followed).
struct Status {
  bool regular = false;
  std::uint64_t size = 0;
  Clock::time_point modified;
};
std::optional<Status> status(const std::string& path);

// Sets a file's modification time, leaving its access time; false on error.
bool set_modified(const std::string& path, Clock::time_point when);
// Sets a file's modification time to now, leaving its access time.
bool touch_modified(const std::string& path);

// An open file descriptor, closed when the object goes.
class File {
 public:
  File() = default;
  File(File&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }

  // Creates a new regular file for writing only; fails with errno EEXIST
  // when anything, a symbolic link included, already has the name.
  static File create_exclusive(const std::string& path, mode_t mode);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool write_all(std::string_view bytes);
  // Flushes data and metadata to the device.
  bool sync();
  void close();

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes every byte to `fd`, retrying short and interrupted writes. False on
// any error or on a write that makes no progress.
bool write_all(int fd, std::string_view bytes);

// The whole content of a regular file; nothing when it cannot be opened or
// read, or is not a regular file. With `follow_links` false a symbolic link
// in the last component is not followed and fails the read.
std::optional<std::string> read_file(const std::string& path, bool follow_links = true);

// True when `path` (not followed when it is a symbolic link) is a regular
// file holding exactly `bytes`. Compares while reading, without keeping a
// copy of the file.
bool holds_exactly(const std::string& path, std::string_view bytes);

// Renames `from` onto `to`, replacing `to` atomically; false on error.
bool rename_over(const std::string& from, const std::string& to);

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
