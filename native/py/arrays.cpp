/*
 * Checks NumPy arguments, exposes their memory as spans or copies, and wraps native vectors as
 * NumPy arrays. convert_array must succeed first: it fills the ArrayHeader whose contiguous flag
 * the slice and copy helpers test before they touch an element. On the way out, adopt moves a
 * vector to the heap and ties its lifetime to the array through a capsule, with live_buffers
 * counting the capsules alive. ResultTuple and ResultDict gather finished objects and remember the
 * first failure, so their calls can be chained without checks in between.
 */
#include "py/arrays.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <string>

#include "py/errors.hpp"
#include "py/numpy_api.hpp"

namespace velkarinth::py {

namespace {

// Raised in adopt and lowered in free_buffer. Relaxed ordering is enough because no other data is
// published through the count.
std::atomic<std::size_t> live_buffers{0};

// PyCapsule_GetPointer compares this name with the one given at creation and returns null when
// they differ, so adopt and free_buffer must use the same constant.
constexpr const char* kBufferCapsule = "velkarinth._core.buffer";

int type_number(ElementType type) {
  switch (type) {
    case ElementType::Float64: return NPY_FLOAT64;
    case ElementType::Int64: return NPY_INT64;
    case ElementType::Bool: return NPY_BOOL;
  }
  return NPY_NOTYPE;
}

// NumPy's dtype equivalence (which includes the byte order): the exact type
// number in native order is the fast path; PyArray_EquivTypes settles the
// rest (for int64: long and long long of the same size).
bool has_element_type(PyArrayObject* array, ElementType type) {
  PyArray_Descr* descr = PyArray_DESCR(array);
  const int wanted = type_number(type);
  // The type number alone does not settle it: a byte-swapped float64 array also has NPY_FLOAT64,
  // and its bytes would be read as wrong values.
  if (descr->type_num == wanted && PyArray_ISNBO(descr->byteorder)) return true;
  static PyArray_Descr* reference[3] = {nullptr, nullptr, nullptr};
  // The enum value is the index, so a new ElementType needs another slot here as well as cases in
  // the switches.
  PyArray_Descr*& target = reference[static_cast<int>(type)];
  if (target == nullptr) target = PyArray_DescrFromType(wanted);  // kept for the process
  return target != nullptr && PyArray_EquivTypes(descr, target);
}

const char* element_name(ElementType type) {
  switch (type) {
    case ElementType::Float64: return "float64";
    case ElementType::Int64: return "int64";
    case ElementType::Bool: return "bool";
  }
  return "unknown";
}

std::string dimensions_text(int dimensions) {
  switch (dimensions) {
    case 1: return "one-dimensional";
    case 2: return "two-dimensional";
  }
  return fmt::format("{}-dimensional", dimensions);
}

// The shape as Python writes the tuple: "()", "(5697,)", "(5697, 1)".
std::string shape_text(PyArrayObject* array) {
  const int dimensions = PyArray_NDIM(array);
  std::string text = "(";
  for (int axis = 0; axis < dimensions; ++axis) {
    if (axis > 0) text += ", ";
    text += fmt::to_string(PyArray_DIM(array, axis));
  }
  if (dimensions == 1) text += ',';
  text += ')';
  return text;
}

// NumPy's C_CONTIGUOUS or F_CONTIGUOUS flag, and aligned: what an element
// view needs.
bool is_contiguous(PyArrayObject* array) {
  // A float64 slice a[::2] steps 16 bytes and normally has neither flag, while the transpose of a
  // C-ordered matrix has the Fortran flag and passes.
  return (PyArray_CHKFLAGS(array, NPY_ARRAY_C_CONTIGUOUS) || PyArray_CHKFLAGS(array, NPY_ARRAY_F_CONTIGUOUS)) &&
         PyArray_CHKFLAGS(array, NPY_ARRAY_ALIGNED);
}

// The dtype and shape of a refused array, "float32 with shape (5,)". The
// dtype is str(dtype), which NumPy writes with its byte order when that is
// not the native one (">f8"). Empty with the exception set.
std::optional<std::string> given_text(PyArrayObject* array) {
  Ref dtype(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
  if (!dtype) return std::nullopt;
  Py_ssize_t length = 0;
  // The characters belong to the str held by dtype, so they must be formatted into the result
  // before that reference goes.
  const char* given = PyUnicode_AsUTF8AndSize(dtype.get(), &length);
  if (given == nullptr) return std::nullopt;
  return fmt::format("{} with shape {}", std::string_view(given, std::size_t(length)), shape_text(array));
}

// The requirement names the byte order when the array has the other one.
std::string required_text(PyArrayObject* array, ElementType type, int dimensions) {
  const bool swapped = !PyArray_ISNBO(PyArray_DESCR(array)->byteorder);
  return fmt::format("{} {} array{}", dimensions_text(dimensions), element_name(type),
                     swapped ? " in native byte order" : "");
}

// "expected a one-dimensional float64 array, got float32 with shape (5,)".
bool raise_described(PyArrayObject* array, const char* parameter, ElementType type, int dimensions) {
  const auto given = given_text(array);
  // given_text has already set an exception here, and it is left in place instead of the described
  // TypeError.
  if (!given) return false;
  raise_argument_type_error(parameter,
                            fmt::format("expected a {}, got {}", required_text(array, type, dimensions), *given));
  return false;
}

// The cast text, whose fixed words cannot say what was wrong, with a note
// that does: "argument 'delta' must be a contiguous one-dimensional float64
// array; got float32 with shape (5, 1)". An array that is not contiguous
// either ends in ", not contiguous": the right dtype and shape alone would
// not do.
bool raise_cast_with_note(PyArrayObject* array, const char* parameter, ElementType type, int dimensions) {
  const auto given = given_text(array);
  if (!given) return false;
  raise_cannot_cast(parameter, reinterpret_cast<PyObject*>(array), "ndarray");
  // The note attaches to the exception raised just above, so the order of these two calls matters.
  add_exception_note(fmt::format("argument '{}' must be a contiguous {}; got {}{}", parameter,
                                 required_text(array, type, dimensions), *given,
                                 is_contiguous(array) ? "" : ", not contiguous"));
  return false;
}

// Capsule destructor, instantiated per vector type because delete needs the exact type, allocator
// included, that adopt allocated.
template <class List>
void free_buffer(PyObject* capsule) {
  delete static_cast<List*>(PyCapsule_GetPointer(capsule, kBufferCapsule));
  live_buffers.fetch_sub(1, std::memory_order_relaxed);
}

// Builds the ownership chain: the array holds the capsule as its base object, and the capsule owns
// the heap vector. The shape must describe exactly values.size() elements in row-major order;
// nothing is checked here, so callers that cannot guarantee it go through checked_matrix.
template <class T, class Allocator>
PyObject* adopt(std::vector<T, Allocator>&& values, int dimensions, npy_intp* shape, int type) {
  using List = std::vector<T, Allocator>;
  if (!ensure_numpy()) return nullptr;
  // An empty vector may have a null data(), which PyArray_New would take as a request to allocate
  // its own memory. NumPy makes the empty array instead, with no capsule and no change to
  // live_buffers.
  if (values.empty()) return PyArray_ZEROS(dimensions, shape, type, 0);
  auto* buffer = new List(std::move(values));
  Ref owner(PyCapsule_New(buffer, kBufferCapsule, free_buffer<List>));
  // Until the capsule exists nothing else owns the buffer, so it is deleted by hand. From here on,
  // dropping the owner frees it on each failure path.
  if (!owner) {
    delete buffer;
    return nullptr;
  }
  // Counted before the array is created: if PyArray_New fails, the owner's destructor runs
  // free_buffer, which lowers the count again.
  live_buffers.fetch_add(1, std::memory_order_relaxed);
  Ref array(PyArray_New(&PyArray_Type, dimensions, shape, type, nullptr, buffer->data(), 0, NPY_ARRAY_CARRAY,
                        nullptr));
  if (!array) return nullptr;
  // Steals the owner, also on failure.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), owner.release()) < 0) return nullptr;
  return array.release();
}

// The span borrows the caller's memory and covers size() elements from the data pointer on, which
// is right only when the elements lie without gaps.
template <class T>
std::optional<std::span<const T>> contiguous_view(const ArrayArgument<T>& array, std::string_view label) {
  if (!array.is_contiguous()) {
    raise_value_error(fmt::format("{} must be a contiguous one-dimensional array", label));
    return std::nullopt;
  }
  return std::span<const T>(array.data(), array.size());
}

// Same test as contiguous_view, but with a TypeError and a fixed text that names no argument.
template <class T>
std::optional<std::span<const T>> contiguous_or_type_error(const ArrayArgument<T>& array) {
  if (!array.is_contiguous()) {
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous");
    return std::nullopt;
  }
  return std::span<const T>(array.data(), array.size());
}

// Replaces whatever out held. On failure out is left as it was.
template <class T, class Out>
bool copy_elements(const ArrayArgument<T>& array, std::vector<Out>& out) {
  const auto elements = contiguous_or_type_error(array);
  if (!elements) return false;
  if constexpr (std::is_same_v<T, BoolByte>) {
    out.resize(elements->size());
    // NumPy can view foreign bytes as bool, so a stored 255 is possible; it becomes 1, and later
    // code may count or compare flags directly.
    for (std::size_t i = 0; i < elements->size(); ++i) out[i] = (*elements)[i].value != 0 ? 1 : 0;
  } else {
    out.assign(elements->begin(), elements->end());
  }
  return true;
}

}  // namespace

// Fills out only once all checks have passed. A strided or unaligned array is still accepted here
// with contiguous false, and the helpers that need a plain span refuse it later. The header has
// room for two axes, so dimensions must not exceed 2.
bool convert_array(PyObject* object, const char* parameter, ElementType type, int dimensions, ArrayRefusal refusal,
                   ArrayHeader& out) {
  if (!ensure_numpy()) return false;
  // This must come before the cast below, since the PyArray macros read the object's fields
  // without checking its type.
  if (!PyArray_Check(object)) {
    raise_cannot_cast(parameter, object, "ndarray");
    return false;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  if (PyArray_NDIM(array) != dimensions || !has_element_type(array, type)) {
    if (refusal == ArrayRefusal::Described) return raise_described(array, parameter, type, dimensions);
    return raise_cast_with_note(array, parameter, type, dimensions);
  }
  // No reference is taken, so header and data pointer are valid only while the caller keeps the
  // object alive.
  out.object = object;
  out.data = PyArray_DATA(array);
  // Starts at 1 for the product: shape (3, 4) gives 12, and an axis of length 0 makes the size 0.
  out.size = 1;
  for (int axis = 0; axis < dimensions; ++axis) {
    out.shape[std::size_t(axis)] = static_cast<std::size_t>(PyArray_DIM(array, axis));
    out.strides[std::size_t(axis)] = static_cast<std::ptrdiff_t>(PyArray_STRIDE(array, axis));
    out.size *= out.shape[std::size_t(axis)];
  }
  // An unaligned array (a view at an odd byte offset of a buffer) has no
  // element view: native loops may assume aligned doubles.
  out.contiguous = is_contiguous(array);
  return true;
}

std::optional<std::span<const double>> bool_slice(const Float64Array& array, std::string_view label) {
  return contiguous_view(array, label);
}
std::optional<std::span<const std::int64_t>> bool_slice(const Int64Array& array, std::string_view label) {
  return contiguous_view(array, label);
}
std::optional<std::span<const BoolByte>> bool_slice(const BoolArray& array, std::string_view label) {
  return contiguous_view(array, label);
}

// On failure out keeps its previous value.
bool bool_slice(const Float64Array& array, std::string_view label, std::span<const double>& out) {
  const auto view = contiguous_view(array, label);
  if (!view) return false;
  out = *view;
  return true;
}

bool owned_slice(const Float64Array& array, std::string_view label, std::vector<double>& storage,
                 std::span<const double>& out) {
  std::span<const double> view;
  if (!bool_slice(array, label, view)) return false;
  storage.assign(view.begin(), view.end());
  // out points into storage, not into the array, so storage must outlive it and must not be
  // resized while out is in use.
  out = storage;
  return true;
}

std::optional<std::span<const double>> contiguous_elements(const Float64Array& array) {
  return contiguous_or_type_error(array);
}
std::optional<std::span<const BoolByte>> contiguous_elements(const BoolArray& array) {
  return contiguous_or_type_error(array);
}

bool copy_array(const Float64Array& array, std::vector<double>& out) { return copy_elements(array, out); }
bool copy_array(const Int64Array& array, std::vector<std::int64_t>& out) { return copy_elements(array, out); }
bool copy_array(const BoolArray& array, std::vector<std::uint8_t>& out) { return copy_elements(array, out); }

// Ownership is taken before failed_ is looked at, so an item passed after a failure is released
// rather than leaked. A null item means its maker failed and has set the exception that build()
// leaves in place.
ResultTuple& ResultTuple::add(PyObject* item) {
  Ref owned(item);
  if (failed_) return *this;
  if (!owned) {
    failed_ = true;
  } else {
    items_.push_back(std::move(owned));
  }
  return *this;
}

ResultTuple& ResultTuple::add_array(std::vector<double>&& values) {
  // After a failure no array is made, which keeps NumPy from being called with an exception
  // pending.
  return failed_ ? *this : add(adopt_array(std::move(values)));
}

ResultTuple& ResultTuple::add_array(std::vector<std::int64_t>&& values) {
  return failed_ ? *this : add(adopt_array(std::move(values)));
}

ResultTuple& ResultTuple::add_matrix(std::size_t rows, std::size_t columns, std::vector<double>&& values) {
  return failed_ ? *this : add(derivative_matrix(rows, columns, std::move(values)));
}

ResultTuple& ResultTuple::add_float(double value) { return failed_ ? *this : add(PyFloat_FromDouble(value)); }

PyObject* ResultTuple::build() {
  if (failed_) return nullptr;
  Ref tuple(PyTuple_New(Py_ssize_t(items_.size())));
  if (!tuple) return nullptr;
  // PyTuple_SetItem steals the reference, so each item gives up its own. The items are spent
  // afterwards, and build() is meant to be called once.
  for (std::size_t i = 0; i < items_.size(); ++i) PyTuple_SetItem(tuple.get(), Py_ssize_t(i), items_[i].release());
  return tuple.release();
}

ResultDict& ResultDict::add(const char* key, PyObject* value) {
  Ref owned(value);
  if (failed_) return *this;
  // The tests run left to right, so a null value never reaches the dictionary.
  // PyDict_SetItemString takes its own reference, unlike PyTuple_SetItem, and owned still drops
  // the one passed in.
  failed_ = !owned || !dict_ || PyDict_SetItemString(dict_.get(), key, owned.get()) < 0;
  return *this;
}

ResultDict& ResultDict::add_float(const char* key, double value) {
  return failed_ ? *this : add(key, PyFloat_FromDouble(value));
}

PyObject* ResultDict::build() {
  // dict_ is null when PyDict_New failed in the member initializer, which is noticed only here or
  // in add.
  if (failed_ || !dict_) return nullptr;
  return dict_.release();
}

PyObject* adopt_array(std::vector<double>&& values) {
  npy_intp shape[1] = {static_cast<npy_intp>(values.size())};
  return adopt(std::move(values), 1, shape, NPY_FLOAT64);
}

PyObject* adopt_array(std::vector<std::int64_t>&& values) {
  npy_intp shape[1] = {static_cast<npy_intp>(values.size())};
  return adopt(std::move(values), 1, shape, NPY_INT64);
}

PyObject* adopt_index_array(std::vector<std::size_t>&& values) {
  // The buffer is handed over as it is and its elements are read as int64, which needs both types
  // to have the same width.
  static_assert(sizeof(std::size_t) == sizeof(std::int64_t));
  constexpr auto kLargest = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());
  // Clamping clears the top bit, so 2^64 - 1 arrives as 2^63 - 1 and not as -1. indices_to_i64
  // raises for such values instead.
  for (std::size_t& value : values) value = std::min(value, kLargest);
  npy_intp shape[1] = {static_cast<npy_intp>(values.size())};
  return adopt(std::move(values), 1, shape, NPY_INT64);
}

PyObject* adopt_bool_array(std::vector<std::uint8_t>&& flags) {
  npy_intp shape[1] = {static_cast<npy_intp>(flags.size())};
  return adopt(std::move(flags), 1, shape, NPY_BOOL);
}

// Goes straight to adopt: with rows * columns above the vector's size, NumPy would read past its
// end.
PyObject* adopt_matrix(std::size_t rows, std::size_t columns, std::vector<double>&& values) {
  npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
  return adopt(std::move(values), 2, shape, NPY_FLOAT64);
}

namespace {

template <class Allocator>
PyObject* checked_matrix(std::size_t rows, std::size_t columns, std::vector<double, Allocator>&& values) {
  // Dividing avoids the overflow it tests for. With 4 columns and a 64-bit size, 2^62 rows would
  // multiply to 2^64, wrap to 0 and match an empty vector. Zero columns are excluded because of
  // the division; their product is 0.
  if (columns != 0 && rows > std::numeric_limits<std::size_t>::max() / columns) {
    return raise_value_error("ShapeError/Overflow: arithmetic overflow");
  }
  if (rows * columns != values.size()) return raise_value_error("ShapeError/IncompatibleShape: incompatible shapes");
  npy_intp shape[2] = {static_cast<npy_intp>(rows), static_cast<npy_intp>(columns)};
  return adopt(std::move(values), 2, shape, NPY_FLOAT64);
}

}  // namespace

PyObject* derivative_matrix(std::size_t rows, std::size_t columns, std::vector<double>&& values) {
  return checked_matrix(rows, columns, std::move(values));
}

// LocalList uses another allocator than the overload above, and the template carries it through to
// free_buffer, so the memory goes back the way it came.
PyObject* derivative_matrix(std::size_t rows, std::size_t columns, profiles::LocalList&& values) {
  return checked_matrix(rows, columns, std::move(values));
}

PyObject* matrix3_to_numpy(const std::array<std::array<double, 3>, 3>& matrix) {
  std::vector<double> values;
  values.reserve(9);
  // Appending row by row puts element [i][j] at 3 * i + j, so [1][2] lands at index 5.
  for (const auto& row : matrix) values.insert(values.end(), row.begin(), row.end());
  return adopt_matrix(3, 3, std::move(values));
}

std::optional<std::vector<std::int64_t>> indices_to_i64(std::span<const std::size_t> values, std::string_view label) {
  std::vector<std::int64_t> out;
  out.reserve(values.size());
  for (const std::size_t value : values) {
    // 2^63 - 1 still passes and 2^63 is refused. The values already converted are dropped with
    // out.
    if (value > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())) {
      raise_value_error(fmt::format("{} exceed NumPy int64 range", label));
      return std::nullopt;
    }
    out.push_back(static_cast<std::int64_t>(value));
  }
  return out;
}

// Empty results are not counted, since adopt makes no capsule for them.
std::size_t live_adopted_buffers() { return live_buffers.load(std::memory_order_relaxed); }

// The length is passed explicitly, so the view needs no terminating zero and may contain zero
// bytes.
PyObject* unicode_text(std::string_view value) {
  return PyUnicode_FromStringAndSize(value.data(), Py_ssize_t(value.size()));
}

}  // namespace velkarinth::py
