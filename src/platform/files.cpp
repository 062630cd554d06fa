#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qb::files {

std::string join(std::string_view dir, std::string_view name) {
  std::string path;
  path.reserve(dir.size() + 1 + name.size());
  path.append(dir);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

namespace {

// A path from outside with a NUL byte would name a shorter path than the one
// it spells; such a path names nothing.
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

// For calls that answer through errno: a path with a NUL byte is invalid.
bool refuse_nul(std::string_view path) {
  if (!has_nul(path)) return false;
  errno = EINVAL;
  return true;
}

}  // namespace

namespace {

Clock::time_point to_time_point(const struct timespec& ts) {
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// A descriptor closed when its holder goes.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// `path` is relative to `dirfd` (AT_FDCWD: the working directory) unless
// it is absolute.
int open_retrying(int dirfd, const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dirfd, path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int open_retrying(const std::string& path, int flags, mode_t mode = 0) {
  if (refuse_nul(path)) return -1;
  return open_retrying(AT_FDCWD, path.c_str(), flags, mode);
}

bool fsync_retrying(int fd) {
  int rc;
  do {
    rc = ::fsync(fd);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC;
// Never waits in the open: a FIFO is refused like any other file that is
// not regular.
constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;

// Keeps an open descriptor only when it is a regular file.
int regular_only(int fd) {
  struct stat st;
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

Status status_of(const struct stat& st) {
  Status s;
  s.regular = S_ISREG(st.st_mode);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.modified = to_time_point(st.st_mtim);
  return s;
}

// Times for utimensat and futimens: the modification time now, the access
// time left as it is.
struct TouchTimes {
  struct timespec times[2];
  TouchTimes() {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = 0;
    times[1].tv_nsec = UTIME_NOW;
  }
};

// The rest of the regular file behind `fd` when it holds at most `max_bytes`.
std::optional<std::string> read_bounded(int fd, std::size_t max_bytes) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0) return std::nullopt;
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) {
      out.resize(got);  // the file shrank since fstat
      return out;
    }
    got += static_cast<std::size_t>(n);
  }
  // The file may have grown since fstat: read on, within the bound.
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) return out;
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::optional<Status> status(const std::string& path) {
  if (has_nul(path)) return std::nullopt;
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return status_of(st);
}

bool set_modified(const std::string& path, Clock::time_point when) {
  if (has_nul(path)) return false;
  const auto since = when.time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(since);
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(secs.count());
  times[1].tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count());
  return ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

bool touch_modified(const std::string& path) {
  if (has_nul(path)) return false;
  const TouchTimes t;
  return ::utimensat(AT_FDCWD, path.c_str(), t.times, AT_SYMLINK_NOFOLLOW) == 0;
}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

File File::create_exclusive(const std::string& path, mode_t mode) {
  // O_EXCL also refuses a dangling symbolic link, so the file is always a
  // new one of ours.
  return File(open_retrying(path, kCreateFlags, mode));
}

File File::open_regular(const std::string& path) {
  return File(regular_only(open_retrying(path, kReadFlags)));
}

std::optional<Status> File::status() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return status_of(st);
}

std::optional<FileId> File::id() const {
  struct stat st;
  if (fd_ < 0 || ::fstat(fd_, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

std::optional<std::string> File::read_all(std::size_t max_bytes) {
  if (fd_ < 0) return std::nullopt;
  return read_bounded(fd_, max_bytes);
}

bool File::touch_modified() {
  const TouchTimes t;
  return fd_ >= 0 && ::futimens(fd_, t.times) == 0;
}

bool File::write_all(std::string_view bytes) { return fd_ >= 0 && files::write_all(fd_, bytes); }

bool File::sync() { return fd_ >= 0 && fsync_retrying(fd_); }

void File::close() {
  // close() is not retried on EINTR: on Linux the descriptor is gone either way.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool write_all(int fd, std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

std::optional<std::string> read_file(const std::string& path, bool follow_links,
                                     std::size_t max_bytes) {
  // Never waits in the open: a FIFO is refused below like any other file
  // that is not regular.
  const int fd = open_retrying(path, kReadFlags & ~(follow_links ? O_NOFOLLOW : 0));
  if (fd < 0) return std::nullopt;
  const Fd closer(fd);
  return read_bounded(fd, max_bytes);
}

namespace {

// True when the regular file behind `fd` is non-empty and its last byte is
// not a line feed. Needs a readable descriptor; a file we may only append to
// is taken as whole.
bool ends_mid_line(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) return false;
  char last = '\n';
  ssize_t n;
  do {
    n = ::pread(fd, &last, 1, st.st_size - 1);
  } while (n < 0 && errno == EINTR);
  return n == 1 && last != '\n';
}

using Steady = std::chrono::steady_clock;

// How long an appender tries for the lock before it appends without it, and
// how long after such a miss later appenders try it only once, without a
// pause: a holder that lingers costs one wait, not one per line.
constexpr std::chrono::microseconds kLockPatience{2000};
constexpr std::chrono::microseconds kLockPause{100};
constexpr std::chrono::seconds kLockQuiet{1};

// Appenders of this process take turns, each for one look and one write, so
// that none of them looks at the file's end while another's line is half
// copied in, whether or not the file lock was had. Other processes are kept
// apart by the file lock alone.
std::mutex appenders;
Steady::time_point lock_missed_at = Steady::time_point::min();  // under `appenders`

// The advisory lock of appenders, when it can be had within kLockPatience.
// It is only ever tried, never waited for: the caller (a request rewrite)
// must not wait on another process, which may hold the lock for as long as
// it likes. Called under `appenders`.
bool try_lock(int fd) {
  const auto start = Steady::now();
  const bool patient = lock_missed_at <= start - kLockQuiet;
  const auto give_up = patient ? start + kLockPatience : start;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    const int error = errno;
    if (error != EINTR && error != EWOULDBLOCK) return false;
    const auto now = Steady::now();
    if (now >= give_up) {
      if (patient && error == EWOULDBLOCK) lock_missed_at = now;
      return false;
    }
    if (error == EWOULDBLOCK) std::this_thread::sleep_for(kLockPause);
  }
}

bool append_line_at(int dirfd, const char* name, std::string_view line, mode_t mode) {
  // No symbolic link is followed (a link would send every line into its
  // target), and the open never waits: O_NONBLOCK keeps a FIFO at the path
  // from holding us until a reader comes. What opens is used only when it is
  // a regular file.
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  bool readable = true;
  int fd = open_retrying(dirfd, name, O_RDWR | kFlags, mode);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = open_retrying(dirfd, name, O_WRONLY | kFlags, mode);
  }
  if (fd < 0) return false;
  const Fd closer(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  // A file that someone else may write is no record of ours: they could
  // forge lines in it or empty it.
  if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  // Appenders of this library agree through an advisory lock, so that none
  // reads the file's end while another's line is half copied in (which would
  // look like a cut line). When another process keeps the lock past
  // kLockPatience, the line goes out without it rather than being dropped:
  // one write with O_APPEND still lands whole after whatever the file holds,
  // and the lock guards only the look at the file's end, whose worst miss is
  // an empty line (a line feed put before our line because that process's
  // line was half copied in when we looked). A dropped event would be lost
  // for good each time a holder lingers.
  const std::lock_guard turn(appenders);
  const bool locked = try_lock(fd);
  char line_feed = '\n';
  iovec parts[2];
  int count = 0;
  std::size_t total = line.size();
  if (readable && ends_mid_line(fd)) {
    parts[count++] = {&line_feed, 1};
    ++total;
  }
  parts[count++] = {const_cast<char*>(line.data()), line.size()};
  // Never continue a short write: the rest would be a second append that
  // another writer's line could land in front of.
  ssize_t n;
  do {
    n = ::writev(fd, parts, count);
  } while (n < 0 && errno == EINTR);
  // Let go before the next appender of this process tries.
  if (locked) ::flock(fd, LOCK_UN);
  return n >= 0 && static_cast<std::size_t>(n) == total;
}

}  // namespace

bool File::holds_exactly(std::string_view bytes) {
  const auto st = status();
  if (!st || !st->regular || st->size != bytes.size()) return false;
  char buf[1 << 16];
  std::size_t pos = 0;
  for (;;) {
    // The size is checked again while reading: the file may grow meanwhile.
    const ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    const std::size_t got = static_cast<std::size_t>(n);
    if (got > bytes.size() - pos || std::memcmp(buf, bytes.data() + pos, got) != 0) return false;
    pos += got;
  }
  return pos == bytes.size();
}

namespace {

// A name of one component, NUL-terminated for the system calls; nothing
// (errno EINVAL) for a name that would reach outside the directory or name
// it itself.
std::optional<std::string> component(std::string_view name) {
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  return std::string(name);
}

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
bool sticky(const struct stat& st) { return (st.st_mode & S_ISVTX) != 0; }

// The rules of files.h: a directory on the way, the last one, and whether a
// link found in `dir` may be followed.
bool passes_on_the_way(const struct stat& st, uid_t me) {
  return (st.st_uid == 0 || st.st_uid == me) && (!writable_by_others(st) || sticky(st));
}
bool passes_last(const struct stat& st, uid_t me) {
  return st.st_uid == me && !writable_by_others(st);
}
bool may_follow(const struct stat& dir, const struct stat& link, uid_t me) {
  return !writable_by_others(dir) || (sticky(dir) && (link.st_uid == 0 || link.st_uid == me));
}

// Opens what a name is, a link included, without reading or searching it:
// O_PATH needs no read right on the directory, and a FIFO is not opened.
constexpr int kStepFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;

bool fail(int error) {
  errno = error;
  return false;
}

// The modes a walk makes missing directories with.
struct Making {
  mode_t parents;
  mode_t last;
};

// One walk of files.h's rule. `cur_` is always a judged directory, `at_` its
// status; the components still to walk are `pending_` from `pos_` on, where
// a followed link's target is put in front of what was left.
class Walk {
 public:
  explicit Walk(std::optional<Making> make) : make_(make) {}

  // Starts at "/", judged as a directory on the way.
  bool from_root() {
    cur_ = Fd(open_retrying(AT_FDCWD, "/", kStepFlags | O_DIRECTORY));
    if (cur_.get() < 0 || ::fstat(cur_.get(), &at_) != 0) return false;
    return passes_on_the_way(at_, me_) || fail(EPERM);
  }
  // Starts at `dir`, a directory judged already (one of ours, held open).
  bool from(int dir) {
    cur_ = Fd(open_retrying(dir, ".", kStepFlags | O_DIRECTORY));
    return cur_.get() >= 0 && ::fstat(cur_.get(), &at_) == 0;
  }

  // Walks `path` on from here and answers the last directory, open for
  // reading, when it passes too.
  std::optional<int> run(std::string path) {
    pending_ = std::move(path);
    pos_ = 0;
    std::string name;
    while (next(name)) {
      if (name == ".") continue;
      if (!step(name)) return std::nullopt;
    }
    if (!passes_last(at_, me_)) {
      errno = EPERM;
      return std::nullopt;
    }
    // The same directory, opened for what the caller does in it ("." of a
    // descriptor is its own directory, not whatever its path names now).
    const int fd = open_retrying(cur_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    return fd;
  }

 private:
  // The next component into `name`; false when none is left.
  bool next(std::string& name) {
    pos_ = pending_.find_first_not_of('/', pos_);
    if (pos_ == std::string::npos) return false;
    const std::size_t end = std::min(pending_.find('/', pos_), pending_.size());
    name.assign(pending_, pos_, end - pos_);
    pos_ = end;
    return true;
  }

  bool last_component() const { return pending_.find_first_not_of('/', pos_) == std::string::npos; }

  bool step(const std::string& name) {
    Fd next(open_retrying(cur_.get(), name.c_str(), kStepFlags));
    if (next.get() < 0 && errno == ENOENT && make_ && name != "..") {
      // Made through the judged directory's descriptor; whoever made it
      // first (another thread, or another user in a sticky folder), it is
      // judged below like anything found there.
      const mode_t mode = last_component() ? make_->last : make_->parents;
      if (::mkdirat(cur_.get(), name.c_str(), mode) != 0 && errno != EEXIST) return false;
      next = Fd(open_retrying(cur_.get(), name.c_str(), kStepFlags));
    }
    struct stat st;
    if (next.get() < 0 || ::fstat(next.get(), &st) != 0) return false;
    if (S_ISLNK(st.st_mode)) return follow(next, st);
    if (!S_ISDIR(st.st_mode)) return fail(ENOTDIR);
    if (!passes_on_the_way(st, me_)) return fail(EPERM);
    cur_ = std::move(next);
    at_ = st;
    return true;
  }

  bool follow(const Fd& link, const struct stat& st) {
    if (!may_follow(at_, st, me_)) return fail(EPERM);
    if (++links_ > Dir::kMaxLinks) return fail(ELOOP);
    char target[PATH_MAX];
    // The link opened above, read through its descriptor: the target judged
    // is the one of the link judged.
    const ssize_t n = ::readlinkat(link.get(), "", target, sizeof target);
    if (n < 0) return false;
    if (n == 0) return fail(ENOENT);
    if (static_cast<std::size_t>(n) == sizeof target) return fail(ENAMETOOLONG);
    pending_.replace(0, pos_, target, static_cast<std::size_t>(n));
    pos_ = 0;
    return target[0] != '/' || from_root();
  }

  Fd cur_;
  struct stat at_ = {};
  std::optional<Making> make_;
  uid_t me_ = ::geteuid();
  int links_ = 0;
  std::string pending_;
  std::size_t pos_ = 0;
};

std::optional<int> walk_path(std::string_view path, std::optional<Making> make) {
  if (has_nul(path)) {
    errno = EINVAL;
    return std::nullopt;
  }
  std::string full;
  if (path.empty() || path.front() != '/') {
    // The working directory is judged by the path that leads to it now.
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return std::nullopt;
    if (cwd[0] != '/') {  // unreachable from our root
      errno = ENOENT;
      return std::nullopt;
    }
    full = join(cwd, path);
  } else {
    full = path;
  }
  Walk walk(make);
  if (!walk.from_root()) return std::nullopt;
  return walk.run(std::move(full));
}

std::optional<int> walk_child(int dir, std::string_view name, std::optional<Making> make) {
  const auto n = component(name);
  if (!n) return std::nullopt;
  Walk walk(make);
  if (!walk.from(dir)) return std::nullopt;
  return walk.run(*n);
}

}  // namespace

Dir& Dir::operator=(Dir&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Dir::~Dir() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<Dir> Dir::open_private(std::string_view path) {
  const std::optional<int> fd = walk_path(path, std::nullopt);
  if (!fd) return std::nullopt;
  return Dir(*fd);
}

std::optional<Dir> Dir::make_private(std::string_view path, mode_t parents_mode, mode_t mode) {
  const std::optional<int> fd = walk_path(path, Making{parents_mode, mode});
  if (!fd) return std::nullopt;
  return Dir(*fd);
}

std::optional<Dir> Dir::open_private_child(std::string_view name) const {
  const std::optional<int> fd = walk_child(fd_, name, std::nullopt);
  if (!fd) return std::nullopt;
  return Dir(*fd);
}

std::optional<Dir> Dir::make_private_child(std::string_view name, mode_t mode) const {
  const std::optional<int> fd = walk_child(fd_, name, Making{mode, mode});
  if (!fd) return std::nullopt;
  return Dir(*fd);
}

File Dir::create_exclusive(std::string_view name, mode_t mode) const {
  const auto n = component(name);
  return File(n ? open_retrying(fd_, n->c_str(), kCreateFlags, mode) : -1);
}

File Dir::open_regular(std::string_view name) const {
  const auto n = component(name);
  return File(n ? regular_only(open_retrying(fd_, n->c_str(), kReadFlags)) : -1);
}

bool Dir::rename_over(std::string_view from, std::string_view to) const {
  const auto f = component(from);
  const auto t = component(to);
  return f && t && ::renameat(fd_, f->c_str(), fd_, t->c_str()) == 0;
}

bool Dir::sync() const { return fd_ >= 0 && fsync_retrying(fd_); }

void Dir::remove_quietly(std::string_view name) const {
  if (const auto n = component(name)) ::unlinkat(fd_, n->c_str(), 0);
}

bool Dir::remove_if_same(std::string_view name, const FileId& id) const {
  const auto n = component(name);
  struct stat st;
  if (!n || ::fstatat(fd_, n->c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // The system removes by name only, so the look and the removal are two
  // calls; what this shuts is the far wider gap between a write and its
  // read-back, in which another writer may have put its own file here.
  if (FileId{st.st_dev, st.st_ino} != id) return false;
  return ::unlinkat(fd_, n->c_str(), 0) == 0;
}

bool Dir::append_line(std::string_view name, std::string_view line, mode_t mode) const {
  const auto n = component(name);
  return n && append_line_at(fd_, n->c_str(), line, mode);
}

}  // namespace qb::files
