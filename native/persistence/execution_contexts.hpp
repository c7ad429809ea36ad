// The execution contexts of one load: every execution policy rebuilt from
// stored records takes the shared context of its resolved worker count, so
// that a load starts at most one worker pool per worker count however many
// analyses it rebuilds. Decoders receive it beside the read limits.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <optional>

#include "execution/execution_policy.hpp"

namespace velkarinth::persistence {

class LoadExecutionContexts {
 public:
  // ExecutionPolicy::create with the same checks and messages, and the
  // requested thread count kept as stored.
  std::expected<execution::ExecutionPolicy, execution::ExecutionPolicyError> policy(
      std::optional<std::size_t> threads, std::size_t minimum_parallel_tasks);

  // Contexts created so far, one per resolved worker count.
  std::size_t context_count() const { return contexts_.size(); }

 private:
  std::map<std::size_t, execution::ExecutionContext> contexts_;
};

}  // namespace velkarinth::persistence
