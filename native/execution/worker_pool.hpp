// The private worker pool of an execution context: a fixed set of named
// threads that run indexed jobs, with nested use from its own workers.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velkarinth::execution {

// A pool of exactly `thread_count` threads. Jobs are index ranges: every
// index runs exactly once, on some worker or on a waiting worker of the same
// pool. A worker that submits a nested job keeps running pending tasks of the
// pool while it waits, so nested maps neither deadlock nor start threads.
//
// The pool must be destroyed by a thread that is not one of its workers: a
// task must never hold the last reference to its pool.
class WorkerPool {
 public:
  // Starts the threads; on failure every started thread is stopped and the
  // error carries the pool's own message.
  static std::expected<std::shared_ptr<WorkerPool>, std::string> create(std::size_t thread_count);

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
  // ExecutionContext::map_ordered).
  void run(std::size_t count, const std::function<void(std::size_t)>& body);

  // True when the calling thread is one of this pool's workers.
  bool is_own_worker() const;

 private:
  struct Job;
  explicit WorkerPool(std::size_t thread_count);
  void worker_main(std::stop_token stop, std::size_t index);
  // Claims and runs one task of `job`, or of any queued job when `job` is
  // null. Called with the lock held; returns with it held. False when
  // nothing could be claimed.
  bool run_one(std::unique_lock<std::mutex>& lock, Job* job);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::shared_ptr<Job>> queue_;  // jobs with unclaimed indices
  std::vector<std::string> thread_names_;
  std::vector<std::jthread> threads_;
};

}  // namespace velkarinth::execution
