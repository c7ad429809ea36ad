// The native model classes inside an embedded interpreter (also under the
// address and undefined-behaviour sanitizers): every class built from a small
// cubic phase, every method called, failing calls included, every result
// buffer freed exactly once, and grids rewritten by another thread during
// calls.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "embedded_interpreter.hpp"
#include "py/arrays.hpp"
#include "py/reference.hpp"

namespace velkarinth::py {
namespace {

// Runs Python code; returns the text of an uncaught exception, or nothing.
std::optional<std::string> run(const std::string& code) {
  Ref globals(PyDict_New());
  if (!globals) return "setup failed";
  return run_with_globals(globals.get(), code);
}

// NaCl on a 2θ grid of 20° to 90°: its generator, phase, two-component
// spectrum, models and a multiphase object over all of them, with the
// arguments of their calls.
const std::string kCubicPhase = std::string(kNaClPhase) + R"(
import threading
phase = nacl
n = phase.reflection_count
P = phase.structural_parameter_count
def contributions(c):
    out = {k: np.zeros(c * n) for k in ('gaussian_variance_deg2', 'lorentzian_fwhm_deg', 'd_gaussian_variance_d_position',
                                        'd_lorentzian_fwhm_d_position', 'd_intensity_multiplier_d_position')}
    out['intensity_multiplier'] = np.ones(c * n)
    for k in ('d_gaussian_variance_d_parameters', 'd_lorentzian_fwhm_d_parameters', 'd_intensity_multiplier_d_parameters'):
        out[k] = np.zeros(0)
    return out
x = np.arange(20.0, 90.0, 0.05)
widths = dict(u_deg2=0.004, v_deg2=-0.002, w_deg2=0.003, x_width_deg=0.02, y_width_deg=0.01)
phase_call = dict(x_deg=x, wavelength_angstrom=1.5405929, zero_shift_deg=0.0, sample_displacement_mm=0.01,
                  displace_x_micrometre=None, displace_y_micrometre=None, goniometer_radius_mm=240.0,
                  fcj_sample_over_radius=0.01, fcj_detector_over_radius=0.015, **widths, **contributions(1),
                  parameter_count=0, support_fwhm=10.0)
spectrum = core._StructuralSpectrum(phase, np.array([1.5405929, 1.5444274]), np.array([1.0, 0.5]), **contributions(2),
                                    parameter_count=0, execution=policy)
call = dict(x_deg=x, zero_shift_deg=0.0, sample_displacement_mm=None, displace_x_micrometre=3.0,
            displace_y_micrometre=1.0, goniometer_radius_mm=240.0, fcj_sample_over_radius=None,
            fcj_detector_over_radius=None, wavelength_angstrom=1.5405929, **widths, support_fwhm=10.0)
models = [core._PreparedStructuralModel.fixed_spectrum(spectrum),
          core._PreparedStructuralModel.monochromatic(phase, **contributions(1), parameter_count=0)]
)";

TEST(NativeClasses, EveryClassAndMethodFreesItsBuffers) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  const std::size_t before = live_adopted_buffers();
  const auto failure = run(std::string(kCubicPhase) + R"(
generator.topology(); generator.expand_sites(np.array([0.0, 0.0, 0.0, 0.25, 0.25, 0.25]), 1e-4)
generator.reflection_families(hkl.ravel().copy()); generator.systematic_absences(hkl.ravel().copy())
xray = core._PreparedXrayScattering(['Na', 'Cl'])
core._PreparedNeutronScattering(['Na', 'Cl']).evaluate(np.array([0.1, 0.2]))
f = xray.evaluate(1 / (2 * d))
sf = dict(hkl_flat=hkl.ravel().copy(), multiplicity=multiplicity, fractional_xyz_flat=np.array([0.0, 0.0, 0.0, 0.5, 0.5, 0.5]),
          occupancy=np.ones(2), u_iso_angstrom2=np.full(2, 0.01), anisotropic_mask=np.zeros(2, dtype=bool),
          u_aniso_cif_angstrom2_flat=np.zeros(12), scattering_real=f[0].ravel(), scattering_imag=f[1].ravel(),
          d_scattering_real_d_s=f[2].ravel(), d_scattering_imag_d_s=f[3].ravel(), correction=np.ones(len(d)),
          d_correction_d_q_squared=np.zeros(len(d)), a_angstrom=5.64, b_angstrom=5.64, c_angstrom=5.64,
          alpha_deg=90.0, beta_deg=90.0, gamma_deg=90.0, scale=1.0, coordinate_tolerance=1e-4)
generator.structure_factor_values(**sf, execution=policy, powder_average=True)
generator.structure_factor_dense(**sf, powder_average=False)

phase.calculate(**phase_call); phase.linearize(**phase_call)
phase.jvp(np.ones(P), **phase_call); phase.vjp(np.ones(len(x)), **phase_call)
spectrum.calculate(**call); spectrum.linearize(**call); spectrum.jvp(np.ones(P), **call); spectrum.vjp(np.ones(len(x)), **call)
del spectrum
# Multiphase over spectra over components over reflections, all on one pool.
multiphase = core._StructuralMultiphase(models * 2, policy)
multiphase.set_profile_accuracy(False, 1e-3)
threads = [threading.Thread(target=lambda: [multiphase.linearize(**call) for _ in range(3)]) for _ in range(4)]
for t in threads: t.start()
for t in threads: t.join()
total, phases = multiphase.calculate(**call)
assert np.array_equal(total, ((phases[0][0][0] + phases[1][0][0]) + phases[2][0][0]) + phases[3][0][0])
multiphase.jvp(np.ones(4 * P), **call); multiphase.vjp(np.ones(len(x)), **call)
failing = [
    lambda: phase.jvp(np.ones(P - 1), **phase_call),
    lambda: phase.calculate(**dict(phase_call, goniometer_radius_mm=None)),
    lambda: multiphase.calculate(**dict(call, wavelength_angstrom=20.0)),
    lambda: multiphase.jvp(np.ones(3), **call),
    lambda: core._StructuralMultiphase([], policy),
    lambda: core._StructuralSpectrum(phase, np.array([1.54]), np.array([0.0]), **contributions(1), parameter_count=0, execution=policy),
    lambda: generator.generate(*cell, 'cw', np.array([20.0, 180.0, 1.54])),
    lambda: xray.evaluate(np.array([7.0])),
]
for call_failing in failing:
    try:
        call_failing()
    except ValueError:
        pass
    else:
        raise AssertionError('no error from failing call %d' % failing.index(call_failing))
# The lambdas and the globals refer to each other: clear the cycle so that
# every result array goes now.
globals().clear()
)");
  EXPECT_FALSE(failure.has_value()) << *failure;
  EXPECT_EQ(live_adopted_buffers(), before);
}

// Another thread rewrites the grid, between its sorted values and a shuffle
// of them, while the phase, spectrum and multiphase methods run with the
// interpreter lock released. Each call works on the grid as it was when the
// call began: it raises the grid error or returns exactly the result on the
// sorted grid, never values read from a grid that changed under it.
TEST(NativeClasses, AGridRewrittenDuringCallsIsReadOnce) {
  if (!numpy_available()) GTEST_SKIP() << "NumPy is not importable";
  const auto failure = run(std::string(kCubicPhase) + R"(
import sys
multiphase = core._StructuralMultiphase(models, policy)
sorted_x = x.copy()
shuffled = np.random.default_rng(7).permutation(sorted_x)
methods = [
    ('phase.calculate', lambda: phase.calculate(**phase_call)[0][0]),
    ('phase.jvp', lambda: phase.jvp(np.ones(P), **phase_call)[1]),
    ('spectrum.calculate', lambda: spectrum.calculate(**call)[0][0]),
    ('spectrum.vjp', lambda: spectrum.vjp(np.ones(len(x)), **call)[1]),
    ('multiphase.calculate', lambda: multiphase.calculate(**call)[0]),
]
reference = {name: method() for name, method in methods}
stop = threading.Event()
def rewrite():
    while not stop.is_set():
        x[:] = shuffled
        x[:] = sorted_x
writer = threading.Thread(target=rewrite)
interval = sys.getswitchinterval()
sys.setswitchinterval(1e-5)
outcomes = {'same': 0, 'grid error': 0}
writer.start()
try:
    for i in range(1000):
        name, method = methods[i % len(methods)]
        try:
            values = method()
        except ValueError as error:
            assert str(error).startswith('grid must be strictly increasing'), (name, str(error))
            outcomes['grid error'] += 1
            continue
        assert values.tobytes() == reference[name].tobytes(), name
        outcomes['same'] += 1
finally:
    stop.set()
    writer.join()
    sys.setswitchinterval(interval)
assert outcomes['same'] > 0 and outcomes['grid error'] > 0, outcomes
globals().clear()
)");
  EXPECT_FALSE(failure.has_value()) << *failure;
}

}  // namespace
}  // namespace velkarinth::py
