#include "allocation_sweep.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <set>
#include <string>

namespace {

// 0: no allocation fails; k > 0: the k-th allocation from now fails. Plain
// integers under GCC's atomic builtins, since malloc may run before the
// sanitizer's runtime is set up (see below).
long countdown = 0;
// Allocations since an Armed scope began, counted while `counting` is set.
long made = 0;
bool counting = false;
// The k the sweep's next Armed scope arms (0: none), the k of the scope in
// force, and whether the last scope's failure happened.
long pending = 0;
long armed_k = 0;
bool pending_fired = false;

void* allocate(std::size_t size) {
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

// The allocator behind malloc: the address sanitizer's when it is linked in,
// else the C library's. Both are called directly: the dynamic linker calls
// malloc while the sanitizer sets itself up, before any lookup (or the
// sanitizer's own instrumentation of this function) could work.
extern "C" void* __interceptor_malloc(std::size_t) __attribute__((weak));
extern "C" void* __libc_malloc(std::size_t);

extern "C" __attribute__((no_sanitize("address", "undefined"))) void* malloc(std::size_t size) {
  if (__atomic_load_n(&counting, __ATOMIC_RELAXED)) __atomic_fetch_add(&made, 1, __ATOMIC_RELAXED);
  long left = __atomic_load_n(&countdown, __ATOMIC_RELAXED);
  while (left > 0 &&
         !__atomic_compare_exchange_n(&countdown, &left, left - 1, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  if (left == 1) {
    errno = ENOMEM;  // as the C library's malloc sets it
    return nullptr;
  }
  return __interceptor_malloc != nullptr ? __interceptor_malloc(size) : __libc_malloc(size);
}

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
// Default visibility: clang declares the sized forms in <new> only with sized
// deallocation on, and the build's hidden default otherwise kept them from
// libstdc++, whose sized deletes (std::filesystem::path's) then met the
// sanitizer's, which took the program's blocks for foreign ones.
__attribute__((visibility("default"))) void operator delete(void* block, std::size_t) noexcept { std::free(block); }
__attribute__((visibility("default"))) void operator delete[](void* block, std::size_t) noexcept {
  std::free(block);
}
// The standard library's temporary buffers (std::stable_sort) come from the
// non-throwing forms; replaced too, so that every block meets its own free.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace velkarinth::workflows::allocation_sweep {

Armed::Armed() : Armed(pending) {}

Armed::Armed(long k) : k_(k) {
  __atomic_store_n(&made, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&counting, true, __ATOMIC_RELAXED);
  __atomic_store_n(&armed_k, k, __ATOMIC_RELAXED);
  __atomic_store_n(&countdown, k, __ATOMIC_SEQ_CST);
}

Armed::~Armed() {
  pending_fired = k_ > 0 && __atomic_exchange_n(&countdown, 0, __ATOMIC_SEQ_CST) == 0;
  __atomic_store_n(&armed_k, 0, __ATOMIC_RELAXED);
  __atomic_store_n(&counting, false, __ATOMIC_RELAXED);
}

bool Armed::fired() {
  return __atomic_load_n(&armed_k, __ATOMIC_RELAXED) > 0 && __atomic_load_n(&countdown, __ATOMIC_SEQ_CST) == 0;
}

std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits;
  bits.reserve(values.size());
  for (const double value : values) bits.push_back(std::bit_cast<std::uint64_t>(value));
  return bits;
}

namespace {

long stride_of(long stride) {
  if (const char* text = std::getenv("VELKARINTH_ALLOCATION_SWEEP_STRIDE")) {
    const long chosen = std::strtol(text, nullptr, 10);
    if (chosen > 0) return chosen;
  }
  return stride;
}

// The run with its k-th allocation failing (k = 0: none); nothing when the
// run made fewer than k allocations.
std::optional<Outcome> run_failing(const Run& run, long k, bool& escaped, bool& fired);

// The same in a child process, for a sweep by hand over code that may crash
// (VELKARINTH_ALLOCATION_SWEEP_FORK set): a crash is an error "crashed
// (signal N)". The child writes "fired escaped has-outcome resource-failure",
// the error and the fingerprint.
std::optional<Outcome> run_failing_in_child(const Run& run, long k, bool& escaped, bool& fired) {
  int channel[2];
  if (pipe(channel) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    bool child_escaped = false;
    bool child_fired = false;
    const std::optional<Outcome> outcome = run_failing(run, k, child_escaped, child_fired);
    std::string message = std::to_string(child_fired) + " " + std::to_string(child_escaped) + " " +
                          std::to_string(outcome.has_value()) + " " +
                          std::to_string(outcome && outcome->resource_failure) + "\n";
    if (outcome) {
      message += outcome->error + "\n";
      for (const std::uint64_t word : bits_of(outcome->fingerprint)) message += std::to_string(word) + " ";
    }
    for (std::size_t at = 0; at < message.size();) {
      const ssize_t wrote = write(channel[1], message.data() + at, message.size() - at);
      if (wrote <= 0) break;
      at += static_cast<std::size_t>(wrote);
    }
    _exit(0);
  }
  close(channel[1]);
  std::string text;
  char buffer[65536];
  for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  close(channel[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || text.empty()) {
    fired = true;
    escaped = false;
    return Outcome{"crashed (signal " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0) + ")", {}};
  }
  const std::size_t line = text.find('\n');
  int fired_flag = 0, escaped_flag = 0, has_outcome = 0, resource_flag = 0;
  std::sscanf(text.c_str(), "%d %d %d %d", &fired_flag, &escaped_flag, &has_outcome, &resource_flag);
  fired = fired_flag != 0;
  escaped = escaped_flag != 0;
  if (!has_outcome) return std::nullopt;
  const std::size_t second = text.find('\n', line + 1);
  Outcome outcome{text.substr(line + 1, second - line - 1), {}, resource_flag != 0};
  const char* words = text.c_str() + second + 1;
  for (char* end = nullptr;; words = end) {
    const unsigned long long word = std::strtoull(words, &end, 10);
    if (end == words) break;
    outcome.fingerprint.push_back(std::bit_cast<double>(static_cast<std::uint64_t>(word)));
  }
  return outcome;
}

std::optional<Outcome> run_point(const Run& run, long k, bool& escaped, bool& fired) {
  if (std::getenv("VELKARINTH_ALLOCATION_SWEEP_FORK") != nullptr) return run_failing_in_child(run, k, escaped, fired);
  return run_failing(run, k, escaped, fired);
}

std::optional<Outcome> run_failing(const Run& run, long k, bool& escaped, bool& fired) {
  escaped = false;
  std::optional<Outcome> outcome;
  pending = k;
  pending_fired = false;
  try {
    outcome = run();
  } catch (const std::bad_alloc&) {
    escaped = true;
  }
  fired = pending_fired;
  pending = 0;
  return outcome;
}

}  // namespace

Sweep sweep(const std::string& name, const Run& run, const Expected& accepted, long stride) {
  stride = stride_of(stride);
  Sweep result;
  const Outcome reference = run();
  result.allocations = __atomic_load_n(&made, __ATOMIC_RELAXED);
  EXPECT_EQ(reference.error, "") << name << " fails with no allocation failing";
  EXPECT_FALSE(reference.fingerprint.empty()) << name;
  const std::vector<std::uint64_t> expected = bits_of(reference.fingerprint);

  // Each ending that is not allowed, with the first k that gave it.
  std::map<std::string, long> faults;
  for (long k = 1;; k += stride) {
    bool escaped = false;
    bool fired = false;
    const std::optional<Outcome> outcome = run_point(run, k, escaped, fired);
    if (!fired) {
      if (!outcome || !outcome->error.empty() || bits_of(outcome->fingerprint) != expected) {
        faults.try_emplace("a run past the last allocation differs", k);
      }
      break;
    }
    ++result.points;
    std::string ending = "std::bad_alloc escaped";
    if (outcome && outcome->error.empty()) {
      // A value despite the failure: the failure was absorbed where it means
      // no more than "do without", so the value is the one of a clean run.
      ending = bits_of(outcome->fingerprint) == expected ? "value" : "value with other bits";
      if (ending != "value") faults.try_emplace(ending, k);
    } else if (outcome) {
      ending = outcome->error;
      if (!accepted.allocation_errors.contains(ending)) faults.try_emplace(ending, k);
      if (!outcome->resource_failure) faults.try_emplace(ending + " (not reported as a failed allocation)", k);
    } else {
      faults.try_emplace(ending, k);
    }
    result.endings[ending] += 1;
    // A run in a child leaves this process as it was.
    if (std::getenv("VELKARINTH_ALLOCATION_SWEEP_FORK") != nullptr) continue;

    bool clean_escaped = false;
    bool clean_fired = false;
    const std::optional<Outcome> next = run_failing(run, 0, clean_escaped, clean_fired);
    if (!next || !next->error.empty() || bits_of(next->fingerprint) != expected) {
      faults.try_emplace("the next run differs from a clean one", k);
    }
  }
  std::string summary;
  for (const auto& [ending, count] : result.endings) summary += " \"" + ending + "\" " + std::to_string(count) + ";";
  // FNV-1a over the clean run's bits, to compare builds by hand.
  std::uint64_t hash = 14695981039346656037ull;
  for (const std::uint64_t word : expected) {
    for (int byte = 0; byte < 8; ++byte) hash = (hash ^ ((word >> (8 * byte)) & 0xFF)) * 1099511628211ull;
  }
  std::printf("%s: %ld points (every %ld-th of %ld allocations):%s clean run %016llx\n", name.c_str(),
              result.points, stride, result.allocations, summary.c_str(), static_cast<unsigned long long>(hash));
  for (const auto& [fault, k] : faults) ADD_FAILURE() << name << ": \"" << fault << "\", first at allocation " << k;
  return result;
}

}  // namespace velkarinth::workflows::allocation_sweep
