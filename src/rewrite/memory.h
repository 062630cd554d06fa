// Rewrite memory: what the request rewriter decided for each tool output a
// session has met, keyed by a hash of the output's exact text, so that a
// later request gets the very same replacement without compressing again,
// and so that each block is reported as first seen, and each kept block
// reported at all, once per session. Also the statistics row of one block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace qb::proxy {

// One remembered decision. Never changed once stored: the memory shares it
// immutably, so a reader holding an entry that is later replaced or cleared
// keeps a valid one.
struct Frozen {
  std::string wire;       // the replacement written into the request; empty when kept
  std::string transform;  // its transform id, "offload", or empty when kept
  std::string cert;       // the block's certificate; empty when kept
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;
  std::uint64_t atoms = 0;
  bool rewritten = false;
  bool is_inline = true;  // false only for an offloaded block
  std::string marker;     // the offload marker the wire carries; empty when inline
  friend bool operator==(const Frozen&, const Frozen&) = default;
};

// The entry of a block that was not replaced.
extern const Frozen KEPT_FROZEN;

// The shared form in which the memory keeps a decision. An entry may stay
// for the whole session, so a text that holds much more room than it uses
// (a wire written into a buffer sized for the whole block) is first copied
// to its size; one with little room is moved as it is.
std::shared_ptr<const Frozen> share_frozen(Frozen entry);

// The statistics row of one block in one request.
struct BlockStat {
  std::string key;
  std::string transform;    // transform id, "offload", or "kept"
  std::string cert;         // empty for a kept block
  std::string kept_reason;  // empty when the block was rewritten
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;  // equals input_tokens for a kept block
  std::uint64_t atoms = 0;
  bool is_inline = true;    // false only for an offloaded block
  bool first_seen = false;  // first report of the key in the session
  friend bool operator==(const BlockStat&, const BlockStat&) = default;
};

// The block key: the first 16 of the 64 lowercase hexadecimal digits of the
// BLAKE3 hash of the text exactly as the request shape handed it over (no
// canonicalisation, so the same JSON spaced differently gets another key).
std::string block_key(std::string_view text);

namespace detail {
// Seeded per collection, so that which keys share a bucket differs from one
// collection to the next; only membership ever depends on it.
struct SeededHash {
  using is_transparent = void;
  std::uint64_t seed;
  std::size_t operator()(std::string_view s) const noexcept;
};
// A fresh random seed for one collection.
std::uint64_t random_seed();
struct KeyEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
using KeySet = std::unordered_set<std::string, SeededHash, KeyEq>;
// Keys of the frozen map, oldest stored first.
using Ages = std::list<std::string>;
struct FrozenSlot {
  std::shared_ptr<const Frozen> entry;
  std::size_t charge = 0;  // heap bytes counted against the cap for this entry
  Ages::iterator age;
};
using FrozenMap = std::unordered_map<std::string, FrozenSlot, SeededHash, KeyEq>;
}  // namespace detail

// The per-session memory. Each collection has its own lock; no operation
// holds two of them at once, and none is held while a block is compressed,
// so requests of one session may rewrite on several threads at once.
//
// The frozen map is bounded in bytes as well as in entries: a long-lived
// session meets ever new outputs, and each remembered replacement can be
// tens of kilobytes. What counts against `byte_cap` is the heap an entry
// holds: its texts with any room they have beyond their length, the copies
// of its key and the containers' nodes. Past the cap the entries stored
// longest ago go first; a block whose entry went is simply decided again
// when it returns, to the same replacement.
class FreezeState {
 public:
  static constexpr std::size_t kDefaultByteCap = std::size_t{64} << 20;

  // Empty collections, turn bound 4, cache guard on, the default byte cap.
  FreezeState();
  static FreezeState make_default() { return FreezeState(); }

  FreezeState(const FreezeState&) = delete;
  FreezeState& operator=(const FreezeState&) = delete;

  // Empties each collection that has reached its limit (the frozen map at
  // `frozen_limit` entries, each key set at `set_limit` keys); a collection
  // is only ever emptied whole, never trimmed.
  void bound(std::uint64_t frozen_limit, std::uint64_t set_limit);

  // Inserts or replaces the entry of a key; the first form shares it
  // through share_frozen.
  void store(std::string key, Frozen entry);
  void store(std::string key, std::shared_ptr<const Frozen> entry);
  // A shared reference to the entry of a key, taken under the read lock;
  // null when there is none.
  std::shared_ptr<const Frozen> find(std::string_view key) const;
  // True the first time the key is booked (until the booked set is emptied).
  bool book_once(std::string_view key);
  // True the first time the key is reported as kept.
  bool mark_kept(std::string_view key);

  std::size_t frozen_size() const;
  // The bytes charged for the frozen map's entries: the heap that their keys
  // and texts hold, room included, and what the containers take for each.
  std::size_t frozen_bytes() const;
  std::size_t booked_size() const;
  std::size_t kept_size() const;

  // Recency bound in assistant turns, the cache guard and the frozen map's
  // byte cap. Set at creation; nothing in the library changes them
  // afterwards.
  std::uint32_t turn_bound = 4;
  bool cache_guard = true;
  std::size_t byte_cap = kDefaultByteCap;

 private:
  mutable std::shared_mutex frozen_mu_;
  detail::FrozenMap frozen_;
  detail::Ages ages_;
  std::size_t frozen_bytes_ = 0;
  mutable std::shared_mutex booked_mu_;
  detail::KeySet booked_;
  mutable std::shared_mutex kept_mu_;
  detail::KeySet kept_;
};

// Reports a kept block once per session: appends its row the first time the
// key is met as kept and does nothing afterwards. Storing KEPT_FROZEN for it
// is the caller's step.
void push_kept(std::vector<BlockStat>& stats, FreezeState& freeze, std::string_view key,
               std::string_view reason, std::uint64_t input_tokens, std::uint64_t atoms);

}  // namespace qb::proxy
