// Progress of a refinement that runs with the interpreter lock released: the
// event dictionaries a Python `progress` callable receives, and the channel
// through which the solving thread delivers them.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "py/interruptible.hpp"
#include "py/reference.hpp"
#include "py/signal_deliveries.hpp"
#include "workflows/refinement/cancellation.hpp"
#include "workflows/refinement/refinement_event.hpp"

namespace velkarinth::py {

// "kind", "stage", "attempted_iteration", "accepted_iterations",
// "evaluations", "elapsed_seconds", "message" and "diagnostics" (a dict in
// the event's order); the counters are exact ints.
PyObject* event_to_python(const workflows::RefinementEvent& event);
// The short form of the Pawley refinements: "kind", "message",
// "accepted_iterations".
PyObject* short_event_to_python(const workflows::RefinementEvent& event);

enum class EventForm { Full, Short };

// The sentence on exceptions of the progress callable that closes the
// docstring of every entry taking one.
#define VELKARINTH_PROGRESS_DOC                                                                                \
  " An exception leaving progress(event) ends the run and is raised on return if it is not an Exception "      \
  "(KeyboardInterrupt) or if a signal with a Python handler arrived while the callable ran (a time limit's "   \
  "TimeoutError, whatever kind of callable the handler is); any other Exception is the callable's own: it "    \
  "goes to sys.unraisablehook and the run goes on without events."

// What the calling frame of a refinement keeps for its run. The frame holds
// `progress` (borrowed from its arguments) and the channel until the lock is
// back; the sink only borrows the channel, so no Python reference is taken
// or released without the lock.
//
// For each event the sink has the calling thread, which waits for the run
// (run_interruptible), build the dictionary and call progress(d) with the
// lock held; without such a waiting thread the sink takes the lock on the
// solving thread itself. An exception detaches the sink, and the runtime
// records "{type qualname}: {str}" while the run goes on. An Exception of
// the callable's own code is reported once through sys.unraisablehook; any
// other BaseException (KeyboardInterrupt, SystemExit), and whatever a signal
// handler raises, whether it runs just before or after the callable or
// inside it, is the user stopping: the channel keeps it, requests
// cancellation on its token (reason: the exception's type name) and the
// caller raises it again on return. Which of the two an Exception that
// leaves the callable is, the channel decides by what happened during the
// call (a SignalDeliveryWatch): if a signal that a Python handler serves was
// delivered meanwhile, it is an interrupt, for a handler of any callable
// form; otherwise it is the callable's own, even when the callable itself
// called a function that is also installed as a handler.
class ProgressChannel {
 public:
  // `progress` null or None: no events. `cancellation` is the caller's token;
  // without one, a callable gets a private token that only an interrupt
  // raised by the callable requests.
  ProgressChannel(PyObject* progress, EventForm form, std::optional<workflows::CancellationToken> cancellation);
  ProgressChannel(const ProgressChannel&) = delete;
  ProgressChannel& operator=(const ProgressChannel&) = delete;

  // The token to build the runtime with.
  const std::optional<workflows::CancellationToken>& token() const { return token_; }
  // A private token when there is none yet, which only an interrupt
  // requests: a run that the caller waits for must be cancellable.
  const workflows::CancellationToken& ensure_token() {
    if (!token_) token_.emplace();
    return *token_;
  }
  // The waiting thread's calls, for the run under way; null again after it.
  void set_locked_calls(LockedCalls* calls) { calls_ = calls; }
  // The sink to install (null without a callable); it must not outlive the
  // channel.
  std::unique_ptr<workflows::RefinementEventSink> sink();
  // With the lock held, after the run: sets the interrupt the callable
  // raised, if any, as the current exception and returns true.
  bool restore_interrupt();

 private:
  class Sink;
  // An exception taken from the interpreter, with its type's qualified name
  // and "{name}: {str}".
  struct RaisedException {
    Ref type;
    Ref value;
    Ref traceback;
    std::string name;
    std::string text;
  };
  // Called with the lock held.
  std::expected<void, std::string> deliver(const workflows::RefinementEvent& event);
  static RaisedException take_exception();
  // The text of the exception that building the event or calling the
  // callable raised, deciding by `watch` whether it is an interrupt.
  std::string failure_text(const SignalDeliveryWatch& watch);
  // Keeps `raised` to be raised again on return and requests cancellation;
  // returns its text.
  std::string keep_interrupt(RaisedException raised);

  PyObject* progress_;
  EventForm form_;
  LockedCalls* calls_ = nullptr;
  std::optional<workflows::CancellationToken> token_;
  Ref interrupt_type_;
  Ref interrupt_value_;
  Ref interrupt_traceback_;
};

// run_interruptible for a run that reports through `channel`: its events
// reach the callable on the waiting thread. Null with the exception set when
// a signal handler or the callable raised an interrupt.
template <class Work>
std::optional<std::invoke_result_t<Work&>> run_interruptible(ProgressChannel& channel, Work&& work) {
  auto result = run_interruptible(channel.ensure_token(), [&](LockedCalls& calls) {
    channel.set_locked_calls(&calls);
    return work();
  });
  channel.set_locked_calls(nullptr);
  if (!result || channel.restore_interrupt()) return std::nullopt;
  return result;
}

}  // namespace velkarinth::py
