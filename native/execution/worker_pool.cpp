#include "execution/worker_pool.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace velkarinth::execution {

namespace {
// The pool the current thread works for, if any.
thread_local const WorkerPool* current_pool = nullptr;
}  // namespace

// The threads of a pool in one process, with what they share. After fork()
// the child's copy is never touched again: its mutex and condition variable
// may record owners and waiters that exist only in the parent.
class WorkerPool::Crew {
 public:
  // Starts pool.thread_count() threads; on failure every started thread is
  // stopped and joined.
  static std::expected<std::unique_ptr<Crew>, std::string> start(const WorkerPool& pool);

  ~Crew();
  void run(std::size_t count, const std::function<void(std::size_t)>& body);

 private:
  struct Job {
    const std::function<void(std::size_t)>* body;
    std::size_t count;
    std::size_t next = 0;      // first unclaimed index, guarded by the mutex
    std::size_t finished = 0;  // guarded by the mutex
  };

  explicit Crew(const WorkerPool& pool) : pool_(pool) {}
  void worker_main(std::stop_token stop, std::size_t index);
  // Claims and runs one share of `job`, or of any queued job when `job` is
  // null. Called with the lock held; returns with it held. False when
  // nothing could be claimed.
  bool run_one(std::unique_lock<std::mutex>& lock, Job* job);

  const WorkerPool& pool_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<std::shared_ptr<Job>> queue_;  // jobs with unclaimed indices
  std::vector<std::jthread> threads_;
};

namespace {

// Every live pool, so that the fork handler can reach them. The crews a fork
// left behind are kept here, unreachable for use, so that they are never
// destroyed. Never freed: pools may outlive static destruction.
struct Registry {
  std::mutex mutex;
  std::vector<WorkerPool*> pools;
  std::vector<void*> abandoned;
};

Registry& registry() {
  static Registry* const instance = new Registry;
  return *instance;
}

}  // namespace

std::expected<std::unique_ptr<WorkerPool::Crew>, std::string> WorkerPool::Crew::start(const WorkerPool& pool) {
  std::unique_ptr<Crew> crew(new Crew(pool));
  try {
    crew->threads_.reserve(pool.thread_count());
    for (std::size_t i = 0; i < pool.thread_count(); ++i) {
      crew->threads_.emplace_back([c = crew.get(), i](std::stop_token stop) { c->worker_main(stop, i); });
    }
  } catch (const std::system_error& e) {
    // The destructor stops and joins whatever threads did start.
    return std::unexpected(fmt::format("failed to start worker thread {}: {}", crew->threads_.size(), e.what()));
  }
  return crew;
}

WorkerPool::Crew::~Crew() {
  {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.request_stop();
  }
  changed_.notify_all();
  threads_.clear();  // joins
}

void WorkerPool::Crew::worker_main(std::stop_token stop, std::size_t index) {
  current_pool = &pool_;
  // Naming is cosmetic: a failure must never affect the pool.
  (void)pthread_setname_np(pthread_self(), os_thread_name(index).c_str());
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, stop, [this] { return !queue_.empty(); });
    if (stop.stop_requested()) return;
    run_one(lock, nullptr);
  }
}

bool WorkerPool::Crew::run_one(std::unique_lock<std::mutex>& lock, Job* job) {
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
  const std::size_t claim = std::max<std::size_t>(1, remaining / (2 * threads_.size()));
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

void WorkerPool::Crew::run(std::size_t count, const std::function<void(std::size_t)>& body) {
  auto job = std::make_shared<Job>(Job{&body, count});
  std::unique_lock lock(mutex_);
  queue_.push_back(job);
  changed_.notify_all();
  if (pool_.is_own_worker()) {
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

void WorkerPool::forget_crews_in_child() {
  // Only the forking thread exists here, and it holds the registry's mutex
  // (taken before the fork).
  Registry& r = registry();
  for (WorkerPool* pool : r.pools) {
    Crew* crew = pool->crew_.exchange(nullptr);
    if (crew == nullptr) continue;
    try {
      r.abandoned.push_back(crew);
    } catch (const std::bad_alloc&) {
      // Dropped without freeing: still never destroyed.
    }
  }
  r.mutex.unlock();
}

std::expected<std::shared_ptr<WorkerPool>, std::string> WorkerPool::create(std::size_t thread_count) {
  static const int handler = pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                                            &WorkerPool::forget_crews_in_child);
  if (handler != 0) {
    return std::unexpected(fmt::format("failed to register the worker pool's fork handler: {}", std::strerror(handler)));
  }
  try {
    std::shared_ptr<WorkerPool> pool(new WorkerPool(thread_count));
    // Start and register in one step, so that no fork sees the threads of
    // an unregistered pool.
    std::lock_guard lock(registry().mutex);
    auto crew = Crew::start(*pool);
    if (!crew) return std::unexpected(std::move(crew.error()));
    registry().pools.push_back(pool.get());
    pool->crew_.store(crew->release(), std::memory_order_release);
    return pool;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string("failed to allocate the worker pool"));
  }
}

WorkerPool::~WorkerPool() {
  Crew* crew = nullptr;
  {
    std::lock_guard lock(registry().mutex);
    auto& pools = registry().pools;
    pools.erase(std::remove(pools.begin(), pools.end(), this), pools.end());
    crew = crew_.exchange(nullptr);
  }
  delete crew;  // stops and joins this process's threads
}

bool WorkerPool::is_own_worker() const { return current_pool == this; }

WorkerPool::Crew* WorkerPool::crew() {
  Crew* crew = crew_.load(std::memory_order_acquire);
  if (crew != nullptr) return crew;
  std::lock_guard lock(registry().mutex);
  crew = crew_.load(std::memory_order_acquire);
  if (crew != nullptr) return crew;
  try {
    auto started = Crew::start(*this);
    if (!started) return nullptr;
    crew = started->release();
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  crew_.store(crew, std::memory_order_release);
  return crew;
}

void WorkerPool::run(std::size_t count, const std::function<void(std::size_t)>& body) {
  if (count == 0) return;
  if (Crew* crew = this->crew()) {
    crew->run(count, body);
    return;
  }
  for (std::size_t i = 0; i < count; ++i) body(i);
}

}  // namespace velkarinth::execution
