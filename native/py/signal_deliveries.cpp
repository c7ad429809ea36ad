#include "py/signal_deliveries.hpp"

#include <signal.h>

#include <array>
#include <atomic>
#include <optional>

#include "py/reference.hpp"

namespace velkarinth::py {

namespace {

using CHandler = void (*)(int);

// Deliveries of wrapped signals since the process started. Written in signal
// context: it must be lock-free.
std::atomic<std::uint64_t> deliveries{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The C handler each wrapper calls. Read in signal context, on any thread,
// so it is left in place after a wrapper is removed: a delivery under way
// on another thread may still read it.
std::array<std::atomic<CHandler>, NSIG> wrapped_handlers{};
static_assert(std::atomic<CHandler>::is_always_lock_free);

// The rest, with the interpreter lock held on the main thread only: the
// watches alive, and for each wrapped signal the whole action to restore.
int live_watches = 0;
std::array<bool, NSIG> is_wrapped{};
std::array<struct sigaction, NSIG> saved_actions{};

void count_delivery(int number) {
  deliveries.fetch_add(1);
  if (number > 0 && number < NSIG) {
    if (const CHandler handler = wrapped_handlers[number].load(); handler != nullptr) handler(number);
  }
}

// Whether this is the thread where Python handlers run (CPython's main
// thread, which `threading` names); null when finding it raised. Finding it
// runs Python code, where pending handlers run: what one raises is left set
// for the caller, never cleared here.
std::optional<bool> on_main_thread() {
  Ref threading(PyImport_ImportModule("threading"));
  Ref main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  Ref ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  if (!ident) return std::nullopt;
  const unsigned long number = PyLong_AsUnsignedLong(ident.get());
  if (number == static_cast<unsigned long>(-1) && PyErr_Occurred()) return std::nullopt;
  return number == PyThread_get_thread_ident();
}

// `_signal.getsignal`, found without running Python code (the interpreter
// imports `_signal` at its start); null when absent.
Ref getsignal_function() {
  Ref name(PyUnicode_FromString("_signal"));
  Ref module(name ? PyImport_GetModule(name.get()) : nullptr);
  Ref getsignal(module ? PyObject_GetAttrString(module.get(), "getsignal") : nullptr);
  PyErr_Clear();
  return getsignal;
}

// Whether the Python handler of signal `number` is a callable (not SIG_DFL,
// SIG_IGN or None): one that CPython serves with its own plain C handler,
// which trips the signal for the main thread's next check. Asked of Python
// first, which costs less than asking the system.
bool has_python_handler(PyObject* getsignal, int number) {
  Ref signal_number(PyLong_FromLong(number));
  Ref handler(signal_number ? PyObject_CallFunctionObjArgs(getsignal, signal_number.get(), nullptr) : nullptr);
  if (!handler) {
    PyErr_Clear();
    return false;
  }
  return PyCallable_Check(handler.get()) == 1;
}

// The current action of signal `number`; false for a number the system
// rejects.
bool current_action(int number, struct sigaction& action) { return sigaction(number, nullptr, &action) == 0; }

bool is_counting(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == count_delivery;
}

// A handler a wrapper can call: plain (one argument), not the default, not
// ignoring, not a wrapper itself.
bool is_wrappable(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN &&
         action.sa_handler != count_delivery;
}

// Wraps every signal that has a Python handler and no wrapper yet.
void wrap_python_signals() {
  const Ref getsignal = getsignal_function();
  if (!getsignal) return;
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action {};
    if (is_wrapped[number] || !has_python_handler(getsignal.get(), number) || !current_action(number, action) ||
        !is_wrappable(action)) {
      continue;
    }
    // The handler to call is in place before the wrapper can run.
    wrapped_handlers[number].store(action.sa_handler);
    struct sigaction counting = action;
    counting.sa_handler = count_delivery;
    if (sigaction(number, &counting, nullptr) == 0) {
      saved_actions[number] = action;
      is_wrapped[number] = true;
    }
  }
}

// Gives each wrapped signal its action back, unless something replaced the
// wrapper meanwhile (Python code that installed a handler): that stays.
void restore_python_signals() {
  for (int number = 1; number < NSIG; ++number) {
    if (!is_wrapped[number]) continue;
    is_wrapped[number] = false;
    struct sigaction action {};
    if (current_action(number, action) && is_counting(action)) {
      (void)sigaction(number, &saved_actions[number], nullptr);
    }
  }
}

// Whether the handlers changed since they were wrapped: a wrapper replaced,
// or a Python handler whose C handler no wrapper counts.
bool python_signals_changed() {
  const Ref getsignal = getsignal_function();
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction action {};
    if (is_wrapped[number] ? current_action(number, action) && !is_counting(action)
                           : getsignal && has_python_handler(getsignal.get(), number) &&
                                 current_action(number, action) && is_wrappable(action)) {
      return true;
    }
  }
  return false;
}

}  // namespace

SignalDeliveryWatch::SignalDeliveryWatch() {
  const std::optional<bool> main_thread = on_main_thread();
  if (!main_thread || !*main_thread) return;
  watching_ = true;
  ++live_watches;
  wrap_python_signals();
  start_ = deliveries.load();
}

SignalDeliveryWatch::~SignalDeliveryWatch() {
  if (watching_ && --live_watches == 0) restore_python_signals();
}

bool SignalDeliveryWatch::delivered() const {
  return watching_ && (deliveries.load() != start_ || python_signals_changed());
}

}  // namespace velkarinth::py
