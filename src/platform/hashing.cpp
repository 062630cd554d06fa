#include "platform/hashing.h"

namespace qb::hashing {

Hasher::Hasher() { blake3_hasher_init(&state_); }

Hasher& Hasher::update(const void* data, std::size_t len) {
  blake3_hasher_update(&state_, data, len);
  return *this;
}

Hasher& Hasher::update(std::string_view bytes) { return update(bytes.data(), bytes.size()); }

Digest Hasher::finalize() const {
  Digest d;
  blake3_hasher_finalize(&state_, d.data(), d.size());
  return d;
}

Digest blake3(std::string_view bytes) { return Hasher().update(bytes).finalize(); }

std::string to_hex(const Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::string blake3_hex(std::string_view bytes) { return to_hex(blake3(bytes)); }

}  // namespace qb::hashing
