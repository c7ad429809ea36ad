#include "py/interruptible.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "execution/resource_failure.hpp"
#include "py/errors.hpp"
#include "py/reference.hpp"

namespace velkarinth::py {

namespace {

// How long the waiting thread sleeps between looks at pending signals; a
// signal raises within about this long plus the run's time to its next
// boundary check.
constexpr std::chrono::milliseconds kSignalPeriod{50};

// Where the one call that the solving thread may have posted stands.
enum class PostedCall {
  None,
  Posted,    // waiting to be taken
  Taken,     // running on the waiting thread
  Finished,  // it ran to its end
};

// What the waiting thread and the solving thread share. Both hold it, so it
// outlives whichever of them leaves first.
//
// A posted call is owned by the solving thread until the waiting thread
// takes it, which it never does once the calls are closed; a taken call is
// waited for to its end, even when the calls close meanwhile. Only a frame
// that will never run it again (abandon) gives a taken call back.
struct SolvingState final : LockedCalls {
  SolvingState(workflows::CancellationToken run_token, std::function<void(LockedCalls&)> run_work)
      : token(std::move(run_token)), work(std::move(run_work)) {}

  bool call_with_lock(const std::function<void()>& call) override {
    std::unique_lock lock(mutex);
    if (calls_closed) return false;
    posted = &call;
    posted_call = PostedCall::Posted;
    changed.notify_all();
    changed.wait(lock, [&] {
      return posted_call == PostedCall::Finished || abandoned ||
             (posted_call == PostedCall::Posted && calls_closed);
    });
    const bool ran = posted_call == PostedCall::Finished;
    posted = nullptr;
    posted_call = PostedCall::None;
    return ran;
  }

  // With `mutex` held: whether the waiting thread may take a call now.
  bool call_to_take() const { return posted_call == PostedCall::Posted && !calls_closed; }

  // With `mutex` held: no call is taken any more; a posted one returns.
  void close_calls() {
    calls_closed = true;
    changed.notify_all();
  }

  const workflows::CancellationToken token;
  const std::function<void(LockedCalls&)> work;
  // The process that started the run: in a child forked from it there is
  // no solving thread to wait for.
  const pid_t process = getpid();
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
  bool calls_closed = false;
  bool abandoned = false;
  const std::function<void()>* posted = nullptr;
  PostedCall posted_call = PostedCall::None;
  std::exception_ptr failure;  // a native exception of the work
};

// A run and its solving thread, joinable until the thread is joined.
struct LiveRun {
  std::shared_ptr<SolvingState> state;
  std::thread thread;
};

// The runs whose solving thread has not been joined. Never destroyed: the
// interpreter's exit step reads it after static destruction may have begun
// elsewhere. A solving thread is joined, not only waited for, before the
// process exits: its thread-local destructors (the C library's and OpenSSL's
// per-thread state among them) must not run while the exit handlers free
// what they use, which corrupted the heap.
struct LiveRuns {
  std::mutex mutex;
  std::vector<LiveRun> runs;
};

LiveRuns*& live_runs_pointer() {
  static LiveRuns* runs = new LiveRuns;
  return runs;
}

LiveRuns& live_runs() { return *live_runs_pointer(); }

// In the child of fork() only the forking thread lives: the parent's runs
// (and their solving threads) are not the child's, and their mutexes may be
// held. The old registry is left as it is.
void forget_runs_in_child() { live_runs_pointer() = new LiveRuns; }

// Starts the solving thread and records it with its run; std::system_error
// when no thread can start.
void start_live(const std::shared_ptr<SolvingState>& state, void (*solve)(const std::shared_ptr<SolvingState>&)) {
  LiveRuns& live = live_runs();
  const std::lock_guard lock(live.mutex);
  live.runs.reserve(live.runs.size() + 1);
  live.runs.push_back(LiveRun{state, std::thread(solve, state)});
}

// Takes the run's thread out of the record (an empty thread if the exit step
// took it first).
std::thread take_live(const SolvingState* state) {
  LiveRuns& live = live_runs();
  const std::lock_guard lock(live.mutex);
  std::thread thread;
  for (LiveRun& run : live.runs) {
    if (run.state.get() == state) thread = std::move(run.thread);
  }
  std::erase_if(live.runs, [state](const LiveRun& run) { return run.state.get() == state; });
  return thread;
}

// With `state.mutex` held by `lock`: cancels the run, stops its posted calls
// and waits for its work to return. A call the waiting thread had taken
// returns unrun: that thread has left the call (its frame is unwinding) or
// the interpreter's exit will never let it finish.
void abandon(SolvingState& state, std::unique_lock<std::mutex>& lock) {
  (void)state.token.request("interpreter exit");
  state.abandoned = true;
  state.close_calls();
  state.changed.wait(lock, [&] { return state.done; });
}

// The last step of the interpreter's exit, before static destructors run:
// a run whose waiting thread the interpreter ended (a daemon thread) or
// that still goes on is cancelled and waited for, so that no solving thread
// works while the process tears down what it uses.
void finish_live_runs() {
  std::vector<LiveRun> runs;
  {
    LiveRuns& live = live_runs();
    const std::lock_guard lock(live.mutex);
    runs.swap(live.runs);
  }
  for (LiveRun& run : runs) {
    {
      std::unique_lock lock(run.state->mutex);
      abandon(*run.state, lock);
    }
    if (run.thread.joinable()) run.thread.join();
  }
}

// The cancellation reason of an interrupt: the exception type's name, as a
// progress callable's interrupt gives it.
std::string exception_name(PyObject* type) {
  std::string text = "KeyboardInterrupt";
  if (PyType_Check(type)) {
    Ref name(PyType_GetName(reinterpret_cast<PyTypeObject*>(type)));
    const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    if (utf8 != nullptr) text = utf8;
  }
  PyErr_Clear();
  return text;
}

void solve(const std::shared_ptr<SolvingState>& state) {
  try {
    state->work(*state);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    state->failure = std::current_exception();
  }
  const std::lock_guard lock(state->mutex);
  state->done = true;
  state->changed.notify_all();
}

// Keeps the waiting frame's data alive for the solving thread however the
// frame is left: unless the wait finished, its destructor (which takes no
// interpreter lock) cancels the run and waits for the work to return. This
// is the path of a daemon thread that the interpreter ends at exit while it
// tries to take the lock again.
class WaitGuard {
 public:
  explicit WaitGuard(SolvingState& state) : state_(state) {}
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  ~WaitGuard() {
    if (finished_) return;
    std::unique_lock lock(state_.mutex);
    abandon(state_, lock);
  }
  void finish() { finished_ = true; }

 private:
  SolvingState& state_;
  bool finished_ = false;
};

}  // namespace

namespace detail {

bool run_on_solving_thread(const workflows::CancellationToken& token, std::function<void(LockedCalls&)> work) {
  // Registered by the first run that gets each registered: a registration
  // that failed (pthread_atfork's ENOMEM) is tried again by the next run.
  // The interpreter lock is held here.
  static bool at_exit = false;
  static bool at_fork = false;
  if (!at_exit) at_exit = Py_AtExit(finish_live_runs) == 0;
  if (!at_fork) at_fork = pthread_atfork(nullptr, nullptr, forget_runs_in_child) == 0;

  auto state = std::make_shared<SolvingState>(token, std::move(work));
  try {
    // The thread lives in the record, not in this frame: the state is
    // shared, and no joinable thread may sit in a frame that the
    // interpreter's exit unwinds.
    start_live(state, solve);
  } catch (const std::system_error& error) {
    const std::string message = std::string("could not start the solving thread: ") + error.what();
    if (execution::is_thread_start_resource_failure(error.code())) {
      raise_memory_error(message);
    } else {
      raise_runtime_error(message);
    }
    return false;
  }

  WaitGuard guard(*state);
  PyObject* interrupt_type = nullptr;
  PyObject* interrupt_value = nullptr;
  PyObject* interrupt_traceback = nullptr;
  std::string reason;
  PyThreadState* thread = PyEval_SaveThread();
  std::unique_lock lock(state->mutex);
  for (;;) {
    state->changed.wait_for(lock, kSignalPeriod, [&] { return state->done || state->call_to_take(); });
    if (state->done) break;
    const std::function<void()>* call = nullptr;
    if (state->call_to_take()) {
      call = state->posted;
      state->posted_call = PostedCall::Taken;
    }
    lock.unlock();
    // A plain call: at exit the interpreter may end this thread here.
    PyEval_RestoreThread(thread);
    if (call != nullptr) (*call)();
    const bool interrupted = interrupt_type == nullptr && PyErr_CheckSignals() < 0;
    if (interrupted) {
      PyErr_Fetch(&interrupt_type, &interrupt_value, &interrupt_traceback);
      reason = exception_name(interrupt_type);
    }
    if (getpid() != state->process) {
      // A child forked by the call or a signal handler: the solving thread
      // is the parent's, and the state's mutex may have been held there.
      // Nothing of the run is touched again; the state stays in the
      // parent's registry, which the child never frees.
      guard.finish();
      Py_XDECREF(interrupt_type);
      Py_XDECREF(interrupt_value);
      Py_XDECREF(interrupt_traceback);
      raise_runtime_error("a native run cannot continue in a forked child process");
      return false;
    }
    thread = PyEval_SaveThread();
    lock.lock();
    if (call != nullptr) {
      state->posted_call = PostedCall::Finished;
      state->changed.notify_all();
    }
    if (interrupted) {
      // After this no posted call is taken: none starts after a raising
      // handler has run.
      (void)state->token.request(reason);
      state->close_calls();
    }
  }
  lock.unlock();
  guard.finish();
  // The work has returned; its thread ends at once. Joined without the
  // interpreter lock, before this call returns.
  if (std::thread solver = take_live(state.get()); solver.joinable()) solver.join();
  PyEval_RestoreThread(thread);

  if (state->failure) {
    Py_XDECREF(interrupt_type);
    Py_XDECREF(interrupt_value);
    Py_XDECREF(interrupt_traceback);
    std::rethrow_exception(state->failure);
  }
  if (interrupt_type != nullptr) {
    PyErr_Restore(interrupt_type, interrupt_value, interrupt_traceback);
    return false;
  }
  return true;
}

}  // namespace detail

}  // namespace velkarinth::py
