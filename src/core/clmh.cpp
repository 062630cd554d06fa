#include "core/clmh.h"

#include <cstdint>
#include <unordered_map>

namespace qb {
namespace {

// Folds atoms one at a time. The n-th occurrence of an atom (from 0) adds its
// own term, so repeats never cancel; XOR makes the order irrelevant. The
// digest of each distinct atom is hashed once and its occurrences counted
// beside it. Atom texts are borrowed and must outlive the folder.
class Folder {
 public:
  void add(atom::AtomKind kind, std::string_view text) {
    const auto k = static_cast<std::uint8_t>(kind);
    auto [it, fresh] = index_[k].try_emplace(text, static_cast<std::uint32_t>(entries_.size()));
    if (fresh) {
      const std::uint8_t tag = static_cast<std::uint8_t>(k + 1);
      entries_.push_back({hashing::Hasher().update(&tag, 1).update(text).finalize(), 0});
    }
    Entry& e = entries_[it->second];
    const std::uint32_t n = e.seen++;
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                static_cast<std::uint8_t>(n >> 16),
                                static_cast<std::uint8_t>(n >> 24)};
    const hashing::Digest term =
        hashing::Hasher().update(e.digest.data(), e.digest.size()).update(le, 4).finalize();
    for (std::size_t i = 0; i < term.size(); ++i) acc_.bytes[i] ^= term[i];
  }
  const Clmh& result() const { return acc_; }

 private:
  struct Entry {
    hashing::Digest digest;
    std::uint32_t seen;
  };
  Clmh acc_;
  std::unordered_map<std::string_view, std::uint32_t> index_[5];
  std::vector<Entry> entries_;
};

}  // namespace

Clmh Clmh::of(const std::vector<atom::Atom>& atoms) {
  Folder f;
  for (const atom::Atom& a : atoms) f.add(a.kind, a.text);
  return f.result();
}

Clmh Clmh::of_value(const json::Value& value) {
  // Explicit stack: decoded values are built by encoders, not the reader, so
  // their depth is not bounded by the reader's limit.
  Folder f;
  std::vector<const json::Value*> stack{&value};
  while (!stack.empty()) {
    const json::Value* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case json::Kind::Null: f.add(atom::AtomKind::Null, "null"); break;
      case json::Kind::Bool:
        f.add(atom::AtomKind::Bool, v->as_bool() ? "true" : "false");
        break;
      case json::Kind::Number: f.add(atom::AtomKind::Number, v->text()); break;
      case json::Kind::String: f.add(atom::AtomKind::String, v->text()); break;
      case json::Kind::Array:
        for (const json::Value& item : v->items()) stack.push_back(&item);
        break;
      case json::Kind::Object:
        for (const json::Member& m : v->members()) {
          f.add(atom::AtomKind::Key, m.key);
          stack.push_back(&m.value);
        }
        break;
    }
  }
  return f.result();
}

}  // namespace qb
