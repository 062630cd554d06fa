// Offloading in qb_rewrite, seen from the host: which stores a rewrite
// offloads into, that a text is kept only for a marker the reply carries,
// and that a marker is sent again only while its text can be read back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "platform/files.h"
#include "platform/json.h"
#include "quillbrook.h"
#include "temp_dir.h"
#include "tool_outputs.h"

namespace {

namespace fs = std::filesystem;
using qb::json::Value;
using qb::test::TempDir;

const std::uint8_t* bytes(std::string_view s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::string rewrite(Session* s, std::string_view request) {
  std::size_t len = 0;
  std::uint8_t* buf = qb_rewrite(s, bytes(request), request.size(), &len);
  EXPECT_NE(buf, nullptr);
  std::string text(reinterpret_cast<char*>(buf), len);
  qb_free(buf, len);
  return text;
}

// A build log: text the engine would offload, but which no content table
// previews, so a rewrite keeps it in full.
std::string build_log() {
  std::string log;
  for (int i = 0; i < 300; ++i) {
    log.append("[worker ").append(std::to_string(i % 7)).append("] compiled unit ");
    log.append(std::to_string(i * 37 % 1009)).append(" in ").append(std::to_string(i % 13 + 2));
    log.append(" ms, cache ").append(i % 3 ? "hit" : "miss").append("\n");
  }
  return log;
}

// Every marker id the text carries, in order.
std::vector<std::string> marker_ids(std::string_view text) {
  std::vector<std::string> ids;
  for (std::size_t at = text.find("<<qbload:"); at != std::string_view::npos;
       at = text.find("<<qbload:", at + 1)) {
    ids.emplace_back(text.substr(at + 9, 16));
  }
  return ids;
}

// The rewritten request of a reply, without the statistics.
std::string request_part(const std::string& reply) { return reply.substr(0, reply.find(",\"stats\"")); }

std::set<std::string> blob_ids(const std::string& dir) {
  std::set<std::string> ids;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.size() == 21 && name.ends_with(".blob")) ids.insert(name.substr(0, 16));
  }
  return ids;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A host store behind the C callbacks; `refuse_put` makes it keep nothing,
// `refuse_first` makes its first puts keep nothing.
struct HostStore {
  std::mutex mu;
  std::map<std::string, std::string> kept;
  int puts = 0;
  bool refuse_put = false;
  int refuse_first = 0;
};

extern "C" int offload_test_put(void* user, const std::uint8_t* id, std::size_t id_len,
                                const std::uint8_t* text, std::size_t text_len) {
  auto* h = static_cast<HostStore*>(user);
  std::lock_guard lock(h->mu);
  ++h->puts;
  if (h->refuse_put || h->puts <= h->refuse_first) return 0;
  h->kept[std::string(reinterpret_cast<const char*>(id), id_len)] =
      std::string(reinterpret_cast<const char*>(text), text_len);
  return 1;
}

extern "C" const std::uint8_t* offload_test_get(void* user, const std::uint8_t* id, std::size_t id_len,
                                                std::size_t* out_len) {
  auto* h = static_cast<HostStore*>(user);
  std::lock_guard lock(h->mu);
  auto it = h->kept.find(std::string(reinterpret_cast<const char*>(id), id_len));
  if (it == h->kept.end()) return nullptr;
  *out_len = it->second.size();
  return reinterpret_cast<const std::uint8_t*>(it->second.data());
}

Session* host_session(HostStore& host) {
  const std::string config = R"({"resolver":"quillbrook_resolve"})";
  return qb_session_new_with_store(bytes(config), config.size(), &host, offload_test_put, offload_test_get);
}

Session* blob_session(const std::string& dir) {
  const std::string config = R"({"resolver":"quillbrook_resolve","offload_dir":")" + dir + "\"}";
  return qb_session_new(bytes(config), config.size());
}

TEST(RewriteOffload, OnlyIntoAStoreTheHostCanRead) {
  const std::string req = qb::test::anthropic({qb::test::issues(60)});
  // The memory-only store is the library's own: its sessions send no marker.
  const std::string config = R"({"resolver":"quillbrook_resolve"})";
  Session* memory = qb_session_new(bytes(config), config.size());
  const std::string kept = rewrite(memory, req);
  EXPECT_TRUE(marker_ids(kept).empty());
  EXPECT_EQ(kept.find("\"offload\""), std::string::npos);
  qb_session_free(memory);

  TempDir tmp;
  Session* blobs = blob_session(tmp.path());
  const std::string sent = rewrite(blobs, req);
  ASSERT_EQ(marker_ids(sent).size(), 1u);
  EXPECT_EQ(blob_ids(tmp.path()), std::set<std::string>{marker_ids(sent)[0]});
  qb_session_free(blobs);

  HostStore host;
  Session* hosted = host_session(host);
  EXPECT_EQ(rewrite(hosted, req), sent);
  EXPECT_EQ(host.kept.size(), 1u);
  qb_session_free(hosted);
}

TEST(RewriteOffload, KeepsOnlyTheTextsWhoseMarkersAreSent) {
  // The records are offloaded; the log and the small records would be
  // offloaded by the engine too, but the rewrite keeps them in full.
  const std::string req = qb::test::anthropic({build_log(), qb::test::issues(60), build_log() + "done\n"});
  TempDir tmp;
  Session* blobs = blob_session(tmp.path());
  const std::string reply = rewrite(blobs, req);
  const std::vector<std::string> sent = marker_ids(reply);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(blob_ids(tmp.path()), std::set<std::string>(sent.begin(), sent.end()));
  qb_session_free(blobs);

  HostStore host;
  Session* hosted = host_session(host);
  EXPECT_EQ(rewrite(hosted, req), reply);
  EXPECT_EQ(host.puts, 1);
  ASSERT_EQ(host.kept.size(), 1u);
  EXPECT_EQ(host.kept.begin()->first, sent[0]);
  qb_session_free(hosted);
}

TEST(RewriteOffload, AMarkerIsSentAgainOnlyWhileItsTextReadsBack) {
  const std::string block = qb::test::issues(60);
  const std::string req = qb::test::anthropic({block});
  struct Case {
    const char* name;
    void (*spoil)(const std::string& blob);
  };
  const Case cases[] = {
      {"intact", [](const std::string&) {}},
      {"removed", [](const std::string& blob) { fs::remove(blob); }},
      {"cut short", [](const std::string& blob) { fs::resize_file(blob, 100); }},
      {"changed", [](const std::string& blob) { std::ofstream(blob, std::ios::binary) << "[]"; }},
      {"expired",
       [](const std::string& blob) {
         qb::files::set_modified(blob, std::chrono::system_clock::now() - std::chrono::hours(25));
       }},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    Session* s = blob_session(tmp.path());
    const std::string first = rewrite(s, req);
    ASSERT_EQ(marker_ids(first).size(), 1u) << c.name;
    const std::string blob = tmp / (marker_ids(first)[0] + ".blob");
    c.spoil(blob);
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
    // The same reply, and a blob that holds the block and has a fresh age.
    const std::string again = rewrite(s, req);
    EXPECT_EQ(request_part(again), request_part(first)) << c.name;
    EXPECT_EQ(read(blob), block) << c.name;
    const auto st = qb::files::status(blob);
    ASSERT_TRUE(st) << c.name;
    EXPECT_GT(st->modified, before) << c.name;
    qb_session_free(s);
  }

  // A directory that can no longer hold the blob: the block is decided again
  // and, unable to offload, gets its wire rather than a dead marker.
  TempDir tmp;
  const std::string dir = tmp / "blobs";
  Session* s = blob_session(dir);
  ASSERT_EQ(marker_ids(rewrite(s, req)).size(), 1u);
  fs::remove_all(dir);
  std::ofstream(dir) << "not a directory";
  const std::string stale = rewrite(s, req);
  EXPECT_TRUE(marker_ids(stale).empty());
  EXPECT_NE(stale.find(R"("transforms":["nested"])"), std::string::npos);
  qb_session_free(s);

  // A host store that lost the text is given it again.
  HostStore host;
  Session* hosted = host_session(host);
  const std::string first = rewrite(hosted, req);
  host.kept.clear();
  const std::string again = rewrite(hosted, req);
  EXPECT_EQ(request_part(again), request_part(first));
  EXPECT_EQ(host.kept.size(), 1u);
  EXPECT_EQ(host.puts, 2);
  qb_session_free(hosted);
}

TEST(RewriteOffload, ARemovedBlobDirectoryIsMadeAgain) {
  const std::string first_block = qb::test::issues(60);
  const std::string req = qb::test::anthropic({first_block});
  TempDir tmp;
  const std::string dir = tmp / "blobs";
  Session* s = blob_session(dir);
  const std::string first = rewrite(s, req);
  ASSERT_EQ(marker_ids(first).size(), 1u);
  const std::string first_blob = dir + "/" + marker_ids(first)[0] + ".blob";

  // The model already holds the marker: the same bytes go out again, and
  // the marker resolves again.
  fs::remove_all(dir);
  EXPECT_EQ(request_part(rewrite(s, req)), request_part(first));
  EXPECT_EQ(read(first_blob), first_block);
  EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all);

  // Offloading goes on for outputs that come later.
  fs::remove_all(dir);
  const std::string next_block = qb::test::issues(90);
  const std::string later = rewrite(s, qb::test::anthropic({first_block, next_block}));
  const std::vector<std::string> ids = marker_ids(later);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0], marker_ids(first)[0]);
  EXPECT_EQ(read(first_blob), first_block);
  EXPECT_EQ(read(dir + "/" + ids[1] + ".blob"), next_block);
  qb_session_free(s);
}

// Between two rewrites the blob directory, or the way to it, is opened to
// others: the stub is not sent again, nothing is written there or where a
// link placed on the way points, and no error is answered.
TEST(RewriteOffload, NoBlobsWhereAnotherUserCouldReachThem) {
  struct Case {
    const char* name;
    bool needs_root;
    std::function<void(const std::string& folder, const std::string& dir)> meddle;
  };
  const Case cases[] = {
      {"the directory opened to all", false,
       [](const std::string&, const std::string& dir) { fs::permissions(dir, fs::perms::all); }},
      // A cleaner removes the folder; another user makes it again, open to
      // all, before the proxy does.
      {"the folder taken over by another user", true,
       [](const std::string& folder, const std::string& dir) {
         fs::remove_all(folder);
         for (const std::string& d : {folder, dir}) {
           fs::create_directory(d);
           fs::permissions(d, fs::perms::all);
           ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0);
         }
       }},
      // The same, but the folder holds a link named as the blob directory,
      // to a directory of the proxy's user that other programs trust.
      {"the folder taken over with a link to a trusted directory", true,
       [](const std::string& folder, const std::string& dir) {
         fs::remove_all(folder);
         fs::create_directory(folder);
         const std::string victim = fs::path(folder).parent_path() / "victim";
         fs::create_directory(victim);
         ASSERT_EQ(::symlink(victim.c_str(), dir.c_str()), 0);
         ASSERT_EQ(::lchown(dir.c_str(), 65534, 65534), 0);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       }},
  };
  const std::string block = qb::test::issues(60);
  const std::string req = qb::test::anthropic({block});
  for (const Case& c : cases) {
    if (c.needs_root && ::geteuid() != 0) continue;
    TempDir tmp;
    const std::string folder = tmp / "folder";
    const std::string dir = folder + "/blobs";
    Session* s = blob_session(dir);
    const std::string first = rewrite(s, req);
    ASSERT_EQ(marker_ids(first).size(), 1u) << c.name;
    c.meddle(folder, dir);
    const std::set<std::string> there = blob_ids(dir);  // the first blob, unless it went
    const std::string again = rewrite(s, req);
    EXPECT_TRUE(qb::json::parse(again)->find("request")) << c.name << ": " << again;
    EXPECT_TRUE(marker_ids(again).empty()) << c.name;
    const std::string more = rewrite(s, qb::test::anthropic({block, qb::test::issues(90)}));
    EXPECT_TRUE(marker_ids(more).empty()) << c.name;
    EXPECT_EQ(blob_ids(dir), there) << c.name << ": nothing new is written there";
    if (fs::exists(tmp / "victim")) {
      EXPECT_TRUE(fs::is_empty(tmp / "victim")) << c.name;
    }
    qb_session_free(s);
  }
}

TEST(RewriteOffload, AFailedKeepEndsAsAFailedOffload) {
  const std::string req = qb::test::anthropic({qb::test::issues(60), build_log()});
  HostStore refusing;
  refusing.refuse_put = true;
  Session* s = host_session(refusing);
  const std::string reply = rewrite(s, req);
  qb_session_free(s);
  EXPECT_TRUE(marker_ids(reply).empty());
  EXPECT_EQ(refusing.puts, 1);  // only the offload the rewrite chose was tried

  // The same request as a rewrite whose engine never offloads.
  HostStore plain;
  Session* off = host_session(plain);
  ::setenv("QB_OFFLOAD_MODE", "off", 1);
  const std::string without = rewrite(off, req);
  ::unsetenv("QB_OFFLOAD_MODE");
  qb_session_free(off);
  EXPECT_EQ(request_part(reply), request_part(without));

  // A failed keep refuses offloads for its own block only: the next table
  // is offloaded.
  HostStore once;
  once.refuse_first = 1;
  Session* again = host_session(once);
  const std::string second = qb::test::issues(90);
  const std::string both = rewrite(again, qb::test::anthropic({qb::test::issues(60), second}));
  qb_session_free(again);
  EXPECT_EQ(once.puts, 2);
  ASSERT_EQ(marker_ids(both).size(), 1u);
  ASSERT_EQ(once.kept.count(marker_ids(both)[0]), 1u);
  EXPECT_EQ(once.kept[marker_ids(both)[0]], second);
}

}  // namespace
