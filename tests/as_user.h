// For tests of who may do what to a directory: a check run as another,
// unprivileged user. A test run as root lays out directories owned by
// several users and then looks at them as a plain user would, in a child
// process that gave up root; run as that user already, it looks directly.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <grp.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qb::test {

// Users that tests give things to; no account needs to exist for them.
constexpr uid_t kNobody = 65534;
constexpr uid_t kPlainUser = 65533;

// What `look` answers, run as `uid` (with that number as its only group):
// in this process when it runs as `uid`, else in a child that drops root
// first. Nothing when neither can be done, or the child did not finish.
inline std::optional<std::string> as_user(uid_t uid, const std::function<std::string()>& look) {
  if (::geteuid() == uid) return look();
  if (::geteuid() != 0) return std::nullopt;
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(out[0]);
    const gid_t gid = static_cast<gid_t>(uid);
    if (::setgroups(1, &gid) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
      ::_exit(2);
    const std::string answer = look();
    const bool sent = ::write(out[1], answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    ::_exit(sent ? 0 : 3);
  }
  ::close(out[1]);
  std::string answer;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return answer;
}

}  // namespace qb::test
