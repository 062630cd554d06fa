// Offload markers and stores: where a full tool output goes when a stub (a
// preview and a marker) is sent in its place, and how the marker gives it
// back.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "platform/files.h"

namespace qb {

// What a store hands back for an offloaded text: the stub that replaces it
// (a preview, a line feed, the marker) and the marker alone.
struct Offloaded {
  std::string stub;
  std::string marker;
  friend bool operator==(const Offloaded&, const Offloaded&) = default;
};

// Where full outputs go when a stub is sent in their place. One store is
// shared by a session and every engine built for its calls, so every
// operation must be safe to call from several threads at once.
class OffloadStore {
 public:
  virtual ~OffloadStore() = default;
  // Keeps the text and answers its stub and marker; nothing when the text is
  // too small to offload or could not be kept.
  virtual std::optional<Offloaded> offload(std::string_view text) = 0;
  // The text kept under a marker.
  virtual std::optional<std::string> resolve(std::string_view marker) = 0;
  // True when the marker gives back the text's content.
  virtual bool covers(std::string_view marker, std::string_view text) = 0;
  // (stub length, canonical length) that offloading the text would give,
  // without keeping anything.
  virtual std::optional<std::pair<std::uint64_t, std::uint64_t>> prospective_stub_len(
      std::string_view text) = 0;
  // Beyond the contract's four operations (kept first, in their order):
  // `offload(text)`, given what `offload::canonical_of(text)`
  // gives, for a caller that already holds it: a store that derives the
  // canonical form is spared doing it again. Any other store keeps `offload`.
  virtual std::optional<Offloaded> offload_canonical(std::string_view text,
                                                     std::string_view canonical) {
    (void)canonical;
    return offload(text);
  }
  // `offload_canonical`, also given what `offload::preview(canonical)`
  // gives, for a caller that already holds it: a store that builds the stub
  // from the preview is spared building the preview again.
  virtual std::optional<Offloaded> offload_previewed(std::string_view text,
                                                     std::string_view canonical,
                                                     std::string_view preview) {
    (void)preview;
    return offload_canonical(text, canonical);
  }

  // Two steps for a caller that sends a marker only once it has chosen to,
  // so that no text is kept for a marker nobody receives: `stage` answers
  // what `offload_previewed` (without a preview, `offload_canonical`) would,
  // and `commit` then keeps the text under that marker, true when the store
  // gives it back. A store that cannot hold back keeps the text at `stage`
  // already; its `commit` only checks that the marker covers the text.
  virtual std::optional<Offloaded> stage(std::string_view text, std::string_view canonical,
                                         std::optional<std::string_view> preview) {
    return preview ? offload_previewed(text, canonical, *preview)
                   : offload_canonical(text, canonical);
  }
  virtual bool commit(std::string_view marker, std::string_view text) {
    return covers(marker, text);
  }
  // True when the marker, resolved now by whoever serves the store, still
  // gives the text back: the check before a marker sent earlier is sent
  // again. Where kept texts age, a text that holds starts its time anew.
  virtual bool holds(std::string_view marker, std::string_view text) {
    return covers(marker, text);
  }
};

namespace offload {

// Texts whose canonical form is shorter than this are never offloaded.
inline constexpr std::size_t kFloor = 512;
inline constexpr std::string_view kMarkerOpen = "<<qbload:";
inline constexpr std::string_view kMarkerClose = ">>";
inline constexpr std::size_t kMarkerLen = 27;
// The largest text a blob file may hold: longer texts are never written as
// blobs, and a file at a blob's name that is larger is never read. No tool
// output of a request a model takes comes near it (requests are capped at
// tens of megabytes), and it is the allowance one wire decode may spend, so
// reading a blob never holds more than decoding a wire may.
inline constexpr std::size_t kMaxBlobBytes = std::size_t{256} << 20;

// True for exactly 16 ASCII hexadecimal digits (either case): the only
// inner text of a marker that may name a blob file.
bool is_id(std::string_view text);

// The id inside the first "<<qbload:...>>" of a text: a view of its 16
// hexadecimal digits (either case). Nothing when the first marker is not
// well formed.
std::optional<std::string_view> embedded_marker_id(std::string_view text);
// The id of the marker that ends a text the way it ends a stub: a line feed,
// then "<<qbload:", 16 hexadecimal digits (either case) and ">>" as the last
// bytes. Whatever comes before is not looked at, so a preview that quotes
// marker syntax does not hide its stub's own marker. Nothing otherwise.
std::optional<std::string_view> stub_marker_id(std::string_view text);

// The canonical JSON form when the whole text is one JSON value, else the
// text itself.
std::string canonical_of(std::string_view text);
// BLAKE3 of the bytes, 64 lowercase hexadecimal characters.
std::string hash(std::string_view text);
// "<<qbload:" id ">>".
std::string marker_of(std::string_view id);
// The text between "<<qbload:" and ">>" of a whole marker; nothing when the
// marker is shorter than 11 bytes or lacks either end.
std::optional<std::string_view> marker_inner(std::string_view marker);
// The offload id of a canonical text: the first 16 digits of its hash.
std::string id_of(std::string_view canonical);
// The stub and marker of offloading a canonical text under `id`: the stub
// is built from `preview` when given, else from the canonical text.
Offloaded offloaded_as(std::string_view id, std::string_view canonical,
                       std::optional<std::string_view> preview);
// The stub: the preview of the canonical text, a line feed, the marker.
std::string stub_of(std::string_view canonical, std::string_view marker);
// The same stub from that preview.
std::string stub_with(std::string_view preview, std::string_view marker);
// The comparison behind `covers`: for a JSON text, equal content
// fingerprints (a resolved text that is not JSON never matches); for any
// other text, equal bytes.
bool same_content(std::string_view text, std::string_view resolved);
// (stub length, canonical length) of offloading a text; nothing under the
// floor.
std::optional<std::pair<std::uint64_t, std::uint64_t>> prospective_stub_len(
    std::string_view text);
// Sets a file's modification time to now, leaving its access time; errors
// are ignored. A symbolic link at `path` gets the time itself, so no file it
// points to is ever touched.
void touch(const std::string& path);

// Writes `bytes` as the file `name` in `dir` so that the file is either
// absent, as it was, or complete: through a new temporary file beside it,
// named "<name>.<n>.tmp" with n taken from one process-wide counter, synced
// and then renamed over `name`, after which the directory is synced too, so
// that the name survives a crash. The temporary file is created exclusively
// and readable by its owner only; when its name is already taken (by another
// process with the same counter value) the next number is taken. Answers
// which file was written, so that the caller can later tell it from one that
// another writer put under the same name. Nothing on any failure (more than
// kMaxBlobBytes of bytes is one), with the temporary file removed; when only
// the directory's sync fails, the complete file stays under `name` but is not
// known to be durable.
std::optional<files::FileId> write_atomic(const files::Dir& dir, std::string_view name,
                                          std::string_view bytes);
// write_atomic's counter: every blob write of the process takes its value
// and adds one in one step; 0 when the library is loaded, never reset.
extern std::atomic<std::uint64_t> write_atomic_seq;

}  // namespace offload

// The built-in store: a memory map from marker to original text and, when it
// has a directory, one blob file per offload id, "<id>.blob", holding the
// original text byte for byte (the host's resolver reads these files).
//
// Blob files hold whole tool outputs, which may hold secrets, and what a
// blob holds goes to the model as a tool's output: the directory is created
// 0700 when the store creates it, blob files are 0600, and the directory is
// used only while the walk to it passes files::Dir's rule (no other user can
// write, swap or redirect any directory or link on the way, and the
// directory is the process's user's own), judged again at every write and
// read, with every blob reached through the directory's descriptor. A
// directory that fails is treated as one that cannot be made: offloads fail
// and blobs are not read.
//
// The memory map is bounded (Options::memory_cap bytes of heap): past the
// cap the oldest entries go, first those that a blob file also holds, so a
// long session does not keep every text twice. An entry whose offload is
// still running is never evicted, so a returned stub always resolves at the
// moment it is returned; a memory-only entry evicted later no longer does.
class Store final : public OffloadStore {
 public:
  using Ttl = std::chrono::seconds;
  using Clock = std::chrono::system_clock;
  static constexpr Ttl kDefaultTtl{86400};
  static constexpr std::size_t kDefaultMemoryCap = std::size_t{64} << 20;

  struct Options {
    // Heap kept for the memory map: the original texts, and what each entry
    // takes besides.
    std::size_t memory_cap = kDefaultMemoryCap;
    // The wall clock that ages blob files; the system clock when empty.
    std::function<Clock::time_point()> now;
    // Called after a blob is written and before it is read back, with the
    // directory and the blob's name: a test stands in for another process
    // there. Empty in every store the library builds.
    std::function<void(const std::string& dir, const std::string& name)> after_write;
  };

  // Memory only.
  static std::shared_ptr<Store> make_default();
  static std::shared_ptr<Store> make_default(Options options);
  // Keeps blob files in `dir`, created with its parents. A directory that
  // is missing at a blob write (never made, or removed since) is made again
  // then; offloads fail while it cannot be, or while the walk to it fails
  // files::Dir's rule. An empty `dir` is the working directory.
  static std::shared_ptr<Store> persistent(std::string_view dir, Ttl ttl = kDefaultTtl);
  static std::shared_ptr<Store> persistent(std::string_view dir, Ttl ttl, Options options);

  std::optional<Offloaded> offload(std::string_view text) override;
  std::optional<Offloaded> offload_canonical(std::string_view text,
                                             std::string_view canonical) override;
  std::optional<Offloaded> offload_previewed(std::string_view text, std::string_view canonical,
                                             std::string_view preview) override;
  std::optional<std::string> resolve(std::string_view marker) override;
  bool covers(std::string_view marker, std::string_view text) override;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> prospective_stub_len(
      std::string_view text) override;
  // Stages without touching memory or files; refuses what `offload` would
  // refuse before keeping anything (a text under the floor, or one that is
  // not UTF-8 when blob files hold texts).
  std::optional<Offloaded> stage(std::string_view text, std::string_view canonical,
                                 std::optional<std::string_view> preview) override;
  bool commit(std::string_view marker, std::string_view text) override;
  // With a directory, the blob file is what a resolver reads: it must be
  // fresh and hold exactly the text, and is then touched. Without one, the
  // memory map must hold the text.
  bool holds(std::string_view marker, std::string_view text) override;

  const std::optional<std::string>& dir() const { return dir_; }
  Ttl ttl() const { return ttl_; }
  // How many entries the memory map holds and the bytes charged for them.
  std::size_t memory_entries() const;
  std::size_t memory_bytes() const;

 private:
  // Entries in eviction order, oldest first: those a blob file also holds,
  // and those only memory holds.
  using Queue = std::list<std::string>;
  struct Entry {
    std::string text;
    bool settled = false;  // its offload has returned; only settled entries are in a queue
    bool on_disk = false;
    Queue::iterator queued;
  };

  Store(std::optional<std::string> dir, Ttl ttl, Options options);

  // Both offloads; the preview is built from the canonical text unless given.
  std::optional<Offloaded> keep(std::string_view text, std::string_view canonical,
                                std::optional<std::string_view> preview);
  // Keeps the text under `marker` ("<<qbload:" id ">>") in memory and, with
  // a directory, in the id's blob file; true when it reads back.
  bool keep_text(const std::string& id, const std::string& marker, std::string_view text);

  std::optional<std::string> resolve_blob(std::string_view marker) const;
  // The blob directory, while the walk to it passes; `make` makes it again,
  // with its parents, when it is missing.
  std::optional<files::Dir> blob_dir(bool make) const;
  // The blob file of an id, open, when the directory passes its check and
  // the file has not outlived the time-to-live (an expired file is
  // removed); a closed File otherwise.
  files::File fresh_blob(std::string_view id) const;
  Clock::time_point now() const;

  // The heap an entry of this text holds, so that the cap bounds what the
  // map really keeps.
  static std::size_t charge_of(const std::string& text);
  // Under the write lock.
  void unqueue(Entry& e);
  void charge(std::size_t bytes) { bytes_ += bytes; }
  void refund(std::size_t bytes) { bytes_ -= bytes; }
  void evict_over_cap(const std::string& keep);

  std::optional<std::string> dir_;
  Ttl ttl_;
  Options options_;
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, Entry> memory_;  // marker -> original text
  Queue disk_queue_;
  Queue memory_queue_;
  std::size_t bytes_ = 0;
};

}  // namespace qb
