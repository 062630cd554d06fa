// BLAKE3 hashing over the reference C implementation.
#include "platform/hashing.h"

namespace qb::hashing {

namespace {

// The C implementation picks its SIMD kernels by detecting the CPU's
// features on first use and caching the answer in a plain global, which
// concurrent first hashes would write and read at once. One hash under a
// once-only initialisation settles that global before any hasher exists, and
// the guard's acquire orders every later read after that write.
void settle_cpu_detection() {
  static const bool settled = [] {
    blake3_hasher h;
    blake3_hasher_init(&h);
    const unsigned char byte = 0;
    blake3_hasher_update(&h, &byte, 1);
    unsigned char out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, sizeof out);
    return true;
  }();
  (void)settled;
}

}  // namespace

Hasher::Hasher() {
  settle_cpu_detection();
  blake3_hasher_init(&state_);
}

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
