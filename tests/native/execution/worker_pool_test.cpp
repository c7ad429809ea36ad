#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "execution/execution_policy.hpp"

namespace velkarinth::execution {
namespace {

ExecutionContext make_context(std::size_t workers) {
  auto context = ExecutionContext::create(workers);
  EXPECT_TRUE(context);
  return *context;
}

// Terms of very different magnitude: any change of summation order shows in
// the last bits.
double term(std::size_t i) { return std::sin(static_cast<double>(i) * 0.37) * std::pow(10.0, double(i % 17) - 8.0); }

TEST(MapOrdered, SumIsIdenticalForEveryWorkerCount) {
  const std::size_t n = 10000;
  std::vector<double> reference;
  for (std::size_t i = 0; i < n; ++i) reference.push_back(term(i));
  double reference_sum = 0.0;
  for (double v : reference) reference_sum += v;

  for (std::size_t workers : {1u, 2u, 8u}) {
    const auto context = make_context(workers);
    const auto values = context.map_ordered(n, 1, [](std::size_t i) { return term(i); });
    double sum = 0.0;
    for (double v : values) sum += v;
    EXPECT_EQ(values, reference) << workers << " workers";
    EXPECT_EQ(std::memcmp(&sum, &reference_sum, sizeof sum), 0) << workers << " workers";
  }
}

TEST(MapOrdered, EmptyMapNeverCallsTheTask) {
  const auto context = make_context(4);
  std::atomic<int> calls = 0;
  const auto values = context.map_ordered(0, 1, [&](std::size_t) { return ++calls; });
  EXPECT_TRUE(values.empty());
  EXPECT_EQ(calls.load(), 0);
}

TEST(MapOrdered, BelowTheMinimumRunsOnTheCallingThread) {
  const auto context = make_context(4);
  const auto caller = std::this_thread::get_id();
  const auto ids = context.map_ordered(15, 16, [](std::size_t) { return std::this_thread::get_id(); });
  for (const auto& id : ids) EXPECT_EQ(id, caller);
}

TEST(MapOrdered, ParallelTasksRunOnNamedWorkers) {
  const auto context = make_context(4);
  const auto names = context.map_ordered(64, 1, [](std::size_t) {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return std::string(name);
  });
  std::set<std::string> distinct(names.begin(), names.end());
  EXPECT_GE(distinct.size(), 2u);
  for (const auto& name : distinct) {
    EXPECT_LE(name.size(), 15u);
    EXPECT_EQ(name.rfind("velkarinth-", 0), 0u) << name;
  }
  EXPECT_EQ(WorkerPool::os_thread_name(7), "velkarinth-7");
  EXPECT_EQ(WorkerPool::os_thread_name(123456), "velkarin-123456");
}

TEST(MapOrdered, NestedMapsOnATwoWorkerPoolFinish) {
  const auto context = make_context(2);
  const auto outer = context.map_ordered(64, 1, [&](std::size_t i) {
    const auto inner = context.map_ordered(32, 1, [i](std::size_t j) { return i * 1000 + j; });
    std::size_t sum = 0;
    for (auto v : inner) sum += v;
    return sum;
  });
  ASSERT_EQ(outer.size(), 64u);
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(outer[i], i * 1000 * 32 + 31 * 32 / 2);
}

TEST(MapOrdered, ThreeLevelsOfNesting) {
  const auto context = make_context(3);
  const auto outer = context.map_ordered(8, 1, [&](std::size_t) {
    const auto middle = context.map_ordered(8, 1, [&](std::size_t) {
      const auto inner = context.map_ordered(8, 1, [](std::size_t k) { return k; });
      return inner.back();
    });
    return middle.size() * middle.back();
  });
  for (auto v : outer) EXPECT_EQ(v, 56u);
}

// Idle threads watch for work for a short while and then sleep: maps after
// a pause, and tasks that outlast the watch (so that the submitter and a
// nested waiter go to sleep on their job), still finish with every result.
TEST(MapOrdered, SleepingWorkersAndWaitersAreWoken) {
  const auto context = make_context(3);
  for (int round = 0; round < 3; ++round) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto outer = context.map_ordered(4, 1, [&](std::size_t i) {
      const auto inner = context.map_ordered(3, 1, [i](std::size_t j) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return i * 10 + j;
      });
      return inner[0] + inner[1] + inner[2];
    });
    ASSERT_EQ(outer.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(outer[i], 30 * i + 3) << "round " << round;
  }
}

// Jobs queued and ended while threads are deciding to sleep (pauses about
// as long as the watches before sleeping, the outside submitter's 200 µs and
// the workers' 1 ms, outside and inside the pool): each side sees the other,
// so no job waits for a thread that never wakes.
TEST(MapOrdered, JobsQueuedAsThreadsFallAsleepAreNotLost) {
  const auto context = make_context(4);
  for (int round = 0; round < 150; ++round) {
    const auto pause = std::chrono::microseconds((round % 2 == 0 ? 120 : 920) + 20 * (round / 2 % 9));
    std::this_thread::sleep_for(pause);
    const auto outer = context.map_ordered(6, 1, [&](std::size_t i) {
      if (i == 5) std::this_thread::sleep_for(pause);
      const auto inner = context.map_ordered(2, 1, [i](std::size_t j) { return i + j; });
      return inner[0] + inner[1];
    });
    ASSERT_EQ(outer.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) ASSERT_EQ(outer[i], 2 * i + 1) << "round " << round;
  }
}

// A submitter from outside the pool watches its job for a while, then sleeps
// on it. Jobs that end just as it falls asleep (tasks about as long as the
// watch, varied; pools smaller and larger than the machine) must still wake
// it.
TEST(MapOrdered, JobsEndingAsTheSubmitterFallsAsleepAreNotLost) {
  for (const std::size_t workers : {available_processors() + 1, std::size_t{2}}) {
    const auto context = make_context(workers);
    for (int round = 0; round < 400; ++round) {
      const auto pause = std::chrono::microseconds(round % 2 == 0 ? (round / 2) % 23 : 140 + 10 * (round % 13));
      const auto values = context.map_ordered(2, 1, [pause](std::size_t i) {
        if (i == 1) std::this_thread::sleep_for(pause);
        return i;
      });
      ASSERT_EQ(values, (std::vector<std::size_t>{0, 1})) << workers << " workers, round " << round;
    }
  }
}

// A job wakes as many sleeping workers as it has tasks that can run side by
// side: with every worker asleep, the tasks of a map as wide as the pool all
// start before any of them ends (each waits, within a bound, for the others).
TEST(MapOrdered, AJobWakesASleeperForEachTaskThatCanRunAlongside) {
  for (const std::size_t workers : {std::size_t{2}, std::size_t{4}, available_processors() + 1}) {
    const auto context = make_context(workers);
    for (const bool nested : {false, true}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past every thread's watch
      std::atomic<std::size_t> started = 0;
      const auto all_started = [&](std::size_t) {
        ++started;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (started.load() < workers && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        return started.load() >= workers;
      };
      // Nested, the map is submitted by a worker that runs one of its tasks.
      const auto met = nested ? context.map_ordered(2, 1,
                                                    [&](std::size_t i) {
                                                      if (i == 1) return std::vector<bool>{};
                                                      return context.map_ordered(workers, 1, all_started);
                                                    })
                                    .front()
                              : context.map_ordered(workers, 1, all_started);
      for (std::size_t i = 0; i < met.size(); ++i) {
        EXPECT_TRUE(met[i]) << workers << " workers, nested " << nested << ", task " << i;
      }
    }
  }
}

// Nothing keeps watching for ever: shortly after its last job a pool uses no
// processor time.
TEST(MapOrdered, AnIdlePoolFallsQuiet) {
  const auto context = make_context(available_processors() + 1);
  const auto nested = context.map_ordered(64, 1, [&](std::size_t i) {
    return context.map_ordered(8, 1, [i](std::size_t j) { return i + j; }).back();
  });
  ASSERT_EQ(nested.back(), 70u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const auto cpu_time = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
  };
  const auto before = cpu_time();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_LT(cpu_time() - before, std::chrono::milliseconds(5));
}

TEST(MapOrdered, ConcurrentSubmittersShareOnePool) {
  const auto context = make_context(3);
  std::atomic<int> failures = 0;
  {
    std::vector<std::jthread> submitters;
    for (int t = 0; t < 6; ++t) {
      submitters.emplace_back([&, t] {
        for (int round = 0; round < 50; ++round) {
          const auto values = context.map_ordered(100, 1, [t](std::size_t i) { return static_cast<int>(i) * t; });
          for (std::size_t i = 0; i < values.size(); ++i) {
            if (values[i] != static_cast<int>(i) * t) ++failures;
          }
        }
      });
    }
  }
  EXPECT_EQ(failures.load(), 0);
}

TEST(MapOrdered, AThrowingTaskIsRethrownOnTheCallerAndThePoolSurvives) {
  const auto context = make_context(4);
  std::atomic<int> ran = 0;
  EXPECT_THROW(context.map_ordered(100, 1,
                                   [&](std::size_t i) {
                                     ++ran;
                                     if (i == 37 || i == 80) throw std::bad_alloc();
                                     return i;
                                   }),
               std::bad_alloc);
  EXPECT_EQ(ran.load(), 100);  // the map never stops early
  const auto after = context.map_ordered(10, 1, [](std::size_t i) { return i; });
  EXPECT_EQ(after.size(), 10u);
}

// The name the operating system has for the calling thread.
std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// A whole computation handed to the pool: it runs on a worker (on the caller
// without a pool, or when the caller is a worker already), its maps nest in
// the pool with the same results, and its value or exception comes back to
// the caller.
TEST(RunInPool, RunsOnAWorkerWithNestedMapsAndTheSameResults) {
  std::vector<double> reference;
  for (std::size_t i = 0; i < 2000; ++i) reference.push_back(term(i));
  const std::string caller = thread_name();
  for (const std::size_t workers : {std::size_t{1}, std::size_t{2}, available_processors() + 1}) {
    const auto context = make_context(workers);
    const auto [values, name, inner_name] = context.run_in_pool([&] {
      auto mapped = context.map_ordered(reference.size(), 1, [](std::size_t i) { return term(i); });
      return std::tuple(std::move(mapped), thread_name(), context.run_in_pool(thread_name));
    });
    EXPECT_EQ(values, reference) << workers << " workers";
    if (workers == 1) {
      EXPECT_EQ(name, caller);
    } else {
      EXPECT_EQ(name.rfind("velkarinth-", 0), 0u) << name;
    }
    EXPECT_EQ(inner_name, name) << "a worker runs a nested call itself";

    std::atomic<int> ran = 0;
    context.run_in_pool([&] { ++ran; });
    EXPECT_EQ(ran.load(), 1);
    EXPECT_THROW(context.run_in_pool([]() -> int { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_EQ(context.run_in_pool([] { return 7; }), 7) << "the pool survives";
  }
}

// Two outside callers on one pool of two workers. A's computation maps two
// tasks: one on its own worker, one on the other worker, held until B has
// handed its computation to the pool. A's worker then waits for the held task
// with B's computation queued; B's computation waits for A's call to return,
// so a waiter that took it would keep A's map from ending until B gave up.
TEST(RunInPool, ANestedMapDoesNotRunAnotherCallersComputation) {
  using namespace std::chrono_literals;
  const auto context = make_context(2);
  const auto wait_for = [](const std::atomic<bool>& flag, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!flag.load()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  };
  std::atomic<int> started = 0;
  std::atomic<bool> both_started = false, b_submitting = false, a_returned = false;
  std::atomic<bool> b_saw_a_return = false;

  std::thread b([&] {
    EXPECT_TRUE(wait_for(both_started, 10s));
    b_submitting = true;
    context.run_in_pool([&] { b_saw_a_return = wait_for(a_returned, 3s); });
  });
  context.run_in_pool([&] {
    const auto a_thread = std::this_thread::get_id();
    context.map_ordered(2, 1, [&](std::size_t) {
      if (++started == 2) both_started = true;
      EXPECT_TRUE(wait_for(both_started, 10s)) << "the second task never started alongside";
      if (std::this_thread::get_id() != a_thread) {
        EXPECT_TRUE(wait_for(b_submitting, 10s));
        std::this_thread::sleep_for(100ms);  // B's computation is queued by now
      }
      return 0;
    });
  });
  a_returned = true;
  b.join();
  EXPECT_TRUE(b_saw_a_return.load()) << "A's map waited for B's computation";
}

TEST(MapOrdered, ThePoolEndsWithItsLastHolder) {
  std::weak_ptr<WorkerPool> weak;
  {
    auto context = make_context(2);
    weak = context.pool();
    const auto copy = context;
    EXPECT_EQ(copy.map_ordered(4, 1, [](std::size_t i) { return i; }).size(), 4u);
  }
  EXPECT_TRUE(weak.expired());
}

// The threads of this process named by a worker pool: thread id to name.
std::map<std::string, std::string> pool_threads() {
  std::map<std::string, std::string> threads;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("velkarinth-")) threads[task.path().filename().string()] = name;
  }
  return threads;
}

// The pool threads once `count` of them carry their names (each worker names
// itself when it starts), or what there is after a second.
std::map<std::string, std::string> pool_threads(std::size_t count) {
  auto threads = pool_threads();
  for (int i = 0; i < 200 && threads.size() < count; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    threads = pool_threads();
  }
  return threads;
}

// Runs `body` in a forked child and returns its exit status; a child still
// running after `seconds` (a hang) is killed and gives -1.
int run_in_child(const std::function<int()>& body, int seconds = 20) {
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(static_cast<unsigned>(seconds));
    _exit(body());
  }
  if (pid < 0) return -2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

#if defined(__SANITIZE_THREAD__)
#define SKIP_UNDER_THREAD_SANITIZER() GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts threads"
#else
#define SKIP_UNDER_THREAD_SANITIZER() (void)0
#endif

// The AddressSanitizer allocators of g++ 12 and clang 16 take no lock around
// fork(): a child forked while another thread allocates can find the
// allocator's lock held forever. Forking during other threads' work is
// therefore left to the plain build. (g++ announces the sanitizer with
// __SANITIZE_ADDRESS__, clang 16 only through __has_feature.)
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELKARINTH_TEST_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(VELKARINTH_TEST_ADDRESS_SANITIZER)
#define SKIP_UNDER_ADDRESS_SANITIZER() \
  GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe while other threads allocate"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() (void)0
#endif

// fork() copies the pool but not its threads: the child's maps start the
// pool's workers afresh there, with the same results, and the child never
// joins or signals the parent's threads (which would hang it).
TEST(WorkerPoolFork, TheChildStartsItsOwnWorkers) {
  SKIP_UNDER_THREAD_SANITIZER();
  auto context = make_context(2);
  const auto reference = context.map_ordered(5000, 1, [](std::size_t i) { return term(i); });
  const auto parent_threads = pool_threads(2);
  ASSERT_EQ(parent_threads.size(), 2u);

  const int status = run_in_child([&] {
    int failures = 0;
    if (!pool_threads().empty()) failures |= 1;  // fork copied no worker
    if (context.map_ordered(5000, 1, [](std::size_t i) { return term(i); }) != reference) failures |= 2;
    const auto threads = pool_threads(2);
    if (threads.size() != 2) failures |= 4;
    for (const auto& [id, name] : threads) {
      if (parent_threads.contains(id)) failures |= 4;
    }
    const auto nested = context.map_ordered(16, 1, [&](std::size_t i) {
      return context.map_ordered(16, 1, [i](std::size_t j) { return i * j; }).back();
    });
    if (nested.back() != 15u * 15u) failures |= 8;
    auto fresh = ExecutionContext::create(3);
    if (!fresh || fresh->map_ordered(5000, 1, [](std::size_t i) { return term(i); }) != reference) failures |= 16;
    context = ExecutionContext();  // the inherited pool goes, with the child's own threads only
    fresh = ExecutionContext();
    if (!pool_threads().empty()) failures |= 32;
    return failures;
  });
  EXPECT_EQ(status, 0) << "1: workers copied, 2: results differ, 4: not the child's own two workers, "
                          "8: nested map, 16: a new pool, 32: threads left, -1: hung";
  EXPECT_EQ(pool_threads(), parent_threads);
  EXPECT_EQ(context.map_ordered(5000, 1, [](std::size_t i) { return term(i); }), reference);
}

// Forks while other threads keep the pool busy: whatever state the parent's
// pool was in (a job half claimed, its lock held), the child's maps finish.
TEST(WorkerPoolFork, ForksDuringParallelWorkLeaveWorkingChildren) {
  SKIP_UNDER_THREAD_SANITIZER();
  SKIP_UNDER_ADDRESS_SANITIZER();
  const auto context = make_context(3);
  const auto reference = context.map_ordered(300, 1, [](std::size_t i) { return term(i); });
  std::atomic<bool> stop = false;
  std::atomic<int> parent_failures = 0;
  std::vector<std::jthread> submitters;
  for (int t = 0; t < 2; ++t) {
    submitters.emplace_back([&] {
      while (!stop) {
        if (context.map_ordered(300, 1, [](std::size_t i) { return term(i); }) != reference) ++parent_failures;
      }
    });
  }
  for (int round = 0; round < 10; ++round) {
    const int status = run_in_child([&] {
      const bool same = context.map_ordered(300, 1, [](std::size_t i) { return term(i); }) == reference;
      return same && pool_threads(3).size() == 3 ? 0 : 1;
    });
    EXPECT_EQ(status, 0) << "round " << round << " (-1: hung)";
    if (status != 0) break;
  }
  stop = true;
  submitters.clear();
  EXPECT_EQ(parent_failures.load(), 0);
}

}  // namespace
}  // namespace velkarinth::execution
