/*
 * Turns native failures into the Python exception being raised and returns null, so a binding can
 * return the call's result directly. Messages that may hold arbitrary bytes pass through
 * message_text, and the OSError, NotImplementedError and RuntimeError raisers share
 * raise_with_message. add_exception_note and prefix_argument_type_error instead work on an
 * exception already set, so they have to come after the call that set it. Everything here touches
 * Python objects and needs the interpreter lock.
 */
#include "py/errors.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <exception>
#include <new>
#include <string>

namespace velkarinth::py {

namespace {

// A message or note as a str. Messages quote what the input held, and a
// file name that is not UTF-8 (a name given as bytes, or through
// os.fsdecode) can reach one: such bytes read "\xe9", so the text still
// arrives rather than a UnicodeDecodeError in its place.
PyObject* message_text(std::string_view message) {
  return PyUnicode_DecodeUTF8(message.data(), Py_ssize_t(message.size()), "backslashreplace");
}

}  // namespace

PyObject* raise_value_error(std::string_view message) {
  Ref text(message_text(message));
  // If the text could not be made, the exception of that failure stays set, so null is still
  // returned with an error.
  if (text) PyErr_SetObject(PyExc_ValueError, text.get());
  return nullptr;
}

PyObject* raise_memory_error(std::string_view message) {
  // A text that cannot be made leaves the MemoryError of that failure set.
  Ref text(message_text(message));
  if (text) PyErr_SetObject(PyExc_MemoryError, text.get());
  return nullptr;
}

void add_exception_note(std::string_view note) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // Takes the exception out of the interpreter, so the calls below run with no error set.
  // PyErr_Restore puts it back and takes over the three references, which is why they are not held
  // in Refs.
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  // A fetched value may still be a bare argument instead of an exception instance, and add_note
  // can only be called on an instance.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value != nullptr) {
    Ref text(message_text(note));
    Ref added(text ? PyObject_CallMethod(value, "add_note", "O", text.get()) : nullptr);
    // A failed note leaves an exception of its own, which is dropped so that the original one is
    // what gets restored.
    if (!added) PyErr_Clear();
  }
  PyErr_Restore(type, value, traceback);
}

PyObject* raise_refusal(const Refusal& refusal) {
  // Returns before the note is looked at, so a memory failure never carries one.
  if (refusal.out_of_memory) return raise_memory_error(refusal.message);
  raise_value_error(refusal.message);
  if (refusal.note) add_exception_note(*refusal.note);
  return nullptr;
}

namespace {

PyObject* raise_with_message(PyObject* type, std::string_view message) {
  Ref text(message_text(message));
  if (!text) return nullptr;
  // One argument only, so that errno, strerror and filename stay None.
  Ref exception(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
  // The instance is already built, so Python raises it as it stands.
  if (exception) PyErr_SetObject(type, exception.get());
  return nullptr;
}

// The OSError subclass for each kind of file-system failure.
PyObject* os_error_type(int number) {
  switch (number) {
    case ENOENT: return PyExc_FileNotFoundError;
    case EACCES:
    case EPERM: return PyExc_PermissionError;
    case EEXIST: return PyExc_FileExistsError;
    case EISDIR: return PyExc_IsADirectoryError;
    case ENOTDIR: return PyExc_NotADirectoryError;
    case EAGAIN: return PyExc_BlockingIOError;
    case EINTR: return PyExc_InterruptedError;
    case ETIMEDOUT: return PyExc_TimeoutError;
    case EPIPE: return PyExc_BrokenPipeError;
    case ECONNREFUSED: return PyExc_ConnectionRefusedError;
    case ECONNRESET: return PyExc_ConnectionResetError;
    case ECONNABORTED: return PyExc_ConnectionAbortedError;
    // The one entry outside the OSError family: running out of memory reads the same as in the
    // other raisers.
    case ENOMEM: return PyExc_MemoryError;
    default: return PyExc_OSError;
  }
}

}  // namespace

PyObject* raise_os_error(std::error_code failure) {
  // Only these two categories number their failures as errno does. A value of another category
  // could equal ENOENT by chance, so it is left out and the type stays plain OSError.
  if (failure.category() != std::system_category() && failure.category() != std::generic_category()) {
    return raise_with_message(PyExc_OSError, failure.message());
  }
  // On Linux, for example, ENOENT is 2 and gives a FileNotFoundError ending in "(os error 2)".
  return raise_with_message(os_error_type(failure.value()),
                            fmt::format("{} (os error {})", failure.message(), failure.value()));
}

PyObject* raise_os_error(std::errc kind, std::string_view message) {
  // The enumerators of std::errc have the values of the errno macros, so the same table serves
  // both overloads.
  return raise_with_message(os_error_type(static_cast<int>(kind)), message);
}

PyObject* raise_not_implemented(std::string_view message) {
  return raise_with_message(PyExc_NotImplementedError, message);
}

PyObject* raise_runtime_error(std::string_view message) { return raise_with_message(PyExc_RuntimeError, message); }

PyObject* raise_cannot_cast(const char* parameter, PyObject* received, std::string_view target) {
  Ref type_name(PyType_GetName(Py_TYPE(received)));
  if (!type_name) return nullptr;
  // PyBytes_AsString points into this object, so it has to live until the message has been
  // formatted.
  Ref utf8(PyUnicode_AsUTF8String(type_name.get()));
  if (!utf8) return nullptr;
  const std::string text = fmt::format("argument '{}': '{}' object cannot be cast as '{}'", parameter,
                                       PyBytes_AsString(utf8.get()), target);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return nullptr;
}

PyObject* raise_argument_type_error(const char* parameter, std::string_view text) {
  const std::string message = fmt::format("argument '{}': {}", parameter, text);
  Ref value(message_text(message));
  if (value) PyErr_SetObject(PyExc_TypeError, value.get());
  return nullptr;
}

void prefix_argument_type_error(const char* parameter) {
  // Needs an exception to be set already. One that is not a TypeError, such as an OverflowError,
  // passes through untouched.
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  // The fetched references are owned from here on and the old exception is not restored. If a
  // later step fails, the error of that step is raised in its place.
  Ref owned_type(type);
  Ref original(value);
  Ref owned_traceback(traceback);
  Ref text(original ? PyObject_Str(original.get()) : PyUnicode_FromString(""));
  if (!text) return;
  Ref message(PyUnicode_FromFormat("argument '%s': %U", parameter, text.get()));
  if (!message) return;
  Ref replacement(PyObject_CallFunctionObjArgs(PyExc_TypeError, message.get(), nullptr));
  if (!replacement) return;
  if (original) {
    // PyException_GetCause gives a new reference and PyException_SetCause takes it over, so
    // nothing is released here.
    if (PyObject* cause = PyException_GetCause(original.get())) PyException_SetCause(replacement.get(), cause);
  }
  PyErr_SetObject(PyExc_TypeError, replacement.get());
}

PyObject* raise_from_native_exception() {
  try {
    // Rethrows the exception now being handled to find its type, so this may only be called from
    // inside a catch block; elsewhere a bare throw ends the program. bad_alloc is caught first
    // because it also derives from std::exception.
    throw;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unexpected native exception");
  }
  return nullptr;
}

}  // namespace velkarinth::py
