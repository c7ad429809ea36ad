// NumPy arrays at the boundary: array arguments read in place, and native
// buffers handed to NumPy without copying.
//
// An array argument is a view of the caller's array, valid for the call
// (the caller holds the object). Native code may read its float values with
// the interpreter lock released; anything used as an index or a count is
// copied into owned rows first (see rows.hpp), and so is every float array
// whose checked values place samples or windows (owned_slice), so that a
// caller writing to the array meanwhile can at worst get a wrong result,
// never a crash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "profiles/accumulation.hpp"
#include "py/reference.hpp"

namespace velkarinth::py {

// One byte of a NumPy bool array; any non-zero byte is true.
struct BoolByte {
  std::uint8_t value;
};

enum class ElementType { Float64, Int64, Bool };

template <class T>
constexpr ElementType element_type_of() {
  if constexpr (std::is_same_v<T, double>) return ElementType::Float64;
  else if constexpr (std::is_same_v<T, std::int64_t>) return ElementType::Int64;
  else {
    static_assert(std::is_same_v<T, BoolByte>);
    return ElementType::Bool;
  }
}

// What the conversion learns of an array argument.
struct ArrayHeader {
  PyObject* object = nullptr;  // borrowed from the call
  const void* data = nullptr;
  std::array<std::size_t, 2> shape{};
  std::size_t size = 0;        // product of the dimensions
  std::array<std::ptrdiff_t, 2> strides{};  // bytes from one element to the next along each axis
  bool contiguous = false;     // NumPy's C_CONTIGUOUS or F_CONTIGUOUS flag, and aligned
};

// How an array parameter refuses a NumPy array of another dtype, byte order
// or number of dimensions. An object that is no NumPy array at all is
// refused with the cast text either way.
enum class ArrayRefusal {
  // What was required and what was given, the dtype as NumPy prints it and
  // the shape as a tuple: "argument 'mask': expected a one-dimensional bool
  // array, got int64 with shape (5697,)"; a byte-swapped array reads
  // "expected a one-dimensional float64 array in native byte order, got >f8
  // with shape (3,)".
  Described,
  // "argument '{parameter}': 'ndarray' object cannot be cast as 'ndarray'",
  // the fixed text of the module functions and the native model classes,
  // with a note (__notes__) of what was required and what was given:
  // "argument 'delta' must be a contiguous one-dimensional float64 array;
  // got float32 with shape (5, 1)".
  CastText,
};

// Checks that object is a NumPy array (or a subclass) with exactly
// `dimensions` dimensions and a dtype equivalent to `type` in native byte
// order; otherwise raises the TypeError "argument '{parameter}': '{type}'
// object cannot be cast as 'ndarray'" for an object of another type, and
// for an array the text `refusal` names. Imports NumPy on first use.
bool convert_array(PyObject* object, const char* parameter, ElementType type, int dimensions, ArrayRefusal refusal,
                   ArrayHeader& out);

// An array argument, refused with the described text (ArrayRefusal).
// Helpers that read arrays take this view; a CastArrayArgument is one.
template <class T, int Dimensions = 1>
class ArrayArgument {
 public:
  using element_type = T;
  static constexpr int dimensions = Dimensions;

  ArrayHeader& header() { return header_; }
  PyObject* object() const { return header_.object; }
  const T* data() const { return static_cast<const T*>(header_.data); }
  std::size_t size() const { return header_.size; }
  std::size_t extent(int axis) const { return header_.shape[std::size_t(axis)]; }
  std::ptrdiff_t stride(int axis) const { return header_.strides[std::size_t(axis)]; }
  bool is_contiguous() const { return header_.contiguous; }

 private:
  ArrayHeader header_;
};

// The same view for a parameter of a module function or a native model
// class, whose wrong arrays keep the cast text.
template <class T, int Dimensions = 1>
class CastArrayArgument : public ArrayArgument<T, Dimensions> {};

using Float64Array = ArrayArgument<double>;
using Int64Array = ArrayArgument<std::int64_t>;
using BoolArray = ArrayArgument<BoolByte>;
using Int64Matrix = ArrayArgument<std::int64_t, 2>;
using CastFloat64Array = CastArrayArgument<double>;
using CastInt64Array = CastArrayArgument<std::int64_t>;
using CastBoolArray = CastArrayArgument<BoolByte>;

// The contiguous element view of an array argument, in memory order; raises
// ValueError "{label} must be a contiguous one-dimensional array" otherwise.
std::optional<std::span<const double>> bool_slice(const Float64Array& array, std::string_view label);
std::optional<std::span<const std::int64_t>> bool_slice(const Int64Array& array, std::string_view label);
std::optional<std::span<const BoolByte>> bool_slice(const BoolArray& array, std::string_view label);

// The same as a bool: false with the exception set.
bool bool_slice(const Float64Array& array, std::string_view label, std::span<const double>& out);

// The contiguous elements copied into `storage`, and `out` viewing the copy;
// false with the exception set. For arrays whose checked values native code
// turns into indices (grids, positions, widths): a caller writing to the
// array while the lock is released cannot change what was checked.
bool owned_slice(const Float64Array& array, std::string_view label, std::vector<double>& storage,
                 std::span<const double>& out);

// The elements of a C- or Fortran-contiguous array in memory order, read in
// place, or copied into owned storage for the bindings that hand their
// inputs to a detached computation; any other layout raises TypeError "The
// given array is not contiguous". A copied bool array holds 0 or 1 whatever
// byte NumPy stored. An absent optional array stays absent.
std::optional<std::span<const double>> contiguous_elements(const Float64Array& array);
std::optional<std::span<const BoolByte>> contiguous_elements(const BoolArray& array);
bool copy_array(const Float64Array& array, std::vector<double>& out);
bool copy_array(const Int64Array& array, std::vector<std::int64_t>& out);
bool copy_array(const BoolArray& array, std::vector<std::uint8_t>& out);
template <class Array, class T>
bool copy_array(const std::optional<Array>& array, std::optional<std::vector<T>>& out) {
  if (!array) {
    out.reset();
    return true;
  }
  return copy_array(*array, out.emplace());
}

// Result arrays. Each takes over the buffer (no copy): a base object owns it
// and frees it exactly once, when the last array using it goes. The arrays
// are C-contiguous and writeable. Null with the exception set on failure.
PyObject* adopt_array(std::vector<double>&& values);
PyObject* adopt_array(std::vector<std::int64_t>&& values);
// Unsigned indices as an int64 array over the same buffer: each value above
// 2^63 - 1 is first lowered to it, so the bits read as int64 are the value.
PyObject* adopt_index_array(std::vector<std::size_t>&& values);
// One flag per byte (0 or 1) as a NumPy bool array.
PyObject* adopt_bool_array(std::vector<std::uint8_t>&& flags);
// Row-major (rows, columns); the caller guarantees rows * columns == size.
PyObject* adopt_matrix(std::size_t rows, std::size_t columns, std::vector<double>&& values);
// As adopt_matrix, but checks the size: a mismatch raises ValueError
// "ShapeError/IncompatibleShape: incompatible shapes", an overflowing
// product "ShapeError/Overflow: arithmetic overflow".
PyObject* derivative_matrix(std::size_t rows, std::size_t columns, std::vector<double>&& values);
PyObject* derivative_matrix(std::size_t rows, std::size_t columns, profiles::LocalList&& values);
// A new (3, 3) float64 array; element [i, j] is row i, column j.
PyObject* matrix3_to_numpy(const std::array<std::array<double, 3>, 3>& matrix);

// Unsigned indices as int64 values; the first above 2^63 - 1 raises
// ValueError "{label} exceed NumPy int64 range".
std::optional<std::vector<std::int64_t>> indices_to_i64(std::span<const std::size_t> values, std::string_view label);

// A result tuple built item by item; after the first failure the remaining
// items are dropped and build() returns null with the exception set.
class ResultTuple {
 public:
  ResultTuple& add(PyObject* item);  // takes over item
  ResultTuple& add_array(std::vector<double>&& values);
  ResultTuple& add_array(std::vector<std::int64_t>&& values);
  ResultTuple& add_matrix(std::size_t rows, std::size_t columns, std::vector<double>&& values);
  ResultTuple& add_float(double value);
  PyObject* build();

 private:
  std::vector<Ref> items_;
  bool failed_ = false;
};

// A str holding UTF-8 text (null with the exception set if it is not UTF-8).
PyObject* unicode_text(std::string_view value);

// A result dictionary built key by key in insertion order; after the first
// failure the remaining values are dropped and build() returns null with the
// exception set.
class ResultDict {
 public:
  ResultDict& add(const char* key, PyObject* value);  // takes over value
  ResultDict& add_float(const char* key, double value);
  PyObject* build();

 private:
  Ref dict_{PyDict_New()};
  bool failed_ = false;
};

// Adopted buffers not yet freed (for leak tests).
std::size_t live_adopted_buffers();

}  // namespace velkarinth::py
