// The heap behind the memory caps: the built-in store's memory map and the
// rewrite memory each charge an entry for the heap it holds, the allocator's
// per-block overhead included, so that a cap bounds what a session really
// keeps. A charge that leaves out part of an entry still keeps every count
// under the cap while the heap grows past it, so each structure is filled
// far past a small cap with small entries, where what an entry takes
// besides its texts weighs most, and the heap it then holds is measured.
#include <gtest/gtest.h>

#include <malloc.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "offload/offload.h"
#include "optimize/certificate.h"
#include "rewrite/memory.h"

// Under a sanitizer the allocator is the sanitizer's own, which glibc's
// figures do not see.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QB_HEAP_UNMEASURED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QB_HEAP_UNMEASURED 1
#endif
#endif
#ifdef QB_HEAP_UNMEASURED
constexpr bool kHeapMeasured = false;
#else
constexpr bool kHeapMeasured = true;
#endif

namespace qb {
namespace {

// Bytes in use on glibc's heap, in every arena and in mapped blocks.
double heap_in_use() {
  const struct mallinfo2 m = mallinfo2();
  return static_cast<double>(m.uordblks + m.hblkhd);
}

// Distinct texts of some 600 bytes, just over the offload floor.
std::shared_ptr<void> fill_store(std::size_t cap) {
  Store::Options options;
  options.memory_cap = cap;
  std::shared_ptr<Store> store = Store::make_default(options);
  const std::size_t count = 4 * cap / 600;
  std::string text;
  for (std::size_t i = 0; i < count; ++i) {
    text.assign(std::to_string(i)).append(600, 'x');
    if (!store->offload(text)) ADD_FAILURE() << "offload " << i;
  }
  EXPECT_LT(store->memory_entries(), count / 2);
  return store;
}

// A long session's decisions: small compressed wires, stubs of offloaded
// blocks with their markers, each with its certificate, and kept blocks,
// which hold only their key. The texts' lengths vary, so their blocks fall
// in many of the allocator's size classes.
std::shared_ptr<void> fill_rewrite_memory(std::size_t cap) {
  auto memory = std::make_shared<proxy::FreezeState>();
  memory->byte_cap = cap;
  const std::size_t count = 4 * cap / 600;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string block = "block " + std::to_string(i);
    std::string key = proxy::block_key(block);
    std::string wire(100 + i * 37 % 512, 'w');
    switch (i % 3) {
      case 0:
        memory->store(std::move(key), proxy::Frozen{std::move(wire), "columnar",
                                                    certificate::certify(block), 900, 300, 40,
                                                    true, true, ""});
        break;
      case 1: {
        std::string marker = offload::marker_of(key);
        memory->store(std::move(key), proxy::Frozen{std::move(wire), "offload",
                                                    certificate::certify(block), 9000, 200, 400,
                                                    true, false, std::move(marker)});
        break;
      }
      default:
        memory->store(std::move(key), proxy::KEPT_FROZEN);
        break;
    }
  }
  EXPECT_LT(memory->frozen_size(), count / 2);
  return memory;
}

TEST(HeapUnderCap, AFullStructureHoldsAboutItsCap) {
  if (!kHeapMeasured) {
    GTEST_SKIP() << "a sanitizer's own allocator holds the heap, which mallinfo2 does not see";
  }
  struct Case {
    const char* name;
    std::shared_ptr<void> (*fill)(std::size_t cap);
  };
  const Case cases[] = {
      {"built-in store", fill_store},
      {"rewrite memory", fill_rewrite_memory},
  };
  constexpr std::size_t kCap = std::size_t{16} << 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Whatever the process builds on first use (tables, shared instances)
    // is built before anything is measured.
    c.fill(64 << 10);
    const double before = heap_in_use();
    const std::shared_ptr<void> full = c.fill(kCap);
    const double share = (heap_in_use() - before) / kCap;
    // Above: part of an entry goes uncharged. Well below: the cap was never
    // reached, or entries are charged for more than they hold.
    EXPECT_LE(share, 1.03) << "held " << share * 100 << " % of the cap";
    EXPECT_GE(share, 0.95) << "held " << share * 100 << " % of the cap";
  }
}

}  // namespace
}  // namespace qb
