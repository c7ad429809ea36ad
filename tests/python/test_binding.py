"""Argument binding and conversion, as every function of the module does
them, shown on real functions."""

import inspect

import numpy as np
import pytest

import velkarinth._core as core

CELL = (5.0, 5.0, 5.0, 90.0, 90.0, 90.0)
geometry = core.unit_cell_geometry
d_spacings = core.unit_cell_d_spacings


def test_text_signatures():
    assert str(inspect.signature(geometry)) == "(a_angstrom, b_angstrom, c_angstrom, alpha_deg, beta_deg, gamma_deg)"
    assert str(inspect.signature(d_spacings)).startswith("(hkl_flat, a_angstrom,")
    assert geometry.__doc__ == "Derive direct and reciprocal cell geometry plus volume derivatives."
    assert str(inspect.signature(core._ExecutionPolicy)) == "(threads, minimum_parallel_tasks)"
    assert str(inspect.signature(core._ExecutionPolicy.worker_count)) == "(self, /, task_count)"
    assert str(inspect.signature(core._PreparedReflectionGenerator.topology)) == "(self, /)"


policy = core._ExecutionPolicy(1, 1)
identity = core._PreparedReflectionGenerator(
    np.array([1, 0, 0, 0, 1, 0, 0, 0, 1], dtype=np.int64), np.zeros(3, dtype=np.int64), np.ones(3, dtype=np.int64),
    False, 10,
)

BINDING_CASES = [
    (lambda: geometry(1, 2, 3, 4, 5), "unit_cell_geometry() missing 1 required positional argument: 'gamma_deg'"),
    (
        lambda: geometry(1, 2, 3, 4),
        "unit_cell_geometry() missing 2 required positional arguments: 'beta_deg' and 'gamma_deg'",
    ),
    (
        lambda: geometry(1, 2, 3),
        "unit_cell_geometry() missing 3 required positional arguments: 'alpha_deg', 'beta_deg' and 'gamma_deg'",
    ),
    (
        lambda: geometry(b_angstrom=1, c_angstrom=1, alpha_deg=1, beta_deg=1, gamma_deg=1),
        "unit_cell_geometry() missing 1 required positional argument: 'a_angstrom'",
    ),
    (lambda: geometry(*CELL, 7), "unit_cell_geometry() takes 6 positional arguments but 7 were given"),
    (lambda: geometry(*CELL, width=1), "unit_cell_geometry() got an unexpected keyword argument 'width'"),
    (lambda: geometry(*CELL, a_angstrom=1), "unit_cell_geometry() got multiple values for argument 'a_angstrom'"),
    (lambda: policy.worker_count(1, 2), "_ExecutionPolicy.worker_count() takes 1 positional arguments but 2 were given"),
    (lambda: policy.worker_count(), "_ExecutionPolicy.worker_count() missing 1 required positional argument: 'task_count'"),
    (lambda: core._ExecutionPolicy(1), "_ExecutionPolicy() missing 1 required positional argument: 'minimum_parallel_tasks'"),
    (lambda: core._ExecutionPolicy(1, 1, threads=2), "_ExecutionPolicy() got multiple values for argument 'threads'"),
    # A method without parameters binds like any other.
    (
        lambda: identity.topology(1),
        "_PreparedReflectionGenerator.topology() takes 0 positional arguments but 1 was given",
    ),
    (lambda: identity.topology(x=1), "_PreparedReflectionGenerator.topology() got an unexpected keyword argument 'x'"),
]


@pytest.mark.parametrize("call, message", BINDING_CASES)
def test_binding_errors(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


def test_keywords_bind_by_name():
    by_position = geometry(*CELL)
    by_name = geometry(gamma_deg=90.0, beta_deg=90.0, alpha_deg=90.0, c_angstrom=5.0, b_angstrom=5.0, a_angstrom=5.0)
    assert by_name[4] == by_position[4]
    assert core._ExecutionPolicy(minimum_parallel_tasks=1, threads=None).resolved_budget >= 1


HKL = np.array([1, 0, 0], dtype=np.int64)
big_endian = np.array([1, 0, 0], dtype=">i8")
read_only = HKL.copy()
read_only.flags.writeable = False

CONVERSION_CASES = [
    # (call, exception, message or None for the interpreter's own text)
    (lambda: d_spacings([1, 0, 0], *CELL), TypeError, "argument 'hkl_flat': 'list' object cannot be cast as 'ndarray'"),
    (lambda: d_spacings(HKL.astype(np.int32), *CELL), TypeError, "argument 'hkl_flat': 'ndarray' object cannot be cast as 'ndarray'"),
    (lambda: d_spacings(HKL.astype(np.float64), *CELL), TypeError, "argument 'hkl_flat': 'ndarray' object cannot be cast as 'ndarray'"),
    (lambda: d_spacings(big_endian, *CELL), TypeError, "argument 'hkl_flat': 'ndarray' object cannot be cast as 'ndarray'"),
    (lambda: d_spacings(HKL.reshape(1, 3), *CELL), TypeError, "argument 'hkl_flat': 'ndarray' object cannot be cast as 'ndarray'"),
    (lambda: d_spacings(np.arange(6, dtype=np.int64)[::2], *CELL), ValueError, "hkl must be a contiguous flattened array"),
    (lambda: d_spacings(np.arange(2, dtype=np.int64)[::2], *CELL), ValueError, "flattened hkl length must be divisible by three"),
    (lambda: geometry("5", *CELL[1:]), TypeError, "argument 'a_angstrom': must be real number, not str"),
    (lambda: geometry(5.0, None, *CELL[2:]), TypeError, "argument 'b_angstrom': must be real number, not NoneType"),
    (lambda: core._ExecutionPolicy(-1, 1), OverflowError, "can't convert negative int to unsigned"),
    (lambda: core._ExecutionPolicy(2**64, 1), OverflowError, None),
    (lambda: core._ExecutionPolicy(1.0, 1), TypeError, "argument 'threads': 'float' object cannot be interpreted as an integer"),
    (lambda: core._ExecutionPolicy(1, "1"), TypeError, "argument 'minimum_parallel_tasks': 'str' object cannot be interpreted as an integer"),
    (lambda: policy.worker_count(-1), OverflowError, "can't convert negative int to unsigned"),
]


@pytest.mark.parametrize("call, exception, message", CONVERSION_CASES)
def test_conversion_errors(call, exception, message):
    with pytest.raises(exception) as error:
        call()
    assert type(error.value) is exception
    if message is not None:
        assert str(error.value) == message
    if exception is OverflowError:
        assert not str(error.value).startswith("argument")


X5 = np.linspace(0.0, 1.0, 5)
ONES5 = np.ones(5)
FLAGS5 = np.ones(5, dtype=bool)


def diagnostics(**changes):
    arguments = dict(x=X5, residual=ONES5, weighted=ONES5, included=FLAGS5, region_count=2)
    arguments.update(changes)
    return core.residual_diagnostics(**arguments)


ARRAY_REFUSALS = [
    # The refinement bindings say what was required and what was given.
    (lambda: diagnostics(included=np.ones(5697, dtype=np.int64)),
     "argument 'included': expected a one-dimensional bool array, got int64 with shape (5697,)"),
    (lambda: diagnostics(x=X5.astype(np.float32)),
     "argument 'x': expected a one-dimensional float64 array, got float32 with shape (5,)"),
    (lambda: diagnostics(residual=ONES5.astype(">f8")),
     "argument 'residual': expected a one-dimensional float64 array in native byte order, got >f8 with shape (5,)"),
    (lambda: diagnostics(weighted=ONES5.reshape(5, 1)),
     "argument 'weighted': expected a one-dimensional float64 array, got float64 with shape (5, 1)"),
    (lambda: diagnostics(x=X5.astype(np.complex128)),
     "argument 'x': expected a one-dimensional float64 array, got complex128 with shape (5,)"),
    (lambda: diagnostics(x=np.linspace(0.0, 1.0, 10, dtype=np.float32)[::2]),
     "argument 'x': expected a one-dimensional float64 array, got float32 with shape (5,)"),
    (lambda: diagnostics(included=[True] * 5), "argument 'included': 'list' object cannot be cast as 'ndarray'"),
    # The module functions and the native model classes keep the cast text.
    (lambda: core.profile(X5.astype(np.float32), 1.0, 0.5),
     "argument 'delta': 'ndarray' object cannot be cast as 'ndarray'"),
    (lambda: core.profile(X5.reshape(5, 1), 1.0, 0.5), "argument 'delta': 'ndarray' object cannot be cast as 'ndarray'"),
    (lambda: identity.reflection_families(HKL.astype(np.int32)),
     "argument 'hkl_flat': 'ndarray' object cannot be cast as 'ndarray'"),
    (lambda: identity.generate(*CELL, "d_min", np.array([1.0], dtype=">f8")),
     "argument 'range_parameters': 'ndarray' object cannot be cast as 'ndarray'"),
]


@pytest.mark.parametrize("call, message", ARRAY_REFUSALS)
def test_array_refusals(call, message):
    with pytest.raises(TypeError) as error:
        call()
    assert str(error.value) == message


def test_unaligned_arrays_have_no_element_view():
    unaligned = np.frombuffer(bytes(25), dtype=np.float64, count=3, offset=1)
    assert not unaligned.flags.aligned
    with pytest.raises(ValueError, match="^delta must be a contiguous one-dimensional array$"):
        core.profile(unaligned, 1.0, 0.5)
    with pytest.raises(ValueError, match="^hkl must be a contiguous flattened array$"):
        d_spacings(np.frombuffer(bytes(25), dtype=np.int64, count=3, offset=1), *CELL)


def test_accepted_conversions():
    assert d_spacings(read_only, *CELL)[0][0] == 5.0
    assert d_spacings(np.array([9, 1, 0, 0, 9], dtype=np.int64)[1:4], *CELL)[0][0] == 5.0
    assert geometry(np.float32(5.0), np.int64(5), 5, 90, 90, 90)[4] == 125.0
    assert policy.worker_count(True) == 1
    assert policy.worker_count(np.uint64(3)) == 1
    assert core._ExecutionPolicy(np.int64(1), True).resolved_budget == 1


def test_result_arrays_are_independent_and_writeable():
    results = list(geometry(*CELL)) + list(d_spacings(np.array([1, 1, 0, 1, 0, 0], dtype=np.int64), *CELL))
    arrays = [r for r in results if isinstance(r, np.ndarray)]
    assert len(arrays) == 7
    for array in arrays:
        assert array.dtype == np.float64
        assert array.flags.c_contiguous and array.flags.writeable
    for i, array in enumerate(arrays):
        before = [a.copy() for a in arrays]
        array[...] = -1.0
        for j, other in enumerate(arrays):
            if j != i:
                np.testing.assert_array_equal(other, before[j])


def test_value_errors_carry_the_native_message():
    with pytest.raises(ValueError, match=r"^unit-cell lengths must be positive$"):
        geometry(-1, 5, 5, 90, 90, 90)
