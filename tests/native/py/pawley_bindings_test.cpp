// The Pawley and TOF Pawley document functions inside an embedded
// interpreter (also under the address and undefined-behaviour sanitizers):
// preparation, evaluation with both Jacobian forms and their products,
// refinement finished, resumed, cancelled and with a failing progress
// callable, saving to a new file, failing calls included; every adopted
// buffer freed.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "embedded_interpreter.hpp"
#include "py/arrays.hpp"
#include "py/reference.hpp"
#include "tof_pawley_fixtures.hpp"

namespace velkarinth::py {
namespace {

// One script makes all the calls, and this function only supplies the golden directory and
// compares buffer counts around it. Nothing of the results crosses back into C++: a failed Python
// assertion or an unexpected exception comes back as the text in `failure`, and the two
// expectations at the end judge the whole run.
TEST(PawleyBindings, EveryCallSucceedsOrFailsCleanly) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  // The baseline is read before the first binding call, because the interpreter and the counter
  // are shared by the tests of the program. What matters is the difference at the end, not that
  // the count is zero.
  const std::size_t before = live_adopted_buffers();
  Ref globals(PyDict_New());
  Ref golden(PyUnicode_FromString(VELKARINTH_PAWLEY_GOLDEN_DIR));
  // Each creation returns null on failure, and the dictionary call below needs both objects, so
  // the test stops here rather than going on with a null pointer.
  ASSERT_TRUE(globals && golden);
  // PyDict_SetItemString takes a reference of its own, so `golden` still owns and later releases
  // the one it was created with.
  PyDict_SetItemString(globals.get(), "GOLDEN", golden.get());
  // The checkpoint is removed from each golden record so that runs start afresh. `jacobian` may be
  // None, and then only the operator is exercised; otherwise its product must match the matrix.
  // `stop` requests cancellation from a helper thread and joins it inside the callable, so the
  // request has to work while the run waits. The unraisable hook is muted for the raising
  // callable, whose run must still return. In the failing calls, `np.zeros(2 * n)[::2]` has the
  // right length n, so it is the stride that gives the TypeError.
  const auto failure = run_with_globals(globals.get(), std::string(kExpectFailures) + R"(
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
expect_failures(failing)
globals().clear()
)");
  // GoogleTest evaluates the streamed text only when the expectation fails, so `failure` is
  // dereferenced only when it holds a value.
  EXPECT_FALSE(failure.has_value()) << *failure;
  // The `globals` dictionary is still alive here and would keep every array and operator the
  // script named. The script's closing `globals().clear()` drops them, and also breaks the cycles
  // between the dictionary and the functions defined in it; without it the counts would differ.
  EXPECT_EQ(live_adopted_buffers(), before);
}

// Two small TOF banks sharing a cubic cell, without a checkpoint.
std::string tof_document() {
  using namespace persistence::tof_pawley;
  // The dense solver is chosen because the script multiplies `evaluation['jacobian']` without
  // testing it for None, as the first test has to do for its matrix-free document.
  TofPawleyProject project{test::small_input(), workflows::tof_pawley_test::tof_options(workflows::PawleySolverKind::Dense),
                           std::nullopt};
  auto text = encode_tof_pawley_project(project);
  // An ASSERT macro returns without a value and cannot be used in a function that returns a
  // string, so a failed encoding is recorded here and the function still returns normally.
  EXPECT_TRUE(text.has_value());
  return text ? *text : std::string();
}

// Follows the constant-wavelength test, with saving added: the document and a path that does not
// exist yet go into the globals, and one script prepares, evaluates, refines, resumes and saves.
// The script compares key lists with those of the other document functions, so a key added to or
// reordered in only one of the two families fails here.
TEST(PawleyBindings, TofDocumentsFollowTheSameRuns) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  const std::size_t before = live_adopted_buffers();
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "velkarinth-tof-pawley-binding";
  // The folder has a fixed name, so an aborted run may have left it behind. An old `request.json`
  // would make the first save fail with the error expected of the second, and extra files would
  // break the exact directory listings.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  Ref globals(PyDict_New());
  const std::string text = tof_document();
  // The length is passed explicitly, so the text does not depend on a terminating null.
  Ref document(PyUnicode_FromStringAndSize(text.data(), Py_ssize_t(text.size())));
  Ref target(PyUnicode_FromString((folder / "request.json").c_str()));
  Ref golden(PyUnicode_FromString(VELKARINTH_PAWLEY_GOLDEN_DIR));
  ASSERT_TRUE(globals && document && target && golden);
  PyDict_SetItemString(globals.get(), "tof", document.get());
  PyDict_SetItemString(globals.get(), "target", target.get());
  PyDict_SetItemString(globals.get(), "GOLDEN", golden.get());
  // A run limited to 2 and resumed to 6 must give the checkpoint of one run limited to 6. With no
  // observed values the residual equals the calculated pattern. A cancellation requested
  // beforehand gives a normal 'cancelled' result, not an exception. The listing after the refused
  // second save shows that no other file stays behind. The padded document is 268435457 characters
  // long, one past 268435456, and spaces after a JSON value are legal, so its syntax is not at
  // fault.
  const auto failure = run_with_globals(globals.get(), std::string(kExpectFailures) + R"(
import json, os, pathlib
import numpy as np
import _core as core

cw = json.load(open(GOLDEN + '/cubic_lattice_domain.json'))
cw['checkpoint'] = None
cw = json.dumps(cw, separators=(',', ':'))
prepared = core._tof_pawley_prepare(tof)
assert core._tof_pawley_prepare(prepared) == prepared
evaluation = core._tof_pawley_calculate(tof)
assert list(evaluation) == list(core._pawley_calculate(cw))
operator = evaluation['jacobian_operator']
assert np.allclose(operator.jvp(np.ones(operator.shape[1])), evaluation['jacobian'] @ np.ones(operator.shape[1]))
events = []
full = core._tof_pawley_refine(tof, 6, 100, 3, None, None, events.append)
assert list(full) == list(core._pawley_refine(cw, 2, 20, 2, None, None, None))
assert [list(e) for e in events[:1]] == [['kind', 'message', 'accepted_iterations']]
assert events[0]['kind'] == 'start' and events[-1]['kind'] == 'termination'
resumed = core._tof_pawley_refine(core._tof_pawley_refine(tof, 2, 100, 3, None, None, None)['checkpoint'],
                                  6, 100, 3, None, None, None)
assert resumed['checkpoint'] == full['checkpoint']
assert np.array_equal(core._tof_pawley_calculate(full['checkpoint'])['calculated_y'], full['calculated_y'])
record = json.loads(tof)
for bank in record['input']['banks']:
    bank['observed_y'] = None
evaluation = core._tof_pawley_calculate(json.dumps(record, separators=(',', ':')))
assert np.array_equal(evaluation['residual'], evaluation['calculated_y'])
cancellation = core._RietveldCancellation()
cancellation.request('stop')
assert core._tof_pawley_refine(tof, 6, 100, 3, None, cancellation, None)['termination_reason'] == 'cancelled'
assert core._tof_pawley_save(tof, target) is None
assert open(target).read() == prepared
try:
    core._tof_pawley_save(tof, target)
except ValueError as error:
    assert str(error) == 'File exists (os error 17)', error
else:
    raise AssertionError('a second save succeeded')
assert os.listdir(os.path.dirname(target)) == ['request.json']
failing = [
    (TypeError, lambda: core._tof_pawley_save(tof, pathlib.Path(target + '.other'))),
    (TypeError, lambda: core._tof_pawley_save(tof, os.fsencode(target) + b'.other')),
    (ValueError, lambda: core._tof_pawley_save(tof, target + '\0.other')),
    (ValueError, lambda: core._tof_pawley_prepare(cw)),
    (ValueError, lambda: core._tof_pawley_prepare(tof + ' ' * (268435456 - len(tof) + 1))),
    (ValueError, lambda: core._tof_pawley_refine(tof, 1, 1, 1, 0.0, None, None)),
]
expect_failures(failing)
assert os.listdir(os.path.dirname(target)) == ['request.json']
# A name in bytes that are not UTF-8, given as os.fsdecode gives it.
assert core._tof_pawley_save(tof, os.fsdecode(os.fsencode(target) + b'.caf\xe9')) is None
assert sorted(os.listdir(os.fsencode(os.path.dirname(target)))) == [b'request.json', b'request.json.caf\xe9']
globals().clear()
)");
  EXPECT_FALSE(failure.has_value()) << *failure;
  EXPECT_EQ(live_adopted_buffers(), before);
  // Reached also when the expectations above fail, since they do not return; the early return of
  // the ASSERT leaves the folder for the next run's removal.
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velkarinth::py
