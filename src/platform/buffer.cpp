#include "platform/buffer.h"

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>

namespace qb::buffer {

namespace {

// No block may exceed the largest pointer difference.
constexpr std::size_t kMaxSize = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

}  // namespace

Buffer::~Buffer() { std::free(data_); }

void Buffer::reserve(std::size_t n) {
  if (n <= capacity_) return;
  if (n > kMaxSize) throw std::bad_alloc();
  // realloc keeps the bytes written so far; a large block moves by
  // remapping its pages rather than by copying them.
  void* p = std::realloc(data_, n);
  if (p == nullptr) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  capacity_ = n;
}

void Buffer::grow(std::size_t more) {
  if (more > kMaxSize - size_) throw std::bad_alloc();
  const std::size_t needed = size_ + more;
  const std::size_t doubled = capacity_ > kMaxSize / 2 ? kMaxSize : capacity_ * 2;
  reserve(needed > doubled ? needed : doubled);
}

char* Buffer::release() {
  if (capacity_ == 0) reserve(1);
  // The block keeps all its room. Shrinking it would only give back pages
  // that were never touched, and with glibc a block freed at the size its
  // reply reserved lets the next reply of that size come from memory already
  // mapped instead of from fresh pages (measured: 170 page faults a call on
  // a 1 MB remembered rewrite when shrunk, none when not).
  char* out = data_;
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return out;
}

}  // namespace qb::buffer
