// The private worker pool of an execution context: a fixed set of named
// threads that run indexed jobs, with nested use from its own workers, and
// that start afresh in a child process after fork().
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "execution/execution_policy_error.hpp"

namespace velkarinth::execution {

// A pool of exactly `thread_count` threads. Jobs are index ranges: every
// index runs exactly once, on some worker or on a waiting worker of the same
// pool. A worker that submits a nested job keeps running pending tasks of the
// pool while it waits, so nested maps neither deadlock nor start threads.
//
// fork() copies the pool but none of its threads. A handler registered with
// pthread_atfork hands every live pool's threads, in the child, to the parent
// (the child never joins, signals or frees them); the first job in the child
// starts the pool's threads there anew.
//
// The pool must be destroyed by a thread that is not one of its workers: a
// task must never hold the last reference to its pool.
class WorkerPool {
 public:
  // Starts the threads; on failure every started thread is stopped and the
  // error carries the pool's own message ("failed to allocate the worker
  // pool" and "failed to start worker thread {i}: {reason}" report memory
  // running out, the second when the system had no resources for a thread).
  static std::expected<std::shared_ptr<WorkerPool>, ExecutionPolicyError> create(std::size_t thread_count);

  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  std::size_t thread_count() const { return thread_names_.size(); }
  // The pool's record of its workers' names, "velkarinth-native-{index}".
  const std::vector<std::string>& thread_names() const { return thread_names_; }
  // The name given to the operating system (at most 15 bytes on Linux).
  static std::string os_thread_name(std::size_t index);

  // Runs body(i) for i in [0, count) and returns when every call has
  // finished. body must not throw: callers wrap their task (see
  // ExecutionContext::map_ordered). Should the threads of a forked child
  // fail to start, the job runs on the calling thread.
  void run(std::size_t count, const std::function<void(std::size_t)>& body);

  // True when the calling thread is one of this pool's workers.
  bool is_own_worker() const;

 private:
  class Crew;
  friend class Crew;
  explicit WorkerPool(std::size_t thread_count);
  // The threads of this process, started when a fork left none.
  Crew* crew();
  static void forget_crews_in_child();

  std::vector<std::string> thread_names_;
  // Null from fork() until the child's first job.
  std::atomic<Crew*> crew_ = nullptr;
};

}  // namespace velkarinth::execution
