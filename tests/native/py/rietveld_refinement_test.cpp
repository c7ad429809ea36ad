// CW Rietveld refinement, results, stored projects and project bundles inside
// an embedded interpreter (also under the address and undefined-behaviour
// sanitizers): every method and property called, a traced, a cancelled and
// a failing refinement, a save and both loads, Pawley and TOF Pawley
// documents in and out of a bundle; every adopted buffer freed.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "embedded_interpreter.hpp"
#include "persistence/tof_pawley/tof_pawley_document_writer.hpp"
#include "py/arrays.hpp"
#include "py/reference.hpp"
#include "rietveld_request_setup.hpp"
#include "tof_pawley_fixtures.hpp"

namespace velkarinth::py {
namespace {

// Drives a refinement from request to result, checkpoint, saved project and reload, then takes
// Pawley and TOF Pawley documents through bundles in the same way. C++ prepares what the snippet
// cannot make itself, an encoded TOF project, a scratch folder and the path of the reference
// documents, and hands them over as strings in the globals. The Python part runs as one snippet
// because its later steps use earlier objects: the checkpoint resumes another request and is
// saved, and the saved folders are needed again by the failing calls. Buffers are counted and the
// folder removed only after that.
TEST(RietveldRefinementBindings, EveryCallSucceedsOrFailsCleanly) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  const std::size_t before = live_adopted_buffers();
  // The name is the same on each run, so the folder may still hold what an interrupted run left.
  // Saving with False refuses an existing target, and leftovers would make the first saves fail.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / "velkarinth-rietveld-refinement";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  using namespace persistence::tof_pawley;
  // The document is written by the native encoder from the shared TOF fixtures, so the bundle
  // calls are tried on text in the form the library itself produces.
  auto tof = encode_tof_pawley_project(
      {test::small_input(), workflows::tof_pawley_test::tof_options(workflows::PawleySolverKind::Dense), std::nullopt});
  ASSERT_TRUE(tof.has_value()) << tof.error().message();
  Ref globals(PyDict_New());
  // The length is passed along, so the text is not cut at a null byte, and Python decodes it as
  // UTF-8.
  Ref tof_text(PyUnicode_FromStringAndSize(tof->data(), Py_ssize_t(tof->size())));
  Ref folder_text(PyUnicode_FromString(folder.c_str()));
  // The directory is a macro set by the build; it must contain cubic_lattice_domain.json, which
  // the snippet opens.
  Ref golden(PyUnicode_FromString(VELKARINTH_PAWLEY_GOLDEN_DIR));
  // Each creation may return null with a Python error set, so all of them are checked before the
  // dictionary is filled.
  ASSERT_TRUE(globals && tof_text && folder_text && golden);
  // PyDict_SetItemString takes its own reference and does not steal one, so the Refs still release
  // theirs at the end of the test.
  PyDict_SetItemString(globals.get(), "tof", tof_text.get());
  PyDict_SetItemString(globals.get(), "folder", folder_text.get());
  PyDict_SetItemString(globals.get(), "GOLDEN", golden.get());
  // The checkpoint comes from a run limited to 3 iterations; resumed, with the same refined
  // parameters and a limit of 4, must end with a history of 4. The request named other leaves out
  // the phase scale, and the same checkpoint is refused. Cancellation is requested before refine
  // starts and still gives a result, not an exception. An unknown histogram id gives None, an
  // empty one raises. from_pawley takes 'x-ray' and refuses 'xray'. The refused saves to /x are
  // followed by a check that no such path was created, so a bad argument must be found before
  // anything is written.
  const auto failure = run_with_globals(globals.get(), std::string(kExpectFailures) + kRequestSetup + R"(
import json, os
simple = core._RietveldRequest(**dict(arguments, constraints=[], coordinates=False, u_iso=False, lattice=False,
                                      sample_physics=False, instrument_parameters=[], max_iterations=3))
result = simple.refine(None, None, trace=True)
for name in ('history', 'metrics', 'included', 'residual', 'weighted_residual', 'profile_y', 'background_y',
             'calculated_y', 'covariance', 'unresolved_correlations', 'parameter_records', 'phase_calculations',
             'trace_records', 'phase_structures', 'checkpoint'):
    getattr(result, name)()
values = (result.termination_reason, result.evaluations, result.jacobian_rank, result.objective, result.damping)
assert result.trace_records()[0][0] == 'start' and result.trace_records()[-1][0] == 'termination'
checkpoint = result.checkpoint()
checkpoint.parameter_records(); repr(checkpoint); repr(result)
structures = checkpoint.phase_structures()
assert [s['site_ids'] for s in structures] == [s['site_ids'] for s in result.phase_structures()]
# No site coordinate or U_iso was refined: no uncertainty, with or without a covariance.
for s in structures + result.phase_structures():
    assert np.isnan(s['fractional_xyz_su']).all() and np.isnan(s['u_iso_su']).all()
resumed = core._RietveldRequest(**dict(arguments, constraints=[], coordinates=False, u_iso=False, lattice=False,
                                       sample_physics=False, instrument_parameters=[], max_iterations=4))
assert len(resumed.refine(None, checkpoint).history()) == 4
cancellation = core._RietveldCancellation()
cancellation.request('stop')
assert simple.refine(cancellation, None, trace=True).termination_reason == 'cancelled'
other = core._RietveldRequest(**dict(arguments, constraints=[], coordinates=False, u_iso=False, lattice=False,
                                     sample_physics=False, instrument_parameters=[], phase_scale=False))
path = simple.save_project(folder + '/rietveld', 'project', 2, 'Project', 'h', 'H', 'neutron', checkpoint, False,
                           {'k': 'v'})
stored = core._StoredRietveldProject.load(path)
assert stored.project_record() == ('project', 2, 'Project') and stored.histogram_records() == [('h', 'H')]
assert stored.checkpoint('h').parameter_records() == checkpoint.parameter_records() and stored.checkpoint('x') is None
assert len(stored.checkpoint('h').phase_structures()) == len(structures)
repr(stored)
assert core._ProjectBundle.load(path).analysis_counts['rietveld'] == 1

cw = json.load(open(GOLDEN + '/cubic_lattice_domain.json'))
document = json.dumps(cw, separators=(',', ':'))
bundle = core._ProjectBundle.from_pawley(document, 'x-ray', 'p', 'cw', 'Cubic')
bundle = bundle.with_pawley('cw', bundle.pawley('cw'))
bundle.save(folder + '/bundle', False)
loaded = core._ProjectBundle.load(folder + '/bundle')
assert loaded.pawley('cw') == bundle.pawley('cw') and loaded.pawley_histograms == ['cw']
repr(loaded); loaded.analysis_counts; loaded.tof_pawley_analyses
tof_bundle = core._ProjectBundle.from_tof_pawley(tof, 'p', 'tof', 'TOF')
tof_bundle = tof_bundle.with_tof_pawley('tof', tof_bundle.tof_pawley('tof'))
assert tof_bundle.tof_pawley_analyses == ['tof'] and tof_bundle.analysis_counts['tof_pawley'] == 1
tof_bundle.save(folder + '/tof', False)
assert core._ProjectBundle.load(folder + '/tof').tof_pawley('tof') == tof_bundle.tof_pawley('tof')

failing = [
    (ValueError, lambda: other.refine(None, checkpoint)),
    (ValueError, lambda: core._RietveldRequest(**dict(arguments, max_runtime_seconds=None,
        max_iterations=1)).refine(None, checkpoint)),
    (TypeError, lambda: simple.refine(None, result)),
    (TypeError, lambda: simple.refine(None, None, True)),
    (TypeError, lambda: simple.refine(None, None, trace=1)),
    (TypeError, lambda: result.metrics(1)),
    (TypeError, lambda: checkpoint.phase_structures(1)),
    (TypeError, lambda: core._RietveldResult()),
    (TypeError, lambda: core._RietveldCheckpoint()),
    (ValueError, lambda: simple.save_project(folder + '/rietveld', 'project', 2, 'P', 'h', 'H', 'xray', None, False)),
    (ValueError, lambda: simple.save_project(folder + '/x', 'bad id', 2, 'P', 'h', 'H', 'xray', None, False)),
    (ValueError, lambda: simple.save_project(folder + '/x', 'p', 2, 'P', 'h', 'H', 'Xray', None, False)),
    (TypeError, lambda: simple.save_project(folder + '/x', 'p', 2, 'P', 'h', 'H', 'xray', None, False, {1: 'v'})),
    (OverflowError, lambda: simple.save_project(folder + '/x', 'p', -1, 'P', 'h', 'H', 'xray', None, False)),
    (ValueError, lambda: core._StoredRietveldProject.load(folder + '/missing')),
    (ValueError, lambda: stored.checkpoint('')),
    (ValueError, lambda: core._ProjectBundle.from_pawley(document, 'xray', 'p', 'cw', 'Cubic')),
    (ValueError, lambda: core._ProjectBundle.from_pawley('{', 'x-ray', 'p', 'cw', 'Cubic')),
    (ValueError, lambda: bundle.with_pawley('other', document)),
    (ValueError, lambda: bundle.pawley('other')),
    (ValueError, lambda: bundle.tof_pawley('other')),
    (ValueError, lambda: bundle.save(folder + '/bundle', False)),
    (ValueError, lambda: core._ProjectBundle.from_tof_pawley(tof, 'p', 'bad id', 'TOF')),
    (ValueError, lambda: core._ProjectBundle.load(folder + '/missing')),
    (TypeError, lambda: core._ProjectBundle()),
]
expect_failures(failing)
assert not os.path.exists(folder + '/x')
globals().clear()
)");
  EXPECT_FALSE(failure.has_value()) << *failure;
  // The snippet has emptied the globals, so results, checkpoints and arrays are gone although the
  // dictionary is still held here. The Refs that remain own plain strings.
  EXPECT_EQ(live_adopted_buffers(), before);
  // Reached even after a failed EXPECT. A failed ASSERT returns earlier and leaves the folder to
  // the removal at the start of the next run.
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace velkarinth::py
