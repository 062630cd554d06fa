#include "offload/offload.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "offload/preview.h"
#include "platform/files.h"
#include "layout.h"
#include "temp_dir.h"
#include "wait_guard.h"

namespace qb {
namespace {

namespace fs = std::filesystem;

using qb::test::TempDir;

std::string slurp(const std::string& path) { return files::read_file(path).value_or("<missing>"); }

void spill(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string id_of(std::string_view marker) { return std::string(marker.substr(9, 16)); }

// A JSON array of records, `n` of them, written with indentation.
std::string records(int n, std::string_view tag = "item") {
  std::string out = "[\n";
  for (int i = 0; i < n; ++i) {
    out.append(i ? ",\n" : "").append("  {\"name\": \"").append(tag).append("-");
    out.append(std::to_string(i)).append("\", \"size\": ").append(std::to_string(i * 7)).append("}");
  }
  out.append("\n]");
  return out;
}

// The same records with the keys swapped and no white space: the same
// canonical text.
std::string records_compact(int n, std::string_view tag = "item") {
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    out.append(i ? "," : "").append("{\"size\":").append(std::to_string(i * 7));
    out.append(",\"name\":\"").append(tag).append("-").append(std::to_string(i)).append("\"}");
  }
  out.append("]");
  return out;
}

// ---------------------------------------------------------------------------
// Markers, stubs and the floor

TEST(Offload, MarkerAndStub) {
  auto store = Store::make_default();
  const std::string text = records(40);
  const auto o = store->offload(text);
  ASSERT_TRUE(o);
  const std::string canonical = offload::canonical_of(text);
  ASSERT_NE(canonical, text);
  EXPECT_EQ(o->marker.size(), 27u);
  EXPECT_EQ(o->marker, "<<qbload:" + offload::hash(canonical).substr(0, 16) + ">>");
  for (char c : id_of(o->marker)) EXPECT_TRUE(std::isdigit(c) || (c >= 'a' && c <= 'f')) << o->marker;
  EXPECT_EQ(o->stub, offload::preview(canonical) + "\n" + o->marker);
  EXPECT_EQ(store->prospective_stub_len(text),
            (std::pair<std::uint64_t, std::uint64_t>{o->stub.size(), canonical.size()}));
}

TEST(Offload, Floor) {
  std::string indented = "[";  // 600 bytes indented, 480 canonical
  for (int i = 0; i < 95; ++i) indented.append("1234, ");
  indented.append("123]");
  indented.append(600 - indented.size(), ' ');
  ASSERT_EQ(offload::canonical_of(indented).size(), 480u);
  struct Case {
    const char* name;
    std::string text;
    bool offloaded;
  };
  const std::vector<Case> cases = {
      {"511 bytes", std::string(511, 'x'), false},
      {"512 bytes", std::string(512, 'x'), true},
      {"600 bytes indented, 480 canonical", indented, false},
  };
  for (const Case& c : cases) {
    auto store = Store::make_default();
    EXPECT_EQ(store->offload(c.text).has_value(), c.offloaded) << c.name;
    EXPECT_EQ(store->prospective_stub_len(c.text).has_value(), c.offloaded) << c.name;
    EXPECT_EQ(store->memory_entries(), c.offloaded ? 1u : 0u) << c.name;
  }
}

TEST(Offload, Covers) {
  auto store = Store::make_default();
  const std::string text(700, 'y');
  const auto o = store->offload(text);
  ASSERT_TRUE(o);
  EXPECT_TRUE(store->covers(o->marker, text));
  std::string other = text;
  other[350] = 'z';
  EXPECT_FALSE(store->covers(o->marker, other));
  EXPECT_FALSE(store->covers("<<qbload:0000000000000000>>", text));

  // JSON is compared by content: the same records with keys in another
  // order are covered, other records are not.
  const auto j = store->offload(records(40));
  ASSERT_TRUE(j);
  EXPECT_TRUE(store->covers(j->marker, records_compact(40)));
  EXPECT_FALSE(store->covers(j->marker, records_compact(40, "other")));
}

// ---------------------------------------------------------------------------
// Blob files

TEST(Store, BlobFiles) {
  TempDir tmp;
  const std::string dir = tmp / "a/b/blobs";
  auto store = Store::persistent(dir);
  struct stat st;
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "the blob directory is the owner's alone";

  const std::string first = records(40);
  const auto a = store->offload(first);
  ASSERT_TRUE(a);
  const std::string blob = files::join(dir, id_of(a->marker) + ".blob");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{id_of(a->marker) + ".blob"});
  EXPECT_EQ(slurp(blob), first);
  ASSERT_EQ(::stat(blob.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u) << "blob files are the owner's alone";

  // The same canonical text again: same marker, and the map and the file
  // hold the latest original text.
  const std::string second = records_compact(40);
  const auto b = store->offload(second);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->marker, a->marker);
  EXPECT_EQ(store->resolve(a->marker), second);
  EXPECT_EQ(slurp(blob), second);
  EXPECT_EQ(store->memory_entries(), 1u);

  // Another store over the same directory reads the file, and touches it.
  ASSERT_TRUE(files::set_modified(blob, files::Clock::now() - std::chrono::hours(1)));
  auto later = Store::persistent(dir);
  EXPECT_EQ(later->memory_entries(), 0u);
  EXPECT_EQ(later->resolve(a->marker), second);
  EXPECT_LT(files::Clock::now() - files::status(blob)->modified, std::chrono::minutes(1));
  EXPECT_TRUE(later->covers(a->marker, first));
}

TEST(Store, MarkersThatAreNotIdsNeverReachTheFileSystem) {
  TempDir tmp;
  const std::string dir = tmp / "store";
  auto store = Store::persistent(dir);
  // A sound blob outside the directory, which "../" would reach, and a
  // sound one inside under an upper-case name.
  auto outside = Store::persistent(tmp.path());
  const std::string text = records(30);
  const auto o = outside->offload(text);
  ASSERT_TRUE(o);
  const std::string id = id_of(o->marker);
  std::string upper = id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  spill(files::join(dir, upper + ".blob"), text);

  const std::vector<std::string> markers = {
      "<<qbload:../" + id + ">>",  "<<qbload:" + id.substr(0, 15) + "/>>",
      "<<qbload:" + id.substr(0, 15) + ".>>", "<<qbload:" + id + "0>>",
      "<<qbload:" + id.substr(1) + ">>", "<<qbload:>>", "<<qbload:" + id + ">",
      "<qbload:" + id + ">>",  "<<qbload:" + id.substr(0, 15) + "g>>",
      "<<qbload:" + upper + ">>",  // a well-formed id that no file's content hashes to
  };
  for (const std::string& m : markers) {
    EXPECT_FALSE(store->resolve(m).has_value()) << m;
    EXPECT_FALSE(store->covers(m, text)) << m;
  }
  // Nothing was removed on the way.
  EXPECT_EQ(slurp(tmp / (id + ".blob")), text);
  EXPECT_EQ(slurp(files::join(dir, upper + ".blob")), text);
}

TEST(Store, TimeToLive) {
  TempDir tmp;
  const auto t0 = files::Clock::time_point(std::chrono::seconds(1'700'000'000));
  auto now = std::make_shared<files::Clock::time_point>(t0);
  Store::Options options;
  options.now = [now] { return *now; };
  const auto ttl = std::chrono::seconds(3600);
  auto writer = Store::persistent(tmp.path(), ttl);
  const std::string text = records(30);
  const auto o = writer->offload(text);
  ASSERT_TRUE(o);
  const std::string blob = tmp / (id_of(o->marker) + ".blob");

  struct Case {
    const char* name;
    files::Clock::duration age;
    bool fresh;
  };
  const std::vector<Case> cases = {
      {"written in the future", -std::chrono::seconds(10), true},
      {"exactly the time-to-live", ttl, true},
      {"a nanosecond older", ttl + std::chrono::nanoseconds(1), false},
      {"a second older", ttl + std::chrono::seconds(1), false},
  };
  for (const Case& c : cases) {
    if (!files::status(blob)) spill(blob, text);
    ASSERT_TRUE(files::set_modified(blob, t0));
    *now = t0 + c.age;
    auto reader = Store::persistent(tmp.path(), ttl, options);
    EXPECT_EQ(reader->resolve(o->marker).has_value(), c.fresh) << c.name;
    const auto st = files::status(blob);
    EXPECT_EQ(st.has_value(), c.fresh) << c.name << ": an expired blob is removed";
    if (c.fresh && st) {
      EXPECT_NE(st->modified, t0) << c.name << ": a resolved blob is touched";
    }
  }
}

// An expired blob is removed only while it is the file judged expired:
// another writer's fresh blob, renamed over it in the meantime, stays.
TEST(Store, AnExpiredBlobIsRemovedOnlyWhileItIsTheFileJudged) {
  TempDir tmp;
  const std::string text = records(30);
  const auto o = Store::persistent(tmp.path())->offload(text);
  ASSERT_TRUE(o);
  const std::string blob = tmp / (id_of(o->marker) + ".blob");
  const auto written = files::Clock::time_point(std::chrono::seconds(1'700'000'000));
  const auto ttl = std::chrono::seconds(3600);
  for (const bool replaced : {true, false}) {
    if (!files::status(blob)) spill(blob, text);
    ASSERT_TRUE(files::set_modified(blob, written));
    Store::Options options;
    // The store reads its clock between opening the blob and removing it:
    // that is where another writer's rename lands.
    options.now = [&] {
      if (replaced) {
        spill(blob + ".theirs", text);
        fs::rename(blob + ".theirs", blob);
      }
      return written + ttl + std::chrono::seconds(1);
    };
    auto reader = Store::persistent(tmp.path(), ttl, options);
    EXPECT_FALSE(reader->resolve(o->marker).has_value()) << replaced;
    EXPECT_EQ(files::status(blob).has_value(), replaced) << replaced;
  }
}

TEST(Store, BlobsChangedBehindItsBack) {
  TempDir tmp;
  auto writer = Store::persistent(tmp.path());
  const std::string text = records(30);
  const auto o = writer->offload(text);
  ASSERT_TRUE(o);
  const std::string blob = tmp / (id_of(o->marker) + ".blob");

  struct Case {
    const char* name;
    std::string content;
  };
  const std::vector<Case> cases = {
      {"truncated", text.substr(0, text.size() / 2)},
      {"one byte changed", std::string(text).replace(5, 1, "X")},
      {"empty", ""},
      {"the same records with a line feed more", text + "\n"},  // same canonical text
  };
  for (const Case& c : cases) {
    spill(blob, c.content);
    auto reader = Store::persistent(tmp.path());
    const auto got = reader->resolve(o->marker);
    const bool sound = offload::hash(offload::canonical_of(c.content)).substr(0, 16) == id_of(o->marker);
    EXPECT_EQ(got.has_value(), sound) << c.name;
    if (got) {
      EXPECT_EQ(*got, c.content) << c.name;
    }
    EXPECT_EQ(slurp(blob), c.content) << c.name << ": the file stays";
  }

  // Bytes that are not UTF-8, under the name their own hash gives them.
  const std::string bad = std::string(600, 'b') + "\xff\xfe";
  const std::string bad_id = offload::hash(bad).substr(0, 16);
  spill(tmp / (bad_id + ".blob"), bad);
  auto reader = Store::persistent(tmp.path());
  EXPECT_FALSE(reader->resolve(offload::marker_of(bad_id)).has_value());
  EXPECT_EQ(slurp(tmp / (bad_id + ".blob")), bad);
  // A store never writes such a text.
  EXPECT_FALSE(reader->offload(bad).has_value());
  EXPECT_EQ(reader->memory_entries(), 0u);

  // A missing blob is nothing.
  fs::remove(blob);
  EXPECT_FALSE(reader->resolve(o->marker).has_value());
}

// What another process may put at a blob's name: none of it is followed,
// read, touched or waited on, and a later offload of the text writes a
// regular blob over it.
TEST(Store, OnlyARegularFileAtABlobsNameIsABlob) {
  TempDir tmp, elsewhere;
  const std::string text = records(30);
  // A sound blob of the text outside the directory, fresh, and left alone.
  const auto o = Store::persistent(elsewhere.path())->offload(text);
  ASSERT_TRUE(o);
  const std::string target = elsewhere / (id_of(o->marker) + ".blob");
  const auto written = files::Clock::now() - std::chrono::hours(1);

  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
  };
  const std::vector<Case> cases = {
      {"a symbolic link to a sound blob", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"a directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(files::set_modified(target, written));
    const std::string dir = tmp / "blobs";
    auto writer = Store::persistent(dir);
    ASSERT_TRUE(writer->offload(text));
    const std::string blob = files::join(dir, id_of(o->marker) + ".blob");
    fs::remove(blob);
    c.make(blob);
    auto reader = Store::persistent(dir);
    test::expect_prompt(c.name, [&] {
      EXPECT_FALSE(reader->resolve(o->marker).has_value()) << c.name;
      EXPECT_FALSE(reader->covers(o->marker, text)) << c.name;
      offload::touch(blob);
      EXPECT_TRUE(fs::exists(fs::symlink_status(blob))) << c.name << ": left where it is";
      // The writer's blob is gone: the text is written anew, as a regular
      // file in place of what is there (a directory cannot be replaced).
      if (!fs::is_directory(fs::symlink_status(blob))) {
        EXPECT_EQ(writer->offload(text), o) << c.name;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(blob))) << c.name;
        EXPECT_EQ(Store::persistent(dir)->resolve(o->marker), text) << c.name;
      }
    }, [&] { test::unblock_fifo(blob); });
    EXPECT_EQ(slurp(target), text) << c.name;
    EXPECT_EQ(files::status(target)->modified, written) << c.name << ": the link's target was touched";
    fs::remove_all(dir);
  }
}

// Blake3 of kMaxBlobBytes + 1 zero bytes, the canonical form of such a text.
constexpr std::string_view kOversizedId = "9239ce9635040fa8";
static_assert(offload::kMaxBlobBytes == std::size_t{256} << 20, "kOversizedId is of 256 MiB + 1 zeros");

TEST(Store, AFileLargerThanAnyBlobIsNotRead) {
  TempDir tmp;
  // A sparse file, sound for the id its content hashes to, one byte over.
  const std::string blob = tmp / (std::string(kOversizedId) + ".blob");
  {
    const int fd = ::open(blob.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(offload::kMaxBlobBytes + 1)), 0);
    ::close(fd);
  }
  auto store = Store::persistent(tmp.path());
  EXPECT_FALSE(store->resolve(offload::marker_of(kOversizedId)).has_value());
  EXPECT_EQ(files::status(blob)->size, offload::kMaxBlobBytes + 1) << "the file stays";
}

TEST(Offload, WriteAtomicWritesNoMoreThanABlobHolds) {
  TempDir tmp;
  // Untouched anonymous memory: zero pages that cost nothing until read.
  const std::size_t len = offload::kMaxBlobBytes + 1;
  void* p = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  const std::optional<files::Dir> dir = files::Dir::open_private(tmp.path());
  ASSERT_TRUE(dir);
  EXPECT_FALSE(offload::write_atomic(*dir, "x.blob", std::string_view(static_cast<const char*>(p), len)));
  EXPECT_TRUE(names_in(tmp.path()).empty());
  ::munmap(p, len);
}

// Allows exactly `more` descriptors beyond those open now, also for root.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(int more) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    // Descriptors are numbered from the lowest free one; the limit bounds
    // the numbers.
    const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(lowest_free);
    struct rlimit lim = old_;
    lim.rlim_cur = static_cast<rlim_t>(lowest_free + more);
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &old_); }

 private:
  struct rlimit old_;
};

// Descriptors running out at any step of an offload (the directory, its
// parent while it is judged, the temporary file, the read-back): the offload
// either succeeds whole or leaves no blob, no temporary file and no entry.
TEST(Store, OffloadsShortOfDescriptorsLeaveNothingHalfDone) {
  const std::string text = records(30);
  for (int more = 0; more <= 4; ++more) {
    TempDir tmp;
    auto store = Store::persistent(tmp.path());
    // A virtual call first: the sanitizers' check of one needs descriptors
    // of its own the first time, and remembers the answer.
    ASSERT_FALSE(store->prospective_stub_len("small"));
    std::optional<Offloaded> o;
    {
      DescriptorLimit limit(more);
      o = store->offload(text);
    }
    if (o) {
      EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{id_of(o->marker) + ".blob"}) << more;
      EXPECT_EQ(slurp(tmp / (id_of(o->marker) + ".blob")), text) << more;
    } else {
      EXPECT_TRUE(names_in(tmp.path()).empty()) << more;
      EXPECT_EQ(store->memory_entries(), 0u) << more;
    }
  }
}

// Which blob directories a store uses: only those that no other user can
// write to or swap, judged at every write and every read.
TEST(Store, BlobsOnlyInAPrivateDirectory) {
  TempDir tmp;
  const std::string text = records(30);
  struct Case {
    const char* name;
    mode_t parent_mode;
    mode_t mode;
    bool link;  // offload_dir is a symbolic link to the directory
    bool ok;
  };
  const Case cases[] = {
      {"0700", 0700, 0700, false, true},
      {"0755", 0755, 0755, false, true},
      {"0777", 0755, 0777, false, false},
      {"0770", 0755, 0770, false, false},
      {"in a sticky world-writable parent", 01777, 0700, false, true},
      {"in a world-writable parent", 0777, 0700, false, false},
      {"through the user's link to a directory of the user's", 0755, 0700, true, true},
      {"through a link to a world-writable directory", 0755, 0777, true, false},
  };
  for (const Case& c : cases) {
    const std::string parent = tmp / "parent";
    const std::string dir = parent + "/blobs";
    ASSERT_TRUE(test::make_dirs(dir, 0700));
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    ASSERT_EQ(::chmod(parent.c_str(), c.parent_mode), 0);
    std::string offload_dir = dir;
    if (c.link) {
      offload_dir = tmp / "link";
      ASSERT_EQ(::symlink(dir.c_str(), offload_dir.c_str()), 0);
    }
    auto store = Store::persistent(offload_dir);
    const auto o = store->offload(text);
    EXPECT_EQ(o.has_value(), c.ok) << c.name;
    EXPECT_EQ(names_in(dir).size(), c.ok ? 1u : 0u) << c.name << ": nothing is written there";
    EXPECT_EQ(store->memory_entries(), c.ok ? 1u : 0u) << c.name;
    fs::remove_all(parent);
    fs::remove(tmp / "link");
  }

  // A directory that stops being private is read no more, and is used
  // again once it is private again.
  const std::string dir = tmp / "blobs";
  auto writer = Store::persistent(dir);
  const auto o = writer->offload(text);
  ASSERT_TRUE(o);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  auto reader = Store::persistent(dir);
  EXPECT_FALSE(reader->resolve(o->marker).has_value());
  EXPECT_FALSE(writer->holds(o->marker, text));
  EXPECT_FALSE(writer->offload(records(40)).has_value());
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);
  EXPECT_EQ(reader->resolve(o->marker), text);
  EXPECT_TRUE(writer->holds(o->marker, text));
}

// The whole path to a blob directory is judged as it is walked: a link or
// a folder on the way that someone else could have placed never sends a
// blob anywhere, whatever directory of ours it points at (here "victim",
// standing for one that other programs trust, such as a directory of shell
// completions). Each layout is looked at by the user running the tests
// and, run as root, by a plain user too.
TEST(Store, TheWholePathToTheBlobDirectoryIsJudged) {
  using test::dir;
  using test::link;
  using test::Node;
  using test::Owner;
  const std::string text = records(30);
  const std::string blob = offload::id_of(offload::canonical_of(text)) + ".blob";
  struct Case {
    const char* name;
    std::vector<Node> nodes;
    std::string offload_dir;  // under the base
    std::string lands_in;     // where the blob goes; empty when refused
  };
  const Node victim = dir("victim", 0755);
  const Case cases[] = {
      // Attacks: nothing may reach the victim.
      {"another user's folder holding a link",
       {victim, dir("proxy", 0755, Owner::kOther),
        link("proxy/blobs", "@/victim", Owner::kOther)},
       "proxy/blobs", ""},
      {"another user's folder holding a link, with more to make below it",
       {victim, dir("proxy", 0755, Owner::kOther),
        link("proxy/state", "@/victim", Owner::kOther)},
       "proxy/state/blobs", ""},
      {"another user's link in a sticky folder",
       {victim, dir("sticky", 01777, Owner::kRoot),
        link("sticky/blobs", "@/victim", Owner::kOther)},
       "sticky/blobs", ""},
      {"a sticky folder of another user",
       {dir("sticky", 01777, Owner::kOther), dir("sticky/blobs", 0700)},
       "sticky/blobs", ""},
      {"a link in a folder the group may write",
       {victim, dir("team", 02775, Owner::kRoot), link("team/blobs", "@/victim")},
       "team/blobs", ""},
      {"a group-writable folder above the parent",
       {dir("team", 02775, Owner::kRoot), dir("team/victim", 0755),
        dir("team/victim/proxy", 0755), dir("team/victim/proxy/blobs", 0700)},
       "team/victim/proxy/blobs", ""},
      {"a world-writable scratch folder above the parent",
       {dir("scratch", 0777, Owner::kRoot), dir("scratch/proxy", 0755)},
       "scratch/proxy/blobs", ""},
      {"a link on the way to a folder of another user",
       {dir("theirs", 0755, Owner::kOther), dir("theirs/blobs", 0700),
        link("blobs", "@/theirs/blobs")},
       "blobs", ""},
      {"a link on the way whose target passes through an open folder",
       {dir("open", 0777, Owner::kRoot), dir("open/blobs", 0700),
        link("blobs", "@/open/blobs")},
       "blobs", ""},
      // What must keep working.
      {"the user's own 0700 directory under root's folders",
       {dir("srv", 0755, Owner::kRoot), dir("srv/blobs", 0700)}, "srv/blobs", "srv/blobs"},
      {"the user's own 0755 directory",
       {dir("srv", 0755, Owner::kRoot), dir("srv/blobs", 0755)}, "srv/blobs", "srv/blobs"},
      {"the user's own directory directly in a sticky folder",
       {dir("sticky", 01777, Owner::kRoot), dir("sticky/blobs", 0700)},
       "sticky/blobs", "sticky/blobs"},
      {"blobs made in the user's folder in a sticky folder",
       {dir("sticky", 01777, Owner::kRoot), dir("sticky/qb-XXXXXX", 0700)},
       "sticky/qb-XXXXXX/blobs", "sticky/qb-XXXXXX/blobs"},
      {"the user's own link in a sticky folder",
       {dir("sticky", 01777, Owner::kRoot), dir("mine", 0700),
        link("sticky/blobs", "@/mine")},
       "sticky/blobs", "mine"},
      {"the user's own relative link in the user's own folder",
       {dir("home", 0700), dir("home/real", 0700), link("home/blobs", "real")},
       "home/blobs", "home/real"},
      {"root's link in root's folder, as /var/run is",
       {dir("var", 0755, Owner::kRoot), dir("run", 0755, Owner::kRoot),
        dir("run/proxy", 0700), link("var/run", "../run", Owner::kRoot)},
       "var/run/proxy", "run/proxy"},
      {"dots on the way",
       {dir("a", 0755), dir("a/b", 0755)}, "a/./b/../b/blobs", "a/b/blobs"},
  };
  for (const Case& c : cases) {
    test::look_at(
        c.name, c.nodes,
        [&](const std::string& base) {
          const std::string offload_dir = files::join(base, c.offload_dir);
          auto store = Store::persistent(offload_dir);
          const auto o = store->offload(text);
          if (!o) return std::string("refused");
          return std::string(Store::persistent(offload_dir)->resolve(o->marker) == text ? "resolved" : "unread") +
                 (store->holds(o->marker, text) ? " held" : " not held");
        },
        [&](const std::string& base, const std::string& seen, const std::string& label) {
          EXPECT_EQ(seen, c.lands_in.empty() ? "refused" : "resolved held") << label;
          if (!c.lands_in.empty()) {
            EXPECT_EQ(slurp(files::join(base, c.lands_in + "/" + blob)), text) << label;
          }
        });
  }
}

// A link bound: a chain of links longer than the kernel would follow, and a
// loop, refuse the directory; a chain within it is followed.
TEST(Store, LinksOnTheWayAreBounded) {
  for (const int links : {files::Dir::kMaxLinks, files::Dir::kMaxLinks + 1, -1}) {
    TempDir tmp;
    ASSERT_EQ(::mkdir((tmp / "real").c_str(), 0700), 0);
    const int chain = links < 0 ? 2 : links;
    const auto link_name = [](int i) { return std::string(1, 'l').append(std::to_string(i)); };
    for (int i = 0; i < chain; ++i) {
      const std::string next = i + 1 < chain ? link_name(i + 1) : links < 0 ? link_name(0) : "real";
      ASSERT_EQ(::symlink(next.c_str(), (tmp / link_name(i)).c_str()), 0);
    }
    const auto o = Store::persistent(tmp / "l0")->offload(records(30));
    EXPECT_EQ(o.has_value(), links == files::Dir::kMaxLinks) << links;
    EXPECT_EQ(names_in(tmp / "real").size(), o ? 1u : 0u) << links;
    const bool opened = files::Dir::open_private(tmp / "l0").has_value();
    EXPECT_EQ(opened, links == files::Dir::kMaxLinks) << links;
    if (!opened) {
      EXPECT_EQ(errno, ELOOP) << links;
    }
  }
}

// The directories the store makes pass its own rule under any umask.
TEST(Store, DirectoriesItMakesPassUnderAGroupWritableUmask) {
  TempDir tmp;
  const mode_t before = ::umask(002);
  auto store = Store::persistent(tmp / "state/proxy/blobs");
  const auto o = store->offload(records(30));
  ::umask(before);
  ASSERT_TRUE(o);
  EXPECT_EQ(Store::persistent(tmp / "state/proxy/blobs")->resolve(o->marker), records(30));
  EXPECT_EQ(fs::status(tmp / "state").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                fs::perms::others_read | fs::perms::others_exec);
  EXPECT_EQ(fs::status(tmp / "state/proxy/blobs").permissions() & fs::perms::all, fs::perms::owner_all);
}

// A relative directory is judged like any other, from the working
// directory.
TEST(Store, ARelativeBlobDirectory) {
  TempDir tmp;
  const fs::path before = fs::current_path();
  fs::current_path(tmp.path());
  auto store = Store::persistent("sub/blobs");
  const auto o = store->offload(records(30));
  fs::current_path(before);
  ASSERT_TRUE(o);
  EXPECT_EQ(slurp(tmp / ("sub/blobs/" + id_of(o->marker) + ".blob")), records(30));
  EXPECT_EQ(fs::status(tmp / "sub/blobs").permissions() & fs::perms::all, fs::perms::owner_all);
}

// Run as root: blob directories that belong to another user, and one that
// another user made again after ours was removed.
TEST(Store, ADirectoryOfAnotherUserGetsNoBlobs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give directories away";
  constexpr uid_t kOther = 65534;
  TempDir tmp;
  const std::string text = records(30);
  const std::string folder = tmp / "folder";
  const std::string dir = folder + "/blobs";

  // Owned by the other user, mode 0700.
  ASSERT_TRUE(test::make_dirs(dir, 0700));
  ASSERT_EQ(::chown(dir.c_str(), kOther, kOther), 0);
  EXPECT_FALSE(Store::persistent(dir)->offload(text).has_value());
  EXPECT_TRUE(names_in(dir).empty());
  fs::remove_all(folder);

  // The takeover: after the first offload the folder goes (a cleaner of
  // temporary files), and the other user makes it again, open to all,
  // before the store does.
  auto store = Store::persistent(dir);
  const auto o = store->offload(text);
  ASSERT_TRUE(o);
  fs::remove_all(folder);
  for (const std::string& d : {folder, dir}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(d.c_str(), 0777), 0);
    ASSERT_EQ(::chown(d.c_str(), kOther, kOther), 0);
  }
  EXPECT_FALSE(store->holds(o->marker, text));
  EXPECT_FALSE(store->offload(text).has_value());
  EXPECT_FALSE(store->offload(records(40)).has_value());
  EXPECT_TRUE(names_in(dir).empty());
  // Only the folder is theirs: the store's own directory in it is refused
  // too, since they may swap it.
  fs::remove_all(dir);
  EXPECT_FALSE(store->offload(text).has_value());
  EXPECT_TRUE(!fs::exists(dir) || names_in(dir).empty());
}

// A write whose read-back fails removes the file only while it is the one
// this write put there.
TEST(Store, AFailedReadBackRemovesOnlyItsOwnFile) {
  const std::string text = records(30);  // indented
  const std::string other_sound = records_compact(30);  // the same canonical text
  struct Case {
    const char* name;
    // What another process does between the write and the read-back.
    std::function<void(const std::string& path)> meddle;
    bool stays;
  };
  const Case cases[] = {
      {"another sound blob takes the name",
       [&](const std::string& path) {
         spill(path + ".theirs", other_sound);
         fs::rename(path + ".theirs", path);
       },
       true},
      {"a file of other bytes takes the name",
       [&](const std::string& path) {
         spill(path + ".theirs", "not a blob");
         fs::rename(path + ".theirs", path);
       },
       true},
      {"our file is cut short in place",
       [&](const std::string& path) { fs::resize_file(path, 10); }, false},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Store::Options options;
    options.after_write = [&](const std::string& dir, const std::string& name) { c.meddle(files::join(dir, name)); };
    auto store = Store::persistent(tmp.path(), Store::kDefaultTtl, options);
    EXPECT_FALSE(store->offload(text).has_value()) << c.name;
    const std::string blob = tmp / (offload::id_of(offload::canonical_of(text)) + ".blob");
    EXPECT_EQ(fs::exists(blob), c.stays) << c.name;
    EXPECT_EQ(store->memory_entries(), 0u) << c.name;
  }
}

TEST(Store, ADirectoryWithANulByteGetsNothing) {
  TempDir tmp;
  auto store = Store::persistent(tmp.path() + std::string("/cut\0/blobs", 12));
  EXPECT_FALSE(store->offload(records(30)).has_value());
  EXPECT_TRUE(names_in(tmp.path()).empty());
}

TEST(Store, DirectoryThatCannotBeCreated) {
  TempDir tmp;
  spill(tmp / "file", "x");
  auto store = Store::persistent(tmp / "file/blobs");
  EXPECT_FALSE(store->offload(records(30)).has_value());
  EXPECT_FALSE(store->offload(std::string(2000, 'q')).has_value());
  EXPECT_EQ(store->memory_entries(), 0u);
  EXPECT_EQ(store->memory_bytes(), 0u);
}

TEST(Store, ReadOnlyDirectory) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only directories";
  TempDir tmp;
  auto store = Store::persistent(tmp.path());
  fs::permissions(tmp.path(), fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(store->offload(records(30)).has_value());
  EXPECT_EQ(store->memory_entries(), 0u);
}

// Makes every write past `bytes` of a file fail (EFBIG), also for root.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &old_);
    struct rlimit lim = old_;
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_;
  void (*old_handler_)(int);
};

TEST(Store, FailingWritesLeaveNothingAndKeepWhatAnEarlierOffloadStored) {
  TempDir tmp;
  auto store = Store::persistent(tmp.path());
  const std::string small = records(20);    // under 1 KB
  const std::string large = records(200);   // several KB
  ASSERT_LT(small.size(), 1000u);
  const auto first = store->offload(small);
  ASSERT_TRUE(first);
  const std::string blob = tmp / (id_of(first->marker) + ".blob");

  {
    FileSizeLimit limit(1000);
    // A new text: no stub, no entry, no file at all.
    EXPECT_FALSE(store->offload(large).has_value());
    EXPECT_EQ(store->memory_entries(), 1u);
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{id_of(first->marker) + ".blob"});

    // The same canonical text as the first, written larger (indented
    // further): the failure leaves the first offload's entry and file.
    std::string padded = small;
    padded.insert(1, 1000, ' ');
    EXPECT_FALSE(store->offload(padded).has_value());
  }
  EXPECT_EQ(store->resolve(first->marker), small);
  EXPECT_TRUE(store->covers(first->marker, small));
  EXPECT_EQ(slurp(blob), small);
  EXPECT_EQ(names_in(tmp.path()).size(), 1u);
  EXPECT_EQ(Store::persistent(tmp.path())->resolve(first->marker), small);
}

TEST(Store, TemporaryNamesAlreadyTakenAreSkipped) {
  TempDir tmp;
  auto store = Store::persistent(tmp.path());
  const std::string text = records(30);
  const std::string id = offload::hash(offload::canonical_of(text)).substr(0, 16);
  // The next ten numbers are taken by someone else's files.
  const std::uint64_t next = offload::write_atomic_seq.load();
  for (std::uint64_t n = next; n < next + 10; ++n)
    spill(tmp / (id + ".blob." + std::to_string(n) + ".tmp"), "not ours");
  const auto o = store->offload(text);
  ASSERT_TRUE(o);
  EXPECT_EQ(slurp(tmp / (id + ".blob")), text);
  for (std::uint64_t n = next; n < next + 10; ++n)
    EXPECT_EQ(slurp(tmp / (id + ".blob." + std::to_string(n) + ".tmp")), "not ours");
  EXPECT_EQ(names_in(tmp.path()).size(), 11u);
}

TEST(Store, MemoryIsBounded) {
  Store::Options small;
  small.memory_cap = 8 * 1024;
  std::vector<std::string> texts;
  for (int i = 0; i < 20; ++i) texts.push_back(std::string(1000, static_cast<char>('A' + i)));

  auto memory = Store::make_default(small);
  std::vector<std::string> markers;
  for (const std::string& t : texts) {
    const auto o = memory->offload(t);
    ASSERT_TRUE(o);
    EXPECT_TRUE(memory->covers(o->marker, t));  // resolves when returned
    markers.push_back(o->marker);
    EXPECT_LE(memory->memory_bytes(), small.memory_cap);
  }
  EXPECT_LT(memory->memory_entries(), texts.size());
  EXPECT_FALSE(memory->resolve(markers.front()).has_value());  // evicted, and no file holds it
  EXPECT_EQ(memory->resolve(markers.back()), texts.back());

  // With a directory, evicted texts still resolve from their files.
  TempDir tmp;
  auto disk = Store::persistent(tmp.path(), Store::kDefaultTtl, small);
  for (const std::string& t : texts) ASSERT_TRUE(disk->offload(t));
  EXPECT_LE(disk->memory_bytes(), small.memory_cap);
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(disk->resolve(markers[i]), texts[i]);

  // One text larger than the cap is kept while it is the newest.
  const std::string huge(20000, 'h');
  const auto h = memory->offload(huge);
  ASSERT_TRUE(h);
  EXPECT_EQ(memory->resolve(h->marker), huge);
}

// A host resends its conversation, so the same text comes back while the
// store holds it: it must behave as a fresh offload of it would.
TEST(Store, TheSameTextAgain) {
  const std::string text = records(30);

  // In memory: one entry, charged once, and the newest again, so a later
  // text evicts what was older instead.
  Store::Options options;
  options.memory_cap = 3 * text.size();
  auto memory = Store::make_default(options);
  const auto first = memory->offload(text);
  ASSERT_TRUE(first);
  const auto other = memory->offload(records(30, "other"));
  ASSERT_TRUE(other);
  const std::size_t bytes = memory->memory_bytes();
  EXPECT_EQ(memory->offload(text), first);
  EXPECT_EQ(memory->memory_entries(), 2u);
  EXPECT_EQ(memory->memory_bytes(), bytes);
  ASSERT_TRUE(memory->offload(records(40, "third")));
  EXPECT_EQ(memory->resolve(first->marker), text);
  EXPECT_FALSE(memory->resolve(other->marker).has_value());

  // On disk: the blob's age starts again; a blob removed or changed behind
  // the store's back is written anew.
  TempDir tmp;
  auto disk = Store::persistent(tmp.path());
  const auto o = disk->offload(text);
  ASSERT_TRUE(o);
  const std::string blob = tmp / (id_of(o->marker) + ".blob");
  const std::vector<std::pair<const char*, std::function<void()>>> cases = {
      {"blob as written", [] {}},
      {"blob removed", [&] { fs::remove(blob); }},
      {"blob changed", [&] { spill(blob, records(30, "forged")); }},
      {"blob cut short", [&] { spill(blob, text.substr(0, text.size() - 1)); }},
  };
  for (const auto& [name, damage] : cases) {
    damage();
    if (files::status(blob)) {
      ASSERT_TRUE(files::set_modified(blob, files::Clock::now() - std::chrono::hours(1)));
    }
    EXPECT_EQ(disk->offload(text), o) << name;
    EXPECT_EQ(slurp(blob), text) << name;
    EXPECT_LT(files::Clock::now() - files::status(blob)->modified, std::chrono::minutes(1)) << name;
    EXPECT_EQ(names_in(tmp.path()), std::vector<std::string>{id_of(o->marker) + ".blob"}) << name;
    EXPECT_EQ(disk->memory_entries(), 1u) << name;
    EXPECT_EQ(Store::persistent(tmp.path())->resolve(o->marker), text) << name;
  }
}

TEST(Store, ConcurrentOffloads) {
  TempDir tmp;
  Store::Options options;
  options.memory_cap = 16 * 1024;  // small, so some lookups go to the files
  auto stores = {Store::make_default(options),
                 Store::persistent(tmp.path(), Store::kDefaultTtl, options)};
  for (const std::shared_ptr<Store>& store : stores) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&store, &failures, t] {
        for (int i = 0; i < 12; ++i) {
          // Shared texts in two spellings of one canonical text, and texts
          // of this thread alone.
          std::string text;
          switch (i % 3) {
            case 0: text = records(20 + i % 4); break;
            case 1: text = records_compact(20 + i % 4); break;
            default: text = records(20, "t" + std::to_string(t) + "-" + std::to_string(i)); break;
          }
          const auto o = store->offload(text);
          if (!o || !store->covers(o->marker, text)) ++failures;
        }
      });
    }
    for (std::thread& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0) << (store->dir() ? "disk" : "memory");
  }
  // Every file left is a whole blob named by its content.
  for (const std::string& name : names_in(tmp.path())) {
    ASSERT_TRUE(name.ends_with(".blob")) << name;
    const std::string content = slurp(tmp / name);
    EXPECT_EQ(offload::hash(offload::canonical_of(content)).substr(0, 16) + ".blob", name);
  }
}

}  // namespace
}  // namespace qb
