// Long native runs that Ctrl-C stops: the work runs on a solving thread of
// its own while the calling thread waits with the interpreter lock released,
// waking every 50 ms to run the calls the solving thread posts (progress
// deliveries) and to let a pending signal raise; a raised signal cancels the
// run's token and comes back as the call's exception once the run has ended.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "workflows/refinement/cancellation.hpp"

namespace velkarinth::py {

// Runs calls with the interpreter lock held on the thread that waits for a
// run; used from the solving thread.
class LockedCalls {
 public:
  virtual ~LockedCalls() = default;
  // Blocks until `call` has run on the waiting thread (true), or returns
  // false without running it once that thread was interrupted or is gone.
  // A call the waiting thread has started is waited for to its end.
  virtual bool call_with_lock(const std::function<void()>& call) = 0;
};

namespace detail {
// With the lock held. Starts `work` on a solving thread, hands it the
// LockedCalls of this run, and waits. False with the exception set when a
// signal handler raised (the run was cancelled and has ended), the thread
// could not start, or the waiting frame finds itself in a child forked by a
// posted call or a signal handler (RuntimeError; the run is the parent's). A
// native exception of the work is thrown again here.
bool run_on_solving_thread(const workflows::CancellationToken& token,
                           std::function<void(LockedCalls&)> work);
}  // namespace detail

// Runs work(calls) on a solving thread; the work must not touch any Python
// object except through `calls`, and must end soon after `token` is
// requested. Nothing on the waiting side re-takes the lock in a destructor,
// and the frames of a run leave safely when the interpreter ends the waiting
// thread at exit: the solving thread is cancelled and waited for, and the
// interpreter's last exit step cancels and waits for every run still going.
template <class Work>
std::optional<std::invoke_result_t<Work&, LockedCalls&>> run_interruptible(const workflows::CancellationToken& token,
                                                                            Work&& work) {
  std::optional<std::invoke_result_t<Work&, LockedCalls&>> result;
  if (!detail::run_on_solving_thread(token, [&](LockedCalls& calls) { result.emplace(work(calls)); })) {
    return std::nullopt;
  }
  return result;
}

}  // namespace velkarinth::py
