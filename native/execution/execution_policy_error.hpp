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
  // A pool that could not start for want of memory: an allocation failed, or
  // the system had no resources for another thread (EAGAIN from
  // pthread_create, which is what a failed allocation of its stack or
  // thread-local block gives).
  static ExecutionPolicyError thread_pool_out_of_memory(std::string pool_message) {
    ExecutionPolicyError error(Kind::ThreadPool, std::move(pool_message));
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  // Whether the pool could not start because memory ran out.
  bool is_resource_failure() const { return out_of_memory_; }
  friend bool operator==(const ExecutionPolicyError&, const ExecutionPolicyError&) = default;

 private:
  ExecutionPolicyError(Kind kind, std::string pool_message) : kind_(kind), pool_message_(std::move(pool_message)) {}
  Kind kind_;
  std::string pool_message_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::execution
