/*
 * Replaces the global operator new and delete with versions over malloc and free that keep running
 * totals while counting is on. Constructing an AllocationCounter zeroes the totals and starts the
 * count, count() reads them, and the destructor stops it. The totals belong to the whole process,
 * so counts must not overlap, and allocations from every thread are included.
 */
#include "allocation_counter.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace velkarinth::persistence::test {
namespace {

std::atomic<bool> counting{false};
std::atomic<long long> held{0};  // beyond the start; frees of older blocks lower it
std::atomic<long long> peak{0};
std::atomic<std::size_t> largest{0};

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would look like a failure here, so an empty request takes one
  // byte.
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  if (counting.load(std::memory_order_relaxed)) {
    // The usable size is counted because release sees only the pointer and must subtract the same
    // number.
    const auto bytes = static_cast<long long>(malloc_usable_size(block));
    const long long now = held.fetch_add(bytes) + bytes;
    long long seen = peak.load();
    // A failed exchange reloads seen, so the loop ends once the stored peak is at least now,
    // whichever thread put it there.
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
    std::size_t big = largest.load();
    while (size > big && !largest.compare_exchange_weak(big, size)) {
    }
  }
  return block;
}

void release(void* block) noexcept {
  if (block == nullptr) return;
  if (counting.load(std::memory_order_relaxed)) held.fetch_sub(static_cast<long long>(malloc_usable_size(block)));
  std::free(block);
}

}  // namespace

AllocationCounter::AllocationCounter() {
  // The totals are cleared before counting starts, so no allocation is counted and then wiped.
  held = 0;
  peak = 0;
  largest = 0;
  counting = true;
}

AllocationCounter::~AllocationCounter() { counting = false; }

AllocationCount AllocationCounter::count() const {
  return {static_cast<std::size_t>(std::max(0LL, peak.load())), largest.load()};
}

}  // namespace velkarinth::persistence::test

void* operator new(std::size_t size) { return velkarinth::persistence::test::allocate(size); }
void* operator new[](std::size_t size) { return velkarinth::persistence::test::allocate(size); }
// The standard library takes temporary buffers through the nothrow forms;
// the sanitizers supply their own unless these are replaced as well.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving this noexcept function would end the program, so a failed allocation
  // becomes a null result.
  try {
    return velkarinth::persistence::test::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { velkarinth::persistence::test::release(block); }
void operator delete[](void* block) noexcept { velkarinth::persistence::test::release(block); }
void operator delete(void* block, std::size_t) noexcept { velkarinth::persistence::test::release(block); }
void operator delete[](void* block, std::size_t) noexcept { velkarinth::persistence::test::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { velkarinth::persistence::test::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { velkarinth::persistence::test::release(block); }
