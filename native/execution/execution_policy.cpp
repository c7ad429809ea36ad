/*
 * Settles how many workers a computation gets and builds the contexts and policies that carry
 * them. A requested thread count is checked, capped by the processors in the affinity mask, and
 * handed to a context factory, which starts a pool only for two or more workers. Copies of a
 * context share that pool through a shared_ptr, so attaching a stop flag starts no new threads.
 */
#include "execution/execution_policy.hpp"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace velkarinth::execution {

std::string ExecutionPolicyError::message() const {
  switch (kind_) {
    case Kind::InvalidThreads:
      return "threads must be automatic or a positive integer";
    case Kind::InvalidMinimumParallelTasks:
      return "minimum_parallel_tasks must be a positive integer";
    case Kind::ThreadPool:
      return pool_message_;
  }
  return {};
}

namespace {

// The processors of the affinity mask; nothing when the mask of a machine of
// more than CPU_SETSIZE (1,024) processors could not be allocated. Up to
// that size the mask is the fixed cpu_set_t, which allocates nothing.
std::optional<std::size_t> counted_processors() {
  cpu_set_t fixed;
  CPU_ZERO(&fixed);
  if (sched_getaffinity(0, sizeof(fixed), &fixed) == 0) {
    const int count = CPU_COUNT(&fixed);
    return count > 0 ? static_cast<std::size_t>(count) : 1;
  }
  // EINVAL means the kernel's mask does not fit the buffer, which a larger set can cure; after any
  // other failure the count falls back to 1.
  if (errno != EINVAL) return 1;
  // A dynamically sized set so that machines with more than CPU_SETSIZE
  // processors are counted too.
  for (std::size_t capacity = 2 * CPU_SETSIZE; capacity <= (1u << 20); capacity *= 2) {
    // Capacities double from 2,048 to 1,048,576 processors, and the loop goes on only while the
    // kernel still answers EINVAL.
    cpu_set_t* set = CPU_ALLOC(capacity);
    if (set == nullptr) return std::nullopt;
    const std::size_t bytes = CPU_ALLOC_SIZE(capacity);
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : 0;
    CPU_FREE(set);
    if (rc == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
    if (errno != EINVAL) return 1;
  }
  return 1;
}

}  // namespace

std::size_t available_processors() { return counted_processors().value_or(1); }

std::expected<ExecutionContext, ExecutionPolicyError> ExecutionContext::create(std::size_t requested_workers) {
  ExecutionContext context;
  if (requested_workers <= 1) return context;
  auto pool = WorkerPool::create(requested_workers);
  if (!pool) return std::unexpected(std::move(pool.error()));
  // Set only once the pool exists, so a context from here never reports several workers without a
  // pool to run them.
  context.workers_ = requested_workers;
  context.pool_ = std::move(*pool);
  return context;
}

ExecutionContext ExecutionContext::with_stop_flag(std::shared_ptr<const std::atomic<bool>> flag) const {
  ExecutionContext context = *this;
  context.stop_ = std::move(flag);
  return context;
}

ExecutionPolicy ExecutionPolicy::with_stop_flag(std::shared_ptr<const std::atomic<bool>> flag) const {
  return ExecutionPolicy(threads_, minimum_parallel_tasks_, context_.with_stop_flag(std::move(flag)));
}

std::expected<ExecutionPolicy, ExecutionPolicyError> ExecutionPolicy::create(std::optional<std::size_t> threads,
                                                                             std::size_t minimum_parallel_tasks) {
  return create_sharing(threads, minimum_parallel_tasks, ExecutionContext::create);
}

std::expected<ExecutionPolicy, ExecutionPolicyError> ExecutionPolicy::create_sharing(
    std::optional<std::size_t> threads, std::size_t minimum_parallel_tasks,
    const std::function<std::expected<ExecutionContext, ExecutionPolicyError>(std::size_t)>& context_for) {
  // Both arguments are checked before processors are counted or a pool is started, so bad input
  // costs no threads.
  if (threads && *threads == 0) return std::unexpected(ExecutionPolicyError::invalid_threads());
  if (minimum_parallel_tasks == 0) return std::unexpected(ExecutionPolicyError::invalid_minimum_parallel_tasks());
  const std::optional<std::size_t> available = counted_processors();
  if (!available) {
    return std::unexpected(ExecutionPolicyError::thread_pool_out_of_memory("failed to allocate the worker pool"));
  }
  // With 4 processors available, a request for 16 gives 4, a request for 2 gives 2, and an absent
  // request gives 4.
  const std::size_t resolved = std::max<std::size_t>(1, threads ? std::min(*threads, *available) : *available);
  auto context = context_for(resolved);
  if (!context) return std::unexpected(std::move(context.error()));
  // Keeps the caller's own request, not the resolved count, so threads() can exceed workers(): 16
  // against 4 in the case above.
  return ExecutionPolicy(threads, minimum_parallel_tasks, std::move(*context));
}

std::expected<ExecutionPolicy, ExecutionPolicyError> ExecutionPolicy::bounded_default() {
  const std::optional<std::size_t> available = counted_processors();
  if (!available) {
    return std::unexpected(ExecutionPolicyError::thread_pool_out_of_memory("failed to allocate the worker pool"));
  }
  auto context = ExecutionContext::create(*available > 1 ? 2 : 1);
  if (!context) return std::unexpected(std::move(context.error()));
  // On a single processor this still records two threads, while workers() is 1.
  return ExecutionPolicy(2, 2, std::move(*context));
}

std::size_t ExecutionPolicy::worker_count(std::size_t task_count) const {
  if (task_count < minimum_parallel_tasks_) return 1;
  // With a minimum of 4 and 8 workers, 3 tasks get 1 worker, 5 tasks get 5 and 20 tasks get 8.
  return std::max<std::size_t>(1, std::min(task_count, context_.workers()));
}

}  // namespace velkarinth::execution
