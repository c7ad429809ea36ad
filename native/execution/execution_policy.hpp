// Execution policy and context: how many workers a computation may use, the
// private worker pool, the ordered parallel map whose results never depend
// on the number of threads, and the caller's request to stop early.
#pragma once

#include <cstddef>
#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "execution/execution_policy_error.hpp"
#include "execution/worker_pool.hpp"

namespace velkarinth::execution {

// The number of processors this process may run on (its affinity mask), or 1
// when the system cannot tell (or, past 1,024 processors, when the mask
// cannot be allocated; a policy reports that as memory running out).
std::size_t available_processors();

class ExecutionContext {
 public:
  // One worker, no pool.
  ExecutionContext() = default;

  // A requested count of 0 or 1 gives one worker and no pool; 2 or more
  // builds a pool of exactly that many threads. The error is the pool's own.
  static std::expected<ExecutionContext, ExecutionPolicyError> create(std::size_t requested_workers);

  std::size_t workers() const { return workers_; }
  const std::shared_ptr<WorkerPool>& pool() const { return pool_; }

  // The same workers, with a flag that the caller sets (from any thread) to
  // have the computations on this context stop early: their long loops read
  // it between steps (blocks of reflections) and end with their module's
  // stop error instead of a result. A null flag, the default, never stops.
  ExecutionContext with_stop_flag(std::shared_ptr<const std::atomic<bool>> flag) const;
  // One atomic load of the flag; false without one.
  bool stop_requested() const { return stop_ && stop_->load(std::memory_order_acquire); }

  // Result i is task(i), for i in [0, task_count). The tasks run on the pool
  // when there is one and task_count >= minimum_task_count, otherwise one
  // after another on the calling thread. Every task runs; results are never
  // combined here, so what callers form from the list is the same for every
  // worker count.
  //
  // A task reports failure through its result value. Should a task throw
  // anyway (std::bad_alloc), the remaining tasks still run and the exception
  // of the lowest such index is rethrown on the calling thread, never on a
  // worker, so that the calling module turns it into its own error value.
  template <class Task>
  auto map_ordered(std::size_t task_count, std::size_t minimum_task_count, Task&& task) const
      -> std::vector<std::invoke_result_t<Task&, std::size_t>>;

  // Returns task() run on one of the pool's workers, so that every map the
  // task starts is nested in the pool: the calling thread blocks once for a
  // whole computation instead of once per map, and the serial steps between
  // the maps run on a worker that is already awake. Without a pool, or on
  // one of the pool's own workers, task runs on the calling thread. An
  // exception escaping task is rethrown on the calling thread.
  template <class Task>
  auto run_in_pool(Task&& task) const -> std::invoke_result_t<Task&>;

 private:
  std::size_t workers_ = 1;
  std::shared_ptr<WorkerPool> pool_;
  std::shared_ptr<const std::atomic<bool>> stop_;
};

class ExecutionPolicy {
 public:
  // threads: absent means automatic. Checks threads, then the minimum.
  static std::expected<ExecutionPolicy, ExecutionPolicyError> create(std::optional<std::size_t> threads,
                                                                     std::size_t minimum_parallel_tasks);
  // Like create, but the context of the resolved worker count comes from
  // `context_for` (given that count), so that policies rebuilt together can
  // share one pool per worker count; the requested threads are kept.
  static std::expected<ExecutionPolicy, ExecutionPolicyError> create_sharing(
      std::optional<std::size_t> threads, std::size_t minimum_parallel_tasks,
      const std::function<std::expected<ExecutionContext, ExecutionPolicyError>(std::size_t)>& context_for);
  // Two threads, minimum 2; one worker when the machine has one processor.
  static std::expected<ExecutionPolicy, ExecutionPolicyError> bounded_default();

  const std::optional<std::size_t>& threads() const { return threads_; }
  std::size_t minimum_parallel_tasks() const { return minimum_parallel_tasks_; }
  const ExecutionContext& context() const { return context_; }
  std::size_t workers() const { return context_.workers(); }
  // The same policy, its context with ExecutionContext::with_stop_flag.
  ExecutionPolicy with_stop_flag(std::shared_ptr<const std::atomic<bool>> flag) const;

  // Workers that task_count independent tasks may use: 1 below the minimum,
  // else min(task_count, workers), at least 1.
  std::size_t worker_count(std::size_t task_count) const;

 private:
  ExecutionPolicy(std::optional<std::size_t> threads, std::size_t minimum, ExecutionContext context)
      : threads_(threads), minimum_parallel_tasks_(minimum), context_(std::move(context)) {}
  std::optional<std::size_t> threads_;
  std::size_t minimum_parallel_tasks_ = 1;
  ExecutionContext context_;
};

template <class Task>
auto ExecutionContext::map_ordered(std::size_t task_count, std::size_t minimum_task_count, Task&& task) const
    -> std::vector<std::invoke_result_t<Task&, std::size_t>> {
  using Result = std::invoke_result_t<Task&, std::size_t>;
  std::vector<Result> results;
  if (!pool_ || task_count < minimum_task_count || task_count < 2) {
    results.reserve(task_count);
    for (std::size_t i = 0; i < task_count; ++i) results.push_back(task(i));
    return results;
  }
  std::vector<std::optional<Result>> slots(task_count);
  std::vector<std::exception_ptr> failures(task_count);
  const std::function<void(std::size_t)> body = [&](std::size_t i) {
    try {
      slots[i].emplace(task(i));
    } catch (...) {
      failures[i] = std::current_exception();
    }
  };
  pool_->run(task_count, body);
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
  results.reserve(task_count);
  for (auto& slot : slots) results.push_back(std::move(*slot));
  return results;
}

template <class Task>
auto ExecutionContext::run_in_pool(Task&& task) const -> std::invoke_result_t<Task&> {
  using Result = std::invoke_result_t<Task&>;
  if (!pool_ || pool_->is_own_worker()) return task();
  // char stands in for a void result, so that one slot serves both.
  std::optional<std::conditional_t<std::is_void_v<Result>, char, Result>> result;
  std::exception_ptr failure;
  pool_->run(1, [&](std::size_t) {
    try {
      if constexpr (std::is_void_v<Result>) {
        task();
      } else {
        result.emplace(task());
      }
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  if constexpr (!std::is_void_v<Result>) return std::move(*result);
}

}  // namespace velkarinth::execution
