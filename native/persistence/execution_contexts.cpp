/*
 * Builds execution policies whose contexts come from a map keyed by worker count, so equal counts
 * share one context.
 */
#include "persistence/execution_contexts.hpp"

namespace velkarinth::persistence {

std::expected<execution::ExecutionPolicy, execution::ExecutionPolicyError> LoadExecutionContexts::policy(
    std::optional<std::size_t> threads, std::size_t minimum_parallel_tasks) {
  return execution::ExecutionPolicy::create_sharing(
      threads, minimum_parallel_tasks,
      [this](std::size_t workers) -> std::expected<execution::ExecutionContext, execution::ExecutionPolicyError> {
        if (const auto found = contexts_.find(workers); found != contexts_.end()) return found->second;
        auto context = execution::ExecutionContext::create(workers);
        // Only a successful context is stored; after a failure the next request for that count
        // tries to create it again.
        if (context) contexts_.emplace(workers, *context);
        return context;
      });
}

}  // namespace velkarinth::persistence
