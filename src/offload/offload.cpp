#include "offload/offload.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>

#include "core/atom.h"
#include "core/clmh.h"
#include "offload/preview.h"
#include "platform/files.h"
#include "platform/hashing.h"
#include "platform/json.h"

namespace qb::offload {

bool is_id(std::string_view s) {
  if (s.size() != 16) return false;
  for (char c : s) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::optional<std::string_view> embedded_marker_id(std::string_view text) {
  const std::size_t open = text.find(kMarkerOpen);
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t start = open + kMarkerOpen.size();
  const std::size_t close = text.find(kMarkerClose, start);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view id = text.substr(start, close - start);
  if (!is_id(id)) return std::nullopt;
  return id;
}

std::optional<std::string_view> stub_marker_id(std::string_view text) {
  // The last kMarkerLen bytes, after a line feed.
  if (text.size() <= kMarkerLen || text[text.size() - kMarkerLen - 1] != '\n') return std::nullopt;
  const std::optional<std::string_view> inner = marker_inner(text.substr(text.size() - kMarkerLen));
  if (!inner || !is_id(*inner)) return std::nullopt;
  return inner;
}

std::string canonical_of(std::string_view text) {
  if (auto value = json::parse(text)) return atom::canonicalize(*value);
  return std::string(text);
}

std::string hash(std::string_view text) { return hashing::blake3_hex(text); }

std::string marker_of(std::string_view id) {
  std::string marker;
  marker.reserve(kMarkerOpen.size() + id.size() + kMarkerClose.size());
  marker.append(kMarkerOpen).append(id).append(kMarkerClose);
  return marker;
}

std::optional<std::string_view> marker_inner(std::string_view marker) {
  if (marker.size() < kMarkerOpen.size() + kMarkerClose.size() ||
      !marker.starts_with(kMarkerOpen) || !marker.ends_with(kMarkerClose)) {
    return std::nullopt;
  }
  return marker.substr(kMarkerOpen.size(),
                       marker.size() - kMarkerOpen.size() - kMarkerClose.size());
}

std::string id_of(std::string_view canonical) {
  std::string id = hash(canonical);
  id.resize(16);
  return id;
}

Offloaded offloaded_as(std::string_view id, std::string_view canonical,
                       std::optional<std::string_view> preview) {
  std::string marker = marker_of(id);
  std::string stub = preview ? stub_with(*preview, marker) : stub_of(canonical, marker);
  return Offloaded{std::move(stub), std::move(marker)};
}

std::string stub_of(std::string_view canonical, std::string_view marker) {
  std::string stub = preview(canonical);
  stub.push_back('\n');
  stub.append(marker);
  return stub;
}

std::string stub_with(std::string_view preview, std::string_view marker) {
  std::string stub;
  stub.reserve(preview.size() + 1 + marker.size());
  stub.append(preview).push_back('\n');
  stub.append(marker);
  return stub;
}

bool same_content(std::string_view text, std::string_view resolved) {
  // Equal bytes read the same way, so they have the same fingerprint too;
  // the engine's covers right after an offload always takes this road.
  if (text == resolved) return true;
  if (auto value = json::parse(text)) {
    const auto other = json::parse(resolved);
    // A stored text that is not JSON stands for 32 zero bytes.
    return Clmh::of_value(*value) == (other ? Clmh::of_value(*other) : Clmh{});
  }
  return text == resolved;
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> prospective_stub_len(
    std::string_view text) {
  const std::string canonical = canonical_of(text);
  if (canonical.size() < kFloor) return std::nullopt;
  return std::pair<std::uint64_t, std::uint64_t>{kMarkerLen + 1 + preview(canonical).size(),
                                                 canonical.size()};
}

void touch(const std::string& path) { files::touch_modified(path); }

// Numbers temporary files across every store of the process, so no two
// writes of the process ever share one.
std::atomic<std::uint64_t> write_atomic_seq{0};

std::optional<files::FileId> write_atomic(const files::Dir& dir, std::string_view name,
                                          std::string_view bytes) {
  // A blob that no resolve would read back is not written.
  if (bytes.size() > kMaxBlobBytes) return std::nullopt;
  std::string tmp;
  files::File file;
  // Another process numbers its temporary files from 0 too: a name that is
  // taken is skipped, never shared. The bound only stops a directory full
  // of someone else's files from holding us here.
  for (int attempt = 0; attempt < 64 && !file.is_open(); ++attempt) {
    tmp.assign(name);
    tmp.push_back('.');
    tmp.append(std::to_string(write_atomic_seq.fetch_add(1)));
    tmp.append(".tmp");
    file = dir.create_exclusive(tmp, 0600);
    if (!file.is_open() && errno != EEXIST) return std::nullopt;
  }
  if (!file.is_open()) return std::nullopt;
  // A partial temporary file is removed at once: it would only take space
  // (a full disk is the usual cause) and hold part of a tool output.
  const std::optional<files::FileId> written = file.id();
  if (!written || !file.write_all(bytes) || !file.sync() || !dir.rename_over(tmp, name)) {
    file.close();
    dir.remove_quietly(tmp);
    return std::nullopt;
  }
  // The rename is durable only once the directory is: a crash before that
  // could lose a blob whose marker the model already holds, so a failing
  // sync fails the write like any other. The renamed file is left in place
  // (it is complete, and may replace an earlier blob that a sent marker
  // names); the temporary name is no longer ours to remove.
  const bool durable = dir.sync();
  file.close();
  if (!durable) return std::nullopt;
  return written;
}

}  // namespace qb::offload

namespace qb {

namespace {

// Offloads of one marker run one at a time, in every store of the process,
// so a failing offload can put back what an earlier one stored instead of
// racing it. Markers share a lock only by their hash's bucket.
std::mutex& offload_lock(std::string_view id) {
  static std::array<std::mutex, 64> locks;
  return locks[std::hash<std::string_view>()(id) % locks.size()];
}


// The blob directory is the owner's alone; missing parents are writable by
// their owner only, whatever the umask, since a directory on the way that
// others may write to would make the directory unusable (files::Dir). A
// directory that already exists is left as it is.
std::optional<files::Dir> make_blob_dir(std::string_view dir) {
  return files::Dir::make_private(dir, 0755, 0700);
}

std::string blob_name(std::string_view id) {
  std::string name(id);
  name.append(".blob");
  return name;
}

}  // namespace

Store::Store(std::optional<std::string> dir, Ttl ttl, Options options)
    : dir_(std::move(dir)), ttl_(ttl), options_(std::move(options)) {}

// glibc's cost of one heap block beyond the bytes asked for: an 8-byte
// header, and the block rounded up to 16 bytes.
constexpr std::size_t kBlockOverhead = 16;

std::size_t Store::charge_of(const std::string& text) {
  // Besides the text's own block: the map's node (a link, the cached hash,
  // the marker and the entry), the queue's node (two links and a second
  // copy of the marker), the two markers' own blocks and the buckets.
  constexpr std::size_t kMarkerBlock = offload::kMarkerLen + 1 + kBlockOverhead;
  constexpr std::size_t kOverhead =
      2 * sizeof(void*) + sizeof(std::pair<const std::string, Entry>) + kBlockOverhead +
      2 * sizeof(void*) + sizeof(std::string) + kBlockOverhead + 2 * kMarkerBlock +
      2 * sizeof(void*);
  return text.capacity() + 1 + kBlockOverhead + kOverhead;
}

std::shared_ptr<Store> Store::make_default() { return make_default(Options{}); }

std::shared_ptr<Store> Store::make_default(Options options) {
  return std::shared_ptr<Store>(new Store(std::nullopt, kDefaultTtl, std::move(options)));
}

std::shared_ptr<Store> Store::persistent(std::string_view dir, Ttl ttl) {
  return persistent(dir, ttl, Options{});
}

std::shared_ptr<Store> Store::persistent(std::string_view dir, Ttl ttl, Options options) {
  make_blob_dir(dir);
  return std::shared_ptr<Store>(new Store(std::string(dir), ttl, std::move(options)));
}

Store::Clock::time_point Store::now() const {
  return options_.now ? options_.now() : Clock::now();
}

std::size_t Store::memory_entries() const {
  std::shared_lock lock(mu_);
  return memory_.size();
}

std::size_t Store::memory_bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

void Store::unqueue(Entry& e) {
  if (e.settled) (e.on_disk ? disk_queue_ : memory_queue_).erase(e.queued);
  e.settled = false;
}

void Store::evict_over_cap(const std::string& keep) {
  // `keep` was queued last, so it is met only when nothing older is left.
  auto evict_oldest = [this, &keep](Queue& q) {
    if (q.empty() || q.front() == keep) return false;
    const auto it = memory_.find(q.front());
    refund(charge_of(it->second.text));
    memory_.erase(it);
    q.pop_front();
    return true;
  };
  while (bytes_ > options_.memory_cap) {
    if (!evict_oldest(disk_queue_) && !evict_oldest(memory_queue_)) break;
  }
}

std::optional<files::Dir> Store::blob_dir(bool make) const {
  if (!dir_) return std::nullopt;
  // A directory removed while its store lives (by an operator, or a cleaner
  // of temporary files) is made again as the store first made it: a marker
  // the model already holds is then written under its name again, instead
  // of the block going out another way. What is made is judged like any
  // other directory; what exists and is no directory gets nothing.
  return make ? make_blob_dir(*dir_) : files::Dir::open_private(*dir_);
}

std::optional<Offloaded> Store::offload(std::string_view text) {
  // A text that is not JSON is its own canonical form: it is not copied for
  // that.
  if (std::optional<json::Value> value = json::parse(text)) {
    return offload_canonical(text, atom::canonicalize(*value));
  }
  return offload_canonical(text, text);
}

std::optional<Offloaded> Store::offload_canonical(std::string_view text,
                                                  std::string_view canonical) {
  return keep(text, canonical, std::nullopt);
}

std::optional<Offloaded> Store::offload_previewed(std::string_view text,
                                                  std::string_view canonical,
                                                  std::string_view preview) {
  return keep(text, canonical, preview);
}

std::optional<Offloaded> Store::keep(std::string_view text, std::string_view canonical,
                                     std::optional<std::string_view> preview) {
  if (canonical.size() < offload::kFloor) return std::nullopt;
  const std::string id = offload::id_of(canonical);
  if (!keep_text(id, offload::marker_of(id), text)) return std::nullopt;
  return offload::offloaded_as(id, canonical, preview);
}

std::optional<Offloaded> Store::stage(std::string_view text, std::string_view canonical,
                                      std::optional<std::string_view> preview) {
  if (canonical.size() < offload::kFloor) return std::nullopt;
  if (dir_ && !json::is_utf8(text)) return std::nullopt;
  return offload::offloaded_as(offload::id_of(canonical), canonical, preview);
}

bool Store::commit(std::string_view marker, std::string_view text) {
  const auto inner = offload::marker_inner(marker);
  if (!inner || !offload::is_id(*inner)) return false;
  return keep_text(std::string(*inner), std::string(marker), text);
}

bool Store::keep_text(const std::string& id, const std::string& marker, std::string_view text) {
  std::unique_lock serial(offload_lock(id));

  // An earlier offload of this canonical text leaves a settled entry. It is
  // taken out of its queue first: an entry out of every queue is never
  // evicted, and offloads of one marker run one at a time (`serial`), so its
  // text can be read below without the lock.
  Entry* earlier_entry = nullptr;
  bool earlier_on_disk = false;
  {
    std::unique_lock lock(mu_);
    if (const auto it = memory_.find(marker); it != memory_.end() && it->second.settled) {
      earlier_entry = &it->second;
      earlier_on_disk = earlier_entry->on_disk;
      unqueue(*earlier_entry);
    }
  }
  // A host resends its whole conversation each turn, so the text is often
  // held already, byte for byte: it is then neither copied nor checked again.
  const bool held = earlier_entry != nullptr && earlier_entry->text == text;

  std::optional<std::string> earlier;
  if (!held) {
    // Copied before the lock: the write lock covers only the insertion.
    std::string copy(text);
    std::unique_lock lock(mu_);
    Entry& e = earlier_entry != nullptr ? *earlier_entry : memory_[marker];
    if (earlier_entry != nullptr) {
      // Kept aside so a failure below can put it back.
      refund(charge_of(e.text));
      earlier = std::move(e.text);
    }
    e.text = std::move(copy);
    e.on_disk = false;
    charge(charge_of(e.text));
  }

  bool ok = false;
  bool blob_replaced = false;
  if (!dir_) {
    if (held) {
      ok = true;
    } else {
      std::shared_lock lock(mu_);
      const auto it = memory_.find(marker);
      ok = it != memory_.end() && it->second.text == text;
    }
  } else if (json::is_utf8(text)) {
    // Blob files are read back as UTF-8 text, so other bytes are never written.
    const std::string name = blob_name(id);
    if (const std::optional<files::Dir> dir = blob_dir(/*make=*/true)) {
      files::File blob;
      if (held && earlier_on_disk && (blob = dir->open_regular(name)).holds_exactly(text)) {
        // The blob holds these bytes already: only its age starts again, as
        // writing it anew would have done.
        blob.touch_modified();
        ok = true;
      } else if (const std::optional<files::FileId> written = offload::write_atomic(*dir, name, text)) {
        blob_replaced = true;
        if (options_.after_write) options_.after_write(*dir_, name);
        ok = dir->open_regular(name).holds_exactly(text);
        // What does not read back is removed only while it is the file this
        // write put there: by now the name may hold another writer's blob,
        // whose marker that writer may have sent.
        if (!ok) dir->remove_if_same(name, *written);
      }
    }
  }

  std::unique_lock lock(mu_);
  const auto it = memory_.find(marker);
  Entry& e = it->second;
  if (!ok) {
    if (earlier_entry == nullptr) {
      refund(charge_of(e.text));
      memory_.erase(it);
      return false;
    }
    // An earlier offload of this canonical text succeeded and its stub may
    // be in use: its text stays resolvable.
    if (earlier) {
      refund(charge_of(e.text));
      e.text = std::move(*earlier);
      charge(charge_of(e.text));
    }
    e.on_disk = earlier_on_disk && !blob_replaced;
  } else {
    e.on_disk = dir_.has_value();
  }
  Queue& q = e.on_disk ? disk_queue_ : memory_queue_;
  e.queued = q.insert(q.end(), marker);
  e.settled = true;
  evict_over_cap(marker);
  return ok;
}

std::optional<std::string> Store::resolve(std::string_view marker) {
  {
    std::shared_lock lock(mu_);
    const auto it = memory_.find(std::string(marker));
    if (it != memory_.end()) return it->second.text;
  }
  return resolve_blob(marker);
}

namespace {

// The id a marker names, when its inner text is one: only an id can name a
// file, so nothing else of a marker reaches the file system.
std::optional<std::string_view> blob_id(std::string_view marker) {
  const auto inner = offload::marker_inner(marker);
  if (!inner || !offload::is_id(*inner)) return std::nullopt;
  return inner;
}

}  // namespace

// One descriptor answers for the age, the size, the content and the touch,
// so all four are of the file at the blob's name in the checked directory:
// a symbolic link there is not followed (another process could point it at
// any file), and what is not a regular file (a FIFO would hold the read) is
// not a blob.
files::File Store::fresh_blob(std::string_view id) const {
  const std::optional<files::Dir> dir = blob_dir(/*make=*/false);
  if (!dir) return {};
  const std::string name = blob_name(id);
  files::File blob = dir->open_regular(name);
  const auto st = blob.status();
  if (!st) return {};
  const Clock::duration age = now() - st->modified;
  if (age > Clock::duration::zero()) {
    // Whole seconds first: a time-to-live of many years must not overflow.
    const auto whole = std::chrono::floor<std::chrono::seconds>(age);
    if (whole > ttl_ || (whole == ttl_ && age > whole)) {
      if (const auto file = blob.id()) dir->remove_if_same(name, *file);
      return {};
    }
  }
  return blob;
}

std::optional<std::string> Store::resolve_blob(std::string_view marker) const {
  if (!dir_) return std::nullopt;
  const std::optional<std::string_view> id = blob_id(marker);
  if (!id) return std::nullopt;
  files::File blob = fresh_blob(*id);
  if (!blob.is_open()) return std::nullopt;
  // A file larger than any blob ever written is not read at all.
  std::optional<std::string> content = blob.read_all(offload::kMaxBlobBytes);
  if (!content || !json::is_utf8(*content)) return std::nullopt;
  // A file changed behind our back is never handed out; it stays for
  // whoever changed it. The id is compared byte for byte, so an upper-case
  // inner text never matches.
  if (std::string_view(offload::hash(offload::canonical_of(*content))).substr(0, 16) != *id)
    return std::nullopt;
  blob.touch_modified();
  return content;
}

bool Store::holds(std::string_view marker, std::string_view text) {
  if (!dir_) {
    std::shared_lock lock(mu_);
    const auto it = memory_.find(std::string(marker));
    return it != memory_.end() && it->second.text == text;
  }
  // The memory map is no evidence here: the host's resolver reads the file.
  const std::optional<std::string_view> id = blob_id(marker);
  if (!id) return false;
  files::File blob = fresh_blob(*id);
  if (!blob.holds_exactly(text)) return false;
  blob.touch_modified();
  return true;
}

bool Store::covers(std::string_view marker, std::string_view text) {
  {
    // Equal bytes need no copy of the held text; the engine's covers right
    // after an offload always finds them.
    std::shared_lock lock(mu_);
    const auto it = memory_.find(std::string(marker));
    if (it != memory_.end() && it->second.text == text) return true;
  }
  const auto resolved = resolve(marker);
  return resolved && offload::same_content(text, *resolved);
}

std::optional<std::pair<std::uint64_t, std::uint64_t>> Store::prospective_stub_len(
    std::string_view text) {
  return offload::prospective_stub_len(text);
}

}  // namespace qb
