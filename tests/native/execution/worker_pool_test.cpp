#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <thread>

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

}  // namespace
}  // namespace velkarinth::execution
