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
  char* out = data_;
  // Shrinking leaves the block where it is (glibc splits it, or unmaps the
  // tail of a mapped one); should it fail, the larger block is as good.
  if (size_ > 0 && size_ < capacity_) {
    if (void* p = std::realloc(data_, size_)) out = static_cast<char*>(p);
  }
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
  return out;
}

}  // namespace qb::buffer
