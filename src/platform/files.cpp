#include "platform/files.h"

#include <cerrno>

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

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool make_dirs(std::string_view path, mode_t mode) {
  if (path.empty()) return true;  // the working directory
  if (has_nul(path)) return false;
  std::string prefix;
  prefix.reserve(path.size());
  std::size_t i = 0;
  // Walk the components left to right, creating each missing one. EEXIST is
  // fine as long as what exists is a directory (another thread or process may
  // have created it between our steps).
  while (i <= path.size()) {
    const std::size_t slash = path.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    prefix.assign(path.substr(0, end));
    i = end + 1;
    if (prefix.empty() || prefix == "." || prefix == "..") continue;
    if (::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (slash == std::string_view::npos) break;
  }
  return is_dir(std::string(path));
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

std::optional<std::string> read_file(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  // The size is a hint: the file may grow or shrink while we read it.
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

namespace {

int open_retrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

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

}  // namespace

bool append_line(const std::string& path, std::string_view line, mode_t mode) {
  if (has_nul(path)) return false;
  bool readable = true;
  int fd = open_retrying(path, O_RDWR | O_APPEND | O_CREAT, mode);
  if (fd < 0 && errno == EACCES) {
    readable = false;
    fd = open_retrying(path, O_WRONLY | O_APPEND | O_CREAT, mode);
  }
  if (fd < 0) return false;
  // Appenders of this library agree through an advisory lock, so that none
  // reads the file's end while another's line is half copied in (which would
  // look like a cut line). Without the lock the line still goes out whole.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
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
  ::close(fd);
  return n >= 0 && static_cast<std::size_t>(n) == total;
}

void remove_quietly(const std::string& path) { ::unlink(path.c_str()); }

}  // namespace qb::files
