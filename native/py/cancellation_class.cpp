/*
 * Builds two Python classes from one set of templates, selected by CancellationClass, each
 * wrapping the same native token holder. create_type assembles the method, property and class
 * tables and registers the class object in cancellation_type. convert_cancellation later checks an
 * argument against that pointer and hands the refinement its own token handle, so a class must be
 * created before an argument of it can be converted.
 */
#include "py/cancellation_class.hpp"

#include <optional>
#include <string>

#include "py/binding.hpp"
#include "py/class_support.hpp"
#include "py/native_class.hpp"

namespace velkarinth::py {

namespace {

// Shared by both classes: the native type does not tell them apart, only the Python class object
// does.
struct NativeCancellation {
  workflows::CancellationToken token;
};
using CancellationInstance = Instance<NativeCancellation>;

template <CancellationClass Class>
struct Names;
template <>
struct Names<CancellationClass::TofLeBail> {
  static constexpr const char* name = "_TofLeBailCancellation";
  static constexpr const char* qualified_name = "velkarinth._core._TofLeBailCancellation";
  static constexpr const char* description = "Thread-safe cancellation shared with a detached TOF refinement call.";
};
template <>
struct Names<CancellationClass::Rietveld> {
  static constexpr const char* name = "_RietveldCancellation";
  static constexpr const char* qualified_name = "velkarinth._core._RietveldCancellation";
  static constexpr const char* description = "Thread-safe native cancellation shared with a detached solver call.";
};

// The class object of each kind, kept for argument checks.
template <CancellationClass Class>
PyTypeObject* cancellation_type = nullptr;

PyObject* create_cancellation(PyTypeObject* type) { return create_instance(type, NativeCancellation{}); }

// The result has two layers: an error becomes a Python exception, while success carries a flag
// returned as True or False. False is therefore an answer, not a failure.
PyObject* request(CancellationInstance& self, const Text& reason) {
  const auto stored = self.native.token.request(std::string(reason.value));
  if (!stored) return raise_error(stored.error());
  return PyBool_FromLong(*stored ? 1 : 0);
}

PyObject* reason_text(const workflows::CancellationToken& token) {
  const std::optional<std::string> reason = token.reason();
  if (!reason) return Py_NewRef(Py_None);
  // The explicit size keeps text with embedded null characters whole; bytes that are not valid
  // UTF-8 make this return null with the exception set.
  return PyUnicode_FromStringAndSize(reason->data(), Py_ssize_t(reason->size()));
}

PyObject* reason(PyObject* self, void*) { return reason_text(native_of<NativeCancellation>(self).token); }

template <CancellationClass Class>
PyObject* representation(PyObject* self) {
  Ref text(reason_text(native_of<NativeCancellation>(self).token));
  if (!text) return nullptr;
  // %R applies repr to the object, so an unset reason prints as reason=None and the text stop as
  // reason='stop'.
  return PyUnicode_FromFormat("<%s reason=%R>", Names<Class>::name, text.get());
}

constexpr Parameter kRequestParameters[] = {{"reason"}};
template <CancellationClass Class>
constexpr Signature kConstructor{Names<Class>::name, {}};
template <CancellationClass Class>
constexpr Signature kRequest{"request", kRequestParameters, Names<Class>::name};

template <CancellationClass Class>
PyObject* create_type() {
  // Static because CPython keeps pointers into the method and property tables for as long as the
  // class exists. Each instantiation has its own set.
  static const FunctionRow request_row = method_row<kRequest<Class>, CancellationInstance, request>("");
  static PyMethodDef methods[] = {method_definition(request_row), {nullptr, nullptr, 0, nullptr}};
  static PyGetSetDef properties[] = {
      {"reason", reason, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  const ClassDefinition definition = native_class_definition<NativeCancellation>(
      Names<Class>::qualified_name, &constructor_entry<kConstructor<Class>, create_cancellation>,
      docstring(kConstructor<Class>, Names<Class>::description), methods, properties, &representation<Class>);
  return create_class(definition, cancellation_type<Class>);
}

template <CancellationClass Class>
bool convert_cancellation(PyObject* argument, const char* parameter, CancellationArgument<Class>& out) {
  // Must precede native_of, since a token of the other class has the same native layout and would
  // otherwise be accepted.
  if (!is_instance_argument(argument, parameter, cancellation_type<Class>, Names<Class>::name)) return false;
  out.token = native_of<NativeCancellation>(argument).token;
  return true;
}

}  // namespace

PyObject* create_tof_lebail_cancellation_type(PyObject*) { return create_type<CancellationClass::TofLeBail>(); }
PyObject* create_rietveld_cancellation_type(PyObject*) { return create_type<CancellationClass::Rietveld>(); }

bool convert(PyObject* argument, const char* parameter, CancellationArgument<CancellationClass::TofLeBail>& out) {
  return convert_cancellation(argument, parameter, out);
}

bool convert(PyObject* argument, const char* parameter, CancellationArgument<CancellationClass::Rietveld>& out) {
  return convert_cancellation(argument, parameter, out);
}

}  // namespace velkarinth::py
