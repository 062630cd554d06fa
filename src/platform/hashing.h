// BLAKE3 hashing.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <blake3.h>

namespace qb::hashing {

using Digest = std::array<std::uint8_t, 32>;

// One-shot BLAKE3 of the bytes.
Digest blake3(std::string_view bytes);
// One-shot BLAKE3 as 64 lowercase hexadecimal characters.
std::string blake3_hex(std::string_view bytes);
// Lowercase hexadecimal of a digest.
std::string to_hex(const Digest& digest);

// Incremental BLAKE3.
class Hasher {
 public:
  Hasher();
  Hasher& update(std::string_view bytes);
  Hasher& update(const void* data, std::size_t len);
  Digest finalize() const;

 private:
  blake3_hasher state_;
};

}  // namespace qb::hashing
