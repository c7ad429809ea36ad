// The CW Rietveld request of the embedded-interpreter tests: NaCl (Fm-3m,
// two sites) on a 2θ grid of 20° to 90°, a fixed and a dynamic phase of it,
// the arguments of a request and the request.
#pragma once

#include <string>

#include "embedded_interpreter.hpp"

namespace velkarinth::py {

// Python source that tests put in front of their own snippet; it continues kNaClPhase and needs
// nacl, core, np and policy to be defined by then. The grid stops before 90, giving 1400 points
// from 20 to about 89.95, and the per-point arrays take their length from x, so a new step keeps
// them consistent. The constraints tie b to 1.0 times a and c to 0.5 times a. Tests vary a request
// with dict(arguments, name=value), which copies the dictionary and leaves arguments as it was.
// The dynamic phase is not in the request; tests swap it in through phases.
inline const std::string kRequestSetup = std::string(kNaClPhase) + R"(
base = nacl
Phase, Background, Constraint = core._RietveldPhase, core._RietveldBackground, core._RietveldConstraint
fixed = Phase.fixed(base, 'nacl', 'NaCl', ['Na1', 'Cl1'], [('isotropic_size', [100.0, 0.9]),
                                                           ('march_dollase', (1.0, 0.0, 0.0, 1.0))])
dynamic = Phase.dynamic(base, 'nacl', 'NaCl', ['Na1', 'Cl1'], [], [5.6], [5.7], 1.5405929, 20.0, 90.0, True, 10**6, 1.1)
x = np.arange(20.0, 90.0, 0.05)
key = ('phase', 'nacl', 'scale')
arguments = dict(
    x_deg=x, observed_y=np.full(x.size, 10.0), uncertainty=np.full(x.size, 3.0), mask=np.ones(x.size, dtype=bool),
    fixed_background_y=np.zeros(x.size), wavelength_angstrom=1.5405929, u_deg2=0.004, v_deg2=-0.002, w_deg2=0.003,
    x_width_deg=0.02, y_width_deg=0.01, zero_shift_deg=0.0, sample_displacement_mm=0.01, displace_x_micrometre=None,
    displace_y_micrometre=None, goniometer_radius_mm=240.0, fcj_sample_over_radius=0.01, fcj_detector_over_radius=0.015,
    background=Background.composite('background', [Background.polynomial('p', [1.0, 0.5]),
                                                   Background.chebyshev('c', [1.0], [20.0, 90.0]),
                                                   Background.point('k', [20.0, 90.0], [1.0, 2.0]),
                                                   Background.amorphous('a', [(10.0, 30.0, 5.0)])]),
    phases=[fixed], phase_scale=True, lattice=True, coordinates=True, occupancy=False, u_iso=True,
    instrument_parameters=['u_deg2', 'sample_displacement_mm'], refine_background=True, sample_physics=True,
    constraints=[Constraint.fixed(key, 1.0), Constraint.affine(('phase', 'nacl', 'b'), ('phase', 'nacl', 'a'), 1.0, 0.0),
                 Constraint.linear(('phase', 'nacl', 'c'), [(('phase', 'nacl', 'a'), 0.5)], 0.0)],
    execution=policy, max_iterations=10, max_evaluations=100, max_runtime_seconds=60.0, max_consecutive_rejections=3,
    min_iterations=1, objective_tolerance=1e-8, parameter_tolerance=1e-8, initial_damping=1e-3, damping_increase=10.0,
    damping_decrease=0.1, cg_tolerance=1e-10, max_cg_iterations=50, max_scaled_parameter_step=1.0, max_backtracks=3,
    use_uncertainty=True, support_fwhm=8.0, estimate_covariance=True, max_covariance_parameters=50,
    unresolved_correlation=0.9)
request = core._RietveldRequest(**arguments)
)";

}  // namespace velkarinth::py
