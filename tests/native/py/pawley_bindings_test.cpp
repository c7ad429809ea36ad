// The Pawley document functions inside an embedded interpreter (also under
// the address and undefined-behaviour sanitizers): preparation, evaluation
// with both Jacobian forms and their products, refinement finished,
// resumed, cancelled and with a failing progress callable, failing calls
// included; every adopted buffer freed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "embedded_interpreter.hpp"
#include "py/arrays.hpp"
#include "py/reference.hpp"

namespace velkarinth::py {
namespace {

TEST(PawleyBindings, EveryCallSucceedsOrFailsCleanly) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  const std::size_t before = live_adopted_buffers();
  Ref globals(PyDict_New());
  Ref golden(PyUnicode_FromString(VELKARINTH_PAWLEY_GOLDEN_DIR));
  ASSERT_TRUE(globals && golden);
  PyDict_SetItemString(globals.get(), "GOLDEN", golden.get());
  const auto failure = run_with_globals(globals.get(), R"(
import json, sys, threading
import numpy as np
import _core as core

def document(name, **options):
    record = json.load(open(GOLDEN + '/' + name + '.json'))
    record['checkpoint'] = None
    record['options'].update(options)
    return json.dumps(record, separators=(',', ':'))

dense = document('cubic_lattice_domain')
free_form = document('matrix_free_checkpoint')
assert core._pawley_prepare(core._pawley_prepare(dense)) == core._pawley_prepare(dense)
for text in (dense, free_form, document('fixed_spectrum_composite_background')):
    evaluation = core._pawley_calculate(text)
    operator = evaluation['jacobian_operator']
    samples, free = operator.shape
    product = operator.jvp(np.ones(free))
    if evaluation['jacobian'] is not None:
        assert np.allclose(product, evaluation['jacobian'] @ np.ones(free))
    operator.vjp(np.ones(samples)); repr(operator)
events = []
finished = core._pawley_refine(dense, 5, 100, 3, 60.0, None, events.append)
core._pawley_refine(finished['checkpoint'], 5, 100, 3, None, None, None)
core._pawley_calculate(finished['checkpoint'])
core._pawley_refine(free_form, 5, 100, 3, None, core._RietveldCancellation(), None)
cancellation = core._RietveldCancellation()
def stop(event):
    if cancellation.reason is None:
        helper = threading.Thread(target=lambda: cancellation.request('stop'))
        helper.start(); helper.join()
assert core._pawley_refine(dense, 30, 300, 3, None, cancellation, stop)['termination_reason'] == 'cancelled'
hook, sys.unraisablehook = sys.unraisablehook, lambda report: None
def raising(event):
    raise RuntimeError('no progress')
core._pawley_refine(dense, 5, 100, 3, None, None, raising)
sys.unraisablehook = hook
operator = core._pawley_calculate(dense)['jacobian_operator']
failing = [
    (ValueError, lambda: core._pawley_prepare(dense[:-1])),
    (ValueError, lambda: core._pawley_prepare('{}')),
    (ValueError, lambda: core._pawley_calculate(dense.replace('"velkarinth-pawley"', '"other"'))),
    (ValueError, lambda: core._pawley_refine(dense, 0, 10, 1, None, None, None)),
    (ValueError, lambda: core._pawley_refine(dense, 1, 10, 1, float('nan'), None, None)),
    (OverflowError, lambda: core._pawley_refine(dense, -1, 10, 1, None, None, None)),
    (TypeError, lambda: core._pawley_refine(dense, 1, 10, 1, None, 'stop', None)),
    (TypeError, lambda: core._pawley_calculate(b'{}')),
    (ValueError, lambda: operator.jvp(np.full(operator.shape[1], np.nan))),
    (ValueError, lambda: operator.vjp(np.zeros(operator.shape[0] + 1))),
    (TypeError, lambda: operator.jvp(np.zeros(2 * operator.shape[1])[::2])),
    (TypeError, lambda: core._PawleyJacobian()),
]
for expected, call in failing:
    try:
        call()
    except expected:
        pass
    else:
        raise AssertionError('no %s from failing call %d' % (expected.__name__, [c for _, c in failing].index(call)))
globals().clear()
)");
  EXPECT_FALSE(failure.has_value()) << *failure;
  EXPECT_EQ(live_adopted_buffers(), before);
}

}  // namespace
}  // namespace velkarinth::py
