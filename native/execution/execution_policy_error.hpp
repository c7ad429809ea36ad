// ExecutionPolicyError: an invalid worker count or task minimum, or a worker
// pool that could not start.
#pragma once

#include <string>
#include <utility>

namespace velkarinth::execution {

class ExecutionPolicyError {
 public:
  enum class Kind { InvalidThreads, InvalidMinimumParallelTasks, ThreadPool };

  static ExecutionPolicyError invalid_threads() { return ExecutionPolicyError(Kind::InvalidThreads, {}); }
  static ExecutionPolicyError invalid_minimum_parallel_tasks() {
    return ExecutionPolicyError(Kind::InvalidMinimumParallelTasks, {});
  }
  static ExecutionPolicyError thread_pool(std::string pool_message) {
    return ExecutionPolicyError(Kind::ThreadPool, std::move(pool_message));
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  friend bool operator==(const ExecutionPolicyError&, const ExecutionPolicyError&) = default;

 private:
  ExecutionPolicyError(Kind kind, std::string pool_message) : kind_(kind), pool_message_(std::move(pool_message)) {}
  Kind kind_;
  std::string pool_message_;
};

}  // namespace velkarinth::execution
