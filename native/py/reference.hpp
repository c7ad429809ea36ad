// Owned references to Python objects and the scope that releases the
// interpreter lock around native work.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <type_traits>
#include <utility>

namespace velkarinth::py {

// Owns one strong reference; null means "no object" (a Python exception is
// usually set then).
class Ref {
 public:
  Ref() = default;
  // Takes over a new reference (the result of most API calls).
  explicit Ref(PyObject* owned) : object_(owned) {}
  static Ref borrow(PyObject* borrowed) { return Ref(Py_XNewRef(borrowed)); }

  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(object_);
      object_ = std::exchange(other.object_, nullptr);
    }
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  PyObject* object_ = nullptr;
};

// Runs work with the interpreter lock released. The work must not touch any
// Python object: it sees only native values and the caller's array memory.
// The lock is taken again by a plain call, never in a destructor: at exit
// the interpreter ends a daemon thread there by unwinding it, which must not
// pass a noexcept frame.
template <class Work>
std::invoke_result_t<Work> without_interpreter_lock(Work&& work) {
  PyThreadState* thread = PyEval_SaveThread();
  // The work alone: a native exception takes the lock again on its way out.
  const auto run = [&]() -> std::invoke_result_t<Work> {
    try {
      return std::forward<Work>(work)();
    } catch (abi::__forced_unwind&) {
      throw;
    } catch (...) {
      PyEval_RestoreThread(thread);
      throw;
    }
  };
  if constexpr (std::is_void_v<std::invoke_result_t<Work>>) {
    run();
    PyEval_RestoreThread(thread);
  } else {
    std::invoke_result_t<Work> result = run();
    PyEval_RestoreThread(thread);
    return result;
  }
}

}  // namespace velkarinth::py
