// For tests of calls that must never wait on another process or a FIFO: the
// call runs on a thread of its own, so a call that does wait fails the test
// instead of hanging the run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

namespace qb::test {

// Runs `call` and fails when it has not returned long after any sound call
// would have (a limit far above any run time, so it never fires by chance).
// Then `release` frees what the call waits for, as often as it waits.
inline void expect_prompt(std::string_view label, const std::function<void()>& call,
                          const std::function<void()>& release) {
  std::future<void> done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << label << ": the call waited";
    // The call may wait again after a release: release until it is done.
    do {
      release();
    } while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready);
  }
  done.get();
}

// Releases whoever waits to open the FIFO at `path`: a reader or a writer
// meets this open, then an end of file. Anything else at the path is left.
inline void unblock_fifo(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
  ::close(fd);
}

}  // namespace qb::test
