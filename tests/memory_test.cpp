#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rewrite/memory.h"

namespace qb::proxy {
namespace {

TEST(FreezeState, StartsEmptyWithGuardOnAndBoundFour) {
  FreezeState f;
  EXPECT_EQ(f.frozen_size(), 0u);
  EXPECT_EQ(f.booked_size(), 0u);
  EXPECT_EQ(f.kept_size(), 0u);
  EXPECT_EQ(f.turn_bound, 4u);
  EXPECT_TRUE(f.cache_guard);
}

TEST(FreezeState, BookOnceAnswersTrueOnlyFirstTimeUntilEmptied) {
  FreezeState f;
  EXPECT_TRUE(f.book_once("k"));
  EXPECT_FALSE(f.book_once("k"));
  EXPECT_FALSE(f.book_once("k"));
  EXPECT_TRUE(f.book_once("other"));
  f.bound(100, 2);  // two keys reached the set limit
  EXPECT_TRUE(f.book_once("k"));
}

TEST(FreezeState, BoundEmptiesAWholeCollectionOnlyAtItsLimit) {
  FreezeState f;
  for (int i = 0; i < 99999; ++i) f.store(std::to_string(i), KEPT_FROZEN);
  f.bound(100000, 500000);
  EXPECT_EQ(f.frozen_size(), 99999u);
  f.store("one more", KEPT_FROZEN);
  f.bound(100000, 500000);
  EXPECT_EQ(f.frozen_size(), 0u);

  for (int i = 0; i < 499999; ++i) f.book_once(std::to_string(i));
  for (int i = 0; i < 500000; ++i) f.mark_kept(std::to_string(i));
  f.bound(100000, 500000);
  EXPECT_EQ(f.booked_size(), 499999u);
  EXPECT_EQ(f.kept_size(), 0u);
}

TEST(FreezeState, StoreReplacesButAnEarlierReaderKeepsItsEntry) {
  FreezeState f;
  Frozen a{"wire-a", "nested", "cert", 10, 4, 3, true, true, ""};
  f.store("k", a);
  auto held = f.find("k");
  ASSERT_TRUE(held);
  f.store("k", Frozen{"wire-b", "columnar", "cert", 10, 5, 3, true, true, ""});
  f.bound(1, 1);  // clears the map too
  EXPECT_EQ(*held, a);
  EXPECT_EQ(f.find("k"), nullptr);
}

TEST(FreezeState, ByteCapEvictsTheEntriesStoredLongestAgo) {
  FreezeState f;
  const auto entry = [](char c) {
    return Frozen{std::string(1000, c), "nested", "cert", 10, 4, 3, true, true, ""};
  };
  f.store("a", entry('a'));
  const std::size_t one = f.frozen_bytes();
  EXPECT_GT(one, 1000u);
  f.byte_cap = 3 * one;
  f.store("b", entry('b'));
  f.store("c", entry('c'));
  f.store("a", entry('A'));  // replacing makes "a" the newest
  f.store("d", entry('d'));  // over the cap: "b", stored longest ago, goes
  EXPECT_EQ(f.find("b"), nullptr);
  for (const char* key : {"a", "c", "d"}) EXPECT_NE(f.find(key), nullptr) << key;
  EXPECT_EQ(f.find("a")->wire, std::string(1000, 'A'));
  EXPECT_EQ(f.frozen_bytes(), 3 * one);
  // Kept entries share one instance and cost only their key and slot.
  f.store("kept", KEPT_FROZEN);
  EXPECT_EQ(f.find("c"), nullptr);
  EXPECT_LT(f.frozen_bytes(), 3 * one);
  // An entry larger than the cap stays until the next one is stored.
  f.store("huge", Frozen{std::string(10 * one, 'h'), "nested", "cert", 10, 4, 3, true, true, ""});
  EXPECT_EQ(f.frozen_size(), 1u);
  EXPECT_NE(f.find("huge"), nullptr);
  f.store("e", entry('e'));
  EXPECT_EQ(f.find("huge"), nullptr);
  EXPECT_EQ(f.frozen_bytes(), one);
  f.bound(1, 100);  // emptied whole at its entry limit
  EXPECT_EQ(f.frozen_bytes(), 0u);
  EXPECT_EQ(f.frozen_size(), 0u);
}

// An entry may stay for the whole session. Much room beyond its text (a
// wire written into a buffer sized for the whole block, a note whose last
// append doubled its buffer) is given back; a little is left rather than
// copied away; and whatever room stays is charged against the cap, as for
// an entry stored shared just as it was made.
TEST(FreezeState, AnEntryIsChargedForTheRoomItsTextsHold) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t room;  // reserved beyond the size
    bool shared;       // stored through the shared form, as made
    bool given_back;   // else the text is moved, not copied
  };
  const Case cases[] = {
      {"much room", 100'000, 200'000, false, true},
      {"a little room", 100'000, 40, false, false},
      {"much room, shared as made", 100'000, 200'000, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string wire;
    wire.reserve(c.size + c.room);
    wire.assign(c.size, 'w');
    const char* const buffer = wire.data();
    Frozen entry{std::move(wire), "nested", std::string(64, 'c'), 10, 4, 3, true, false,
                 "<<qbload:0123456789abcdef>>"};
    FreezeState f;
    if (c.shared) {
      f.store("0123456789abcdef", std::make_shared<const Frozen>(std::move(entry)));
    } else {
      f.store("0123456789abcdef", std::move(entry));
    }
    const auto stored = f.find("0123456789abcdef");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->wire, std::string(c.size, 'w'));
    if (c.given_back) {
      EXPECT_LT(stored->wire.capacity(), c.size + c.size / 16);
    } else {
      EXPECT_EQ(stored->wire.data(), buffer);
    }
    EXPECT_GE(f.frozen_bytes(), stored->wire.capacity() + stored->cert.capacity() +
                                    stored->marker.capacity());
  }
}

TEST(PushKept, ReportsAKeyOnceWithItsFirstReason) {
  FreezeState f;
  std::vector<BlockStat> rows;
  push_kept(rows, f, "k", "detector", 120, 7);
  push_kept(rows, f, "k", "no_saving", 120, 7);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (BlockStat{"k", "kept", "", "detector", 120, 120, 7, true, true}));
  // Neither the frozen map nor the booked set is touched.
  EXPECT_EQ(f.frozen_size(), 0u);
  EXPECT_TRUE(f.book_once("k"));
}

TEST(BlockKey, HashesTheExactTextNotItsJsonContent) {
  EXPECT_EQ(block_key("").size(), 16u);
  // BLAKE3("") begins af1349b9f5f9a1a6.
  EXPECT_EQ(block_key(""), "af1349b9f5f9a1a6");
  EXPECT_NE(block_key(R"({"a":1})"), block_key(R"({"a": 1})"));
}

TEST(FreezeState, ConcurrentBookingReportsEachKeyOnce) {
  FreezeState f;
  std::vector<int> firsts(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        const std::string key = std::to_string(i);
        if (f.book_once(key)) ++firsts[t];
        f.store(key, Frozen{key, "nested", "", 1, 1, 1, true, true, ""});
        auto e = f.find(key);
        if (!e || e->wire != key) ADD_FAILURE() << key;
      }
    });
  }
  for (auto& th : threads) th.join();
  int total = 0;
  for (int n : firsts) total += n;
  EXPECT_EQ(total, 1000);
}

}  // namespace
}  // namespace qb::proxy
