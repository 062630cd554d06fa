#include "ledger/events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/json.h"
#include "layout.h"
#include "temp_dir.h"
#include "wait_guard.h"

namespace qb::ledger::events {
namespace {

namespace fs = std::filesystem;

using qb::test::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Event sample() {
  Event e;
  e.at_ms = 1700000000123;
  e.surface = "library";
  e.transform = "columnar";
  e.input_tokens = 900;
  e.output_tokens = 300;
  e.atoms = 42;
  e.cert = "ab\"c";
  e.model = "claude-sonnet-4-5";
  e.kept_reason = "line\nfeed";
  return e;
}

constexpr std::string_view kSampleLine =
    R"({"at_ms":1700000000123,"surface":"library","transform":"columnar","input_tokens":900,)"
    R"("output_tokens":300,"verified":true,"inline":true,"atoms":42,"cert":"ab\"c",)"
    R"("model":"claude-sonnet-4-5","platform":"","tenant":"","kept_reason":"line\nfeed","req_id":""})"
    "\n";

TEST(Events, LineHasFourteenKeysInOrderAndStaysOnOneLine) {
  std::string line;
  write_line(sample(), line);
  EXPECT_EQ(line, kSampleLine);

  line.clear();
  Event empty;
  empty.verified = true;
  empty.is_inline = false;
  write_line(empty, line);
  EXPECT_EQ(line,
            R"({"at_ms":0,"surface":"","transform":"","input_tokens":0,"output_tokens":0,)"
            R"("verified":true,"inline":false,"atoms":0,"cert":"","model":"","platform":"",)"
            R"("tenant":"","kept_reason":"","req_id":""})"
            "\n");
}

TEST(Events, FirstEventCreatesTheDirectoriesAndLaterOnesAppend) {
  TempDir tmp;
  const std::string home = tmp.path() + "/not/yet/there";
  EXPECT_EQ(log_path(home), home + "/.quillbrook/events/events.jsonl");
  record(home, sample());
  record(home, sample());
  EXPECT_EQ(slurp(log_path(home)), std::string(kSampleLine) + std::string(kSampleLine));
}

TEST(Events, EarlierContentStaysAndACutLineIsNotContinued) {
  TempDir tmp;
  ASSERT_TRUE(test::make_dirs(tmp.path() + "/.quillbrook/events", 0755));
  const std::string path = log_path(tmp.path());
  // A whole earlier line, then the start of one whose append was cut short.
  { std::ofstream(path, std::ios::binary) << "{\"old\":1}\n{\"at_ms\":17"; }
  record(tmp.path(), sample());
  record(tmp.path(), sample());
  EXPECT_EQ(slurp(path), "{\"old\":1}\n{\"at_ms\":17\n" + std::string(kSampleLine) +
                             std::string(kSampleLine));
}

TEST(Events, FailuresWriteNothingAndAreSwallowed) {
  TempDir tmp;
  // Home is a regular file: the directories cannot be made.
  const std::string file_home = tmp.path() + "/plain";
  { std::ofstream(file_home) << "x"; }
  record(file_home, sample());
  EXPECT_EQ(slurp(file_home), "x");

  // A home holding a NUL byte names no directory: nothing is created at the
  // shorter path before the NUL.
  record(tmp.path() + std::string("/cut\0/rest", 10), sample());
  EXPECT_FALSE(fs::exists(tmp.path() + "/cut"));

  // The events file is a directory: it cannot be opened for appending.
  const std::string dir_home = tmp.path() + "/home";
  ASSERT_TRUE(fs::create_directories(log_path(dir_home)));
  record(dir_home, sample());
  EXPECT_TRUE(fs::is_directory(log_path(dir_home)));
}

TEST(Events, ConcurrentWritersNeverInterleaveWithinALine) {
  TempDir tmp;
  constexpr int kThreads = 8, kEach = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Event e = sample();
      e.transform = std::string(static_cast<std::size_t>(100 + t * 37), static_cast<char>('a' + t));
      for (int i = 0; i < kEach; ++i) record(tmp.path(), e);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream lines(slurp(log_path(tmp.path())));
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    auto v = json::parse(line);
    ASSERT_TRUE(v) << line;
    EXPECT_EQ(v->members().size(), 14u);
  }
  EXPECT_EQ(count, kThreads * kEach);
}

TEST(Events, AnotherHolderOfTheLockHoldsNoAppend) {
  TempDir tmp;
  record(tmp.path(), sample());
  const std::string path = log_path(tmp.path());
  // Another open file description of the file holds its lock (as another
  // process's would) and never lets it go while the append runs.
  const int holder = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  test::expect_prompt("an append while the lock is held", [&] { record(tmp.path(), sample()); },
                      [&] { ::flock(holder, LOCK_UN); });
  // The line goes out without the lock, whole.
  EXPECT_EQ(slurp(path), std::string(kSampleLine) + std::string(kSampleLine));
  ::close(holder);
}

TEST(Events, OnlyARegularFileAtTheEventsPathGetsLines) {
  TempDir tmp;
  const std::string target = tmp / "target";
  { std::ofstream(target) << "x\n"; }
  // The reading end of a FIFO at the events path, open before the append.
  int reader = -1;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to a file", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
      {"a dangling symbolic link", [&](const std::string& p) { ASSERT_EQ(::symlink((tmp / "none").c_str(), p.c_str()), 0); }},
      {"a FIFO with a reader", [&](const std::string& p) {
         ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
         reader = ::open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
         ASSERT_GE(reader, 0);
       }},
      {"a FIFO without a reader", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    const std::string home = tmp / "home";
    const std::string path = log_path(home);
    ASSERT_TRUE(test::make_dirs(home + "/.quillbrook/events", 0700));
    c.make(path);
    test::expect_prompt(c.name, [&] { record(home, sample()); }, [&] { test::unblock_fifo(path); });
    EXPECT_EQ(slurp(target), "x\n") << c.name;
    EXPECT_FALSE(fs::exists(tmp / "none")) << c.name;
    if (reader >= 0) {
      char buf[64];
      EXPECT_LE(::read(reader, buf, sizeof buf), 0) << c.name << ": the line went into the FIFO";
      ::close(reader);
      reader = -1;
    }
    struct stat st;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
    EXPECT_FALSE(S_ISREG(st.st_mode)) << c.name << ": the path was replaced";
    fs::remove_all(home);
  }
}

// Lines go only into directories that no other user can write to or swap:
// home/.quillbrook and its events directory, judged by what they reach.
TEST(Events, OnlyIntoPrivateDirectories) {
  TempDir tmp;
  const std::string elsewhere = tmp / "elsewhere";
  struct Case {
    const char* name;
    std::function<void(const std::string& home)> make;
    bool written;
  };
  const auto mode = [](const std::string& path, mode_t m) {
    ASSERT_TRUE(test::make_dirs(path, 0700));
    ASSERT_EQ(::chmod(path.c_str(), m), 0);
  };
  const auto link_events = [&](mode_t m) {
    return [&, m](const std::string& home) {
      mode(elsewhere, m);
      mode(home + "/.quillbrook", 0700);
      ASSERT_EQ(::symlink(elsewhere.c_str(), (home + "/.quillbrook/events").c_str()), 0);
    };
  };
  const Case cases[] = {
      {"made by the first event", [](const std::string&) {}, true},
      {"events a link to the user's own directory", link_events(0700), true},
      {"events a link to a world-writable directory", link_events(0777), false},
      {"events open to the group", [&](const std::string& h) { mode(h + "/.quillbrook/events", 0770); }, false},
      {".quillbrook open to all", [&](const std::string& h) {
         mode(h + "/.quillbrook/events", 0700);
         ASSERT_EQ(::chmod((h + "/.quillbrook").c_str(), 0777), 0);
       }, false},
      {".quillbrook sticky and open to all", [&](const std::string& h) {
         mode(h + "/.quillbrook/events", 0700);
         ASSERT_EQ(::chmod((h + "/.quillbrook").c_str(), 01777), 0);
       }, false},
      {"home open to all", [&](const std::string& h) { mode(h, 0777); }, false},
      {"home sticky and open to all", [&](const std::string& h) { mode(h, 01777); }, true},
  };
  for (const Case& c : cases) {
    const std::string home = tmp / "home";
    ASSERT_TRUE(test::make_dirs(home, 0700));
    c.make(home);
    record(home, sample());
    const std::string reached = fs::exists(elsewhere) ? elsewhere + "/events.jsonl" : log_path(home);
    EXPECT_EQ(slurp(reached), c.written ? std::string(kSampleLine) : "") << c.name;
    fs::remove_all(home);
    fs::remove_all(elsewhere);
  }
}

// The whole path to home is judged as it is walked, as for a blob
// directory: a folder or link on the way that someone else could have
// placed never sends a line anywhere ("victim" stands for a directory of
// the user's that other programs trust). Each layout is looked at by the
// user running the tests and, run as root, by a plain user too.
TEST(Events, TheWholePathToHomeIsJudged) {
  using test::dir;
  using test::link;
  using test::Owner;
  struct Case {
    const char* name;
    std::vector<test::Node> nodes;
    std::string home;       // under the base
    std::string lands_in;   // the events file; empty when refused
  };
  const test::Node victim = dir("victim", 0755);
  const Case cases[] = {
      {"a .quillbrook link in a home another user made",
       {victim, dir("home", 0755, Owner::kOther), link("home/.quillbrook", "@/victim", Owner::kOther)},
       "home", ""},
      {"a home another user made, holding nothing yet",
       {dir("home", 0755, Owner::kOther)}, "home", ""},
      {"a home below a folder others can write",
       {dir("scratch", 0777, Owner::kRoot), dir("scratch/home", 0700)}, "scratch/home", ""},
      {"a home below a folder the group can write",
       {dir("team", 02775, Owner::kRoot), dir("team/home", 0700)}, "team/home", ""},
      {"home another user's link in a sticky folder",
       {victim, dir("sticky", 01777, Owner::kRoot), link("sticky/home", "@/victim", Owner::kOther)},
       "sticky/home", ""},
      {"the user's own home under root's folders",
       {dir("srv", 0755, Owner::kRoot), dir("srv/home", 0700)}, "srv/home", "srv/home/.quillbrook/events/events.jsonl"},
      {"a home the library makes in the user's folder in a sticky one",
       {dir("sticky", 01777, Owner::kRoot), dir("sticky/mine", 0700)}, "sticky/mine/state",
       "sticky/mine/state/.quillbrook/events/events.jsonl"},
      {"home the user's own link in a sticky folder",
       {dir("sticky", 01777, Owner::kRoot), dir("mine", 0700), link("sticky/home", "@/mine")},
       "sticky/home", "mine/.quillbrook/events/events.jsonl"},
      {".quillbrook the user's own link to a directory of the user's",
       {dir("home", 0700), dir("home/state", 0700), link("home/.quillbrook", "state")}, "home",
       "home/state/events/events.jsonl"},
  };
  for (const Case& c : cases) {
    test::look_at(
        c.name, c.nodes,
        [&](const std::string& base) {
          record(files::join(base, c.home), sample());
          return std::string();
        },
        [&](const std::string& base, const std::string&, const std::string& label) {
          if (!c.lands_in.empty()) {
            EXPECT_EQ(slurp(files::join(base, c.lands_in)), kSampleLine) << label;
          }
        });
  }
}

// The events file is the user's to write alone: made 0644 whatever the
// umask, and a file that group or others may write, or that is not the
// user's own, gets no line.
TEST(Events, OnlyTheUserMayWriteTheEventsFile) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const mode_t before = ::umask(0);
  record(home, sample());
  ::umask(before);
  EXPECT_EQ(slurp(log_path(home)), kSampleLine);
  EXPECT_EQ(fs::status(log_path(home)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  for (const mode_t mode : {0666, 0664, 0646, 0620}) {
    ASSERT_EQ(::chmod(log_path(home).c_str(), mode), 0);
    record(home, sample());
    EXPECT_EQ(slurp(log_path(home)), kSampleLine) << std::oct << mode;
  }
  ASSERT_EQ(::chmod(log_path(home).c_str(), 0600), 0);
  record(home, sample());
  EXPECT_EQ(slurp(log_path(home)), std::string(kSampleLine) + std::string(kSampleLine));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(log_path(home).c_str(), test::kNobody, test::kNobody), 0);
    record(home, sample());
    EXPECT_EQ(slurp(log_path(home)), std::string(kSampleLine) + std::string(kSampleLine)) << "another user's file";
  }
}

// Run as root: an events directory that belongs to another user.
TEST(Events, NotIntoAnotherUsersDirectory) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
  TempDir tmp;
  const std::string events = tmp / ".quillbrook/events";
  ASSERT_TRUE(test::make_dirs(events, 0700));
  ASSERT_EQ(::chown(events.c_str(), 65534, 65534), 0);
  record(tmp.path(), sample());
  EXPECT_FALSE(fs::exists(log_path(tmp.path())));
}

TEST(Events, MillisecondsSinceTheEpoch) {
  using namespace std::chrono;
  const system_clock::time_point epoch{};
  EXPECT_EQ(ms_since_epoch(epoch), 0u);
  EXPECT_EQ(ms_since_epoch(epoch - seconds(5)), 0u);
  EXPECT_EQ(ms_since_epoch(epoch + duration_cast<system_clock::duration>(
                                       seconds(1234) + microseconds(567999))),
            1234567u);
  EXPECT_GT(now_ms(), 1600000000000u);
}

}  // namespace
}  // namespace qb::ledger::events
