// Peak-profile functions evaluated point by point on a coordinate array.
#include <cmath>
#include <numbers>
#include <span>
#include <vector>

#include "profiles/fcj.hpp"
#include "profiles/pseudo_voigt.hpp"
#include "profiles/tch_shape.hpp"
#include "profiles/tof_profile.hpp"
#include "py/arrays.hpp"
#include "py/functions.hpp"

namespace velkarinth::py {

namespace {

// The unit-area Gaussian of FWHM H is (kGaussianPeakFactor/H)·exp(−4 ln 2·(x/H)²).
using profiles::kEightLn2;
using profiles::kFourLn2;
using profiles::kGaussianPeakFactor;

// Evaluates the pseudo-Voigt mix (1 − eta)·G + eta·L with its derivatives by delta, fwhm and eta
// in one pass, where G and L both have unit area and share the same fwhm. The result is the tuple
// (value, d_delta, d_fwhm, d_eta), each as long as delta, so an empty delta gives four empty
// arrays. The closed forms are written out here, while the evaluators below call a profile object.
PyObject* profile(const CastFloat64Array& delta, double fwhm, double eta) {
  // The scalars are checked before the array is looked at, because fwhm is a divisor in each
  // formula below. isfinite turns away NaN as well as infinity.
  if (!(std::isfinite(fwhm) && fwhm > 0.0)) return raise_value_error("fwhm must be positive and finite");
  if (!(std::isfinite(eta) && eta >= 0.0 && eta <= 1.0)) {
    return raise_value_error("eta must be finite and within [0, 1]");
  }
  const auto x = bool_slice(delta, "delta");
  if (!x) return nullptr;
  const std::size_t n = x->size();
  std::vector<double> value(n), d_delta(n), d_fwhm(n), d_eta(n);
  // No Python exception can be raised while the lock is released, so a non-finite element only
  // ends the loop with false. The error is raised after the lambda, when the lock is held again.
  const bool finite = without_interpreter_lock([&] {
    // The caller's array is read once per element, so a concurrent writer
    // can at worst spoil the result, never make a checked value unchecked.
    for (std::size_t i = 0; i < n; ++i) {
      const double xi = (*x)[i];
      if (!std::isfinite(xi)) return false;
      const double h = fwhm;
      // Squared offset in units of the width. At xi = h/2, t is 0.25, so the Gaussian exponent is
      // −ln 2 and 1 + 4t is 2: both components stand at half their peak, which makes h the full
      // width at half maximum of the mix for any eta.
      const double t = (xi / h) * (xi / h);
      const double g = (kGaussianPeakFactor / h) * std::exp(-kFourLn2 * t);
      const double l = 2.0 / (std::numbers::pi * h * (1.0 + 4.0 * t));
      value[i] = (1.0 - eta) * g + eta * l;
      // Each term is a component times its own logarithmic derivative, so g and l are reused here
      // rather than computed again.
      d_delta[i] = (1.0 - eta) * (-kEightLn2 * xi / (h * h)) * g - eta * (8.0 * xi / (h * h)) / (1.0 + 4.0 * t) * l;
      // The −1 in each bracket comes from the 1/h area factor, the other part from the change of t
      // with h. At t = 0 both brackets are −1, since a wider peak of equal area is lower. At t =
      // 0.25 the Lorentzian one is 8·0.25/2 − 1 = 0 and the Gaussian one 2 ln 2 − 1 ≈ 0.386.
      d_fwhm[i] = (1.0 - eta) * (g / h) * (kEightLn2 * t - 1.0) + eta * (l / h) * (8.0 * t / (1.0 + 4.0 * t) - 1.0);
      d_eta[i] = l - g;
    }
    return true;
  });
  if (!finite) return raise_value_error("delta must contain only finite values");
  // Each array is adopted only if the one before it succeeded, so no further Python object is made
  // while an exception is pending, and a non-null d implies that a, b and c are non-null too.
  Ref a(adopt_array(std::move(value)));
  Ref b(a ? adopt_array(std::move(d_delta)) : nullptr);
  Ref c(b ? adopt_array(std::move(d_fwhm)) : nullptr);
  Ref d(c ? adopt_array(std::move(d_eta)) : nullptr);
  if (!d) return nullptr;
  // PyTuple_Pack takes references of its own, so the four holders keep theirs.
  return PyTuple_Pack(4, a.get(), b.get(), c.get(), d.get());
}

// Stops at the first NaN or infinity; an empty span counts as finite.
bool all_finite(std::span<const double> values) {
  for (const double value : values) {
    if (!std::isfinite(value)) return false;
  }
  return true;
}

// Needs no array, so the lock is kept. The tuple order is the contract with Python: fwhm, eta,
// then both fwhm derivatives and both eta derivatives, Gaussian before Lorentzian in each pair.
PyObject* tch_shape_from_fwhm(double gaussian_fwhm, double lorentzian_fwhm) {
  const auto shape = profiles::TchShape::from_component_fwhm(gaussian_fwhm, lorentzian_fwhm);
  if (!shape) return raise_error(shape.error());
  return ResultTuple()
      .add_float(shape->fwhm)
      .add_float(shape->eta)
      .add_float(shape->d_fwhm_d_gaussian)
      .add_float(shape->d_fwhm_d_lorentzian)
      .add_float(shape->d_eta_d_gaussian)
      .add_float(shape->d_eta_d_lorentzian)
      .build();
}

// The two component widths are turned into one shape up front, and that shape is reused for each
// offset. Coordinates are checked before the widths, so a call with both wrong reports the
// coordinates.
PyObject* profile_tch(const CastFloat64Array& delta, double gaussian_fwhm, double lorentzian_fwhm) {
  std::span<const double> x;
  if (!bool_slice(delta, "delta", x)) return nullptr;
  if (!all_finite(x)) return raise_value_error("delta must contain only finite values");
  const auto shape = profiles::TchShape::from_component_fwhm(gaussian_fwhm, lorentzian_fwhm);
  if (!shape) return raise_error(shape.error());
  std::vector<double> value(x.size()), d_delta(x.size()), d_gaussian(x.size()), d_lorentzian(x.size());
  without_interpreter_lock([&] {
    for (std::size_t i = 0; i < x.size(); ++i) {
      const auto point = shape->evaluate(x[i]);
      value[i] = point.value;
      d_delta[i] = point.d_offset;
      d_gaussian[i] = point.d_gaussian_fwhm;
      d_lorentzian[i] = point.d_lorentzian_fwhm;
    }
  });
  return ResultTuple()
      .add_array(std::move(value))
      .add_array(std::move(d_delta))
      .add_array(std::move(d_gaussian))
      .add_array(std::move(d_lorentzian))
      .build();
}

// Takes absolute coordinates: position_deg goes into the profile object, and evaluate receives
// x[i] unshifted, unlike profile_tof.
PyObject* profile_fcj(const CastFloat64Array& x_deg, double position_deg, double gaussian_fwhm_deg,
                      double lorentzian_fwhm_deg, double sample_over_radius, double detector_over_radius,
                      Flag fast_fcj) {
  std::span<const double> x;
  if (!bool_slice(x_deg, "x_deg", x)) return nullptr;
  if (!all_finite(x)) return raise_value_error("x_deg must contain only finite values");
  // The accuracy flag comes first here although it is the last Python parameter.
  const auto fcj = profiles::FcjProfile::new_with_accuracy(fast_fcj.value, position_deg, gaussian_fwhm_deg,
                                                           lorentzian_fwhm_deg, sample_over_radius,
                                                           detector_over_radius);
  if (!fcj) return raise_error(fcj.error());
  const std::size_t n = x.size();
  std::vector<double> value(n), d_position(n), d_gaussian(n), d_lorentzian(n), d_sample(n), d_detector(n);
  without_interpreter_lock([&] {
    for (std::size_t i = 0; i < n; ++i) {
      const auto point = fcj->evaluate(x[i]);
      value[i] = point.value;
      d_position[i] = point.d_position;
      d_gaussian[i] = point.d_gaussian_fwhm;
      d_lorentzian[i] = point.d_lorentzian_fwhm;
      d_sample[i] = point.d_sample_over_radius;
      d_detector[i] = point.d_detector_over_radius;
    }
  });
  return ResultTuple()
      .add_array(std::move(value))
      .add_array(std::move(d_position))
      .add_array(std::move(d_gaussian))
      .add_array(std::move(d_lorentzian))
      .add_array(std::move(d_sample))
      .add_array(std::move(d_detector))
      .build();
}

// The profile object does not know the peak position. Only the offset from it enters evaluate, so
// position_us has to be checked here and not by create.
PyObject* profile_tof(const CastFloat64Array& x_us, double position_us, double alpha_per_us, double beta_per_us,
                      double gaussian_fwhm_us, double lorentzian_fwhm_us, double tail_log) {
  std::span<const double> x;
  if (!bool_slice(x_us, "x_us", x)) return nullptr;
  if (!all_finite(x) || !std::isfinite(position_us)) {
    return raise_value_error("TOF coordinates and position must be finite");
  }
  const auto tof = profiles::TofProfile::create(alpha_per_us, beta_per_us, gaussian_fwhm_us, lorentzian_fwhm_us,
                                                tail_log);
  if (!tof) return raise_error(tof.error());
  const std::size_t n = x.size();
  std::vector<double> value(n), d_position(n), d_alpha(n), d_beta(n), d_gaussian(n), d_lorentzian(n);
  without_interpreter_lock([&] {
    for (std::size_t i = 0; i < n; ++i) {
      // With x = 1005 and position_us = 1000 the profile is evaluated at 5. d_position is stored
      // as evaluate returns it, with no change of sign here.
      const auto point = tof->evaluate(x[i] - position_us);
      value[i] = point.value;
      d_position[i] = point.d_position;
      d_alpha[i] = point.d_alpha;
      d_beta[i] = point.d_beta;
      d_gaussian[i] = point.d_gaussian_fwhm;
      d_lorentzian[i] = point.d_lorentzian_fwhm;
    }
  });
  return ResultTuple()
      .add_array(std::move(value))
      .add_array(std::move(d_position))
      .add_array(std::move(d_alpha))
      .add_array(std::move(d_beta))
      .add_array(std::move(d_gaussian))
      .add_array(std::move(d_lorentzian))
      .build();
}

// The names in these tables stand in the order of the C++ parameters of the function they are
// paired with. Keep both in step when one changes.
constexpr Parameter kTchShapeParameters[] = {{"gaussian_fwhm"}, {"lorentzian_fwhm"}};
// Signatures are template arguments of function_row, so they must stay constexpr.
constexpr Signature kTchShape{"tch_shape_from_fwhm", kTchShapeParameters};
constexpr Parameter kProfileTchParameters[] = {{"delta"}, {"gaussian_fwhm"}, {"lorentzian_fwhm"}};
constexpr Signature kProfileTch{"profile_tch", kProfileTchParameters};
constexpr Parameter kProfileFcjParameters[] = {{"x_deg"},
                                               {"position_deg"},
                                               {"gaussian_fwhm_deg"},
                                               {"lorentzian_fwhm_deg"},
                                               {"sample_over_radius"},
                                               {"detector_over_radius"},
                                               {"fast_fcj"}};
constexpr Signature kProfileFcj{"profile_fcj", kProfileFcjParameters};
constexpr Parameter kProfileTofParameters[] = {{"x_us"},        {"position_us"},      {"alpha_per_us"},
                                               {"beta_per_us"}, {"gaussian_fwhm_us"}, {"lorentzian_fwhm_us"},
                                               {"tail_log"}};
constexpr Signature kProfileTof{"profile_tof", kProfileTofParameters};

constexpr Parameter kProfileParameters[] = {{"delta"}, {"fwhm"}, {"eta"}};
constexpr Signature kProfile{"profile", kProfileParameters};

}  // namespace

// The rows stand outside the unnamed namespace, but a const object still has internal linkage
// unless an earlier extern declaration is in scope.
const FunctionRow profile_row =
    function_row<kProfile, profile>("Vectorized scalar profile evaluation used by the public Python wrapper.");
const FunctionRow tch_shape_from_fwhm_row = function_row<kTchShape, tch_shape_from_fwhm>(
    "Transform component FWHMs into TCH total width, eta, and derivatives.");
const FunctionRow profile_tch_row =
    function_row<kProfileTch, profile_tch>("Vectorized TCH profile evaluation with component-width derivatives.");
const FunctionRow profile_fcj_row =
    function_row<kProfileFcj, profile_fcj>("Vectorized FCJ-convolved TCH evaluation with direct-input derivatives.");
const FunctionRow profile_tof_row =
    function_row<kProfileTof, profile_tof>("Vectorized truncated double-exponential TCH profile and derivatives.");

}  // namespace velkarinth::py
