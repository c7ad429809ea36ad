/*
 * Matches the arguments of a Python call to the parameters of a Signature, and builds the
 * signature text and docstrings for registration. Both bind_arguments overloads work in the same
 * order: refuse surplus positional arguments, fill the slots by parameter index, place the
 * keywords, then look for missing values. The caller provides one slot per parameter, all null at
 * the start, and receives borrowed references in them. The first problem sets an exception and
 * ends the binding with false.
 */
#include "py/binding.hpp"

#include <fmt/format.h>

#include <deque>
#include <string_view>
#include <vector>

namespace velkarinth::py {

namespace {

// "name()" or "Owner.name()", the start of every binding message.
std::string callable_name(const Signature& signature) {
  if (signature.owner != nullptr) return fmt::format("{}.{}()", signature.owner, signature.name);
  return fmt::format("{}()", signature.name);
}

// Always returns false, so a failing helper can raise and return in one statement.
bool raise_type_error(const std::string& message) {
  PyErr_SetString(PyExc_TypeError, message.c_str());
  return false;
}

// 'a'; 'a' and 'b'; 'a', 'b' and 'c'.
std::string quoted_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += fmt::format("'{}'", names[i]);
  }
  return out;
}

// The index of the parameter a keyword names, or -1.
Py_ssize_t find_parameter(const Signature& signature, PyObject* keyword) {
  const auto& parameters = signature.parameters;
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, parameters[i].name) == 0) return Py_ssize_t(i);
  }
  return -1;
}

// True means refused, with the TypeError set, the reverse of the other helpers. With parameters a
// and b=1 and three values given, the text reads "takes from 1 to 2 positional arguments but 3
// were given".
bool too_many_positional(const Signature& signature, Py_ssize_t given) {
  std::size_t positional = 0;
  std::size_t required = 0;
  for (const Parameter& parameter : signature.parameters) {
    if (parameter.keyword_only) continue;
    ++positional;
    if (parameter.default_text == nullptr) ++required;
  }
  if (std::size_t(given) <= positional) return false;
  const char* verb = given == 1 ? "was" : "were";
  if (required == positional) {
    raise_type_error(fmt::format("{} takes {} positional arguments but {} {} given", callable_name(signature),
                                 positional, given, verb));
  } else {
    raise_type_error(fmt::format("{} takes from {} to {} positional arguments but {} {} given",
                                 callable_name(signature), required, positional, given, verb));
  }
  return true;
}

bool bind_keyword(const Signature& signature, PyObject* keyword, PyObject* value, Py_ssize_t nargs,
                  PyObject** slots) {
  const Py_ssize_t index = find_parameter(signature, keyword);
  if (index < 0) {
    // A keyword with a lone surrogate cannot be encoded; the encoding error then stands in place
    // of the TypeError.
    Ref utf8(PyUnicode_AsUTF8String(keyword));
    if (!utf8) return false;
    return raise_type_error(fmt::format("{} got an unexpected keyword argument '{}'", callable_name(signature),
                                        PyBytes_AsString(utf8.get())));
  }
  // Slots below nargs were filled by position, so f(1, a=2) is caught by the index. The null test
  // catches a keyword that was already placed.
  if (index < nargs || slots[index] != nullptr) {
    return raise_type_error(fmt::format("{} got multiple values for argument '{}'", callable_name(signature),
                                        signature.parameters[std::size_t(index)].name));
  }
  slots[index] = value;
  return true;
}

// Required parameters left without a value: positional-or-keyword ones
// first, as CPython reports them.
bool check_missing(const Signature& signature, PyObject** slots) {
  for (const bool keyword_only : {false, true}) {
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < signature.parameters.size(); ++i) {
      const Parameter& parameter = signature.parameters[i];
      // An optional parameter without a value passes, and its slot stays null for the caller to
      // interpret.
      if (parameter.keyword_only == keyword_only && parameter.default_text == nullptr && slots[i] == nullptr) {
        missing.push_back(parameter.name);
      }
    }
    // Returns at the first group with a gap, so missing keyword-only arguments are reported only
    // once no positional one is missing.
    if (!missing.empty()) {
      return raise_type_error(fmt::format("{} missing {} required {} {}: {}", callable_name(signature),
                                          missing.size(), keyword_only ? "keyword-only" : "positional",
                                          missing.size() == 1 ? "argument" : "arguments", quoted_list(missing)));
    }
  }
  return true;
}

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots) {
  if (too_many_positional(signature, nargs)) return false;
  // Position i is taken as parameter i, which requires positional parameters to precede
  // keyword-only ones in the signature. The count check above keeps the index within the slots.
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_Size(kwnames);
    for (Py_ssize_t i = 0; i < count; ++i) {
      // Keyword values follow the positional ones in args, in the order of kwnames: with nargs 2,
      // the first keyword's value is args[2].
      if (!bind_keyword(signature, PyTuple_GetItem(kwnames, i), args[nargs + i], nargs, slots)) return false;
    }
  }
  return check_missing(signature, slots);
}

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs, PyObject** slots) {
  const Py_ssize_t nargs = PyTuple_Size(args);
  // PyTuple_Size returns -1 on failure. That must be caught first, because too_many_positional
  // converts the count to an unsigned type.
  if (nargs < 0 || too_many_positional(signature, nargs)) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GetItem(args, i);
  if (kwargs != nullptr) {
    PyObject* keyword = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // PyDict_Next yields borrowed references, so the slots stay valid only while the caller holds
    // args and kwargs.
    while (PyDict_Next(kwargs, &position, &keyword, &value)) {
      if (!bind_keyword(signature, keyword, value, nargs, slots)) return false;
    }
  }
  return check_missing(signature, slots);
}

// For a method with parameters a, b=1 and keyword-only c the result is "name($self, a, b=1, *,
// c)". Static methods and plain functions have no $self, and the star appears once.
std::string text_signature(const Signature& signature) {
  std::string out = fmt::format("{}(", signature.name);
  bool first = true;
  const auto separate = [&] {
    if (!first) out += ", ";
    first = false;
  };
  if (signature.owner != nullptr && !signature.static_method) {
    separate();
    out += "$self";
  }
  bool keyword_only_marked = false;
  for (const Parameter& parameter : signature.parameters) {
    if (parameter.keyword_only && !keyword_only_marked) {
      separate();
      out += "*";
      keyword_only_marked = true;
    }
    separate();
    out += parameter.name;
    if (parameter.default_text != nullptr) out += fmt::format("={}", parameter.default_text);
  }
  out += ")";
  return out;
}

const char* docstring(const Signature& signature, const char* description) {
  // Built once per registration under the interpreter lock; function and
  // type objects keep pointers to these texts for the life of the process.
  static std::deque<std::string> texts;
  // CPython splits the text at the "--" line into __text_signature__ and __doc__, so the layout
  // must stay exact. Appending to a deque does not move its existing strings, so pointers returned
  // earlier remain valid; a growing vector could move them.
  texts.push_back(fmt::format("{}\n--\n\n{}", text_signature(signature), description));
  return texts.back().c_str();
}

// The name is stored as a pointer, so the signature's text must live as long as the method
// definition.
PyMethodDef method_definition(const FunctionRow& row) {
  return {row.signature->name, row.entry, row.flags, docstring(*row.signature, row.description)};
}

}  // namespace velkarinth::py
