// The refinement bindings inside an embedded interpreter (also under the
// address and undefined-behaviour sanitizers): progress dictionaries built
// natively, the progress channel's failure texts, interrupts and unraisable
// reports, and every function and class of the TOF Le Bail, joint TOF
// geometry, structural TOF, profile estimation and residual diagnostics
// areas called with succeeding, failing, cancelled and raising-progress
// arguments; every adopted result buffer is freed once.
#include <gtest/gtest.h>

#include <signal.h>

#include <csignal>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "embedded_interpreter.hpp"
#include "py/arrays.hpp"
#include "py/refinement_progress.hpp"
#include "py/reference.hpp"

namespace velkarinth::py {
namespace {

using workflows::Diagnostic;
using workflows::RefinementEvent;
using workflows::RefinementEventKind;

// Scripts run with the same dictionary see each other's names. The tests rely on this: a first
// script defines callables and lists, C++ fetches and uses the callables, and a last script
// asserts on what the lists collected. An empty optional means that the script ran to its end.
std::optional<std::string> run(PyObject* globals, const std::string& code) { return run_with_globals(globals, code); }

RefinementEvent event_with(std::vector<Diagnostic> diagnostics) {
  // The attempted iteration is the largest 64-bit unsigned value, which a conversion through a
  // signed integer or a double would change. The elapsed time 0.25 is exact in binary, so the
  // scripts can compare it with ==.
  auto event = RefinementEvent::create(RefinementEventKind::Iteration, "stage", std::numeric_limits<std::uint64_t>::max(),
                                       3, 7, 0.25, "cycle accepted", std::move(diagnostics));
  EXPECT_TRUE(event.has_value());
  return *event;
}

TEST(RefinementProgress, EventDictionariesCarryExactValues) {
  // One diagnostic for each kind of value, with integers at the ends of their ranges:
  // 18446744073709551615 does not fit a signed 64-bit integer, and -2^63 does not fit an unsigned
  // one. The byte 0xff cannot occur in UTF-8, so the text has to be decoded with replacement
  // instead of raising.
  const RefinementEvent event = event_with({
      {"unsigned", std::numeric_limits<std::uint64_t>::max()},
      {"signed", std::numeric_limits<std::int64_t>::min()},
      {"flag", true},
      {"value", 0.5},
      {"nothing", std::monostate{}},
      {"text", std::string("bad \xff byte")},
  });
  Ref globals(PyDict_New());
  Ref full(event_to_python(event));
  Ref brief(short_event_to_python(event));
  ASSERT_TRUE(globals && full && brief);
  PyDict_SetItemString(globals.get(), "full", full.get());
  PyDict_SetItemString(globals.get(), "brief", brief.get());
  const auto failure = run(globals.get(), R"(
assert list(full) == ['kind', 'stage', 'attempted_iteration', 'accepted_iterations', 'evaluations',
                      'elapsed_seconds', 'message', 'diagnostics']
assert full['kind'] == 'iteration' and full['stage'] == 'stage' and full['message'] == 'cycle accepted'
assert full['attempted_iteration'] == 2**64 - 1 and type(full['attempted_iteration']) is int
assert (full['accepted_iterations'], full['evaluations'], full['elapsed_seconds']) == (3, 7, 0.25)
d = full['diagnostics']
assert list(d) == ['unsigned', 'signed', 'flag', 'value', 'nothing', 'text']
assert d['unsigned'] == 18446744073709551615 and d['signed'] == -2**63
assert d['flag'] is True and d['value'] == 0.5 and d['nothing'] is None
assert d['text'] == 'bad \ufffd byte'
assert brief == {'kind': 'iteration', 'message': 'cycle accepted', 'accepted_iterations': 3}
assert list(brief) == ['kind', 'message', 'accepted_iterations']
)");
  EXPECT_FALSE(failure) << *failure;
}

// The channel's sink called on this thread (which holds the lock: the sink
// takes it again) with callables defined in Python.
TEST(RefinementProgress, ChannelTurnsExceptionsIntoTextAndKeepsInterrupts) {
  Ref globals(PyDict_New());
  ASSERT_TRUE(globals);
  // Unlike the buffer scripts, this one does not clear its globals, because C++ fetches the
  // functions from them. `Failure` is nested in `Outer` so that the expected text shows the
  // qualified name, and its `__str__` raises so that the channel has to cope with an exception
  // that has no text. The hook collects reports in `reported` for the closing script.
  auto failure = run(globals.get(), R"(
import sys
seen, reported = [], []
sys.unraisablehook = reported.append
class Outer:
    class Failure(Exception):
        def __str__(self):
            raise RuntimeError('no text')
def collect(event):
    seen.append(event['kind'])
def fails(event):
    raise ValueError('boom')
def fails_without_text(event):
    raise Outer.Failure()
def interrupts(event):
    raise KeyboardInterrupt('stop now')
)");
  ASSERT_FALSE(failure) << *failure;
  const RefinementEvent event = event_with({});
  // PyDict_GetItemString returns a borrowed reference. It stays valid because `globals` holds the
  // function until the test ends and no script rebinds the names.
  const auto callable = [&](const char* name) { return PyDict_GetItemString(globals.get(), name); };

  // With None as the callable and no token from the caller there is nothing to deliver and nothing
  // to cancel, so the channel offers neither a sink nor a token.
  ProgressChannel quiet(Py_None, EventForm::Full, std::nullopt);
  EXPECT_EQ(quiet.sink(), nullptr);
  EXPECT_FALSE(quiet.token().has_value());

  ProgressChannel collecting(callable("collect"), EventForm::Short, std::nullopt);
  ASSERT_TRUE(collecting.token().has_value());  // a private token for interrupts
  EXPECT_TRUE(collecting.sink()->emit(event).has_value());

  // An ordinary exception becomes the error text of the delivery, type name first. It is not kept
  // as an interrupt, so `restore_interrupt` returns false and leaves nothing for the caller to
  // raise.
  ProgressChannel failing(callable("fails"), EventForm::Full, std::nullopt);
  const auto text = failing.sink()->emit(event);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "ValueError: boom");
  EXPECT_FALSE(failing.restore_interrupt());

  // Making the text raises a second exception, the RuntimeError of `__str__`. A fixed phrase takes
  // the place of the message, and the error indicator must be clear afterwards, or the next Python
  // call on this thread would start with a stale error.
  ProgressChannel textless(callable("fails_without_text"), EventForm::Full, std::nullopt);
  const auto other = textless.sink()->emit(event);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error(), "Outer.Failure: <exception str() failed>");
  EXPECT_FALSE(PyErr_Occurred());

  const workflows::CancellationToken token;
  {
    // A KeyboardInterrupt travels two ways. The delivery returns its text and the caller's token
    // receives the type name as its reason, which lets a solver stop in order; meanwhile the
    // exception is set aside and the error indicator stays clear until `restore_interrupt` raises
    // it again.
    ProgressChannel interrupted(callable("interrupts"), EventForm::Full, token);
    const auto stopped = interrupted.sink()->emit(event);
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), "KeyboardInterrupt: stop now");
    EXPECT_EQ(token.reason(), "KeyboardInterrupt");
    EXPECT_FALSE(PyErr_Occurred());
    // The first call sets the error indicator and hands the kept exception over. It is cleared by
    // hand so that the next script does not start with an error set, and the second call returns
    // false because an interrupt is handed over once.
    ASSERT_TRUE(interrupted.restore_interrupt());
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
    PyErr_Clear();
    EXPECT_FALSE(interrupted.restore_interrupt());
  }
  // Two reports for three raising callables: the interrupt is restored to the caller and so must
  // not be reported as unraisable too. The hook is put back because the interpreter outlives this
  // test, and later reports would otherwise go into this list.
  failure = run(globals.get(), R"(
assert seen == ['iteration']
assert [type(r.exc_value) for r in reported] == [ValueError, Outer.Failure], reported
assert reported[0].object is fails
sys.unraisablehook = sys.__unraisablehook__
)");
  EXPECT_FALSE(failure) << *failure;
}

// Signal handlers that run during a delivery, pending before the callable or
// run inside it: what they raise is an interrupt, even a plain Exception (a
// time limit's TimeoutError), never the callable's failure, for a handler of
// every callable form; a callable that calls the installed handler function
// itself fails on its own. The C-level handler is the same after each
// delivery as before it.
TEST(RefinementProgress, WhatASignalHandlerRaisesInADeliveryIsAnInterrupt) {
  Ref globals(PyDict_New());
  ASSERT_TRUE(globals);
  // The handlers cover a function, a bound method, a partial, an object with `__call__` and a C
  // function, since a traceback or frame looks different for each. `operator.truediv` is called
  // with the signal number and the frame and fails on dividing them, which gives a TypeError with
  // no Python frame of its own. `signalled` notes 'after the handler' only if the handler's
  // exception failed to stop it. `previous` is kept for restoring the handler at the end.
  auto failure = run(globals.get(), R"(
import functools, operator, signal, sys
calls, reported = [], []
sys.unraisablehook = reported.append
def time_limit(signum, frame):
    raise TimeoutError('time limit reached')
def time_limit_after(message, signum, frame):
    raise TimeoutError(message)
class TimeLimit:
    def expire(self, signum, frame):
        raise TimeoutError('time limit reached')
    __call__ = expire
handlers = dict(function=time_limit, bound_method=TimeLimit().expire,
                partial=functools.partial(time_limit_after, 'time limit reached'), callable_object=TimeLimit(),
                c_function=operator.truediv)
previous = signal.signal(signal.SIGUSR1, time_limit)
def install(name):
    signal.signal(signal.SIGUSR1, handlers[name])
def collect(event):
    calls.append('collect')
def signalled(event):
    calls.append('signalled')
    signal.raise_signal(signal.SIGUSR1)
    calls.append('after the handler')
def calls_the_handler(event):
    calls.append('calls the handler')
    time_limit(signal.SIGUSR1, None)
)");
  ASSERT_FALSE(failure) << *failure;
  const RefinementEvent event = event_with({});
  const auto callable = [&](const char* name) { return PyDict_GetItemString(globals.get(), name); };
  // `interrupt` tells whether the exception must be handed back through `restore_interrupt` and
  // cancel the token, or count as the callable's own failure.
  struct Case {
    const char* handler;
    const char* callable;
    const char* text;  // what the delivery returns
    bool interrupt;
  };
  // The second and the last row give the same text from the same function, `time_limit`. Only the
  // route differs: run by the signal it is an interrupt, called directly by the callable it is a
  // failure. The exception type alone therefore cannot decide the case.
  const Case cases[] = {
      {"function", "collect", "TimeoutError: time limit reached", true},  // pending: the callable is not called
      {"function", "signalled", "TimeoutError: time limit reached", true},
      {"bound_method", "signalled", "TimeoutError: time limit reached", true},
      {"partial", "signalled", "TimeoutError: time limit reached", true},
      {"callable_object", "signalled", "TimeoutError: time limit reached", true},
      {"c_function", "signalled", "TypeError: unsupported operand type(s) for /: 'int' and 'frame'", true},
      {"function", "calls_the_handler", "TimeoutError: time limit reached", false},
  };
  // The word `struct` is required, since a function of the same name hides the type. The null new
  // action makes the call below read the current one without changing it; it is read after the
  // first script has installed a Python handler, so it describes the C function that Python
  // registers for signals.
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR1, nullptr, &before), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.handler) + " " + c.callable);
    // Sets the Python-level handler for this row, for example with `install('partial')`. It has to
    // happen before the signal is raised and in the same globals, where `handlers` was defined.
    failure = run(globals.get(), std::string("install('") + c.handler + "')");
    ASSERT_FALSE(failure) << *failure;
    const workflows::CancellationToken token;
    ProgressChannel channel(callable(c.callable), EventForm::Full, token);
    // The C-level handler only marks the signal as pending; the Python handler runs at a later
    // check by the interpreter. No script runs between this line and the delivery, so the delivery
    // is what finds it. The comparison goes through string_view because comparing two `const
    // char*` would compare addresses.
    if (std::string_view(c.callable) == "collect") {
      ASSERT_EQ(std::raise(SIGUSR1), 0);
    }
    const auto stopped = channel.sink()->emit(event);
    // No row succeeds: the delivery returns an error for interrupts and failures alike, and only
    // the token and `restore_interrupt` tell them apart.
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error(), c.text);
    EXPECT_FALSE(PyErr_Occurred());
    EXPECT_EQ(channel.restore_interrupt(), c.interrupt);
    if (c.interrupt) {
      // The expected reason is the type name, cut at the first colon. "TimeoutError: time limit
      // reached" has it at index 12, which leaves "TimeoutError"; the division text has a second
      // colon after the slash, but `find` stops at the one after "TypeError".
      EXPECT_EQ(token.reason(), std::string(c.text).substr(0, std::string(c.text).find(':')));
      // `restore_interrupt` has set the error indicator, which must be cleared before the next row
      // runs its `install` script.
      PyErr_Clear();
    } else {
      // A failing callable must not cancel the run, so the token stays without a reason.
      EXPECT_FALSE(token.reason().has_value());
    }
    // Read again after each delivery, so that a handler swapped for its duration and not put back
    // is found in the row that caused it.
    struct sigaction after {};
    ASSERT_EQ(sigaction(SIGUSR1, nullptr, &after), 0);
    EXPECT_EQ(after.sa_handler, before.sa_handler);
    EXPECT_EQ(after.sa_flags, before.sa_flags);
  }
  // Five 'signalled' entries for the five handler forms and one direct call. 'collect' is missing
  // because its pending signal came first, and 'after the handler' because each handler stopped
  // the callable. The one report belongs to the direct call, as interrupts are not reported. The
  // handler and the hook are then restored for later tests.
  failure = run(globals.get(), R"(
assert calls == ['signalled'] * 5 + ['calls the handler'], calls
assert [(type(r.exc_value), r.object) for r in reported] == [(TimeoutError, calls_the_handler)], reported
signal.signal(signal.SIGUSR1, previous)
sys.unraisablehook = sys.__unraisablehook__
)");
  EXPECT_FALSE(failure) << *failure;
}

// Interrupted TOF Le Bail runs with a progress callable while a busy thread
// holds the lock (tests/python/late_progress_calls.py): no call starts after
// the SIGINT handler raised, and none reaches a function or an event that the
// solving thread has destroyed (which the address sanitizer reports).
TEST(RefinementProgress, NoCallStartsAfterARaisingSignalHandler) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  Ref globals(PyDict_New());
  ASSERT_TRUE(globals);
  // The directory macro must be a string literal: it is joined to the raw strings on both sides
  // and ends up between Python's single quotes. The path entry is removed even if the import
  // fails, so that later tests do not import from that folder. Requiring 20 interrupted runs out
  // of 20 gives `late=0` its meaning, since runs that were never interrupted could not have a late
  // call either.
  const auto failure = run(globals.get(), R"(
import sys
import _core
sys.path.insert(0, ')" VELKARINTH_PYTHON_TESTS_DIR R"(')
try:
    import late_progress_calls
finally:
    del sys.path[0]
totals = late_progress_calls.interrupted_runs(_core, 20, 0)
assert totals == dict(runs=20, interrupted=20, late=0), totals
)");
  EXPECT_FALSE(failure) << *failure;
}

// A small two-phase TOF histogram and a cubic CW pattern, with every call of
// the three areas.
constexpr const char* kFixtures = R"(
import math, sys, threading
import numpy as np
import _core as core

policy = core._ExecutionPolicy(2, 1)
TOF = [3.0, 5000.0, -1.5, 0.8, 0.6, 0.03, 0.004, 0.001, 9.0, 40.0, 2.0, 1.0, 1.5, 0.7, 0.3]
t = np.linspace(4000.0, 12000.0, 800)
hkl = np.array([[1, 1, 0], [1, 1, 1], [2, 0, 0], [2, 1, 0], [2, 1, 1]], dtype=np.int64)
d = 3.6 / np.sqrt((hkl ** 2).sum(axis=1))
y = core.accumulate_tof(t, d, np.full(5, 400.0), *TOF, 10.0, 10.0, policy)[0] + 5.0

def tof(**changes):
    values = dict(tof_us=t, observed_y=y, uncertainty=np.sqrt(y), mask=np.ones(t.size, dtype=bool),
                  fixed_background_y=np.full(t.size, 4.0), instrument_values=TOF, phase_ids=['a', 'b'],
                  phase_names=['a', 'b'], phase_offsets=np.array([0, 3, 5]),
                  reflection_ids=['r0', 'r1', 'r2', 'r3', 'r4'], hkl=np.asfortranarray(hkl), d_spacing_angstrom=d,
                  integrated_intensity=np.zeros(5), phase_scales=np.ones(2), background_coefficients=[0.0],
                  background_id='bkg', cycles=2, redistribution_damping=1.0, initial_intensity_floor=1e-12,
                  minimum_calculated=1e-15, support_fwhm=10.0, tail_log=10.0, use_uncertainty=True,
                  redistribution_use_uncertainty=False, execution=policy, cancellation=None, checkpoint=None,
                  progress=None)
    values.update(changes)
    return core._refine_tof_lebail(**values)

lam = 1.5405929
cubic = np.array([[1, 0, 0], [1, 1, 0], [1, 1, 1], [2, 0, 0]], dtype=np.int64)
cd = 3.0 / np.sqrt((cubic ** 2).sum(axis=1))
tt = 2 * np.degrees(np.arcsin(lam / (2 * cd)))
x = np.arange(20.0, 70.0, 0.05)
cw = core.accumulate_cw(x, tt, np.array([100.0, 80.0, 60.0, 40.0]), lam, 0.004, -0.003, 0.002, 0.01, 0.005, 20.0)[0] + 2.0

def profile(**changes):
    values = [x, cw, np.sqrt(cw), None, np.full(x.size, 2.0), lam, 0.004, -0.003, 0.003, 0.01, 0.005, 'p', 'p',
              ['a', 'b', 'c', 'd'], cubic, cd, tt, np.zeros(4), 1.0, 'w_only', 0.0, 0.0, 0.999, 10, 1, 1e-8, 1e-10,
              1.0, 1e-15, 1e-12, True, 1e-10, 0.25, 8, 0.99, False, 20.0, policy]
    names = core._estimate_effective_profile.__text_signature__[1:-1].split(', ')
    arguments = dict(zip(names, values))
    arguments.update(changes)
    return core._estimate_effective_profile(**arguments)

def expect(error, call):
    try:
        call()
    except error:
        return
    raise AssertionError('no %s' % error.__name__)

def cubic_generator():
    """The reflection generator of Pm-3m (221)."""
    ops = core._space_group_by_number(221)['operations']
    return core._PreparedReflectionGenerator(
        np.array([v for o in ops for r in o['rotation'] for v in r], dtype=np.int64),
        np.array([n for o in ops for n, _ in o['translation']], dtype=np.int64),
        np.array([q for o in ops for _, q in o['translation']], dtype=np.int64), True, 10**7)

def progress_runs(call, stop_kind, **longer):
    """Runs `call` cancelled by its progress callable at the first event of
    `stop_kind`, with a callable that raises (called once, its exception
    reported once as unraisable), and with one that interrupts; returns the
    cancellation and the result of the raising run."""
    cancellation = core._TofLeBailCancellation()
    def stop(event):
        if event['kind'] == stop_kind:
            cancellation.request('enough')
    assert call(cancellation=cancellation, progress=stop, **longer)['termination_reason'] == 'cancelled'
    reported, calls = [], []
    sys.unraisablehook = reported.append
    def raising(event):
        calls.append(event)
        raise ValueError('raising progress')
    raised = call(progress=raising)
    sys.unraisablehook = sys.__unraisablehook__
    assert len(calls) == 1 and len(reported) == 1
    reported.clear()  # the report's traceback holds this frame, which holds the list
    def interrupt(event):
        raise KeyboardInterrupt
    expect(KeyboardInterrupt, lambda: call(progress=interrupt))
    return cancellation, raised
)";

// Runs `code` after kFixtures in fresh globals: at least `kept` more adopted
// buffers live while its names do, and none once they are cleared.
void expect_buffers_freed(const std::string& code, std::size_t kept) {
  // Taken before the fixtures run, because they call the core module themselves and keep the
  // resulting arrays in globals.
  const std::size_t before = live_adopted_buffers();
  Ref globals(PyDict_New());
  ASSERT_TRUE(globals);
  // Both parts run as one script, so `code` can use the fixture names. Its calls name only what
  // they change: `tof(cycles=3)` updates a fresh dictionary of defaults. `profile` pairs its
  // values with the parameter names of the function's text signature by position, so that list
  // must follow the signature's order.
  auto failure = run(globals.get(), std::string(kFixtures) + code);
  ASSERT_FALSE(failure) << *failure;
  // Checked while the globals still hold the results. Without this lower bound the equality at the
  // end would also hold if no buffer were ever counted. It is a minimum because the fixtures and
  // intermediate names may keep more alive.
  EXPECT_GE(live_adopted_buffers(), before + kept);
  // Clearing the names does not free objects in reference cycles, such as classes or a traceback
  // whose frame holds the list it is stored in, so a collection follows. `gc` is imported after
  // the clear, which would have removed the name.
  failure = run(globals.get(), R"(
globals().clear()
import gc
gc.collect()
)");
  ASSERT_FALSE(failure) << *failure;
  // An exact comparison: a higher count means a buffer still held, a lower one a buffer released
  // more often than it was adopted.
  EXPECT_EQ(live_adopted_buffers(), before);
}

// Covers the TOF Le Bail, profile estimation and residual diagnostics calls. Refused calls matter
// as much as successful ones here, because arguments that were already converted when the error
// arose have to be released too.
TEST(RefinementBindings, EveryCallFreesItsBuffers) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  // y, profile_y, background_y, phase_offsets, the intensities, the
  // coefficients and the three metrics arrays of each result and history
  // entry stay adopted while the result lives.
  expect_buffers_freed(R"(
result = tof()
assert result['termination_reason'] == 'max_iterations' and result['checkpoint'].completed_iterations == 2
resumed = tof(cycles=3, checkpoint=result['checkpoint'])
assert len(resumed['history']) == 3
fixed = tof(background_coefficients=None, background_id='', mask=None, uncertainty=None)
assert fixed['background_coefficients'] is None

cancellation, raised = progress_runs(tof, 'iteration', cycles=5)
assert repr(cancellation) == "<_TofLeBailCancellation reason='enough'>"
assert raised['termination_reason'] == 'max_iterations'
reported = []
sys.unraisablehook = reported.append
assert tof(progress=5)['termination_reason'] == 'max_iterations'
sys.unraisablehook = sys.__unraisablehook__
assert len(reported) == 1

for changes in [dict(cycles=0), dict(cycles=6148914691236517206), dict(hkl=np.full((5, 3), 2**31)),
                dict(phase_offsets=np.array([0, -1, 5])), dict(phase_ids=['a', 'a']), dict(instrument_values=TOF[:3]),
                dict(tof_us=t[:0], observed_y=y[:0], uncertainty=y[:0], mask=None, fixed_background_y=y[:0]),
                dict(checkpoint=result['checkpoint'], d_spacing_angstrom=d * 1.01)]:
    expect(ValueError, lambda: tof(**changes))
for changes in [dict(tof_us=t[::2]), dict(hkl=hkl.ravel()), dict(checkpoint=cancellation), dict(progress=None, cycles=-1)]:
    expect((TypeError, OverflowError), lambda: tof(**changes))

estimate = profile()
assert [s['kind'] for s in estimate['stages']] == ['w'] and estimate['calculated_y'].shape == x.shape
expect(ValueError, lambda: profile(mode='UVW'))
expect(ValueError, lambda: profile(hkl=np.zeros((4, 2), dtype=np.int64)))
expect(ValueError, lambda: profile(phase_id=''))
expect(TypeError, lambda: profile(x_deg=x[::2]))

diagnostics = core.residual_diagnostics(t, result['metrics']['residual'], result['metrics']['weighted_residual'],
                                        result['metrics']['included'], 8)
assert diagnostics[0] == t.size and len(diagnostics[6]) == 8
expect(ValueError, lambda: core.residual_diagnostics(t, y, y, np.zeros(t.size, dtype=bool), 8))
expect(TypeError, lambda: core.residual_diagnostics(t, y, y[::-1], np.ones(t.size, dtype=bool), 8))
)", 7 + 3 * 2);
}

// The joint geometry area: every class built and refused, runs that
// succeed, fail, resume, are cancelled or have a raising progress callable,
// and banks that only the call holds.
TEST(RefinementBindings, MultiBankGeometryCallsFreeTheirBuffers) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  // The checkpoint is tied to the order of the banks, so swapping them is refused. A cubic cell
  // takes one lower and one upper lattice bound, and two of each are refused; so are equal bounds
  // for an instrument value, and a bound given as a list instead of a tuple. `Fresh` returns a new
  // bank from each access and keeps none, so the run must hold its own references, and its results
  // must equal those from the kept banks. At least 18 buffers must be alive at the end.
  expect_buffers_freed(R"(
generator = cubic_generator()
cell_d = core.unit_cell_d_spacings(hkl.ravel(), 3.6, 3.6, 3.6, 90.0, 90.0, 90.0)[0]
def bank(bank_id='b1', grid=t, **changes):
    values = dict(bank_id=bank_id, tof_us=grid, observed_y=y, uncertainty=np.sqrt(y), mask=None,
                  fixed_background_y=np.full(t.size, 4.0), instrument_values=TOF, phase_ids=['a'], phase_names=['a'],
                  phase_offsets=np.array([0, 5]), reflection_ids=['r0', 'r1', 'r2', 'r3', 'r4'], hkl=hkl,
                  d_spacing_angstrom=cell_d, integrated_intensity=np.zeros(5), phase_scales=np.ones(1),
                  background_coefficients=[0.0], background_id='bkg')
    values.update(changes)
    return core._TofLeBailBank(**values)
banks = [bank(), bank('b2', t + 5.0)]
phase = core._TofSharedLatticePhase(generator, 'a', [3.6, 3.6, 3.6, 90.0, 90.0, 90.0], [3.55], [3.65])
models = [core._TofBankInstrumentModel(b, [('zero', -10.0, 20.0)]) for b in ('b1', 'b2')]
def geometry(**changes):
    values = dict(banks=banks, lattice_phases=[phase], instrument_models=models, cycles=2, redistribution_damping=1.0,
                  initial_intensity_floor=1e-12, minimum_calculated=1e-15, support_fwhm=10.0, tail_log=10.0,
                  use_uncertainty=True, redistribution_use_uncertainty=True, geometry_damping=0.0,
                  max_scaled_geometry_step=1.0, max_geometry_backtracks=3, unresolved_correlation=0.9,
                  execution=policy, cancellation=None, checkpoint=None, progress=None)
    values.update(changes)
    return core._refine_tof_multibank_geometry(**values)

result = geometry()
assert result['termination_reason'] == 'max_iterations' and result['checkpoint'].completed_iterations == 2
assert len(geometry(cycles=3, checkpoint=result['checkpoint'])['history']) == 3
cancellation, raised = progress_runs(geometry, 'iteration', cycles=5)
assert raised['termination_reason'] == 'max_iterations'
for changes in [dict(cycles=0), dict(max_geometry_backtracks=2**64 - 4), dict(banks=banks[:1]),
                dict(banks=[banks[1], banks[0]], checkpoint=result['checkpoint']), dict(geometry_damping=-1.0)]:
    expect(ValueError, lambda: geometry(**changes))
for changes in [dict(banks=[phase]), dict(use_uncertainty=1), dict(cycles=-1), dict(checkpoint=cancellation)]:
    expect((TypeError, OverflowError), lambda: geometry(**changes))
for call in [lambda: bank(bank_id='a b'), lambda: bank(grid=t[:0], observed_y=y[:0], uncertainty=None,
                                                       fixed_background_y=y[:0]),
             lambda: bank(instrument_values=TOF[:14]), lambda: bank(hkl=np.full((5, 3), 2**31)),
             lambda: core._TofSharedLatticePhase(generator, 'a', [3.6] * 5, [3.55], [3.65]),
             lambda: core._TofSharedLatticePhase(generator, 'a', [3.6, 3.6, 3.6, 90, 90, 90], [3.5] * 2, [3.7] * 2),
             lambda: core._TofBankInstrumentModel('b1', [('DIFC', 0.0, 1.0)]),
             lambda: core._TofBankInstrumentModel('b1', [('difc', 1.0, 1.0)]),
             lambda: core._TofBankInstrumentModel('b1', [])]:
    expect(ValueError, call)
expect(TypeError, lambda: bank(grid=t[::2]))
expect(TypeError, lambda: core._TofBankInstrumentModel('b1', [['zero', 0.0, 1.0]]))
assert repr(banks[1]) == "<_TofLeBailBank bank_id='b2' samples=800>"
class Fresh:
    """Makes each bank afresh on every access: only the call holds it."""
    def __len__(self):
        return 2
    def __getitem__(self, i):
        if i >= 2:
            raise IndexError(i)
        return bank() if i == 0 else bank('b2', t + 5.0)
fresh = geometry(banks=Fresh())
assert fresh['lattice_phases'] == result['lattice_phases'] and fresh['instruments'] == result['instruments']
)", 2 * 9);
}

// The structural area: both classes built and refused, runs that succeed,
// fail, resume, are cancelled or have a raising progress callable.
TEST(RefinementBindings, StructuralMultiBankCallsFreeTheirBuffers) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  // The arrays of `base` are flat: six coordinates for the two sites, three per site. The second
  // bank doubles both the pattern and its uncertainty, so the two banks differ in scale. Refused
  // are a lower lattice bound without an upper one, a minimum of 3 iterations above the maximum of
  // 2, no banks, the same bank twice, and reversed banks with a checkpoint. Cancellation waits for
  // 'step_accepted', the event kind this solver sends. At least 16 buffers must be alive at the
  // end.
  expect_buffers_freed(R"(
generator = cubic_generator()
_, cubic_hkl, _, multiplicity, _, *_ = generator.generate(4.15, 4.15, 4.15, 90.0, 90.0, 90.0, 'd', np.array([1.0, 2.9]))
base = core._StructuralPhase(generator, cubic_hkl.ravel().copy(), multiplicity.copy(),
                             np.array([0.0, 0.0, 0.0, 0.2, 0.5, 0.5]), np.ones(2), np.array([0.004, 0.005]),
                             np.zeros(2, dtype=bool), np.zeros(12), ['La', 'B'], np.zeros(0), np.zeros(0), 4.15, 4.15,
                             4.15, 90.0, 90.0, 90.0, 1.0, 1e-4, policy, 'neutron_nuclear', 'neutral', None, None)
phase = core._StructuralTofPhase(base, 'lab6', 'LaB6', ['La1', 'B1'])
def bank(bank_id='b1', **changes):
    values = dict(bank_id=bank_id, tof_us=t, observed_y=y, uncertainty=np.sqrt(y), mask=None,
                  fixed_background_y=np.zeros(t.size), instrument_values=TOF, two_theta_deg=90.0,
                  correction='time_of_flight_neutron_lorentz', scale=1.0, scale_lower=0.0, scale_upper=1e9,
                  refine_scale=True, background_coefficients=[5.0], background_id='bkg', refine_background=True,
                  instrument_bounds=[('zero', -10.0, 20.0)])
    values.update(changes)
    return core._StructuralTofBank(**values)
banks = [bank(), bank('b2', observed_y=2 * y, uncertainty=2 * np.sqrt(y))]
def structural(**changes):
    values = dict(phase=phase, lattice=True, coordinates=True, occupancy=False, u_iso=True,
                  lattice_lower=[4.1], lattice_upper=[4.2], banks=banks, support_fwhm=10.0, tail_log=10.0,
                  use_uncertainty=True, execution=policy, max_iterations=2, max_evaluations=200,
                  max_runtime_seconds=None, max_consecutive_rejections=5, min_iterations=1, objective_tolerance=1e-12,
                  parameter_tolerance=1e-12, initial_damping=1e-3, damping_increase=10.0, damping_decrease=0.1,
                  max_scaled_parameter_step=1.0, max_backtracks=3, cancellation=None, checkpoint=None, progress=None)
    values.update(changes)
    return core._refine_structural_tof_multibank(**values)

result = structural()
assert len(result['banks']) == 2 and result['checkpoint'].completed_iterations == len(result['history'])
assert structural(max_iterations=3, checkpoint=result['checkpoint'])['checkpoint'].completed_iterations >= 1
cancellation, _ = progress_runs(structural, 'step_accepted', max_iterations=5)
for changes in [dict(lattice_upper=None), dict(lattice_lower=[4.1] * 2, lattice_upper=[4.2] * 2),
                dict(max_runtime_seconds=0.0), dict(min_iterations=3), dict(banks=[]), dict(banks=[banks[0]] * 2),
                dict(banks=banks[::-1], checkpoint=result['checkpoint'])]:
    expect(ValueError, lambda: structural(**changes))
for changes in [dict(banks=[phase]), dict(u_iso=1), dict(max_iterations=-1), dict(checkpoint=cancellation)]:
    expect((TypeError, OverflowError), lambda: structural(**changes))
for call in [lambda: bank(bank_id='a b'), lambda: bank(two_theta_deg=180.0), lambda: bank(correction='Neutral'),
             lambda: bank(instrument_values=TOF[:14]), lambda: bank(scale_lower=2.0, scale_upper=1.0),
             lambda: bank(instrument_bounds=[('DIFC', 0.0, 1.0)]),
             lambda: bank(tof_us=t[:0], observed_y=y[:0], uncertainty=None, fixed_background_y=y[:0]),
             lambda: core._StructuralTofPhase(base, 'lab6', ' ', ['La1', 'B1']),
             lambda: core._StructuralTofPhase(base, 'lab6', 'LaB6', ['La1'])]:
    expect(ValueError, call)
expect(TypeError, lambda: bank(tof_us=t[::2]))
)", 2 * 8);
}

}  // namespace
}  // namespace velkarinth::py
