#include "execution/worker_pool.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

namespace velkarinth::execution {

namespace {
// The pool the current thread works for, if any.
thread_local const WorkerPool* current_pool = nullptr;
}  // namespace

struct WorkerPool::Job {
  const std::function<void(std::size_t)>* body;
  std::size_t count;
  std::size_t next = 0;      // first unclaimed index, guarded by the pool mutex
  std::size_t finished = 0;  // guarded by the pool mutex
};

WorkerPool::WorkerPool(std::size_t thread_count) {
  thread_names_.reserve(thread_count);
  for (std::size_t i = 0; i < thread_count; ++i) {
    thread_names_.push_back(fmt::format("velkarinth-native-{}", i));
  }
}

std::string WorkerPool::os_thread_name(std::size_t index) {
  // Linux allows 15 bytes; "velkarinth-native-" alone is 18. Keep the index
  // whole and as much of the project name as fits before it.
  std::string suffix = fmt::format("-{}", index);
  std::string prefix = "velkarinth";
  if (suffix.size() >= 15) return suffix.substr(suffix.size() - 15);
  prefix.resize(std::min(prefix.size(), 15 - suffix.size()));
  return prefix + suffix;
}

std::expected<std::shared_ptr<WorkerPool>, std::string> WorkerPool::create(std::size_t thread_count) {
  std::shared_ptr<WorkerPool> pool;
  try {
    pool.reset(new WorkerPool(thread_count));
    pool->threads_.reserve(thread_count);
    for (std::size_t i = 0; i < thread_count; ++i) {
      pool->threads_.emplace_back([p = pool.get(), i](std::stop_token stop) { p->worker_main(stop, i); });
    }
  } catch (const std::system_error& e) {
    // The destructor stops and joins whatever threads did start.
    return std::unexpected(fmt::format("failed to start worker thread {}: {}",
                                       pool ? pool->threads_.size() : 0, e.what()));
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("failed to allocate the worker pool"));
  }
  return pool;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.request_stop();
  }
  changed_.notify_all();
  threads_.clear();  // joins
}

bool WorkerPool::is_own_worker() const { return current_pool == this; }

void WorkerPool::worker_main(std::stop_token stop, std::size_t index) {
  current_pool = this;
  // Naming is cosmetic: a failure must never affect the pool.
  (void)pthread_setname_np(pthread_self(), os_thread_name(index).c_str());
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, stop, [this] { return !queue_.empty(); });
    if (stop.stop_requested()) return;
    run_one(lock, nullptr);
  }
}

bool WorkerPool::run_one(std::unique_lock<std::mutex>& lock, Job* job) {
  std::shared_ptr<Job> held;
  if (job == nullptr) {
    if (queue_.empty()) return false;
    held = queue_.front();
    job = held.get();
  } else if (job->next >= job->count) {
    return false;
  }
  // Guided claiming: a share of what remains, so that large jobs pay for
  // few claims and the last tasks still spread over every worker.
  const std::size_t remaining = job->count - job->next;
  const std::size_t claim = std::max<std::size_t>(1, remaining / (2 * thread_names_.size()));
  const std::size_t begin = job->next;
  const std::size_t end = begin + claim;
  job->next = end;
  if (end == job->count) {
    // Fully claimed: leave the queue so that nobody looks at it again.
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (it->get() == job) {
        if (!held) held = *it;
        queue_.erase(it);
        break;
      }
    }
  }
  lock.unlock();
  for (std::size_t i = begin; i < end; ++i) (*job->body)(i);
  lock.lock();
  job->finished += claim;
  if (job->finished == job->count) changed_.notify_all();
  return true;
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  auto job = std::make_shared<Job>(Job{&body, count});
  std::unique_lock lock(mutex_);
  queue_.push_back(job);
  changed_.notify_all();
  if (is_own_worker()) {
    // A nested map: help with this job first, then with anything pending,
    // and sleep only when every remaining task is running elsewhere.
    while (job->finished < job->count) {
      if (run_one(lock, job.get())) continue;
      if (run_one(lock, nullptr)) continue;
      changed_.wait(lock, [&] { return job->finished == job->count || !queue_.empty(); });
    }
  } else {
    changed_.wait(lock, [&] { return job->finished == job->count; });
  }
}

}  // namespace velkarinth::execution
