#include "ledger/events.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/json.h"
#include "temp_dir.h"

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
  ASSERT_TRUE(files::make_dirs(tmp.path() + "/.quillbrook/events", 0777));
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
