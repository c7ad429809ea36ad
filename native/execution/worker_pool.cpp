#include "execution/worker_pool.hpp"

#include <pthread.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "execution/resource_failure.hpp"

namespace velkarinth::execution {

namespace {

// The pool the current thread works for, if any. Static TLS (initial-exec):
// the module is loaded with dlopen, where a thread-local of the default model
// gets its block from malloc on the thread's first use, and glibc ends the
// process when that allocation fails.
[[gnu::tls_model("initial-exec")]] thread_local const WorkerPool* current_pool = nullptr;

// How long an idle worker, or a worker waiting for its nested job, watches
// for work before it sleeps: a sleeping thread takes tens to hundreds of
// microseconds to come back (on a virtual machine, its idle processor must
// be woken too), while maps follow each other with serial steps or narrow
// maps between them. A computation's steps of two tasks, one per wavelength
// component, last a few hundred microseconds; with a shorter watch the other
// workers slept through them and joined the next wide map late, or not at
// all (measured on the PbSO4 X-ray `linearize` on 8 workers: the last worker
// came 200-600 µs after the map began, against about 100 µs now). A pool
// left idle spends at most that millisecond per worker before it sleeps.
constexpr auto kWatchTime = std::chrono::microseconds(1000);

// How long a submitter from outside the pool watches its job's end before
// it sleeps. Shorter than the workers' watch: a whole computation handed to
// the pool takes milliseconds, during which the watching submitter only
// takes processor time from the workers.
constexpr auto kSubmitterWatchTime = std::chrono::microseconds(200);

// A watching thread offers its processor to any other runnable thread after
// this many pauses, so that a thread woken onto that processor (a submitter
// whose job ended, a worker that lost its processor mid-task) waits a few
// microseconds for it, not a time slice.
constexpr unsigned kPausesPerYield = 64;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Polls `ready` for up to `watch`, giving the processor to any other
// runnable thread now and then; true as soon as it holds.
template <class Ready>
bool watch_until(Ready&& ready, std::chrono::microseconds watch) {
  const auto until = std::chrono::steady_clock::now() + watch;
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if (i % kPausesPerYield == 0) {
      if (std::chrono::steady_clock::now() >= until) return ready();
      std::this_thread::yield();
    } else {
      cpu_relax();
    }
  }
}

// The lock of the job queue. Its holders only look at the queue or change
// it, so a thread that finds it taken watches it instead of sleeping: idle
// workers all reach for the queue the moment a job is queued, and a mutex
// would send all but one of them through the system and back.
class QueueLock {
 public:
  void lock() {
    for (unsigned i = 1; taken_.exchange(true, std::memory_order_acquire); ++i) {
      while (taken_.load(std::memory_order_relaxed)) {
        if (i++ % 64 == 0) {
          std::this_thread::yield();  // the holder may have lost its processor
        } else {
          cpu_relax();
        }
      }
    }
  }
  void unlock() { taken_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> taken_ = false;
};

}  // namespace

// The threads of a pool in one process, with what they share. After fork()
// the child's copy is never touched again: its mutex and condition variables
// may record owners and waiters that exist only in the parent.
//
// A worker with nothing to do first watches the queue for a short while
// without any lock, and only then sleeps: maps follow each other with short
// serial steps between them, and waking a sleeping thread costs far more
// than those steps. The queue has a lock of its own; the mutex serves
// sleeping workers and nested submitters only, and is taken by a thread
// that queues a job or finishes one only when the counts show a sleeper
// (each side changes its own atomic, then reads the other's, all
// sequentially consistent, so one of the two always sees the other). A job
// wakes no more sleepers than it has tasks for beyond the watching workers.
//
// A submitter from outside the pool watches its job's own end word for a
// shorter while, then sleeps on it. (Sleeping at once, to leave the processor
// to the workers of a pool with a thread per processor, measured slower: a
// wake-up costs more than the watching takes from the workers.) The thread
// that ends the job of a sleeping submitter wakes it and offers it its
// processor straight away.
class WorkerPool::Crew {
 public:
  // Starts pool.thread_count() threads; on failure every started thread is
  // stopped and joined.
  static std::expected<std::unique_ptr<Crew>, ExecutionPolicyError> start(const WorkerPool& pool);

  ~Crew();
  void run(std::size_t count, const std::function<void(std::size_t)>& body);

 private:
  struct Job {
    Job(const std::function<void(std::size_t)>* job_body, std::size_t job_count, bool job_nested)
        : body(job_body), count(job_count), nested(job_nested) {}
    bool is_done() const { return finished.load() == count; }
    bool is_claimed() const { return next.load(std::memory_order_relaxed) >= count; }

    const std::function<void(std::size_t)>* body;
    std::size_t count;
    // Submitted by one of the pool's own workers, which helps with it and
    // with other nested jobs while it waits.
    const bool nested;
    std::atomic<std::size_t> next = 0;  // first unclaimed index
    std::atomic<std::size_t> finished = 0;
    // 1 once every index has finished; an outside submitter sleeps on it
    // after setting `submitter_asleep`.
    std::atomic<std::uint32_t> ended = 0;
    std::atomic<bool> submitter_asleep = false;
  };

  explicit Crew(const WorkerPool& pool) : pool_(pool) {}
  void worker_main(std::stop_token stop, std::size_t index);
  // The first queued job with unclaimed indices (only nested ones when
  // `nested_only`), or null; fully claimed jobs met on the way leave the
  // queue. Called with the queue's lock held.
  std::shared_ptr<Job> first_queued(bool nested_only);
  // Claims and runs shares of `job` until none is left; false when nothing
  // could be claimed. Called without the lock.
  bool run_shares(Job& job);
  // Runs shares of the first queued job (only nested ones when
  // `nested_only`); false when there is none.
  bool run_queued(bool nested_only);
  bool has_queued() const { return queued_.load() != 0; }
  bool has_queued_nested() const { return queued_nested_.load() != 0; }
  // After a job of `count` tasks was queued: wakes the sleepers that the
  // watching workers and the helping submitter leave needed. Only a nested
  // job is work for sleeping nested submitters.
  void wake_for_work(std::size_t count, bool nested);
  // After the last index of `job` finished, on the thread that ran it.
  void end(Job& job);
  void wait_nested(Job& job);
  void wait_outside(Job& job);

  const WorkerPool& pool_;
  QueueLock queue_lock_;
  std::deque<std::shared_ptr<Job>> queue_;  // jobs with unclaimed indices
  std::atomic<std::size_t> queued_ = 0;     // queue_.size(), for readers without the lock
  std::atomic<std::size_t> queued_nested_ = 0;  // nested jobs in queue_, likewise
  std::mutex mutex_;
  // Idle workers wait here for queued work, nested submitters for queued
  // nested work or their job's end.
  std::condition_variable_any work_;
  // Workers watching the queue, and threads asleep on `work_` (changed under
  // the mutex), so that nobody wakes a sleeper a watcher would serve or
  // signals a variable nobody waits on.
  std::atomic<std::size_t> watching_workers_ = 0;
  std::atomic<std::size_t> sleeping_workers_ = 0;
  std::atomic<std::size_t> sleeping_nested_ = 0;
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

std::expected<std::unique_ptr<WorkerPool::Crew>, ExecutionPolicyError> WorkerPool::Crew::start(
    const WorkerPool& pool) {
  std::unique_ptr<Crew> crew(new Crew(pool));
  try {
    crew->threads_.reserve(pool.thread_count());
    for (std::size_t i = 0; i < pool.thread_count(); ++i) {
      crew->threads_.emplace_back([c = crew.get(), i](std::stop_token stop) { c->worker_main(stop, i); });
    }
  } catch (const std::system_error& e) {
    // The destructor stops and joins whatever threads did start.
    std::string message = fmt::format("failed to start worker thread {}: {}", crew->threads_.size(), e.what());
    return std::unexpected(is_thread_start_resource_failure(e.code()) ? ExecutionPolicyError::thread_pool_out_of_memory(std::move(message))
                                        : ExecutionPolicyError::thread_pool(std::move(message)));
  }
  return crew;
}

WorkerPool::Crew::~Crew() {
  {
    std::lock_guard lock(mutex_);
    for (auto& t : threads_) t.request_stop();
  }
  work_.notify_all();
  threads_.clear();  // joins
}

void WorkerPool::Crew::worker_main(std::stop_token stop, std::size_t index) {
  current_pool = &pool_;
  // Naming is cosmetic: a failure must never affect the pool.
  (void)pthread_setname_np(pthread_self(), os_thread_name(index).c_str());
  while (!stop.stop_requested()) {
    if (run_queued(false)) continue;
    ++watching_workers_;
    const bool woken = watch_until([&] { return has_queued() || stop.stop_requested(); }, kWatchTime);
    --watching_workers_;
    if (woken) continue;
    std::unique_lock lock(mutex_);
    ++sleeping_workers_;
    work_.wait(lock, stop, [this] { return has_queued(); });
    --sleeping_workers_;
  }
}

void WorkerPool::Crew::wake_for_work(std::size_t count, bool nested) {
  std::size_t wanted = std::min(count, threads_.size()) - (nested ? 1 : 0);
  const std::size_t watching = watching_workers_.load();
  if (wanted <= watching) return;
  wanted -= watching;
  if (sleeping_workers_.load() == 0 && sleeping_nested_.load() == 0) return;
  std::lock_guard lock(mutex_);
  if (!nested && sleeping_nested_.load() > 0) {
    // notify_one could wake a nested submitter, which leaves an outside job
    // alone, instead of the sleeping worker that should take it.
    work_.notify_all();
    return;
  }
  const std::size_t sleeping = sleeping_workers_.load() + (nested ? sleeping_nested_.load() : 0);
  for (std::size_t i = std::min(wanted, sleeping); i > 0; --i) work_.notify_one();
}

void WorkerPool::Crew::end(Job& job) {
  if (job.nested) {
    // Its submitter waits on `work_` for the finished count.
    if (sleeping_nested_.load() > 0) {
      std::lock_guard lock(mutex_);
      work_.notify_all();
    }
    return;
  }
  job.ended.store(1);
  if (job.submitter_asleep.load()) {
    job.ended.notify_one();
    // The woken submitter is usually queued on this processor.
    std::this_thread::yield();
  }
}

std::shared_ptr<WorkerPool::Crew::Job> WorkerPool::Crew::first_queued(bool nested_only) {
  std::erase_if(queue_, [](const std::shared_ptr<Job>& job) { return job->is_claimed(); });
  queued_.store(queue_.size());
  const auto nested_count = std::ranges::count_if(queue_, [](const std::shared_ptr<Job>& job) { return job->nested; });
  queued_nested_.store(static_cast<std::size_t>(nested_count));
  const auto first = nested_only ? std::ranges::find_if(queue_, [](const std::shared_ptr<Job>& job) { return job->nested; })
                                 : queue_.begin();
  return first == queue_.end() ? nullptr : *first;
}

bool WorkerPool::Crew::run_queued(bool nested_only) {
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(queue_lock_);
    job = first_queued(nested_only);
  }
  if (job) run_shares(*job);
  return job != nullptr;
}

bool WorkerPool::Crew::run_shares(Job& job) {
  bool ran = false;
  std::size_t begin = job.next.load(std::memory_order_relaxed);
  while (begin < job.count) {
    // Guided claiming: a share of what remains, so that large jobs pay for
    // few claims and the last tasks still spread over every worker.
    const std::size_t claim = std::max<std::size_t>(1, (job.count - begin) / (2 * threads_.size()));
    if (!job.next.compare_exchange_weak(begin, begin + claim, std::memory_order_relaxed)) continue;
    for (std::size_t i = begin; i < begin + claim; ++i) (*job.body)(i);
    ran = true;
    if (job.finished.fetch_add(claim) + claim == job.count) end(job);
    begin = job.next.load(std::memory_order_relaxed);
  }
  return ran;
}

void WorkerPool::Crew::wait_nested(Job& job) {
  // Help with this job first, then with other nested jobs, and wait only
  // when every remaining task is running elsewhere. An outside job is left to
  // the idle workers: a whole computation handed to the pool would hold this
  // job's submitter for all of its length. The remaining tasks of this job
  // may wait for nested jobs of their own, so those are helped with.
  while (!job.is_done()) {
    if (run_shares(job) || run_queued(true)) continue;
    if (watch_until([&] { return job.is_done() || has_queued_nested(); }, kWatchTime)) continue;
    std::unique_lock lock(mutex_);
    ++sleeping_nested_;
    work_.wait(lock, [&] { return job.is_done() || has_queued_nested(); });
    --sleeping_nested_;
  }
}

void WorkerPool::Crew::wait_outside(Job& job) {
  if (watch_until([&] { return job.ended.load() != 0; }, kSubmitterWatchTime)) return;
  job.submitter_asleep.store(true);
  job.ended.wait(0);  // returns once the value is no longer 0
}

void WorkerPool::Crew::run(std::size_t count, const std::function<void(std::size_t)>& body) {
  const bool nested = pool_.is_own_worker();
  auto job = std::make_shared<Job>(&body, count, nested);
  {
    std::lock_guard lock(queue_lock_);
    queue_.push_back(job);
    queued_.store(queue_.size());
    if (nested) ++queued_nested_;
  }
  wake_for_work(count, nested);
  if (nested) {
    wait_nested(*job);
  } else {
    wait_outside(*job);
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

std::expected<std::shared_ptr<WorkerPool>, ExecutionPolicyError> WorkerPool::create(std::size_t thread_count) {
  // The fork handler is registered once, by the first pool that gets it
  // registered: a registration that failed (ENOMEM) is tried again by the
  // next pool.
  static std::mutex fork_handler_mutex;
  static bool fork_handler_registered = false;
  try {
    Registry& pools = registry();  // made before a fork handler can ask for it
    {
      std::lock_guard lock(fork_handler_mutex);
      if (!fork_handler_registered) {
        const int failure = pthread_atfork([] { registry().mutex.lock(); }, [] { registry().mutex.unlock(); },
                                           &WorkerPool::forget_crews_in_child);
        if (failure != 0) {
          std::string message =
              fmt::format("failed to register the worker pool's fork handler: {}", std::strerror(failure));
          return std::unexpected(failure == ENOMEM
                                     ? ExecutionPolicyError::thread_pool_out_of_memory(std::move(message))
                                     : ExecutionPolicyError::thread_pool(std::move(message)));
        }
        fork_handler_registered = true;
      }
    }
    std::shared_ptr<WorkerPool> pool(new WorkerPool(thread_count));
    // Start and register in one step, so that no fork sees the threads of
    // an unregistered pool.
    std::lock_guard lock(pools.mutex);
    auto crew = Crew::start(*pool);
    if (!crew) return std::unexpected(std::move(crew.error()));
    pools.pools.push_back(pool.get());
    pool->crew_.store(crew->release(), std::memory_order_release);
    return pool;
  } catch (const std::bad_alloc&) {
    return std::unexpected(ExecutionPolicyError::thread_pool_out_of_memory("failed to allocate the worker pool"));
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
