/*
 * Converts Python arguments to C++ values, with one convert overload per argument kind, and turns
 * paths and record IDs into their checked forms. Each overload writes its result to `out` and
 * reports failure by returning false with a Python exception set. The sequence overloads go
 * through detail::convert_sequence, which calls the overload of the element type for each item.
 * Some results only borrow from the argument (Text, Object, ListArgument), while the others hold
 * their own copy.
 */
#include "py/converters.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "py/errors.hpp"

namespace velkarinth::py {

namespace {

// True for NumPy's boolean scalar type: named "bool_" or "bool" in the
// module "numpy".
bool is_numpy_bool(PyObject* argument) {
  // The type is recognised by name and module, without NumPy's C API. The module test matters
  // because other types may also be called "bool".
  PyTypeObject* type = Py_TYPE(argument);
  Ref name(PyType_GetName(type));
  // The exception stays set here, and the Flag converter looks for it before raising its own; a
  // missing module below is cleared and simply means no match.
  if (!name) return false;
  if (PyUnicode_CompareWithASCIIString(name.get(), "bool_") != 0 &&
      PyUnicode_CompareWithASCIIString(name.get(), "bool") != 0) {
    return false;
  }
  Ref module(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0;
}

// The int value of argument: itself, or its __index__ (a new reference).
Ref as_integer(PyObject* argument, const char* parameter) {
  // bool is a subclass of int, so True passes here and converts to 1. A float has no __index__ and
  // is refused, even 2.0.
  if (PyLong_Check(argument)) return Ref::borrow(argument);
  Ref index(PyNumber_Index(argument));
  if (!index) prefix_argument_type_error(parameter);
  return index;
}

}  // namespace

bool convert(PyObject* argument, const char* parameter, double& out) {
  out = PyFloat_AsDouble(argument);
  // -1.0 is also a valid value, so only a pending exception marks it as a failure.
  if (out == -1.0 && PyErr_Occurred()) {
    prefix_argument_type_error(parameter);
    return false;
  }
  return true;
}

bool convert(PyObject* argument, const char* parameter, std::uint64_t& out) {
  const Ref integer = as_integer(argument, parameter);
  if (!integer) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(integer.get());
  // The error marker equals 2^64 - 1, which is a valid input, hence the second test. A negative
  // int fails here with OverflowError.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = value;
  return true;
}

bool convert(PyObject* argument, const char* parameter, std::int32_t& out) {
  const Ref integer = as_integer(argument, parameter);
  if (!integer) return false;
  const long value = PyLong_AsLong(integer.get());
  if (value == -1 && PyErr_Occurred()) return false;
  // Where long has 64 bits, 2147483648 passes PyLong_AsLong and would be cut to a negative number
  // by the cast without this test.
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return false;
  }
  out = static_cast<std::int32_t>(value);
  return true;
}

bool convert(PyObject* argument, const char* parameter, Flag& out) {
  // True and False are singletons, so comparing pointers is enough.
  if (argument == Py_True || argument == Py_False) {
    out.value = argument == Py_True;
    return true;
  }
  if (is_numpy_bool(argument)) {
    const int truth = PyObject_IsTrue(argument);
    if (truth < 0) return false;
    out.value = truth == 1;
    return true;
  }
  if (PyErr_Occurred()) return false;
  raise_cannot_cast(parameter, argument, "bool");
  return false;
}

bool convert(PyObject* argument, const char* parameter, Text& out) {
  if (!PyUnicode_Check(argument)) {
    raise_cannot_cast(parameter, argument, "str");
    return false;
  }
  Py_ssize_t length = 0;
  // The bytes belong to the str object, so the view must not outlive the argument.
  const char* utf8 = PyUnicode_AsUTF8AndSize(argument, &length);
  if (utf8 == nullptr) return false;  // the interpreter's UnicodeEncodeError
  out.value = std::string_view(utf8, static_cast<std::size_t>(length));
  return true;
}

bool convert(PyObject* argument, const char* parameter, FilePath& out) {
  if (!PyUnicode_Check(argument)) {
    raise_cannot_cast(parameter, argument, "str");
    return false;
  }
  const Ref bytes(PyUnicode_EncodeFSDefault(argument));
  char* data = nullptr;
  Py_ssize_t length = 0;
  // Given a length pointer, PyBytes_AsStringAndSize accepts NUL bytes, so they are looked for
  // separately below.
  if (!bytes || PyBytes_AsStringAndSize(bytes.get(), &data, &length) < 0) return false;
  const std::string_view name(data, static_cast<std::size_t>(length));
  if (name.find('\0') != std::string_view::npos) {
    raise_value_error("embedded null byte");
    return false;
  }
  // Copies the name, since data points into `bytes`, which is released on return.
  out.value = std::filesystem::path(std::string(name));
  return true;
}

PyObject* path_text(const std::filesystem::path& path) {
  const std::string& text = path.native();
  return PyUnicode_DecodeFSDefaultAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

bool convert(PyObject* argument, const char*, Object& out) {
  // Takes no reference and cannot fail; a null argument is stored as null.
  out.value = argument;
  return true;
}

bool convert(PyObject* argument, const char* parameter, TextSequence& out) {
  // Each text is copied while its item is still held: convert_sequence drops the item after every
  // step, and a view could then dangle.
  return detail::convert_sequence<Text>(argument, parameter, out.values,
                                        [](const Text& text) { return std::string(text.value); });
}

bool convert(PyObject* argument, const char* parameter, RealSequence& out) {
  return detail::convert_sequence<double>(argument, parameter, out.values, [](double value) { return value; });
}

bool convert(PyObject* argument, const char* parameter, ListArgument& out) {
  if (!PyList_Check(argument)) {
    raise_cannot_cast(parameter, argument, "PyList");
    return false;
  }
  out.list = argument;
  return true;
}

bool convert(PyObject* argument, const char* parameter, std::string& out) {
  Text text;
  if (!convert(argument, parameter, text)) return false;
  out = std::string(text.value);
  return true;
}

namespace detail {

bool sequence_length(PyObject* argument, const char* parameter, std::size_t& count) {
  // A str passes PySequence_Check too, so it has to be excluded explicitly.
  if (PyUnicode_Check(argument) || !PySequence_Check(argument)) {
    raise_cannot_cast(parameter, argument, "Sequence");
    return false;
  }
  const Py_ssize_t size = PySequence_Size(argument);
  // A __len__ that raises ends here with its own exception.
  if (size < 0) return false;
  count = std::size_t(size);
  return true;
}

Py_ssize_t tuple_size(PyObject* argument, const char* parameter) {
  if (!PyTuple_Check(argument)) {
    raise_cannot_cast(parameter, argument, "PyTuple");
    return -1;
  }
  return PyTuple_Size(argument);
}

// Returns false in every case, so that a converter can raise and fail in a single return
// statement.
bool raise_length_mismatch(const char* parameter, const char* kind, std::size_t expected, std::size_t given) {
  raise_value_error(fmt::format("argument '{}': expected a {} of {} items, got {}", parameter, kind, expected, given));
  return false;
}

}  // namespace detail

std::optional<model::RecordId> record_id(std::string text) {
  auto id = model::RecordId::create(std::move(text));
  if (!id) {
    raise_error(id.error());
    return std::nullopt;
  }
  return std::move(*id);
}

std::optional<std::vector<model::RecordId>> record_ids(const TextSequence& texts) {
  std::vector<model::RecordId> ids;
  ids.reserve(texts.values.size());
  // Each text is copied into record_id because the input is const; on failure the IDs built so far
  // are dropped and its exception stands.
  for (const std::string& text : texts.values) {
    auto id = record_id(text);
    if (!id) return std::nullopt;
    ids.push_back(std::move(*id));
  }
  return ids;
}

}  // namespace velkarinth::py
