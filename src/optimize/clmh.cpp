#include "optimize/clmh.h"

#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace qb {
namespace {

struct DigestHash {
  std::size_t operator()(const hashing::Digest& d) const noexcept {
    // The digest is already uniformly distributed.
    std::size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

// Folds atoms one at a time. The n-th occurrence of an atom (from 0) adds its
// own term, so repeats never cancel; XOR makes the order irrelevant.
class Folder {
 public:
  void add(atom::AtomKind kind, std::string_view text) {
    const std::uint8_t tag = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
    const hashing::Digest d = hashing::Hasher().update(&tag, 1).update(text).finalize();
    std::uint32_t& k = seen_[d];
    const std::uint8_t le[4] = {static_cast<std::uint8_t>(k), static_cast<std::uint8_t>(k >> 8),
                                static_cast<std::uint8_t>(k >> 16),
                                static_cast<std::uint8_t>(k >> 24)};
    const hashing::Digest term = hashing::Hasher().update(d.data(), d.size()).update(le, 4).finalize();
    for (std::size_t i = 0; i < term.size(); ++i) acc_.bytes[i] ^= term[i];
    ++k;
  }
  const Clmh& result() const { return acc_; }

 private:
  Clmh acc_;
  std::unordered_map<hashing::Digest, std::uint32_t, DigestHash> seen_;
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
