/*
 * Checks the qb::files wrappers around POSIX file calls. At a name where a regular file is looked
 * for, only a regular file is opened, read, judged or touched. Reads are bounded by a byte limit,
 * and an open File is judged by the file it holds rather than by the name. Paths with a NUL byte
 * are refused, as are Dir names that are more than one component. Directories count as private
 * only by mode and owner, and a file is removed only while its name still holds the recorded
 * FileId. The helpers spill and modified_of write files and read times directly through
 * std::ofstream and stat, independent of the code under test.
 */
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

// Truncates any existing file so each spill leaves exactly these bytes.
void spill(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fixed time far in the past, so that any later touch compares as later.
const auto kLongAgo = Clock::time_point(std::chrono::seconds(1'600'000'000));

// Keeps nanoseconds from st_mtim, so a time set through set_modified compares exactly.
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
  // The old time on the target lets the loop detect whether a link's target was touched.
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
  const std::optional<Dir> dir = Dir::open_private(tmp.path());
  ASSERT_TRUE(dir);
  for (const Case& c : cases) {
    const std::string path = tmp / "name";
    c.make(path);
    // The second callback unblocks the FIFO at the path, so a call that waits on it is released
    // rather than hanging the test.
    test::expect_prompt(c.name, [&] {
      EXPECT_FALSE(File::open_regular(path).is_open()) << c.name;
      EXPECT_FALSE(dir->open_regular("name").is_open()) << c.name;
      EXPECT_FALSE(read_file(path, false).has_value()) << c.name;
      EXPECT_FALSE(dir->open_regular("name").holds_exactly(content)) << c.name;
      const auto st = status(path);
      // A status is acceptable only if it fails or reports a non-regular file.
      EXPECT_TRUE(!st || !st->regular) << c.name;
      touch_modified(path);
      set_modified(path, Clock::now());
    }, [&] { test::unblock_fifo(path); });
    // Neither the touch nor the set_modified above may reach through a symbolic link to the
    // target.
    EXPECT_EQ(modified_of(target), kLongAgo) << c.name << ": the link's target was touched";
    // Touching a dangling link must not create the file it points at.
    EXPECT_FALSE(fs::exists(tmp / "none")) << c.name;
    // Removes the link, FIFO or directory itself, so the next case can use the same name.
    fs::remove_all(path);
  }
  EXPECT_EQ(read_file(target, false), content);
}

TEST(Files, ReadsStopAtTheirBound) {
  TempDir tmp;
  const std::string path = tmp / "file";
  spill(path, "0123456789");
  // The bound is the largest size accepted: a 10-byte file reads with 10 and is refused with 9 or
  // 0.
  EXPECT_EQ(read_file(path, false, 10), "0123456789");
  EXPECT_FALSE(read_file(path, false, 9).has_value());
  EXPECT_FALSE(read_file(path, false, 0).has_value());
  EXPECT_EQ(read_file(path), "0123456789");

  File file = File::open_regular(path);
  ASSERT_TRUE(file.is_open());
  EXPECT_FALSE(file.read_all(9).has_value());

  // Empty, and larger than one read.
  spill(path, "");
  // An empty file fits a bound of 0.
  EXPECT_EQ(read_file(path, false, 0), "");
  const std::string large(200'000, 'x');
  spill(path, large);
  EXPECT_EQ(File::open_regular(path).read_all(large.size()), large);
  EXPECT_FALSE(File::open_regular(path).read_all(large.size() - 1).has_value());

  // holds_exactly tells a file of another size at once.
  EXPECT_TRUE(File::open_regular(path).holds_exactly(large));
  EXPECT_FALSE(File::open_regular(path).holds_exactly(large + "x"));
  // A one-byte-shorter expectation, a one-byte-longer one and a single changed byte at 150000 are
  // each told apart.
  EXPECT_FALSE(File::open_regular(path).holds_exactly(large.substr(1)));
  std::string changed = large;
  changed[150'000] = 'y';
  EXPECT_FALSE(File::open_regular(path).holds_exactly(changed));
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
  // The bound limits the bytes read, not the size at open: the handle opened at 3 bytes yields all
  // 8 appended ones.
  EXPECT_EQ(file.read_all(8), "abcdefgh");
  // Opened after the growth, this handle sees 8 bytes, which exceed its bound of 7.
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
  // The path now names a different 13-byte file, while the handle still holds the moved 3-byte
  // one.
  spill(path, "a longer file");
  const auto st = file.status();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->regular);
  EXPECT_EQ(st->size, 3u);
  EXPECT_EQ(st->modified, kLongAgo);
  ASSERT_TRUE(file.touch_modified());
  // The touch lands on the moved file the handle holds.
  EXPECT_GT(modified_of(tmp / "moved"), kLongAgo);
  EXPECT_EQ(file.read_all(100), "abc");
}

TEST(Files, PathsWithANulByteNameNothing) {
  TempDir tmp;
  const std::string cut = tmp / "cut";
  // The length of 6 keeps the NUL inside the string; cut off at the NUL, the path would name
  // "cut".
  const std::string with_nul = cut + std::string("\0/rest", 6);
  spill(cut, "kept");
  EXPECT_FALSE(File::create_exclusive(with_nul, 0600).is_open());
  EXPECT_FALSE(File::open_regular(with_nul).is_open());
  EXPECT_FALSE(read_file(with_nul).has_value());
  EXPECT_FALSE(status(with_nul).has_value());
  EXPECT_FALSE(touch_modified(with_nul));
  EXPECT_FALSE(set_modified(with_nul, kLongAgo));
  EXPECT_FALSE(Dir::open_private(tmp.path() + std::string("\0x", 2)));
  // No call above touched the file that a cut-off path would have named.
  EXPECT_EQ(read_file(cut), "kept");
}

// A name in a directory is one component: nothing else reaches a file, in
// the directory or outside it.
TEST(Files, NamesInADirectoryAreSingleComponents) {
  TempDir tmp;
  ASSERT_TRUE(test::make_dirs(tmp / "inner", 0700));
  spill(tmp / "outside", "kept");
  spill(tmp / "inner/cut", "kept");
  const std::optional<Dir> dir = Dir::open_private(tmp / "inner");
  ASSERT_TRUE(dir);
  // The last name, cut off at its NUL, would reach the existing "cut"; a stray "x" would show up
  // in the check after the loop.
  const std::string names[] = {"", ".", "..", "../outside", "sub/name", std::string("cut\0x", 5)};
  for (const std::string& name : names) {
    EXPECT_FALSE(dir->create_exclusive(name, 0600).is_open()) << name;
    EXPECT_FALSE(dir->open_regular(name).is_open()) << name;
    EXPECT_FALSE(dir->open_private_child(name)) << name;
    // Each name is tried both as a rename target and as a rename source.
    EXPECT_FALSE(dir->rename_over("cut", name)) << name;
    EXPECT_FALSE(dir->rename_over(name, "moved")) << name;
    EXPECT_FALSE(dir->append_line(name, "line\n", 0600)) << name;
    dir->remove_quietly(name);
    // remove_quietly reports nothing, so the refusal is seen only through errno.
    EXPECT_EQ(errno, EINVAL) << name;
  }
  EXPECT_EQ(read_file(tmp / "outside"), "kept");
  EXPECT_EQ(read_file(tmp / "inner/cut"), "kept");
  EXPECT_FALSE(fs::exists(tmp / "inner/moved"));
  EXPECT_FALSE(fs::exists(tmp / "inner/x"));
}

TEST(Files, SyncDir) {
  TempDir tmp;
  spill(tmp / "file", "x");
  const std::optional<Dir> dir = Dir::open_private(tmp.path());
  ASSERT_TRUE(dir);
  EXPECT_TRUE(dir->sync());
  // A regular file is not a directory to open.
  EXPECT_FALSE(Dir::open_private(tmp / "file"));
  EXPECT_FALSE(Dir::open_private(tmp / "missing"));
  EXPECT_EQ(errno, ENOENT);
}

// Which directories count as private, judged by what a path reaches.
TEST(Files, PrivateDirectories) {
  TempDir tmp;
  struct Case {
    const char* name;
    mode_t parent_mode;
    mode_t mode;
    bool link;  // reached through a symbolic link beside the parent
    bool ok;
  };
  // The table's rule is that a directory and its parent must lack group and world write bits
  // (022), except that a sticky parent may be world-writable; through a link, the parent that
  // counts is the real directory's, not the link's.
  const Case cases[] = {
      {"0700", 0700, 0700, false, true},
      {"0755", 0755, 0755, false, true},
      {"0777", 0700, 0777, false, false},
      {"0770", 0700, 0770, false, false},
      {"0720", 0700, 0720, false, false},
      {"0702", 0700, 0702, false, false},
      {"in a sticky world-writable parent", 01777, 0700, false, true},
      {"in a world-writable parent", 0777, 0700, false, false},
      {"in a group-writable parent", 0770, 0700, false, false},
      {"through a link to a private directory", 0755, 0700, true, true},
      {"through a link to a world-writable one", 0755, 0777, true, false},
      {"through a link to one in a world-writable parent", 0777, 0700, true, false},
  };
  for (const Case& c : cases) {
    const std::string parent = tmp / "parent";
    const std::string dir = parent + "/dir";
    ASSERT_EQ(::mkdir(parent.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    std::string path = dir;
    if (c.link) {
      path = tmp / "link";
      ASSERT_EQ(::symlink(dir.c_str(), path.c_str()), 0);
    }
    const std::optional<Dir> opened = Dir::open_private(path);
    EXPECT_EQ(opened.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // Every refusal in this table is expected to set EPERM.
      EXPECT_EQ(errno, EPERM) << c.name;
    }
    // A child is judged by the same rule; with a private parent, only its
    // own mode counts.
    ASSERT_EQ(::chmod(parent.c_str(), 0700), 0);
    const std::optional<Dir> top = Dir::open_private(tmp.path());
    ASSERT_TRUE(top);
    std::optional<Dir> child;
    if (c.link) {
      child = top->open_private_child("link");
    } else if (const std::optional<Dir> middle = top->open_private_child("parent")) {
      child = middle->open_private_child("dir");
    }
    EXPECT_EQ(child.has_value(), (c.mode & 022) == 0) << c.name;
    // Clears the tree and the link so the next case starts from nothing.
    fs::remove_all(parent);
    fs::remove(tmp / "link");
  }
}

// Run as root: directories that belong to another user.
TEST(Files, DirectoriesOfAnotherUserAreNotPrivate) {
  // Only root can chown directories to another user.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
  constexpr uid_t kOther = 65534;
  TempDir tmp;
  struct Case {
    const char* name;
    bool give_parent;
    bool give_dir;
    bool ok;
  };
  const Case cases[] = {
      {"the directory", false, true, false},
      {"its parent", true, false, false},
      {"both ours", false, false, true},
  };
  for (const Case& c : cases) {
    const std::string parent = tmp / "parent";
    const std::string dir = parent + "/dir";
    // The parent is 0755 and the directory 0700, both passing the mode rule, so only ownership
    // decides each case.
    ASSERT_EQ(::mkdir(parent.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    if (c.give_parent) {
      ASSERT_EQ(::chown(parent.c_str(), kOther, kOther), 0);
    }
    if (c.give_dir) {
      ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
    }
    EXPECT_EQ(Dir::open_private(dir).has_value(), c.ok) << c.name;
    fs::remove_all(parent);
  }
}

// A file is removed by name only while the name still holds it.
TEST(Files, RemoveIfSame) {
  TempDir tmp;
  const std::optional<Dir> dir = Dir::open_private(tmp.path());
  ASSERT_TRUE(dir);
  File mine = dir->create_exclusive("name", 0600);
  ASSERT_TRUE(mine.write_all("mine"));
  const std::optional<FileId> id = mine.id();
  ASSERT_TRUE(id);
  // Only the FileId is kept; the handle is closed before the name is replaced.
  mine.close();

  // Another file took the name: it stays.
  spill(tmp / "other", "theirs");
  fs::rename(tmp / "other", tmp / "name");
  // The name now holds another file, so the recorded id does not match and nothing is removed.
  EXPECT_FALSE(dir->remove_if_same("name", *id));
  EXPECT_EQ(read_file(tmp / "name"), "theirs");
  EXPECT_FALSE(dir->remove_if_same("missing", *id));

  // The name holds the file itself.
  File again = dir->open_regular("name");
  const std::optional<FileId> theirs = again.id();
  ASSERT_TRUE(theirs);
  EXPECT_NE(*theirs, *id);
  // With the current file's id, which differs from the old one, the removal goes ahead.
  EXPECT_TRUE(dir->remove_if_same("name", *theirs));
  EXPECT_FALSE(fs::exists(tmp / "name"));
}

}  // namespace
}  // namespace qb::files
