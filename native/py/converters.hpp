// Argument kinds and their conversion from Python values. A converter gets
// the bound argument (null for an omitted optional parameter) and the
// parameter name for its messages; it returns false with the exception set.
// A TypeError reads "argument '{name}': ..."; the OverflowError of an
// out-of-range integer is the interpreter's own, without the prefix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "py/arrays.hpp"

namespace velkarinth::py {

// True, False or a NumPy boolean scalar; an int is refused.
struct Flag {
  bool value = false;
};

// A str (or subclass) as UTF-8, valid while the call runs.
struct Text {
  std::string_view value;
};

// A file-system path given as a str (UTF-8). A NUL character, which would
// silently cut the name short at the system call, raises ValueError
// "embedded null byte" (CPython's own text for open()).
struct FilePath {
  std::filesystem::path value;
};

// A sequence of str (a list, a tuple, ...), copied as UTF-8. A str is a
// sequence too, but one text given in place of the list is a mistake, so it
// is refused with the argument TypeError, as are non-sequences and non-str
// elements.
struct TextSequence {
  std::vector<std::string> values;
};

// A sequence of numbers, each converted as a float argument is; a str is
// refused like a str in place of a TextSequence.
struct RealSequence {
  std::vector<double> values;
};

// Any Python object, borrowed for the call (callables, native objects).
struct Object {
  PyObject* value = nullptr;
};

bool convert(PyObject* argument, const char* parameter, double& out);
// unsigned 64-bit: int or __index__, in [0, 2^64 - 1].
bool convert(PyObject* argument, const char* parameter, std::uint64_t& out);
// signed 32-bit: int or __index__, in [-2^31, 2^31 - 1].
bool convert(PyObject* argument, const char* parameter, std::int32_t& out);
bool convert(PyObject* argument, const char* parameter, Flag& out);
bool convert(PyObject* argument, const char* parameter, Text& out);
bool convert(PyObject* argument, const char* parameter, FilePath& out);
bool convert(PyObject* argument, const char* parameter, Object& out);
bool convert(PyObject* argument, const char* parameter, TextSequence& out);
bool convert(PyObject* argument, const char* parameter, RealSequence& out);

template <class T, int Dimensions>
bool convert(PyObject* argument, const char* parameter, ArrayArgument<T, Dimensions>& out) {
  return convert_array(argument, parameter, element_type_of<T>(), Dimensions, out.header());
}

// None (or an omitted parameter) is absent.
template <class T>
bool convert(PyObject* argument, const char* parameter, std::optional<T>& out) {
  if (argument == nullptr || argument == Py_None) {
    out.reset();
    return true;
  }
  return convert(argument, parameter, out.emplace());
}

}  // namespace velkarinth::py
