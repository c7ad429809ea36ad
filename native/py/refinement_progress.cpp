#include "py/refinement_progress.hpp"

#include <cxxabi.h>

#include <cstdint>
#include <string_view>
#include <utility>
#include <variant>

#include "py/arrays.hpp"
#include "py/signal_deliveries.hpp"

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
  // TimeoutError), and is raised again when the call returns. The watch
  // begins before the first check, so that a signal delivered after it and
  // served inside the callable is counted; a handler that ran while the
  // watch began left its exception set.
  const SignalDeliveryWatch watch;
  if (PyErr_Occurred() != nullptr || PyErr_CheckSignals() < 0) {
    return std::unexpected(keep_interrupt(take_exception()));
  }
  Ref dict(form_ == EventForm::Full ? event_to_python(event) : short_event_to_python(event));
  if (!dict) return std::unexpected(failure_text(watch));
  Ref returned(PyObject_CallFunctionObjArgs(progress_, dict.get(), nullptr));
  if (!returned) return std::unexpected(failure_text(watch));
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

// Takes the current exception: "{type qualname}: {str}" as its text. The
// rule is what happened, not what the traceback shows: an Exception is the
// callable's own failure, reported through sys.unraisablehook, unless a
// signal that a Python handler serves reached the process while the callable
// ran on the main thread (or the callable changed the handlers), in which
// case the handler ran inside the callable and what leaves it ends the run
// as an interrupt, whatever kind of callable the handler is. Any other
// BaseException is always an interrupt. The rule errs only towards
// stopping: an Exception of the callable's own that leaves it in the same
// call as a delivery to a handler that did not raise also ends the run.
std::string ProgressChannel::failure_text(const SignalDeliveryWatch& watch) {
  RaisedException raised = take_exception();
  if (!raised.type || !PyErr_GivenExceptionMatches(raised.type.get(), PyExc_Exception) || watch.delivered()) {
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
