// The CW Rietveld request classes inside an embedded interpreter (also under
// the address and undefined-behaviour sanitizers): every static method,
// constructor and mutator called on a small cubic phase, failing calls
// included; uses of objects that another call holds refused without
// changing them; every adopted buffer freed.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "embedded_interpreter.hpp"
#include "py/arrays.hpp"
#include "py/native_class.hpp"
#include "py/reference.hpp"
#include "py/rietveld_model_classes.hpp"
#include "py/rietveld_request_class.hpp"
#include "rietveld_request_setup.hpp"

namespace velkarinth::py {
namespace {

// Runs Python snippets in an embedded interpreter, where a returned string is the text of a
// failure and an empty optional means the snippet ran through. One test compares the count of
// adopted buffers before and after a long snippet; the other takes borrows from C++ on objects the
// setup made, runs calls that collide with them, then lets go and makes such calls again. Each
// test keeps one globals dictionary, so a later snippet sees the names of an earlier one until
// they are cleared. The request is also read natively, since the snippets show only whether a call
// raised.
std::optional<std::string> run(PyObject* globals, const std::string& code) { return run_with_globals(globals, code); }

TEST(RietveldBindings, EveryCallSucceedsOrFailsCleanly) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  // Taken before any array exists and compared at the end, so the test looks at its own balance
  // and does not need a count of zero at the start.
  const std::size_t before = live_adopted_buffers();
  Ref globals(PyDict_New());
  ASSERT_TRUE(globals);
  // Most failing entries change one argument of a call that succeeds elsewhere, so the refusal
  // comes from that change. np.repeat(x, 2)[::2] has the values of x but a stride of 16 bytes
  // instead of 8, so only the memory layout can be refused. A tolerance of 1e-8 passes and 1e-9
  // does not. The last dynamic phase differs from the setup's only in 3 for 10**6. The final clear
  // drops the arrays while the dictionary itself still lives, and breaks the cycle between it and
  // the lambdas, which refer back to it.
  const auto failure = run(globals.get(), std::string(kExpectFailures) + kRequestSetup + R"(
core._RietveldRequest(**dict(arguments, phases=[dynamic], background=None, uncertainty=None, mask=None))
request.set_fixed_spectrum([1.5405929, 1.5444274], np.array([1.0, 0.5]))
request.set_fixed_spectrum((1.5405929,), (1.0,))
request.set_profile_accuracy(True, 1e-8)
request.set_profile_accuracy(False, None)
repr(request); repr(fixed); repr(dynamic); repr(arguments['background']); [repr(c) for c in arguments['constraints']]
cancellation = core._RietveldCancellation()
assert cancellation.request('stop') and not cancellation.request('again') and cancellation.reason == 'stop'
failing = [
    (ValueError, lambda: core._RietveldRequest(**dict(arguments, phases=[fixed, fixed]))),
    (ValueError, lambda: core._RietveldRequest(**dict(arguments, x_deg=np.repeat(x, 2)[::2]))),
    (ValueError, lambda: core._RietveldRequest(**dict(arguments, fixed_background_y=np.zeros(3)))),
    (ValueError, lambda: core._RietveldRequest(**dict(arguments, instrument_parameters=['U']))),
    (ValueError, lambda: core._RietveldRequest(**dict(arguments, support_fwhm=0.0))),
    (ValueError, lambda: core._RietveldRequest(**dict(arguments, unresolved_correlation=2.0))),
    (ValueError, lambda: core._RietveldRequest(**dict(arguments, goniometer_radius_mm=None))),
    (TypeError, lambda: core._RietveldRequest(**dict(arguments, phases=[fixed, base]))),
    (TypeError, lambda: core._RietveldRequest(**dict(arguments, constraints=[fixed]))),
    (OverflowError, lambda: core._RietveldRequest(**dict(arguments, max_backtracks=-1))),
    (ValueError, lambda: request.set_fixed_spectrum([1.54], [1.0])),
    (ValueError, lambda: request.set_fixed_spectrum([1.5405929, -1.0], [1.0, 0.5])),
    (TypeError, lambda: request.set_fixed_spectrum('1', [1.0])),
    (ValueError, lambda: request.set_profile_accuracy(True, 1e-9)),
    (ValueError, lambda: Phase.fixed(base, 'nacl', 'NaCl', ['Na1'], [])),
    (ValueError, lambda: Phase.fixed(base, 'nacl', 'NaCl', ['Na1', 'Cl1'], [('size', [1.0])])),
    (ValueError, lambda: Phase.fixed(base, 'nacl', 'NaCl', ['Na1', 'Cl1'], [('size', [1.0], 2)])),
    (ValueError, lambda: Phase.dynamic(base, 'nacl', 'NaCl', ['Na1', 'Cl1'], [], [5.7], [5.8], 1.54, 20.0, 90.0, True, 10**6, 1.1)),
    (ValueError, lambda: Phase.dynamic(base, 'nacl', 'NaCl', ['Na1', 'Cl1'], [], [5.6], [5.7], 1.54, 20.0, 90.0, True, 3, 1.1)),
    (ValueError, lambda: Background.composite('b', [Background.polynomial('p', [1.0])] * 2)),
    (ValueError, lambda: Background.amorphous('a', [(1.0, 2.0, 0.0)])),
    (ValueError, lambda: Background.chebyshev('c', [1.0], [1.0])),
    (TypeError, lambda: Background.composite('b', [fixed])),
    (ValueError, lambda: Constraint.linear(key, [(key, 1.0)], 0.0)),
    (ValueError, lambda: Constraint.affine(key, ('a', 'b', 'c]'), 1.0, 0.0)),
    (TypeError, lambda: Constraint.fixed(['a', 'b', 'c'], 1.0)),
    (ValueError, lambda: cancellation.request(' ')),
    (TypeError, lambda: Phase()),
]
expect_failures(failing)
globals().clear()
)");
  // The message is evaluated only when the check fails, so the empty optional is not dereferenced.
  EXPECT_FALSE(failure.has_value()) << *failure;
  EXPECT_EQ(live_adopted_buffers(), before);
}

// A phase, background or constraint held for changing, and a request held by
// a reader, refuse the calls that need them and keep their state.
TEST(RietveldBindings, ConflictingUsesAreRefused) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  Ref globals(PyDict_New());
  ASSERT_TRUE(globals);
  // The expect_failures helper is left out here, as the next snippet defines its own check for the
  // one error it wants.
  auto failure = run(globals.get(), kRequestSetup);
  ASSERT_FALSE(failure.has_value()) << *failure;
  // PyDict_GetItemString gives a borrowed reference: these pointers hold only while the dictionary
  // keeps its entries, so they must not be used after the last snippet.
  PyObject* fixed = PyDict_GetItemString(globals.get(), "fixed");
  PyObject* arguments = PyDict_GetItemString(globals.get(), "arguments");
  // Kept beyond the snippets, which clear their globals at the end.
  Ref kept_request = Ref::borrow(PyDict_GetItemString(globals.get(), "request"));
  PyObject* request = kept_request.get();
  ASSERT_TRUE(fixed && arguments && request);
  PyObject* background = PyDict_GetItemString(arguments, "background");
  // Unlike the dictionary lookups above, PyObject_GetItem returns a new reference, which the Ref
  // must release. The temporary key lives until the end of the full expression.
  Ref constraints(PyObject_GetItem(arguments, Ref(PyUnicode_FromString("constraints")).get()));
  ASSERT_TRUE(background && constraints);
  PyObject* constraint = PyList_GetItem(constraints.get(), 0);
  {
    // The borrows last until the end of this block, and the snippet has to run inside it. Holding
    // them from C++ stands in for another call in progress.
    auto phase_use = ExclusiveBorrow::take(native_of<NativeRietveldPhase>(fixed).borrow);
    auto background_use = ExclusiveBorrow::take(native_of<NativeRietveldBackground>(background).borrow);
    auto constraint_use = ExclusiveBorrow::take(native_of<NativeRietveldConstraint>(constraint).borrow);
    // A shared borrow is enough to refuse the two setters, which need the request for themselves.
    auto reader = SharedBorrow::take(native_of<NativeRietveldRequest>(request).borrow);
    ASSERT_TRUE(phase_use && background_use && constraint_use && reader);
    // The first call meets all three held objects; the next ones single them out. Without
    // background and constraints only the phase is left to collide, with the dynamic phase and no
    // background only the constraint, and the composite reaches just the background.
    failure = run(globals.get(), R"(
def refused(call):
    try:
        call()
    except RuntimeError as error:
        assert str(error) == 'Already borrowed', error
    else:
        raise AssertionError('no RuntimeError')
refused(lambda: core._RietveldRequest(**arguments))
refused(lambda: core._RietveldRequest(**dict(arguments, background=None, constraints=[])))
refused(lambda: core._RietveldRequest(**dict(arguments, phases=[dynamic], background=None)))
refused(lambda: Background.composite('b', [arguments['background']]))
# The borrow is taken before the arguments are looked at.
refused(lambda: request.set_profile_accuracy('not a flag', None))
refused(lambda: request.set_fixed_spectrum([1.5405929], [1.0]))
)");
    EXPECT_FALSE(failure.has_value()) << *failure;
  }
  const workflows::RietveldRequest& native = native_of<NativeRietveldRequest>(request).request;
  // The setup calls neither setter, so a value in one of these fields could only come from a call
  // that was refused.
  EXPECT_FALSE(native.input.fixed_spectrum.has_value());
  EXPECT_FALSE(native.options.calculation.accuracy.tail_area_tolerance.has_value());
  // The same arguments that were refused now build a request, which shows that the refused calls
  // left no borrow behind. The request outlives the clear through kept_request, so the native
  // reference stays valid.
  failure = run(globals.get(), R"(
core._RietveldRequest(**arguments)
request.set_profile_accuracy(True, 0.01)
request.set_fixed_spectrum([1.5405929], [1.0])
globals().clear()
)");
  EXPECT_FALSE(failure.has_value()) << *failure;
  // Comparing the optional with a number also fails when it is empty, so no separate check is
  // needed.
  EXPECT_EQ(native.options.calculation.accuracy.tail_area_tolerance, 0.01);
  EXPECT_TRUE(native.options.calculation.accuracy.fast_fcj);
  ASSERT_TRUE(native.input.fixed_spectrum.has_value());
  EXPECT_EQ(native.input.fixed_spectrum->wavelengths_angstrom().size(), 1U);
}

}  // namespace
}  // namespace velkarinth::py
