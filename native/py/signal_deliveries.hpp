// Whether a signal that a Python handler serves reached the process while a
// stretch of Python code ran: the C-level handler of each such signal is
// wrapped, while a watch lives, by one that counts the delivery and calls it.
#pragma once

#include <cstdint>

namespace velkarinth::py {

// CPython runs Python signal handlers on the interpreter's main thread only,
// at its next check after the delivery (a bytecode boundary, or a call that
// runs pending handlers, such as an interrupted sleep). So on the main
// thread a handler can have run, and raised, inside the code that runs while
// a watch lives only if one of its signals was delivered meanwhile, whatever
// kind of callable the handler is; on any other thread no handler runs there.
//
// Built and destroyed with the interpreter lock held. Building one runs
// Python code (to find the main thread), where pending handlers run: what
// one raises is left as the current exception, and then nothing is watched.
// On the main thread it
// wraps the C-level handler of every signal whose Python handler is a
// callable (those CPython installs its own plain C handler for); the first
// watch wraps and the last one to end restores each handler it still finds
// wrapped, so nested watches share the wrappers, and nothing outside a watch
// sees a change. The Python handlers, and what `signal.getsignal` returns,
// stay as they are.
class SignalDeliveryWatch {
 public:
  SignalDeliveryWatch();
  ~SignalDeliveryWatch();
  SignalDeliveryWatch(const SignalDeliveryWatch&) = delete;
  SignalDeliveryWatch& operator=(const SignalDeliveryWatch&) = delete;

  // With the lock held: whether a handler may have run since the watch
  // began. True when a watched signal was delivered, and when the watched
  // code itself installed or replaced a Python handler (whose deliveries
  // could not be counted); false off the main thread.
  bool delivered() const;

 private:
  bool watching_ = false;
  std::uint64_t start_ = 0;
};

}  // namespace velkarinth::py
