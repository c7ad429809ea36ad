// The execution policy of stored options: the records keep the requested
// thread count (none: automatic) and the minimum number of parallel tasks as
// "requested_threads" and "minimum_parallel_tasks", and a load rebuilds the
// policy on its shared contexts.
#pragma once

#include <cstddef>
#include <optional>

#include "execution/execution_policy.hpp"
#include "persistence/execution_contexts.hpp"

namespace velkarinth::persistence::wire {

template <class Record>
void store_policy(const execution::ExecutionPolicy& policy, Record& out) {
  if (const auto& threads = policy.threads()) out.requested_threads = *threads;
  out.minimum_parallel_tasks = policy.minimum_parallel_tasks();
}

// LoadExecutionContexts::policy's checks and messages.
template <class Record>
auto stored_policy(const Record& record, LoadExecutionContexts& contexts) {
  std::optional<std::size_t> threads;
  if (record.requested_threads) threads = static_cast<std::size_t>(*record.requested_threads);
  return contexts.policy(threads, static_cast<std::size_t>(record.minimum_parallel_tasks));
}

}  // namespace velkarinth::persistence::wire
