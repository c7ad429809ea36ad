/* An allocator for LD_PRELOAD that fails one chosen allocation: once armed
 * with k, the k-th call from then on of malloc, calloc, realloc or any
 * aligned allocator, on whichever thread makes it, returns null (ENOMEM) as
 * an exhausted heap would; every other call goes to glibc's allocator.
 * `operator new`, NumPy and CPython's own arenas all end in these functions,
 * and so does glibc's allocation of a thread's dynamic TLS block. The Python
 * side (allocation_failures.py) compiles it and arms it through ctypes. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdatomic.h>
#include <stddef.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);
extern void* __libc_realloc(void* pointer, size_t size);
extern void* __libc_memalign(size_t alignment, size_t size);
extern void* __libc_valloc(size_t size);
extern void* __libc_pvalloc(size_t size);

static atomic_int armed;    /* counting? */
static atomic_long counted; /* allocations since arming */
static atomic_long target;  /* the one that fails */
static atomic_int fired;    /* has it failed? */

static int fails(void) {
  if (!atomic_load_explicit(&armed, memory_order_acquire)) return 0;
  const long n = atomic_fetch_add_explicit(&counted, 1, memory_order_relaxed) + 1;
  if (n != atomic_load_explicit(&target, memory_order_relaxed)) return 0;
  atomic_store_explicit(&fired, 1, memory_order_release);
  errno = ENOMEM;
  return 1;
}

/* Arms the k-th allocation from now (k > 0; a k past the call's allocations
 * fails none of them). */
void failing_allocator_arm(long k) {
  atomic_store(&counted, 0);
  atomic_store(&fired, 0);
  atomic_store(&target, k);
  atomic_store(&armed, 1);
}

/* Stops counting; returns the allocations counted since arming. */
long failing_allocator_disarm(void) {
  atomic_store(&armed, 0);
  return atomic_load(&counted);
}

/* Whether the armed allocation has failed since arming. */
int failing_allocator_fired(void) { return atomic_load(&fired); }

void* malloc(size_t size) { return fails() ? NULL : __libc_malloc(size); }
void* calloc(size_t count, size_t size) { return fails() ? NULL : __libc_calloc(count, size); }
void* realloc(void* pointer, size_t size) { return fails() ? NULL : __libc_realloc(pointer, size); }
void* memalign(size_t alignment, size_t size) { return fails() ? NULL : __libc_memalign(alignment, size); }
void* aligned_alloc(size_t alignment, size_t size) { return fails() ? NULL : __libc_memalign(alignment, size); }
void* valloc(size_t size) { return fails() ? NULL : __libc_valloc(size); }
void* pvalloc(size_t size) { return fails() ? NULL : __libc_pvalloc(size); }

int posix_memalign(void** out, size_t alignment, size_t size) {
  if (alignment == 0 || alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0) return EINVAL;
  if (fails()) return ENOMEM;
  void* pointer = __libc_memalign(alignment, size);
  if (pointer == NULL) return ENOMEM;
  *out = pointer;
  return 0;
}
