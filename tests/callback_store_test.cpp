#include "offload/callback_store.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "offload/preview.h"

namespace qb {
namespace {

// A host store in memory that records every call it gets.
struct FakeHost {
  std::map<std::string, std::string> kept;
  std::vector<std::string> calls;  // "put:<id>" and "get:<id>"
  bool refuse_put = false;
  std::string get_suffix;  // appended to what get answers

  std::shared_ptr<CallbackStore> store() {
    return std::make_shared<CallbackStore>(
        [this](std::string_view id, std::string_view text) {
          calls.push_back("put:" + std::string(id));
          if (refuse_put) return false;
          kept[std::string(id)] = std::string(text);
          return true;
        },
        [this](std::string_view id) -> std::optional<std::string> {
          calls.push_back("get:" + std::string(id));
          auto it = kept.find(std::string(id));
          if (it == kept.end()) return std::nullopt;
          return it->second + get_suffix;
        });
  }
};

// A JSON array that is comfortably above the offload floor in canonical form,
// written with indentation.
std::string indented_json() {
  std::string s = "[\n";
  for (int i = 0; i < 30; ++i) {
    if (i) s += ",\n";
    s += "  {\n    \"id\": " + std::to_string(i) + ",\n    \"name\": \"user" + std::to_string(i) +
         "\"\n  }";
  }
  return s + "\n]";
}

TEST(CallbackStore, FloorDecidesWhetherTheHostIsAskedAtAll) {
  FakeHost host;
  auto store = host.store();
  EXPECT_FALSE(store->offload(std::string(511, 'x')));
  EXPECT_TRUE(host.calls.empty());
  EXPECT_FALSE(store->prospective_stub_len(std::string(511, 'x')));

  const std::string text(512, 'x');
  auto done = store->offload(text);
  ASSERT_TRUE(done);
  const std::string id = offload::hash(text).substr(0, 16);
  EXPECT_EQ(done->marker, "<<qbload:" + id + ">>");
  EXPECT_TRUE(done->stub.ends_with("\n" + done->marker));
  EXPECT_EQ(host.calls, (std::vector<std::string>{"put:" + id, "get:" + id}));
  EXPECT_EQ(store->prospective_stub_len(text)->first, done->stub.size());
}

TEST(CallbackStore, HostKeepsTheOriginalTextUnderTheCanonicalId) {
  FakeHost host;
  auto store = host.store();
  const std::string text = indented_json();
  auto done = store->offload(text);
  ASSERT_TRUE(done);
  const std::string id = offload::hash(offload::canonical_of(text)).substr(0, 16);
  EXPECT_EQ(done->marker.size(), 27u);
  ASSERT_EQ(host.kept.count(id), 1u);
  EXPECT_EQ(host.kept[id], text);
  EXPECT_EQ(store->resolve(done->marker), text);
  // Same atoms in another key order still count as covered.
  std::string reordered = "[";
  for (int i = 0; i < 30; ++i) {
    if (i) reordered += ",";
    reordered += R"({"name":"user)" + std::to_string(i) + R"(","id":)" + std::to_string(i) + "}";
  }
  reordered += "]";
  EXPECT_TRUE(store->covers(done->marker, reordered));
  EXPECT_FALSE(store->covers(done->marker, "[1,2,3]"));
}

TEST(CallbackStore, RefusalsAndAlteredReadBacksFailTheOffload) {
  {
    FakeHost host;
    host.refuse_put = true;
    auto store = host.store();
    EXPECT_FALSE(store->offload(indented_json()));
    ASSERT_EQ(host.calls.size(), 1u);  // no get after a refused put
    EXPECT_TRUE(host.calls[0].starts_with("put:"));
  }
  {
    FakeHost host;
    host.get_suffix = "\n";
    auto store = host.store();
    EXPECT_FALSE(store->offload(indented_json()));
    EXPECT_EQ(host.kept.size(), 1u);  // nothing is taken back from the host
  }
}

TEST(CallbackStore, MarkersOfAnotherShapeNeverReachTheHost) {
  FakeHost host;
  auto store = host.store();
  const std::string text(600, 'y');
  auto done = store->offload(text);
  ASSERT_TRUE(done);
  host.calls.clear();
  for (std::string_view bad : {"<<qbload:0123456789abcdef", "qbload:0123456789abcdef>>", "<<qb>>",
                               ""}) {
    EXPECT_FALSE(store->covers(bad, text)) << bad;
    EXPECT_FALSE(store->resolve(bad)) << bad;
  }
  EXPECT_TRUE(host.calls.empty());
  // Any inner text of a well-shaped marker goes to the host unchecked.
  EXPECT_FALSE(store->resolve("<<qbload:../x>>"));
  EXPECT_EQ(host.calls, std::vector<std::string>{"get:../x"});
}

TEST(CallbackStore, EmptyCallablesRefuse) {
  CallbackStore store(nullptr, nullptr);
  EXPECT_FALSE(store.offload(std::string(600, 'z')));
  EXPECT_FALSE(store.resolve("<<qbload:0123456789abcdef>>"));
  EXPECT_FALSE(store.covers("<<qbload:0123456789abcdef>>", "z"));
}

// A caller that already built the preview hands it over; the stub must be the
// one the store would have built, for the host's store and the built-in one.
TEST(CallbackStore, AGivenPreviewMakesTheSameStub) {
  const std::string text = indented_json();
  const std::string canonical = offload::canonical_of(text);
  const std::string preview = offload::preview(canonical);
  FakeHost host;
  const std::shared_ptr<OffloadStore> stores[] = {host.store(), Store::make_default()};
  for (const auto& store : stores) {
    const auto given = store->offload_previewed(text, canonical, preview);
    ASSERT_TRUE(given);
    EXPECT_EQ(given, store->offload(text));
    EXPECT_EQ(store->resolve(given->marker), text);
  }
}

}  // namespace
}  // namespace qb
