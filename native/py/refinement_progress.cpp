#include "py/refinement_progress.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "py/arrays.hpp"

namespace velkarinth::py {

namespace {

using workflows::RefinementEvent;

// Event texts are native; a byte that is not UTF-8 becomes U+FFFD rather
// than failing the event.
PyObject* text(std::string_view value) {
  return PyUnicode_DecodeUTF8(value.data(), Py_ssize_t(value.size()), "replace");
}

PyObject* diagnostic_value(const workflows::DiagnosticValue& value) {
  struct Visitor {
    PyObject* operator()(bool flag) const { return PyBool_FromLong(flag ? 1 : 0); }
    PyObject* operator()(std::int64_t number) const { return PyLong_FromLongLong(number); }
    PyObject* operator()(std::uint64_t number) const { return PyLong_FromUnsignedLongLong(number); }
    PyObject* operator()(double number) const { return PyFloat_FromDouble(number); }
    PyObject* operator()(std::monostate) const { return Py_NewRef(Py_None); }
    PyObject* operator()(const std::string& value) const { return text(value); }
  };
  return std::visit(Visitor{}, value);
}

// The text of the current exception's type: its qualified name.
std::string type_name(PyObject* type) {
  Ref name(PyType_GetQualName(reinterpret_cast<PyTypeObject*>(type)));
  const char* utf8 = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
  if (utf8 == nullptr) {
    PyErr_Clear();
    return "BaseException";
  }
  return utf8;
}

// The code object of a Python signal handler (a function or a bound
// method); null for the defaults, SIG_IGN and built-in handlers.
Ref handler_code(PyObject* handler) {
  Ref function(PyObject_HasAttrString(handler, "__func__") ? PyObject_GetAttrString(handler, "__func__")
                                                          : Py_NewRef(handler));
  Ref code(function && PyObject_HasAttrString(function.get(), "__code__")
               ? PyObject_GetAttrString(function.get(), "__code__")
               : nullptr);
  PyErr_Clear();
  return code;
}

// The code objects of the Python handlers installed now, over every signal.
std::vector<Ref> signal_handler_codes() {
  std::vector<Ref> codes;
  Ref module(PyImport_ImportModule("signal"));
  Ref signals(module ? PyObject_CallMethod(module.get(), "valid_signals", nullptr) : nullptr);
  Ref numbers(signals ? PyObject_GetIter(signals.get()) : nullptr);
  if (numbers) {
    while (Ref number{PyIter_Next(numbers.get())}) {
      Ref handler(PyObject_CallMethod(module.get(), "getsignal", "O", number.get()));
      if (Ref code = handler ? handler_code(handler.get()) : Ref(); code) codes.push_back(std::move(code));
    }
  }
  PyErr_Clear();
  return codes;
}

// Whether an exception leaving the callable came through a frame of one of
// the installed signal handlers: the handler ran inside the callable (at a
// boundary of its bytecode, or in a call of it that ran pending handlers).
// Needs no current exception.
bool raised_in_signal_handler(PyObject* traceback) {
  if (traceback == nullptr) return false;
  const std::vector<Ref> handlers = signal_handler_codes();
  if (handlers.empty()) return false;
  bool found = false;
  for (Ref entry = Ref::borrow(traceback); !found && entry && entry.get() != Py_None;
       entry = Ref(PyObject_GetAttrString(entry.get(), "tb_next"))) {
    Ref frame(PyObject_GetAttrString(entry.get(), "tb_frame"));
    Ref code(frame ? PyObject_GetAttrString(frame.get(), "f_code") : nullptr);
    found = std::ranges::any_of(handlers, [&](const Ref& handler) { return code && code.get() == handler.get(); });
  }
  PyErr_Clear();
  return found;
}

}  // namespace

PyObject* event_to_python(const RefinementEvent& event) {
  Ref diagnostics(PyDict_New());
  if (!diagnostics) return nullptr;
  for (const workflows::Diagnostic& diagnostic : event.diagnostics()) {
    Ref key(text(diagnostic.key));
    Ref value(diagnostic_value(diagnostic.value));
    if (!key || !value || PyDict_SetItem(diagnostics.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return ResultDict()
      .add("kind", text(workflows::name(event.kind())))
      .add("stage", text(event.stage()))
      .add("attempted_iteration", PyLong_FromUnsignedLongLong(event.attempted_iteration()))
      .add("accepted_iterations", PyLong_FromUnsignedLongLong(event.accepted_iterations()))
      .add("evaluations", PyLong_FromUnsignedLongLong(event.evaluations()))
      .add_float("elapsed_seconds", event.elapsed_seconds())
      .add("message", text(event.message()))
      .add("diagnostics", diagnostics.release())
      .build();
}

PyObject* short_event_to_python(const RefinementEvent& event) {
  return ResultDict()
      .add("kind", text(workflows::name(event.kind())))
      .add("message", text(event.message()))
      .add("accepted_iterations", PyLong_FromUnsignedLongLong(event.accepted_iterations()))
      .build();
}

class ProgressChannel::Sink final : public workflows::RefinementEventSink {
 public:
  explicit Sink(ProgressChannel& channel) : channel_(channel) {}

  std::expected<void, std::string> emit(const RefinementEvent& event) override {
    // On the solving thread, which holds no lock; nothing native may escape
    // while the lock is taken.
    std::expected<void, std::string> delivered;
    const auto deliver = [&] {
      try {
        delivered = channel_.deliver(event);
      } catch (abi::__forced_unwind&) {
        throw;
      } catch (...) {
        PyErr_Clear();
        delivered = std::unexpected(std::string("native progress delivery failed"));
      }
    };
    if (channel_.calls_ != nullptr) {
      // Not run once the caller was interrupted: the run is being cancelled.
      (void)channel_.calls_->call_with_lock(deliver);
      return delivered;
    }
    const PyGILState_STATE state = PyGILState_Ensure();
    deliver();
    PyGILState_Release(state);
    return delivered;
  }

 private:
  ProgressChannel& channel_;
};

ProgressChannel::ProgressChannel(PyObject* progress, EventForm form,
                                 std::optional<workflows::CancellationToken> cancellation)
    : progress_(progress == Py_None ? nullptr : progress), form_(form), token_(std::move(cancellation)) {
  if (progress_ != nullptr && !token_) token_.emplace();
}

std::unique_ptr<workflows::RefinementEventSink> ProgressChannel::sink() {
  if (progress_ == nullptr) return nullptr;
  return std::make_unique<Sink>(*this);
}

bool ProgressChannel::restore_interrupt() {
  if (!interrupt_type_) return false;
  PyErr_Restore(interrupt_type_.release(), interrupt_value_.release(), interrupt_traceback_.release());
  return true;
}

std::expected<void, std::string> ProgressChannel::deliver(const RefinementEvent& event) {
  // Signal handlers run here, on the calling thread, as they do while it
  // waits between deliveries: whatever one raises just before or after the
  // callable stops the run, even a plain Exception (a time limit's
  // TimeoutError), and is raised again when the call returns.
  if (PyErr_CheckSignals() < 0) return std::unexpected(keep_interrupt(take_exception()));
  Ref dict(form_ == EventForm::Full ? event_to_python(event) : short_event_to_python(event));
  if (!dict) return std::unexpected(failure_text());
  Ref returned(PyObject_CallFunctionObjArgs(progress_, dict.get(), nullptr));
  if (!returned) return std::unexpected(failure_text());
  if (PyErr_CheckSignals() < 0) return std::unexpected(keep_interrupt(take_exception()));
  return {};
}

// Takes the current exception, its traceback set on its value, with its type
// name and "{type qualname}: {str}".
ProgressChannel::RaisedException ProgressChannel::take_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr && traceback != nullptr) PyException_SetTraceback(value, traceback);
  RaisedException raised{Ref(type), Ref(value), Ref(traceback),
                         type != nullptr ? type_name(type) : "BaseException", ""};
  std::string detail = "<exception str() failed>";
  if (Ref rendered(value != nullptr ? PyObject_Str(value) : nullptr); rendered) {
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(rendered.get(), nullptr)) detail = utf8;
  }
  PyErr_Clear();
  raised.text = raised.name + ": " + detail;
  return raised;
}

// Takes the current exception: "{type qualname}: {str}" as its text. An
// Exception that the callable's own code raised goes to sys.unraisablehook;
// any other BaseException, or an exception raised by a signal handler that
// ran inside the callable, is kept for the caller and cancels the run.
std::string ProgressChannel::failure_text() {
  RaisedException raised = take_exception();
  if (!raised.type || !PyErr_GivenExceptionMatches(raised.type.get(), PyExc_Exception) ||
      raised_in_signal_handler(raised.traceback.get())) {
    return keep_interrupt(std::move(raised));
  }
  PyErr_Restore(raised.type.release(), raised.value.release(), raised.traceback.release());
  PyErr_WriteUnraisable(progress_);
  return std::move(raised.text);
}

std::string ProgressChannel::keep_interrupt(RaisedException raised) {
  if (raised.type) {
    if (token_) (void)token_->request(raised.name);
    interrupt_type_ = std::move(raised.type);
    interrupt_value_ = std::move(raised.value);
    interrupt_traceback_ = std::move(raised.traceback);
  }
  return std::move(raised.text);
}

}  // namespace velkarinth::py
