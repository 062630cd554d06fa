#include "rewrite/memory.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <random>
#include <utility>
#include <vector>

#include "platform/hashing.h"

namespace qb::proxy {

const Frozen KEPT_FROZEN{};

namespace {

constexpr std::size_t kKeyHexDigits = 16;

std::uint64_t mix(std::uint64_t x) {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

}  // namespace

std::uint64_t detail::random_seed() {
  std::uint64_t seed = 0;
  try {
    std::random_device rd;
    seed = (std::uint64_t{rd()} << 32) ^ rd();
  } catch (...) {
    // No entropy source: the clock still varies the seed between runs.
  }
  seed ^= static_cast<std::uint64_t>(
      std::chrono::steady_clock::now().time_since_epoch().count());
  // Collections made in the same clock tick still get distinct seeds.
  static std::atomic<std::uint64_t> counter{0};
  return mix(seed + 0x9e3779b97f4a7c15ULL * ++counter);
}

namespace {

const std::shared_ptr<const Frozen>& shared_kept() {
  static const std::shared_ptr<const Frozen> kept = std::make_shared<const Frozen>(KEPT_FROZEN);
  return kept;
}

// glibc's cost of one heap block beyond the bytes asked for: an 8-byte
// header, and the block rounded up to 16 bytes.
constexpr std::size_t kBlockOverhead = 16;

// The heap a string holds: its whole capacity and the terminating NUL in one
// block, room it does not use included; nothing while its text fits inside
// the string object itself.
std::size_t held(const std::string& s) {
  static const std::size_t inline_capacity = std::string().capacity();
  return s.capacity() > inline_capacity ? s.capacity() + 1 + kBlockOverhead : 0;
}

// What every entry takes besides its key's text, kept ones included: the
// map's node (a link, the key and the slot), the age list's node (two links
// and a second copy of the key), and the map's buckets, one to two per
// entry.
constexpr std::size_t kMapNode =
    sizeof(void*) + sizeof(std::pair<const std::string, detail::FrozenSlot>) + kBlockOverhead;
constexpr std::size_t kAgeNode = 2 * sizeof(void*) + sizeof(std::string) + kBlockOverhead;
constexpr std::size_t kSlotBytes = kMapNode + kAgeNode + 2 * sizeof(void*);
// A replaced entry's own instance, made by make_shared: the Frozen beside
// its control block (a vtable pointer and two counts).
constexpr std::size_t kSharedBytes = sizeof(Frozen) + 2 * sizeof(void*) + kBlockOverhead;

// The heap an entry holds, so that the cap bounds what the memory really
// keeps whatever room its producers left in the texts. The shared kept
// instance is charged nothing of its own: it exists once.
std::size_t charge_of(const std::string& key, const std::shared_ptr<const Frozen>& entry) {
  std::size_t bytes = kSlotBytes + 2 * held(key);
  if (entry != shared_kept()) {
    bytes += kSharedBytes + held(entry->wire) + held(entry->transform) + held(entry->cert) +
             held(entry->marker);
  }
  return bytes;
}

// Room worth a copy to give back: more than the allocator's rounding
// wastes anyway, and more than a sixteenth of the text, so that the copy
// frees a good part of what the entry would hold.
bool has_room(const std::string& s) {
  const std::size_t room = s.capacity() - s.size();
  return room > 64 && room > s.size() / 16;
}

}  // namespace

std::size_t detail::SeededHash::operator()(std::string_view s) const noexcept {
  std::uint64_t h = seed ^ (s.size() * 0x9e3779b97f4a7c15ULL);
  std::size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, s.data() + i, 8);
    h = mix(h ^ chunk);
  }
  std::uint64_t tail = 0;
  std::memcpy(&tail, s.data() + i, s.size() - i);
  return static_cast<std::size_t>(mix(h ^ tail));
}

std::string block_key(std::string_view text) {
  const hashing::Digest digest = hashing::blake3(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key(kKeyHexDigits, '0');
  for (std::size_t i = 0; i < kKeyHexDigits / 2; ++i) {
    key[2 * i] = kHex[digest[i] >> 4];
    key[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return key;
}

FreezeState::FreezeState()
    : frozen_(0, detail::SeededHash{detail::random_seed()}),
      booked_(0, detail::SeededHash{detail::random_seed()}),
      kept_(0, detail::SeededHash{detail::random_seed()}) {}

void FreezeState::bound(std::uint64_t frozen_limit, std::uint64_t set_limit) {
  {
    std::unique_lock lock(frozen_mu_);
    if (frozen_.size() >= frozen_limit) {
      frozen_.clear();
      ages_.clear();
      frozen_bytes_ = 0;
    }
  }
  {
    std::unique_lock lock(booked_mu_);
    if (booked_.size() >= set_limit) booked_.clear();
  }
  {
    std::unique_lock lock(kept_mu_);
    if (kept_.size() >= set_limit) kept_.clear();
  }
}

std::shared_ptr<const Frozen> share_frozen(Frozen entry) {
  for (std::string* text : {&entry.wire, &entry.transform, &entry.cert, &entry.marker})
    if (has_room(*text)) text->shrink_to_fit();
  return std::make_shared<const Frozen>(std::move(entry));
}

void FreezeState::store(std::string key, Frozen entry) {
  // A kept entry is always the same value: share one instance.
  if (entry == KEPT_FROZEN) return store(std::move(key), shared_kept());
  store(std::move(key), share_frozen(std::move(entry)));
}

void FreezeState::store(std::string key, std::shared_ptr<const Frozen> entry) {
  // Released after the lock: the replaced entry and those evicted.
  std::vector<std::shared_ptr<const Frozen>> released;
  const std::size_t charge = charge_of(key, entry);
  std::unique_lock lock(frozen_mu_);
  auto [it, inserted] = frozen_.try_emplace(key);
  detail::FrozenSlot& slot = it->second;
  if (inserted) {
    slot.age = ages_.insert(ages_.end(), std::move(key));
  } else {
    released.push_back(std::move(slot.entry));
    frozen_bytes_ -= slot.charge;
    // A replaced entry counts as stored now.
    ages_.splice(ages_.end(), ages_, slot.age);
  }
  slot.entry = std::move(entry);
  slot.charge = charge;
  frozen_bytes_ += charge;
  // The entry just stored is the newest: it stays even when it alone is
  // over the cap, so the block it stands for is not decided twice in a row.
  while (frozen_bytes_ > byte_cap && ages_.size() > 1) {
    const auto oldest = frozen_.find(ages_.front());
    frozen_bytes_ -= oldest->second.charge;
    released.push_back(std::move(oldest->second.entry));
    frozen_.erase(oldest);
    ages_.pop_front();
  }
  lock.unlock();
}

std::shared_ptr<const Frozen> FreezeState::find(std::string_view key) const {
  std::shared_lock lock(frozen_mu_);
  auto it = frozen_.find(key);
  return it == frozen_.end() ? nullptr : it->second.entry;
}

bool FreezeState::book_once(std::string_view key) {
  std::unique_lock lock(booked_mu_);
  return booked_.emplace(key).second;
}

bool FreezeState::mark_kept(std::string_view key) {
  std::unique_lock lock(kept_mu_);
  return kept_.emplace(key).second;
}

std::size_t FreezeState::frozen_size() const {
  std::shared_lock lock(frozen_mu_);
  return frozen_.size();
}
std::size_t FreezeState::frozen_bytes() const {
  std::shared_lock lock(frozen_mu_);
  return frozen_bytes_;
}
std::size_t FreezeState::booked_size() const {
  std::shared_lock lock(booked_mu_);
  return booked_.size();
}
std::size_t FreezeState::kept_size() const {
  std::shared_lock lock(kept_mu_);
  return kept_.size();
}

void push_kept(std::vector<BlockStat>& stats, FreezeState& freeze, std::string_view key,
               std::string_view reason, std::uint64_t input_tokens, std::uint64_t atoms) {
  if (!freeze.mark_kept(key)) return;
  BlockStat row;
  row.key = std::string(key);
  row.transform = "kept";
  row.kept_reason = std::string(reason);
  row.input_tokens = input_tokens;
  row.output_tokens = input_tokens;
  row.atoms = atoms;
  row.is_inline = true;
  row.first_seen = true;
  stats.push_back(std::move(row));
}

}  // namespace qb::proxy
