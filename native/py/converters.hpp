// Argument kinds and their conversion from Python values. A converter gets
// the bound argument (null for an omitted optional parameter) and the
// parameter name for its messages; it returns false with the exception set.
// A TypeError reads "argument '{name}': ..."; the OverflowError of an
// out-of-range integer is the interpreter's own, without the prefix.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "model/record_id.hpp"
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

// A file-system path given as a str, encoded as open() encodes one: with
// the file-system encoding and its error handler, so that a name that is not
// UTF-8 (a lone surrogate of os.fsdecode) reaches the system as its own
// bytes. Any other type (bytes, a path object) raises the argument's
// TypeError "'{type}' object cannot be cast as 'str'"; a NUL character, which
// would silently cut the name short at the system call, raises ValueError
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

// A list (or list subclass), borrowed for the call; its elements are looked
// at by the call itself. A tuple or other sequence is refused.
struct ListArgument {
  PyObject* list = nullptr;
};

// A sequence (not a str) of exactly N numbers; another length raises
// ValueError "argument '{name}': expected a sequence of {N} items, got {n}".
template <std::size_t N>
struct RealArray {
  std::array<double, N> values{};
};

// A tuple (or subclass) of exactly sizeof...(T) items, each converted as an
// argument of its type; another object is refused with the argument
// TypeError, another length raises ValueError "argument '{name}': expected a
// tuple of {N} items, got {n}".
template <class... T>
struct Tuple {
  std::tuple<T...> values;
};

// A sequence (not a str) whose elements each convert as an argument of type
// Element would, in order; the messages name the sequence's parameter.
template <class Element>
struct Sequence {
  std::vector<Element> values;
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
bool convert(PyObject* argument, const char* parameter, ListArgument& out);
// A str copied as UTF-8 (elements of sequences and tuples).
bool convert(PyObject* argument, const char* parameter, std::string& out);

namespace detail {

// The element count of a sequence argument; a str or a non-sequence raises
// the argument TypeError "... cannot be cast as 'Sequence'".
bool sequence_length(PyObject* argument, const char* parameter, std::size_t& count);
// The item count of a tuple argument; -1 with the TypeError set.
Py_ssize_t tuple_size(PyObject* argument, const char* parameter);
// ValueError "argument '{name}': expected a {kind} of {expected} items, got {given}".
bool raise_length_mismatch(const char* parameter, const char* kind, std::size_t expected, std::size_t given);

// Each element of a sequence argument converted as an argument of type
// Element, then stored as make(element) returns it.
template <class Element, class Value, class Make>
bool convert_sequence(PyObject* argument, const char* parameter, std::vector<Value>& out, Make make) {
  std::size_t count = 0;
  if (!sequence_length(argument, parameter, count)) return false;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    Ref item(PySequence_GetItem(argument, Py_ssize_t(i)));
    Element element{};
    if (!item || !convert(item.get(), parameter, element)) return false;
    out.push_back(make(std::move(element)));
  }
  return true;
}

}  // namespace detail

template <std::size_t N>
bool convert(PyObject* argument, const char* parameter, RealArray<N>& out) {
  std::vector<double> values;
  if (!detail::convert_sequence<double>(argument, parameter, values, [](double value) { return value; })) {
    return false;
  }
  if (values.size() != N) return detail::raise_length_mismatch(parameter, "sequence", N, values.size());
  for (std::size_t i = 0; i < N; ++i) out.values[i] = values[i];
  return true;
}

template <class... T>
bool convert(PyObject* argument, const char* parameter, Tuple<T...>& out) {
  const Py_ssize_t count = detail::tuple_size(argument, parameter);
  if (count < 0) return false;
  if (std::size_t(count) != sizeof...(T)) {
    return detail::raise_length_mismatch(parameter, "tuple", sizeof...(T), std::size_t(count));
  }
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    return (convert(PyTuple_GetItem(argument, Py_ssize_t(I)), parameter, std::get<I>(out.values)) && ...);
  }(std::index_sequence_for<T...>{});
}

template <class T, int Dimensions>
bool convert(PyObject* argument, const char* parameter, ArrayArgument<T, Dimensions>& out) {
  return convert_array(argument, parameter, element_type_of<T>(), Dimensions, ArrayRefusal::Described, out.header());
}

template <class T, int Dimensions>
bool convert(PyObject* argument, const char* parameter, CastArrayArgument<T, Dimensions>& out) {
  return convert_array(argument, parameter, element_type_of<T>(), Dimensions, ArrayRefusal::CastText, out.header());
}

template <class Element>
bool convert(PyObject* argument, const char* parameter, Sequence<Element>& out) {
  return detail::convert_sequence<Element>(argument, parameter, out.values,
                                           [](Element&& element) { return std::move(element); });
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

// A path handed back to Python, decoded as os.fsdecode does: the str that
// FilePath encodes to the same bytes.
PyObject* path_text(const std::filesystem::path& path);

// A record ID, else ValueError "invalid stable record ID {quoted}"; the
// list form stops at the first invalid text.
std::optional<model::RecordId> record_id(std::string text);
std::optional<std::vector<model::RecordId>> record_ids(const TextSequence& texts);

}  // namespace velkarinth::py
