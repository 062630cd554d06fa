// POSIX files and directories: the few calls the blob directory and the
// usage-event file need, with errors reported as false or nothing and
// interrupted system calls retried. Both places are shared with other
// processes, so no call here follows a symbolic link in the last component
// unless it says so, and none waits on a FIFO or on another process's lock.
// A path from outside with a NUL byte would name a shorter path than the one
// it spells: every call here refuses such a path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace qb::files {

// `dir` and `name` joined by one '/'; an empty `dir` leaves `name` relative
// to the working directory.
std::string join(std::string_view dir, std::string_view name);

using Clock = std::chrono::system_clock;

// What `lstat` tells about a path: a symbolic link is described itself (and
// is not regular), never the file it points to.
struct Status {
  bool regular = false;
  std::uint64_t size = 0;
  Clock::time_point modified;
};
std::optional<Status> status(const std::string& path);

// Sets a file's modification time, leaving its access time; false on error.
// A symbolic link gets the time itself: the file it points to is untouched.
bool set_modified(const std::string& path, Clock::time_point when);
// Sets a file's modification time to now, leaving its access time; a
// symbolic link is not followed either.
bool touch_modified(const std::string& path);

// Which file a descriptor is open on: the same device and inode are the
// same file, under whatever name it has by now.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  friend bool operator==(const FileId&, const FileId&) = default;
};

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
  // Opens an existing regular file for reading. A symbolic link in the last
  // component is not followed, the open never waits (as it would for a FIFO
  // without a writer), and anything but a regular file is closed again: what
  // is open is the file that every later call on the object judges, reads
  // and touches.
  static File open_regular(const std::string& path);

  bool is_open() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  bool write_all(std::string_view bytes);
  // Flushes data and metadata to the device.
  bool sync();
  void close();
  // What `fstat` tells about the open file.
  std::optional<Status> status() const;
  std::optional<FileId> id() const;
  // The rest of the regular file, when it holds at most `max_bytes`: the
  // size is checked before reading and again while reading (the file may
  // grow meanwhile), so no more than `max_bytes` are ever held. Nothing when
  // the file is larger, not regular, or a read fails.
  std::optional<std::string> read_all(std::size_t max_bytes);
  // True when the rest of the regular file is exactly `bytes`. A file of
  // another size is not read at all; otherwise compares while reading,
  // without keeping a copy of the file.
  bool holds_exactly(std::string_view bytes);
  // Sets the open file's modification time to now, leaving its access time.
  bool touch_modified();

 private:
  friend class Dir;
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Writes every byte to `fd`, retrying short and interrupted writes. False on
// any error or on a write that makes no progress.
bool write_all(int fd, std::string_view bytes);

// The whole content of a regular file; nothing when it cannot be opened or
// read, is not a regular file, or holds more than `max_bytes`. With
// `follow_links` false a symbolic link in the last component is not followed
// and fails the read.
std::optional<std::string> read_file(const std::string& path, bool follow_links = true,
                                     std::size_t max_bytes = static_cast<std::size_t>(-1));

// A directory that no other user can write to or swap, held open: the files
// in it are reached through its descriptor, so the directory judged is the
// directory used, whatever happens to its path meanwhile.
//
// A path is judged as it is walked, one component at a time from "/" (a
// relative path from the working directory's absolute path), each component
// opened from the descriptor of the directory before it without following a
// link:
// - every directory on the way, "/" included, is owned by root or the
//   process's effective user and writable by neither group nor others,
//   unless it is sticky (as /tmp is): there nobody else may rename or remove
//   what is ours, and the sticky folder's owner, who may, is root or us;
// - a symbolic link is followed only where nobody else could have put it: in
//   a directory that nobody else can write, or in a sticky one when the link
//   is ours or root's, whatever the kernel's fs.protected_symlinks says. Its
//   target is walked by the same rule, from "/" or from the link's
//   directory, and a walk follows at most kMaxLinks links;
// - the last directory is owned by the effective user and writable by
//   neither group nor others.
// Otherwise someone else could put files into the directory, put another
// directory in its place, or point a link on the way at a directory of
// ours that other programs trust, and every file the library writes there
// or reads back would be theirs to place, read, replace or forge.
//
// Names given to the methods are single components: a name that is empty,
// "." or "..", or holds a '/' or a NUL byte names nothing (errno EINVAL).
class Dir {
 public:
  // As the kernel bounds the links of one path lookup.
  static constexpr int kMaxLinks = 40;

  Dir() = default;
  Dir(Dir&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Dir& operator=(Dir&& other) noexcept;
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  ~Dir();

  // The directory at `path` (the working directory when empty), when the
  // walk to it passes the rule above. Nothing otherwise, with errno ENOENT
  // when a component is missing, ENOTDIR when one is not a directory, EPERM
  // when a directory or link on the way fails the rule, ELOOP past
  // kMaxLinks links, or the error of a failing system call.
  static std::optional<Dir> open_private(std::string_view path);
  // The same, making each missing directory on the way (`mode` for the last
  // one, `parents_mode` for the others, before the umask): each is made in
  // the judged directory before it, through that directory's descriptor, and
  // judged once made. A directory that exists keeps its permissions.
  static std::optional<Dir> make_private(std::string_view path, mode_t parents_mode, mode_t mode);
  // The subdirectory `name` of this one, walked the same way from here (a
  // link at the name is followed by the rule).
  std::optional<Dir> open_private_child(std::string_view name) const;
  // The same, making it with `mode` when it is missing.
  std::optional<Dir> make_private_child(std::string_view name, mode_t mode) const;

  int fd() const { return fd_; }

  // File::create_exclusive and File::open_regular of a name in this
  // directory.
  File create_exclusive(std::string_view name, mode_t mode) const;
  File open_regular(std::string_view name) const;
  // Renames `from` onto `to`, replacing `to` atomically; false on error.
  bool rename_over(std::string_view from, std::string_view to) const;
  // Flushes the directory to the device, so that names created or renamed
  // in it survive a crash.
  bool sync() const;
  // Removes a file, ignoring every error.
  void remove_quietly(std::string_view name) const;
  // Removes `name` only while it is the file `id`: a file that another
  // writer has put under the name since stays. True when a file was removed.
  bool remove_if_same(std::string_view name, const FileId& id) const;

  // Appends `line` (which ends with a line feed) to the regular file `name`,
  // creating it with `mode` (before the umask), as one write so that lines
  // of concurrent appenders never interleave. When the file does not end
  // with a line feed (an earlier append was cut short) a line feed goes
  // first, so the new line starts on a line of its own. Appenders through
  // this function in one process take turns; across processes they take an
  // advisory lock on the file while they look and write, but only when they
  // get it within a few milliseconds, and append without it otherwise (see
  // files.cpp): no call waits on another process. A symbolic link at the
  // name is not followed, and a FIFO, a directory or any other file that is
  // not regular gets nothing; nor does a file that is not the effective
  // user's own or that group or others may write, since anyone who may
  // write it could forge lines or empty it. False when the file cannot be
  // opened or is refused, or the line was not written whole.
  bool append_line(std::string_view name, std::string_view line, mode_t mode) const;

 private:
  explicit Dir(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace qb::files
