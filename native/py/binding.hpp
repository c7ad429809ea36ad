// The declarative binding layer. A function is one row: its signature
// (Python name, parameters, defaults), its description and a typed native
// implementation. From the row follow a built-in function object whose
// docstring carries the text signature ("name(a, b=None)\n--\n\n..."), the
// fast-call argument binder with CPython's own TypeError messages, and the
// conversion of each argument by the type of the implementation's parameter
// (converters.hpp), in parameter order.
//
//   constexpr Parameter kCell[] = {{"a_angstrom"}, ...};
//   constexpr Signature kGeometry{"unit_cell_geometry", kCell};
//   PyObject* unit_cell_geometry(double a, ...);
//   const FunctionRow row = function_row<kGeometry, unit_cell_geometry>("Derive ...");
#pragma once

#include <cxxabi.h>

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "py/converters.hpp"
#include "py/errors.hpp"

namespace velkarinth::py {

struct Parameter {
  const char* name;
  // Shown after "=" in the text signature; the parameter is then optional
  // and an omitted value reaches the converter as null.
  const char* default_text = nullptr;
  bool keyword_only = false;
};

struct Signature {
  const char* name;
  std::span<const Parameter> parameters;
  // The class of a method ("{owner}.{name}()" in messages, "$self" first in
  // the text signature); null for module functions and constructors.
  const char* owner = nullptr;
  // A static method of the owner (a constructor function): no "$self".
  bool static_method = false;
};

// Binds positional arguments and keyword arguments (fast-call layout: the
// values of kwnames follow the positional ones) to slots, one per parameter,
// null where an optional parameter was omitted. False with TypeError set.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots);
// The same for an argument tuple and keyword dictionary (type constructors).
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** slots);

// "name(a, b=None)" or "name($self, a)".
std::string text_signature(const Signature& signature);
// The text signature, "--", an empty line and the description; the returned
// text lives as long as the process.
const char* docstring(const Signature& signature, const char* description);

namespace detail {

template <class F>
struct Implementation;
template <class R, class... A>
struct Implementation<R (*)(A...)> {
  using Arguments = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};
// Methods and constructors: the first parameter is the object or the type.
template <class F>
struct BoundImplementation;
template <class R, class Self, class... A>
struct BoundImplementation<R (*)(Self, A...)> {
  using Arguments = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr std::size_t arity = sizeof...(A);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// An omitted parameter reaches only an optional converter; a parameter with
// a default must take std::optional and apply the default itself.
template <class T>
bool convert_slot(PyObject* slot, const char* parameter, T& out) {
  if constexpr (!IsOptional<T>::value) {
    if (slot == nullptr) {
      PyErr_Format(PyExc_SystemError, "parameter '%s' with a default needs an optional type", parameter);
      return false;
    }
  }
  return convert(slot, parameter, out);
}

template <const Signature& S, class Arguments, std::size_t... I>
bool convert_all(PyObject* const* slots, Arguments& values, std::index_sequence<I...>) {
  return (convert_slot(slots[I], S.parameters[I].name, std::get<I>(values)) && ...);
}

template <class F>
PyCFunction as_method_pointer(F function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace detail

template <const Signature& S, auto Impl>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using Traits = detail::Implementation<decltype(Impl)>;
  static_assert(Traits::arity > 0, "functions without parameters use METH_NOARGS");
  try {
    std::array<PyObject*, Traits::arity> slots{};
    if (S.parameters.size() != Traits::arity) return raise_runtime_error("binding signature mismatch");
    if (!bind_arguments(S, args, nargs, kwnames, slots.data())) return nullptr;
    typename Traits::Arguments values{};
    if (!detail::convert_all<S>(slots.data(), values, std::make_index_sequence<Traits::arity>{})) return nullptr;
    return std::apply(Impl, values);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return raise_from_native_exception();
  }
}

template <auto Impl>
PyObject* no_arguments_entry(PyObject*, PyObject*) {
  try {
    return Impl();
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return raise_from_native_exception();
  }
}

// Methods: Impl(Object& self, arguments...), where Object is the instance
// struct of the class.
template <const Signature& S, class Object, auto Impl>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using Traits = detail::BoundImplementation<decltype(Impl)>;
  try {
    std::array<PyObject*, Traits::arity> slots{};
    if (!bind_arguments(S, args, nargs, kwnames, slots.data())) return nullptr;
    typename Traits::Arguments values{};
    if (!detail::convert_all<S>(slots.data(), values, std::make_index_sequence<Traits::arity>{})) return nullptr;
    return std::apply([self](auto&... a) { return Impl(*reinterpret_cast<Object*>(self), a...); }, values);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return raise_from_native_exception();
  }
}

// Constructors (tp_new): Impl(PyTypeObject* type, arguments...).
template <const Signature& S, auto Impl>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  using Traits = detail::BoundImplementation<decltype(Impl)>;
  try {
    std::array<PyObject*, Traits::arity> slots{};
    if (!bind_arguments(S, args, kwargs, slots.data())) return nullptr;
    typename Traits::Arguments values{};
    if (!detail::convert_all<S>(slots.data(), values, std::make_index_sequence<Traits::arity>{})) return nullptr;
    return std::apply([type](auto&... a) { return Impl(type, a...); }, values);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return raise_from_native_exception();
  }
}

// One row of a function table.
struct FunctionRow {
  const Signature* signature;
  const char* description;
  PyCFunction entry;
  int flags;
};

template <const Signature& S, auto Impl>
FunctionRow function_row(const char* description) {
  return {&S, description, detail::as_method_pointer(&function_entry<S, Impl>), METH_FASTCALL | METH_KEYWORDS};
}

template <const Signature& S, auto Impl>
FunctionRow no_arguments_row(const char* description) {
  return {&S, description, detail::as_method_pointer(&no_arguments_entry<Impl>), METH_NOARGS};
}

// A static method (Signature::static_method set): Impl(arguments...).
template <const Signature& S, auto Impl>
FunctionRow static_method_row(const char* description) {
  static_assert(S.static_method && S.owner != nullptr);
  return {&S, description, detail::as_method_pointer(&function_entry<S, Impl>),
          METH_FASTCALL | METH_KEYWORDS | METH_STATIC};
}

template <const Signature& S, class Object, auto Impl>
FunctionRow method_row(const char* description) {
  return {&S, description, detail::as_method_pointer(&method_entry<S, Object, Impl>), METH_FASTCALL | METH_KEYWORDS};
}

// The method table entry of a row; the text it points to lives for the
// process.
PyMethodDef method_definition(const FunctionRow& row);

}  // namespace velkarinth::py
