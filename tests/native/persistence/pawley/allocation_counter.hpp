// Counts the bytes taken through operator new while a count is running: the
// peak of bytes held beyond those held at its start, and the largest single
// allocation. The program that links allocation_counter.cpp replaces the
// global operator new and delete.
#pragma once

#include <cstddef>

namespace velkarinth::persistence::test {

struct AllocationCount {
  std::size_t peak_bytes = 0;
  std::size_t largest_bytes = 0;
};

class AllocationCounter {
 public:
  AllocationCounter();
  ~AllocationCounter();
  AllocationCounter(const AllocationCounter&) = delete;
  AllocationCounter& operator=(const AllocationCounter&) = delete;

  AllocationCount count() const;
};

}  // namespace velkarinth::persistence::test
