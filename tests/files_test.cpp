#include "platform/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "temp_dir.h"
#include "wait_guard.h"

namespace qb::files {
namespace {

namespace fs = std::filesystem;

using qb::test::TempDir;

void spill(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const auto kLongAgo = Clock::time_point(std::chrono::seconds(1'600'000'000));

Clock::time_point modified_of(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Whatever sits at a name where a regular file is looked for: none of it is
// opened, read, judged or touched through the name, and none holds a call.
TEST(Files, OnlyRegularFilesAtTheNameItself) {
  TempDir tmp;
  const std::string target = tmp / "target";
  const std::string content = "the content of another file";
  spill(target, content);
  ASSERT_TRUE(set_modified(target, kLongAgo));

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to a regular file", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
      {"a dangling symbolic link", [&](const std::string& p) { ASSERT_EQ(::symlink((tmp / "none").c_str(), p.c_str()), 0); }},
      {"a FIFO without a writer", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    const std::string path = tmp / "name";
    c.make(path);
    test::expect_prompt(c.name, [&] {
      EXPECT_FALSE(File::open_regular(path).is_open()) << c.name;
      EXPECT_FALSE(read_file(path, false).has_value()) << c.name;
      EXPECT_FALSE(holds_exactly(path, content)) << c.name;
      const auto st = status(path);
      EXPECT_TRUE(!st || !st->regular) << c.name;
      touch_modified(path);
      set_modified(path, Clock::now());
    }, [&] { test::unblock_fifo(path); });
    EXPECT_EQ(modified_of(target), kLongAgo) << c.name << ": the link's target was touched";
    EXPECT_FALSE(fs::exists(tmp / "none")) << c.name;
    fs::remove_all(path);
  }
  EXPECT_EQ(read_file(target, false), content);
}

TEST(Files, ReadsStopAtTheirBound) {
  TempDir tmp;
  const std::string path = tmp / "file";
  spill(path, "0123456789");
  EXPECT_EQ(read_file(path, false, 10), "0123456789");
  EXPECT_FALSE(read_file(path, false, 9).has_value());
  EXPECT_FALSE(read_file(path, false, 0).has_value());
  EXPECT_EQ(read_file(path), "0123456789");

  File file = File::open_regular(path);
  ASSERT_TRUE(file.is_open());
  EXPECT_FALSE(file.read_all(9).has_value());

  // Empty, and larger than one read.
  spill(path, "");
  EXPECT_EQ(read_file(path, false, 0), "");
  const std::string large(200'000, 'x');
  spill(path, large);
  EXPECT_EQ(File::open_regular(path).read_all(large.size()), large);
  EXPECT_FALSE(File::open_regular(path).read_all(large.size() - 1).has_value());

  // holds_exactly tells a file of another size at once.
  EXPECT_TRUE(holds_exactly(path, large));
  EXPECT_FALSE(holds_exactly(path, large + "x"));
  EXPECT_FALSE(holds_exactly(path, large.substr(1)));
}

TEST(Files, ReadsAFileThatGrowsWithinItsBound) {
  TempDir tmp;
  const std::string path = tmp / "file";
  spill(path, "abc");
  File file = File::open_regular(path);
  ASSERT_TRUE(file.is_open());
  // Grown after the open, before the read.
  { std::ofstream(path, std::ios::app) << "defgh"; }
  File again = File::open_regular(path);
  EXPECT_EQ(file.read_all(8), "abcdefgh");
  EXPECT_FALSE(again.read_all(7).has_value());
}

TEST(Files, AnOpenFileIsJudgedAndTouchedItself) {
  TempDir tmp;
  const std::string path = tmp / "file";
  spill(path, "abc");
  ASSERT_TRUE(set_modified(path, kLongAgo));
  File file = File::open_regular(path);
  ASSERT_TRUE(file.is_open());
  // Another file takes the name: the open one is still what is told about.
  fs::rename(path, tmp / "moved");
  spill(path, "a longer file");
  const auto st = file.status();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->regular);
  EXPECT_EQ(st->size, 3u);
  EXPECT_EQ(st->modified, kLongAgo);
  ASSERT_TRUE(file.touch_modified());
  EXPECT_GT(modified_of(tmp / "moved"), kLongAgo);
  EXPECT_EQ(file.read_all(100), "abc");
}

TEST(Files, PathsWithANulByteNameNothing) {
  TempDir tmp;
  const std::string cut = tmp / "cut";
  const std::string with_nul = cut + std::string("\0/rest", 6);
  spill(cut, "kept");
  EXPECT_FALSE(File::create_exclusive(with_nul, 0600).is_open());
  EXPECT_FALSE(File::open_regular(with_nul).is_open());
  EXPECT_FALSE(read_file(with_nul).has_value());
  EXPECT_FALSE(holds_exactly(with_nul, "kept"));
  EXPECT_FALSE(status(with_nul).has_value());
  EXPECT_FALSE(touch_modified(with_nul));
  EXPECT_FALSE(set_modified(with_nul, kLongAgo));
  EXPECT_FALSE(rename_over(with_nul, tmp / "elsewhere"));
  EXPECT_FALSE(rename_over(cut, with_nul));
  EXPECT_FALSE(sync_dir(tmp.path() + std::string("\0x", 2)));
  EXPECT_FALSE(append_line(with_nul, "line\n", 0600));
  remove_quietly(with_nul);
  EXPECT_EQ(read_file(cut), "kept");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere"));
}

TEST(Files, SyncDir) {
  TempDir tmp;
  spill(tmp / "file", "x");
  EXPECT_TRUE(sync_dir(tmp.path()));
  EXPECT_TRUE(sync_dir(""));  // the working directory
  EXPECT_FALSE(sync_dir(tmp / "file"));
  EXPECT_FALSE(sync_dir(tmp / "missing"));
}

}  // namespace
}  // namespace qb::files
