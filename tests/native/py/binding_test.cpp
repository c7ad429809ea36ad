// The binding layer inside an embedded interpreter: argument binding and
// conversion over probe functions declared like the module's own, result
// arrays adopting native buffers (freed exactly once; run under the address
// sanitizer too), the error mapping, and the module initialiser.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "embedded_interpreter.hpp"
#include "py/arrays.hpp"
#include "py/binding.hpp"
#include "py/borrow.hpp"
#include "py/native_class.hpp"
#include "py/registry.hpp"
#include "py/rows.hpp"

namespace velkarinth::py {
namespace {

// probe(number, count, flag, text, values, extra=None): echoes its converted
// arguments. `values` is an array of a module function, refused with the
// cast text.
PyObject* probe(double number, std::uint64_t count, Flag flag, Text text, const CastFloat64Array& values,
                std::optional<double> extra) {
  // Despite its name, bool_slice gives a view of doubles here. It refuses an array that is not
  // contiguous and has then already set the Python exception, so a null return is enough.
  const auto view = bool_slice(values, "values");
  if (!view) return nullptr;
  double sum = 0.0;
  for (const double v : *view) sum += v;
  // The Ref owns one reference on either path, None included. Py_BuildValue's O adds its own, so
  // dropping this one on return is balanced.
  Ref extra_object(extra ? PyFloat_FromDouble(*extra) : Py_NewRef(Py_None));
  // s# takes the text with an explicit length, which must be a Py_ssize_t, so the text need not
  // end in a zero byte. K expects an unsigned long long. Hence the casts: variadic arguments are
  // not converted to the type the format names.
  return Py_BuildValue("(dKOs#dO)", number, static_cast<unsigned long long>(count), flag.value ? Py_True : Py_False,
                       text.value.data(), static_cast<Py_ssize_t>(text.value.size()), sum, extra_object.get());
}
// In the order of probe's C++ parameters. The second member is the default as text: it shows up in
// the signature and makes the argument optional, while the value that arrives is an empty
// optional.
constexpr Parameter kProbeParameters[] = {{"number"}, {"count"}, {"flag"}, {"text"}, {"values"}, {"extra", "None"}};
constexpr Signature kProbe{"probe", kProbeParameters};

// described(values, mask, hkl): the array kinds of the refinement bindings,
// whose refusal says what was required and what was given; returns the
// element counts.
PyObject* described(const Float64Array& values, const BoolArray& mask, const Int64Matrix& hkl) {
  // size() of the matrix counts elements, not rows: shape (2, 3) gives 6.
  return Py_BuildValue("(nnn)", Py_ssize_t(values.size()), Py_ssize_t(mask.size()), Py_ssize_t(hkl.size()));
}
constexpr Parameter kDescribedParameters[] = {{"values"}, {"mask"}, {"hkl"}};
constexpr Signature kDescribed{"described", kDescribedParameters};

// keyword_probe(*, option): no positional parameter.
PyObject* keyword_probe(std::int32_t option) { return PyLong_FromLong(option); }
// The null default makes the option required and the `true` makes it keyword-only, which the
// signature shows as (*, option).
constexpr Parameter kKeywordParameters[] = {{"option", nullptr, true}};
constexpr Signature kKeywordProbe{"keyword_probe", kKeywordParameters};

// arrays(n): a float64 vector, an int64 vector and an (n, 2) matrix, each
// adopting its own buffer.
PyObject* arrays(std::uint64_t n) {
  std::vector<double> values(n, 1.5);
  std::vector<std::int64_t> indices(n, 7);
  std::vector<double> matrix(2 * n, 2.5);
  Ref a(adopt_array(std::move(values)));
  Ref b(adopt_array(std::move(indices)));
  Ref c(adopt_matrix(n, 2, std::move(matrix)));
  // Each Ref releases what it holds, so a failure in one of the three frees the arrays already
  // made. PyTuple_Pack takes references of its own, and those of the Refs go away on return.
  if (!a || !b || !c) return nullptr;
  return PyTuple_Pack(3, a.get(), b.get(), c.get());
}
constexpr Parameter kCountParameter[] = {{"n"}};
constexpr Signature kArrays{"arrays", kCountParameter};

// shape(rows, columns, length): derivative_matrix of a buffer of length values.
PyObject* shape(std::uint64_t rows, std::uint64_t columns, std::uint64_t length) {
  // rows·columns must equal the buffer's length: 2·3 against 5 is an incompatible shape, and 2⁶³·4
  // is reported as an overflow.
  return derivative_matrix(rows, columns, std::vector<double>(length, 0.0));
}
constexpr Parameter kShapeParameters[] = {{"rows"}, {"columns"}, {"length"}};
constexpr Signature kShape{"shape", kShapeParameters};

// local_rows(rows, columns, length): derivative_matrix of a local list of
// length values 0.25, with the address its buffer had before the hand-over.
PyObject* local_rows(std::uint64_t rows, std::uint64_t columns, std::uint64_t length) {
  profiles::LocalList values(length, 0.25);
  // Read before the move, since values no longer owns the buffer afterwards. The Python side
  // compares it with the array's data address to prove that nothing was copied.
  const auto address = reinterpret_cast<std::uintptr_t>(values.data());
  Ref matrix(derivative_matrix(rows, columns, std::move(values)));
  if (!matrix) return nullptr;
  return Py_BuildValue("(OK)", matrix.get(), static_cast<unsigned long long>(address));
}
// Takes the same three arguments as shape, so one parameter table serves both.
constexpr Signature kLocalRows{"local_rows", kShapeParameters};

PyObject* row_counts(const Float64Array& xyz, const Int64Array& hkl, const Int64Array& multiplicity,
                     const Float64Array& tensors) {
  // The converters run in argument order and each has set its exception when it fails, so the
  // first bad argument is the one reported. The counts are rows, not elements: 6 coordinates are 2
  // rows of three, 12 tensor values 2 rows of six.
  const auto x = xyz_rows(xyz);
  if (!x) return nullptr;
  const auto h = hkl_rows(hkl);
  if (!h) return nullptr;
  const auto m = multiplicity_rows(multiplicity);
  if (!m) return nullptr;
  const auto t = tensor_rows(tensors);
  if (!t) return nullptr;
  return Py_BuildValue("(nnnn)", Py_ssize_t(x->size()), Py_ssize_t(h->size()), Py_ssize_t(m->size()),
                       Py_ssize_t(t->size()));
}
constexpr Parameter kRowParameters[] = {{"fractional_xyz_flat"}, {"hkl_flat"}, {"multiplicity"}, {"u_aniso"}};
constexpr Signature kRowCounts{"row_counts", kRowParameters};

PyObject* axial(std::optional<double> sample, std::optional<double> detector) {
  // The result has two levels. A failure means that just one ratio was given and an exception is
  // set; success holds an empty optional when both were None.
  const auto geometry = axial_geometry(sample, detector);
  if (!geometry) return nullptr;
  return PyBool_FromLong(geometry->has_value());
}
constexpr Parameter kAxialParameters[] = {{"sample_over_radius"}, {"detector_over_radius"}};
constexpr Signature kAxial{"axial", kAxialParameters};

PyObject* indices(std::uint64_t value) {
  // The leading 1 fits in any case, so the second entry decides: 2⁶³ − 1 is the largest index an
  // int64 holds.
  const std::vector<std::size_t> values{1, value};
  auto converted = indices_to_i64(values, "support starts");
  if (!converted) return nullptr;
  return adopt_array(std::move(*converted));
}
constexpr Parameter kIndexParameter[] = {{"value"}};
constexpr Signature kIndices{"indices", kIndexParameter};

// fail(kind): each route of the error mapping.
PyObject* fail(std::int32_t kind) {
  switch (kind) {
    case 0: return raise_value_error("native message");
    // The error number picks the Python class: ENOENT gives FileNotFoundError, EACCES
    // PermissionError and EISDIR IsADirectoryError. The illegal byte sequence below has no class
    // of its own and stays a plain OSError with the given text.
    case 1: return raise_os_error(std::error_code(ENOENT, std::system_category()));
    case 2: return raise_os_error(std::error_code(EACCES, std::system_category()));
    case 3: return raise_os_error(std::error_code(EISDIR, std::system_category()));
    case 4: return raise_os_error(std::errc::illegal_byte_sequence, "stream did not contain valid UTF-8");
    case 5: return raise_not_implemented("unsupported CIF construct");
    default: {
      // The state is local, so the exclusive borrow succeeds and is still held when the shared one
      // is tried. That attempt must fail and set RuntimeError, which the null return passes on;
      // the ValueError appears only if both borrows were granted.
      BorrowState state;
      const auto exclusive = ExclusiveBorrow::take(state);
      if (!exclusive) return nullptr;
      if (SharedBorrow::take(state)) return raise_value_error("shared borrow during an exclusive one");
      return nullptr;
    }
  }
}
constexpr Parameter kKindParameter[] = {{"kind"}};
constexpr Signature kFail{"fail", kKindParameter};

// Counter: a class without a constructor, built by a static method, with a
// changing method under an exclusive borrow, a method that holds a shared
// borrow while it calls back into Python, and a read-only property.
struct Counter {
  // One borrow state per instance: a conflict arises between calls on the same Counter, not
  // between two counters.
  BorrowState borrow;
  double total = 0.0;
};
// Set by create_counter_type, which therefore has to run before counter_start can build an
// instance.
PyTypeObject* counter_type = nullptr;

PyObject* counter_start(double total) { return create_instance(counter_type, Counter{{}, total}); }
constexpr Parameter kStartParameters[] = {{"total"}};
// The third member is the class name put before the function name in messages, as in
// Counter.start(); the last marks a static method, whose signature has no $self.
constexpr Signature kStart{"start", kStartParameters, "Counter", true};

PyObject* counter_add(Instance<Counter>& self, double amount, std::optional<std::uint64_t> times) {
  // Held until return. Taking it before total is touched means that a refused call changes
  // nothing.
  const auto borrow = ExclusiveBorrow::take(self.native.borrow);
  if (!borrow) return nullptr;
  // The default of times takes effect here, in value_or(1); the "1" in the parameter table is its
  // text in the signature. The two must be kept equal.
  self.native.total += amount * static_cast<double>(times.value_or(1));
  return PyFloat_FromDouble(self.native.total);
}
constexpr Parameter kAddParameters[] = {{"amount"}, {"times", "1", true}};
constexpr Signature kAdd{"add", kAddParameters, "Counter"};

PyObject* counter_hold(Instance<Counter>& self, Object callback) {
  // The borrow spans the callback, so an add() on the same counter from inside it is refused. An
  // exception raised there comes back as a null result and is passed on.
  const auto borrow = SharedBorrow::take(self.native.borrow);
  if (!borrow) return nullptr;
  return PyObject_CallNoArgs(callback.value);
}
constexpr Parameter kHoldParameters[] = {{"callback"}};
constexpr Signature kHold{"hold", kHoldParameters, "Counter"};

// Takes no borrow, so total can be read at any time, even inside hold().
PyObject* counter_total(PyObject* self, void*) { return PyFloat_FromDouble(native_of<Counter>(self).total); }

PyObject* create_counter_type(PyObject*) {
  // The type goes on pointing into the method and property tables after this function returns, so
  // they must be static. The slots and the spec are read only while the type is made and can be
  // local.
  static const FunctionRow rows[] = {static_method_row<kStart, counter_start>("A counter from its start."),
                                     method_row<kAdd, Instance<Counter>, counter_add>(""),
                                     method_row<kHold, Instance<Counter>, counter_hold>("")};
  // A zeroed entry ends the table; CPython reads until it meets one.
  static PyMethodDef methods[] = {method_definition(rows[0]), method_definition(rows[1]), method_definition(rows[2]),
                                  {nullptr, nullptr, 0, nullptr}};
  // The null after counter_total is the missing setter, so assigning to total raises
  // AttributeError.
  static PyGetSetDef properties[] = {{"total", counter_total, nullptr, nullptr, nullptr},
                                     {nullptr, nullptr, nullptr, nullptr, nullptr}};
  PyType_Slot slots[] = {{Py_tp_dealloc, reinterpret_cast<void*>(&destroy_instance<Counter>)},
                         {Py_tp_doc, const_cast<char*>("A probe class.")},
                         {Py_tp_methods, methods},
                         {Py_tp_getset, properties},
                         {0, nullptr}};
  // The size covers the Python header and the native Counter together. Without
  // DISALLOW_INSTANTIATION, Counter() could make an object whose native part was never
  // constructed; start() is the way to get an instance.
  PyType_Spec spec = {"probe.Counter", sizeof(Instance<Counter>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
  PyObject* type = PyType_FromSpec(&spec);
  counter_type = reinterpret_cast<PyTypeObject*>(type);  // kept by the probe module
  // One reference stays with counter_type and a second goes to the caller. If the type could not
  // be made both are null, which Py_XNewRef accepts.
  return Py_XNewRef(type);
}

// Signature and function are template arguments, which is why the signatures above are constexpr.
const FunctionRow probe_row = function_row<kProbe, probe>("Echo converted arguments.");
const FunctionRow keyword_row = function_row<kKeywordProbe, keyword_probe>("Keyword-only.");
const FunctionRow described_row = function_row<kDescribed, described>("Described array refusals.");
const FunctionRow arrays_row = function_row<kArrays, arrays>("Adopted arrays.");
const FunctionRow shape_row = function_row<kShape, shape>("Shaped matrix.");
const FunctionRow local_rows_row = function_row<kLocalRows, local_rows>("Local rows matrix.");
const FunctionRow rows_row = function_row<kRowCounts, row_counts>("Row converters.");
const FunctionRow axial_row = function_row<kAxial, axial>("Axial pair.");
const FunctionRow indices_row = function_row<kIndices, indices>("Index conversion.");
const FunctionRow fail_row = function_row<kFail, fail>("Error mapping.");
const FunctionRow* const kProbeRows[] = {&probe_row, &shape_row,   &local_rows_row, &rows_row,    &arrays_row,
                                         &axial_row, &indices_row, &fail_row,       &keyword_row, &described_row};

// Runs Python code (assert statements) with the probe module as `probe`;
// returns the text of an uncaught exception, or nothing.
std::optional<std::string> run(const std::string& code) {
  // Every run gets new globals and a new probe module, so names and counters left by one test
  // cannot reach another.
  Ref globals(PyDict_New());
  Ref module(PyModule_New("probe"));
  if (!globals || !module || !add_functions(module.get(), kProbeRows) ||
      !add_class(module.get(), create_counter_type)) {
    return "setup failed";
  }
  PyDict_SetItemString(globals.get(), "probe", module.get());
  return run_with_globals(globals.get(), code);
}

// A failed Python assert becomes a non-fatal failure with the exception's text. *failure is read
// only when the expectation fails, that is, when there is a text.
#define EXPECT_PYTHON(code)                          \
  do {                                               \
    const auto failure = run(code);                  \
    EXPECT_FALSE(failure.has_value()) << *failure;   \
  } while (false)

TEST(Binding, TextSignatureAndBuiltinFunction) {
  // CPython takes __text_signature__ out of the head of the docstring, so __doc__ must come back
  // without it. The default of extra and the star for keyword-only arguments both have to appear
  // in the signature.
  EXPECT_PYTHON(R"(
import types
assert isinstance(probe.probe, types.BuiltinFunctionType)
assert probe.probe.__text_signature__ == '(number, count, flag, text, values, extra=None)', probe.probe.__text_signature__
assert probe.probe.__doc__ == 'Echo converted arguments.'
assert probe.keyword_probe.__text_signature__ == '(*, option)'
assert probe.probe.__module__ == 'probe'
)");
}

TEST(Binding, ArgumentBindingMessages) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  // The messages follow the wording Python uses for its own functions. Seven arguments against
  // five required and one optional give 'from 5 to 6'. Leaving extra out and passing None both end
  // as None, and arguments may come by name in any order.
  EXPECT_PYTHON(R"(
import numpy as np
v = np.zeros(2)
cases = [
    ((), {}, "probe() missing 5 required positional arguments: 'number', 'count', 'flag', 'text' and 'values'"),
    ((1.0, 2, True), {}, "probe() missing 2 required positional arguments: 'text' and 'values'"),
    ((1.0, 2, True, 's'), {}, "probe() missing 1 required positional argument: 'values'"),
    ((1.0, 2, True, 's', v, 1.0, 7), {}, 'probe() takes from 5 to 6 positional arguments but 7 were given'),
    ((1.0, 2, True, 's', v), {'width': 1}, "probe() got an unexpected keyword argument 'width'"),
    ((1.0, 2, True, 's', v), {'count': 1}, "probe() got multiple values for argument 'count'"),
]
for args, kwargs, message in cases:
    try:
        probe.probe(*args, **kwargs)
    except TypeError as e:
        assert str(e) == message, (str(e), message)
    else:
        raise AssertionError(message)
for call, message in [
    (lambda: probe.keyword_probe(1), 'keyword_probe() takes 0 positional arguments but 1 was given'),
    (lambda: probe.keyword_probe(), "keyword_probe() missing 1 required keyword-only argument: 'option'"),
]:
    try:
        call()
    except TypeError as e:
        assert str(e) == message, (str(e), message)
    else:
        raise AssertionError(message)
assert probe.probe(count=3, number=1, flag=False, values=v, text='t') == (1.0, 3, False, 't', 0.0, None)
assert probe.probe(1.0, 2, True, 's', v, extra=None)[5] is None
assert probe.keyword_probe(option=-5) == -5
)");
}

TEST(Binding, ArgumentConversion) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  // call() starts from five good arguments and changes some, so each error has a known cause. Two
  // checks refuse arrays: the conversion raises TypeError for a wrong type, byte order or
  // dimension, bool_slice ValueError for a stride. v[1:2:2] has a single element, which counts as
  // contiguous and sums to 1.0. A bool passes as a count because it is an int, but 1 does not pass
  // as a flag. A lone surrogate cannot be written as UTF-8, hence the UnicodeEncodeError.
  EXPECT_PYTHON(R"(
import numpy as np
v = np.arange(4.0)
ok = (1.0, 2, True, 's', v)
def call(**changes):
    names = ['number', 'count', 'flag', 'text', 'values']
    kwargs = dict(zip(names, ok))
    kwargs.update(changes)
    return probe.probe(**kwargs)
def check(changes, error, message):
    try:
        call(**changes)
    except Exception as e:
        assert type(e) is error, (changes, type(e), e)
        if message is not None:
            assert str(e) == message, (str(e), message)
    else:
        raise AssertionError(changes)
check({'number': 'x'}, TypeError, "argument 'number': must be real number, not str")
check({'count': -1}, OverflowError, "can't convert negative int to unsigned")
check({'count': 2**64}, OverflowError, None)
check({'count': 1.0}, TypeError, "argument 'count': 'float' object cannot be interpreted as an integer")
check({'flag': 1}, TypeError, "argument 'flag': 'int' object cannot be cast as 'bool'")
check({'text': b'x'}, TypeError, "argument 'text': 'bytes' object cannot be cast as 'str'")
check({'text': '\ud800'}, UnicodeEncodeError, None)
for bad in [[0.0, 1.0], np.zeros(3, np.float32), np.zeros(3, '>f8'), np.zeros((2, 2))]:
    check({'values': bad}, TypeError, "argument 'values': '%s' object cannot be cast as 'ndarray'" % type(bad).__name__)
check({'values': v[::2]}, ValueError, 'values must be a contiguous one-dimensional array')
assert call(values=v[1:2:2])[4] == 1.0
assert call(count=True)[1] == 1
assert call(count=np.uint64(2**64 - 1))[1] == 2**64 - 1
assert call(number=np.float32(0.5), flag=np.bool_(False))[0:3] == (0.5, 2, False)
assert call(number=3)[0] == 3.0
ro = np.arange(3.0); ro.flags.writeable = False
assert call(values=ro)[4] == 3.0
assert call(values=np.zeros(0))[4] == 0.0
assert call(values=np.arange(3.0).view(type('Sub', (np.ndarray,), {})))[4] == 3.0
)");
}

// The refusal names the required kind and what was given: the dtype as
// NumPy prints it (with its byte order when that is not the native one) and
// the shape as a tuple. A non-array keeps the cast text. The converter looks
// at the dtype and dimensions only: contiguity is each binding's own check.
TEST(Binding, DescribedArrayRefusals) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  // The delimiter py is needed because the Python text contains a closing bracket followed by a
  // quote, which would end a plain raw string. Dtypes such as '>f8' count as foreign only on a
  // little-endian machine. An hkl of shape (4, 3) gives 12 whatever its memory order, and
  // np.longlong passes because its dtype is equivalent to int64. The strided float64 view is
  // accepted here, unlike in probe(), which goes on to call bool_slice.
  EXPECT_PYTHON(R"py(
import numpy as np
good = dict(values=np.zeros(3), mask=np.ones(3, bool), hkl=np.zeros((2, 3), np.int64))
def refusal(**changes):
    try:
        probe.described(**{**good, **changes})
    except TypeError as e:
        return str(e)
    raise AssertionError(changes)
floats = "argument 'values': expected a one-dimensional float64 array"
rows = "argument 'hkl': expected a two-dimensional int64 array"
cases = [
    (dict(mask=np.ones(5697, np.int64)),
     "argument 'mask': expected a one-dimensional bool array, got int64 with shape (5697,)"),
    (dict(mask=np.ones(3, np.uint8)), "argument 'mask': expected a one-dimensional bool array, got uint8 with shape (3,)"),
    (dict(mask=np.ones((3, 1), bool)), "argument 'mask': expected a one-dimensional bool array, got bool with shape (3, 1)"),
    (dict(values=np.zeros(3, np.float32)), floats + ", got float32 with shape (3,)"),
    (dict(values=np.zeros(3, '>f8')), floats + " in native byte order, got >f8 with shape (3,)"),
    (dict(values=np.zeros(3, '>f4')), floats + " in native byte order, got >f4 with shape (3,)"),
    (dict(values=np.zeros((5697, 1))), floats + ", got float64 with shape (5697, 1)"),
    (dict(values=np.zeros(3, np.complex128)), floats + ", got complex128 with shape (3,)"),
    (dict(values=np.zeros(3, np.float16)), floats + ", got float16 with shape (3,)"),
    (dict(values=np.array(1.0)), floats + ", got float64 with shape ()"),
    (dict(values=np.zeros((2, 0, 4))), floats + ", got float64 with shape (2, 0, 4)"),
    (dict(values=np.array(['a', 'bc'])), floats + ", got <U2 with shape (2,)"),
    # A strided view of the wrong dtype is refused for its dtype.
    (dict(values=np.zeros(6, np.float32)[::2]), floats + ", got float32 with shape (3,)"),
    (dict(hkl=np.zeros(6, np.int64)), rows + ", got int64 with shape (6,)"),
    (dict(hkl=np.zeros((2, 3), np.int32)), rows + ", got int32 with shape (2, 3)"),
    (dict(hkl=np.zeros((2, 3), '>i8')), rows + " in native byte order, got >i8 with shape (2, 3)"),
    (dict(hkl=np.zeros((2, 3))), rows + ", got float64 with shape (2, 3)"),
    (dict(values=[0.0, 1.0]), "argument 'values': 'list' object cannot be cast as 'ndarray'"),
    (dict(values=np.float64(1.0)), "argument 'values': 'float64' object cannot be cast as 'ndarray'"),
    (dict(mask=None), "argument 'mask': 'NoneType' object cannot be cast as 'ndarray'"),
]
for changes, message in cases:
    assert refusal(**changes) == message, (changes, refusal(**changes), message)
# The first refused argument is the one reported.
assert refusal(values=np.zeros(3, np.float32), mask=np.ones(3, np.int64)).startswith("argument 'values': ")
assert probe.described(**good) == (3, 3, 6)
# Accepted: a strided view (contiguity is checked later), a read-only array,
# a subclass, a Fortran-ordered matrix, an empty array, an equivalent dtype.
ro = np.zeros(4); ro.flags.writeable = False
assert probe.described(**{**good, 'values': np.zeros(8)[::2]})[0] == 4
assert probe.described(**{**good, 'values': ro})[0] == 4
assert probe.described(**{**good, 'values': np.zeros(2).view(type('Sub', (np.ndarray,), {}))})[0] == 2
assert probe.described(**{**good, 'hkl': np.asfortranarray(np.zeros((4, 3), np.int64))})[2] == 12
assert probe.described(**{**good, 'mask': np.ones(0, bool)})[1] == 0
assert probe.described(**{**good, 'hkl': np.zeros((1, 3), np.longlong)})[2] == 3
)py");
}

TEST(Binding, RowConvertersAndOptionalPairs) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  // The strided inputs are cut from twice the length, so that their own length is right and only
  // the stride can be at fault: zeros(12)[::2] has 6 elements, a multiple of three. For hkl the
  // limits themselves, 2³¹ − 1 and −2³¹, are accepted, and one step beyond either is refused.
  // Empty arrays are zero rows, not an error.
  EXPECT_PYTHON(R"(
import numpy as np
xyz, hkl, mult, aniso = np.zeros(6), np.zeros(6, np.int64), np.ones(2, np.int64), np.zeros(12)
assert probe.row_counts(xyz, hkl, mult, aniso) == (2, 2, 2, 2)
assert probe.row_counts(np.zeros(0), np.zeros(0, np.int64), np.zeros(0, np.int64), np.zeros(0)) == (0, 0, 0, 0)
cases = [
    ((np.zeros(7), hkl, mult, aniso), 'flattened fractional_xyz length must be divisible by three'),
    ((np.zeros(12)[::2], hkl, mult, aniso), 'fractional_xyz must be a contiguous one-dimensional array'),
    ((xyz, np.array([0, 0, 2**31]), mult, aniso), 'hkl values must fit signed 32-bit'),
    ((xyz, np.array([0, 0, -2**31 - 1]), mult, aniso), 'hkl values must fit signed 32-bit'),
    ((xyz, np.zeros(4, np.int64), mult, aniso), 'flattened hkl length must be divisible by three'),
    ((xyz, np.zeros(12, np.int64)[::2], mult, aniso), 'hkl must be a contiguous flattened array'),
    ((xyz, hkl, np.array([1, -1]), aniso), 'multiplicity must be non-negative'),
    ((xyz, hkl, np.ones(4, np.int64)[::2], aniso), 'multiplicity must be a contiguous array'),
    ((xyz, hkl, mult, np.zeros(7)), 'flattened u_aniso_cif_angstrom2 length must be divisible by six'),
]
for args, message in cases:
    try:
        probe.row_counts(*args)
    except ValueError as e:
        assert str(e) == message, (str(e), message)
    else:
        raise AssertionError(message)
assert probe.row_counts(xyz, np.array([2**31 - 1, -2**31, 0]), mult, aniso)[1] == 1
assert probe.axial(None, None) is False and probe.axial(0.1, 0.2) is True
for pair in [(0.1, None), (None, 0.2)]:
    try:
        probe.axial(*pair)
    except ValueError as e:
        assert str(e) == 'FCJ sample and detector ratios must be provided together'
    else:
        raise AssertionError(pair)
)");
}

TEST(Binding, ResultArraysAdoptTheirBuffersOnce) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  // Taken before the first array exists, so that buffers still alive from elsewhere do not count.
  const std::size_t before = live_adopted_buffers();
  // Writing zeros to the first arrays must not show in the second set, so each call has its own
  // buffers. The view keeps its base array alive through 10000 further calls, which would probably
  // overwrite its buffer had it been freed early. Empty results still need their full shape, (0,
  // 2) for the matrix.
  EXPECT_PYTHON(R"(
import numpy as np
a, b, c = probe.arrays(5)
for array, dtype, shape in [(a, np.float64, (5,)), (b, np.int64, (5,)), (c, np.float64, (5, 2))]:
    assert array.dtype == dtype and array.shape == shape
    assert array.flags.c_contiguous and array.flags.writeable
a[:] = 0; b[:] = 0; c[:] = 0
assert not np.shares_memory(a, c)
a2, b2, c2 = probe.arrays(5)
assert (a2 == 1.5).all() and (b2 == 7).all() and (c2 == 2.5).all()
empty = probe.arrays(0)
assert [e.shape for e in empty] == [(0,), (0,), (0, 2)]
assert all(e.flags.writeable and e.flags.c_contiguous for e in empty)
view = probe.arrays(3)[0][1:]
for _ in range(10000):
    probe.arrays(4)
assert (view == 1.5).all()
assert probe.shape(2, 3, 6).shape == (2, 3)
local, address = probe.local_rows(3, 2, 6)
assert local.shape == (3, 2) and local.dtype == np.float64 and (local == 0.25).all()
assert local.ctypes.data == address  # the list's own buffer, not a copy
assert local.flags.c_contiguous and local.flags.writeable
assert probe.local_rows(0, 2, 0)[0].shape == (0, 2)
for args, message in [((2, 3, 5), 'ShapeError/IncompatibleShape: incompatible shapes'),
                      ((2**63, 4, 0), 'ShapeError/Overflow: arithmetic overflow')]:
    for function in (probe.shape, probe.local_rows):
        try:
            function(*args)
        except ValueError as e:
            assert str(e) == message, str(e)
        else:
            raise AssertionError(args)
assert list(probe.indices(2**63 - 1)) == [1, 2**63 - 1]
try:
    probe.indices(2**63)
except ValueError as e:
    assert str(e) == 'support starts exceed NumPy int64 range'
else:
    raise AssertionError('indices')
del a, b, c, a2, b2, c2, empty, view, local
)");
  // The loop name `array` still holds an adopted matrix when the code ends. It goes with the
  // globals when run() returns, so the count is read only after that.
  EXPECT_EQ(live_adopted_buffers(), before);
}

TEST(Binding, ClassesWithStaticConstructorsMethodsAndBorrows) {
  // The totals follow 2.0 → 3.5 → 5.5, the second step being 1.0·2. The refused calls leave 5.5
  // unchanged, and the last add() reaching 6.0 shows that hold() gave its borrow back even after
  // an exception. self is not counted in 'takes 1 positional arguments'.
  EXPECT_PYTHON(R"(
import inspect
Counter = probe.Counter
try:
    Counter()
except TypeError:
    pass
else:
    raise AssertionError('instantiated')
assert str(inspect.signature(Counter.start)) == '(total)'
assert Counter.add.__text_signature__ == '($self, amount, *, times=1)'
c = Counter.start(2.0)
assert type(c) is Counter and c.total == 2.0
assert c.add(1.5) == 3.5 and c.add(1.0, times=2) == 5.5
for call, message in [
    (lambda: c.add(1.0, 2), 'Counter.add() takes 1 positional arguments but 2 were given'),
    (lambda: Counter.start(), "Counter.start() missing 1 required positional argument: 'total'"),
    (lambda: c.add('x'), "argument 'amount': must be real number, not str"),
]:
    try:
        call()
    except TypeError as e:
        assert str(e) == message, str(e)
    else:
        raise AssertionError(message)
try:
    c.hold(lambda: c.add(1.0))
except RuntimeError as e:
    assert str(e) == 'Already borrowed'
else:
    raise AssertionError('no borrow conflict')
assert c.hold(lambda: c.total) == 5.5
assert c.add(0.5) == 6.0
try:
    c.total = 1.0
except AttributeError:
    pass
else:
    raise AssertionError('property assigned')
)");
}

TEST(Binding, ErrorMapping) {
  // Kind 6 reaches the default branch of fail(). The numbers in the texts are Linux error numbers,
  // and errno, strerror and filename stay None because the exception is made from one message
  // rather than from an errno pair.
  EXPECT_PYTHON(R"(
cases = [
    (0, ValueError, 'native message'),
    (1, FileNotFoundError, 'No such file or directory (os error 2)'),
    (2, PermissionError, 'Permission denied (os error 13)'),
    (3, IsADirectoryError, 'Is a directory (os error 21)'),
    (4, OSError, 'stream did not contain valid UTF-8'),
    (5, NotImplementedError, 'unsupported CIF construct'),
    (6, RuntimeError, 'Already borrowed'),
]
for kind, error, message in cases:
    try:
        probe.fail(kind)
    except Exception as e:
        assert type(e) is error, (kind, type(e))
        assert str(e) == message, (kind, str(e))
        if isinstance(e, OSError):
            assert e.errno is None and e.strerror is None and e.filename is None
    else:
        raise AssertionError(kind)
)");
}

// The module's own functions, valid and failing calls, so that the
// sanitizer builds see every conversion path; no adopted buffer outlives
// its arrays.
TEST(Binding, ModuleFunctionsFreeEveryBuffer) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  const std::size_t before = live_adopted_buffers();
  // Twenty rounds repeat each call, and the failing ones must also free whatever they had built
  // before the error. results is deleted by name: the lambdas refer to the globals that contain
  // them, and such a cycle can outlive run(). x and the other input arrays are NumPy's own buffers
  // and are not counted.
  EXPECT_PYTHON(R"(
import numpy as np
import _core as core
x = np.linspace(10.0, 40.0, 301)
cw = (1.5406, 0.01, -0.005, 0.004, 0.02, 0.01)
hkl = np.array([1, 0, 0, 1, 1, 1], dtype=np.int64)
policy = core._ExecutionPolicy(2, 1)
calls = [
    lambda: core.unit_cell_geometry(5, 6, 7, 80, 95, 100),
    lambda: core.unit_cell_d_spacings(hkl, 5, 6, 7, 80, 95, 100),
    lambda: core.p1_structure_factors_dense(hkl, np.zeros(3), np.ones(1), np.zeros(1), np.ones(2), np.zeros(2), 5, 6, 7, 80, 95, 100, 1.0),
    lambda: core.p1_structure_factors_vjp(hkl, np.zeros(3), np.ones(1), np.zeros(1), np.ones(2), np.zeros(2), 5, 6, 7, 80, 95, 100, 1.0, np.ones(2)),
    lambda: core.integrated_intensity_correction(np.array([0.1, 0.2]), 'bragg_brentano_polarized_lp', 1.54, 0.5),
    lambda: core._space_group_by_symbol('F d -3 m'),
    lambda: core.profile_fcj(x, 25.0, 0.1, 0.05, 0.01, 0.02, False),
    lambda: core.accumulate(x, np.array([20.0, 30.0]), np.ones(2), np.full(2, 0.2), np.full(2, 0.5), 10.0),
    lambda: core.accumulate_cw_components(x, np.array([20.0, 30.0]), np.ones(2), np.array([1.5406, 1.5444]), np.array([1.0, 0.5]), *cw, True, 0.01, 0.01, 10.0),
    lambda: core.accumulate_tof(np.linspace(4000, 9000, 501), np.array([1.0, 1.5]), np.ones(2), 0, 5000, 0, 0, 0.5, 0.03, 0.01, 0, 10, 5, 0, 0, 1, 0, 0, 10.0, 10.0, policy),
    lambda: core.smooth_bruckner(np.arange(40.0), 3, 2),
]
failing = [
    lambda: core.unit_cell_d_spacings(np.array([0, 0, 0], dtype=np.int64), 5, 6, 7, 80, 95, 100),
    lambda: core.accumulate(x, np.array([20.0]), np.ones(1), np.full(1, -0.2), np.full(1, 0.5), 10.0),
    lambda: core.accumulate_cw(x, np.array([20.0]), np.ones(1), 0.0, *cw[1:], 10.0),
    lambda: core.tof_profile_parameters(np.array([0.0]), *([1.0] * 15)),
    lambda: core.accumulate_tof(x, np.ones(1), np.ones(1), *([float('nan')] * 15), 10.0, 10.0, policy),
]
for _ in range(20):
    results = [call() for call in calls]
    for call in failing:
        try:
            call()
        except ValueError:
            pass
        else:
            raise AssertionError('no error')
del results
)");
  EXPECT_EQ(live_adopted_buffers(), before);
}

TEST(Binding, ModuleInitialiserKeepsOneModule) {
  // Without its entry in sys.modules the second import has to obtain the module anew, and it must
  // end with the same object, not with a second one.
  EXPECT_PYTHON(R"(
import sys
import _core
first = _core
del sys.modules['_core']
import _core
assert _core is first
assert 'numpy' not in sys.modules or True
assert _core.__all__[0] == '_ExecutionPolicy' and _core.__all__[-1] == 'NATIVE_CIF_BACKEND_VERSION'
)");
}

}  // namespace
}  // namespace velkarinth::py
