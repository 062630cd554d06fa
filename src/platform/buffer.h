// Texts handed over to a C caller: a growable byte buffer in memory from
// malloc, so that a reply is written once, where the caller reads it, and the
// caller releases it with free(). A std::string cannot give its bytes away,
// so writing one first would cost a second copy of every reply.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

namespace qb::buffer {

class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  // Room for `n` bytes in all. Pages of room never written are never touched,
  // so room asked for generously costs address space only.
  void reserve(std::size_t n);

  void append(const char* bytes, std::size_t n) {
    if (n == 0) return;
    if (capacity_ - size_ < n) grow(n);
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  void append(std::string_view text) { append(text.data(), text.size()); }
  void push_back(char c) {
    if (size_ == capacity_) grow(1);
    data_[size_++] = c;
  }

  std::size_t size() const { return size_; }
  std::string_view view() const { return {data_, size_}; }

  // Hands the bytes over: a block from malloc that starts with the size()
  // bytes written (its room may be larger, at least one byte), which the
  // receiver releases with free(). The buffer is empty afterwards.
  char* release();

 private:
  // Makes room for `more` bytes past size(), at least doubling the room.
  // Throws std::bad_alloc when memory is exhausted.
  void grow(std::size_t more);

  // Invariant: size_ <= capacity_, and data_ is null exactly when capacity_
  // is 0.
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace qb::buffer
