/*
 * Checks how a requested thread count and a minimum task count become a worker budget, an optional
 * pool and a worker number for each map. A policy validates both arguments, clamps the threads to
 * the processors present and holds a context with that budget; worker_count then decides from the
 * number of tasks. A context can also be created directly, without the clamp. Expectations that
 * depend on the machine are written in terms of available_processors().
 */
#include "execution/execution_policy.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

namespace velkarinth::execution {
namespace {

TEST(ExecutionPolicy, ThreadsAreCheckedBeforeTheMinimum) {
  // Both arguments are invalid, so the message shows which is examined first. Below, nullopt asks
  // for the automatic count and leaves only the minimum at fault.
  auto both = ExecutionPolicy::create(0, 0);
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "threads must be automatic or a positive integer");
  auto minimum = ExecutionPolicy::create(std::nullopt, 0);
  ASSERT_FALSE(minimum);
  EXPECT_EQ(minimum.error().message(), "minimum_parallel_tasks must be a positive integer");
}

TEST(ExecutionPolicy, ResolvesWorkersFromTheAvailableProcessors) {
  const std::size_t available = available_processors();
  ASSERT_GE(available, 1u);

  auto automatic = ExecutionPolicy::create(std::nullopt, 1);
  ASSERT_TRUE(automatic);
  EXPECT_EQ(automatic->workers(), available);
  // A pool exists only when there are at least two workers; a single worker needs no threads of
  // its own.
  EXPECT_EQ(automatic->context().pool() != nullptr, available >= 2);

  // The request is kept; the budget is clamped to the machine.
  auto many = ExecutionPolicy::create(64, 4);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->threads(), std::optional<std::size_t>(64));
  EXPECT_EQ(many->workers(), std::min<std::size_t>(64, available));

  auto one = ExecutionPolicy::create(1, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->workers(), 1u);
  EXPECT_EQ(one->context().pool(), nullptr);
}

TEST(ExecutionPolicy, BoundedDefault) {
  auto policy = ExecutionPolicy::bounded_default();
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->threads(), std::optional<std::size_t>(2));
  EXPECT_EQ(policy->minimum_parallel_tasks(), 2u);
  EXPECT_EQ(policy->workers(), available_processors() > 1 ? 2u : 1u);
}

// worker_count depends only on the minimum and the resolved budget, so the
// table is checked on contexts built directly with the budget it names.
TEST(ExecutionPolicy, WorkerCountTable) {
  struct Case {
    std::size_t minimum, task_count, expected_with_8_workers;
  };
  // Fewer tasks than the minimum give one worker; otherwise the result is the smaller of tasks and
  // budget. With minimum 2, three tasks give 3, and 100 tasks with minimum 16 give 8. Zero tasks
  // still give 1.
  const Case cases[] = {{16, 0, 1}, {16, 3, 1}, {16, 15, 1}, {16, 16, 8}, {16, 100, 8},
                        {2, 3, 3},  {2, 1, 1},  {1, 0, 1},   {1, 1, 1},   {1, 8, 8}};
  // create(8) is clamped to the machine, so a smaller one would lower the budget and change the
  // expected numbers.
  if (available_processors() < 8) GTEST_SKIP() << "needs 8 processors";
  for (const auto& c : cases) {
    auto policy = ExecutionPolicy::create(8, c.minimum);
    ASSERT_TRUE(policy);
    EXPECT_EQ(policy->worker_count(c.task_count), c.expected_with_8_workers)
        << "minimum " << c.minimum << ", tasks " << c.task_count;
  }
}

// Uses whatever budget the machine gives, so it also runs where the table is skipped.
TEST(ExecutionPolicy, WorkerCountStaysWithinTheBudget) {
  auto policy = ExecutionPolicy::create(std::nullopt, 2);
  ASSERT_TRUE(policy);
  for (std::size_t n = 0; n < 100; ++n) {
    const std::size_t w = policy->worker_count(n);
    EXPECT_GE(w, 1u);
    EXPECT_LE(w, policy->workers());
  }
}

TEST(ExecutionContext, SmallRequestsHaveNoPool) {
  // A request for zero workers is accepted and raised to one.
  for (std::size_t requested : {0u, 1u}) {
    auto context = ExecutionContext::create(requested);
    ASSERT_TRUE(context);
    EXPECT_EQ(context->workers(), 1u);
    EXPECT_EQ(context->pool(), nullptr);
  }
  auto eight = ExecutionContext::create(8);
  ASSERT_TRUE(eight);
  EXPECT_EQ(eight->workers(), 8u);
  ASSERT_NE(eight->pool(), nullptr);
  EXPECT_EQ(eight->pool()->thread_count(), 8u);
  EXPECT_EQ(eight->pool()->thread_names().front(), "velkarinth-native-0");
  EXPECT_EQ(eight->pool()->thread_names().back(), "velkarinth-native-7");
}

TEST(ExecutionContext, CopiesShareThePool) {
  auto context = ExecutionContext::create(3);
  ASSERT_TRUE(context);
  ExecutionContext copy = *context;
  EXPECT_EQ(copy.pool(), context->pool());
  // The two contexts are the only owners, and calling pool() does not add a third.
  EXPECT_EQ(context->pool().use_count(), 2);
}

}  // namespace
}  // namespace velkarinth::execution
