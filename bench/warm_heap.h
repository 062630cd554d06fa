// Benchmarks measure the library as it runs inside a long-lived host, whose
// heap is already grown: keep freed memory in the process instead of giving it
// back to the kernel after every iteration. (On this kind of virtual machine a
// fresh page fault costs microseconds and would otherwise dominate every
// allocation-heavy figure; run with QB_BENCH_COLD_HEAP=1 to see that case.)
#pragma once

#include <malloc.h>

#include <cstdlib>

namespace qb::bench {

inline const bool kWarmHeap = [] {
  if (std::getenv("QB_BENCH_COLD_HEAP") != nullptr) return false;
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  return true;
}();

}  // namespace qb::bench
