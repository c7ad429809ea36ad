// Peak parameters of TOF reflections from the instrument model.
#include <vector>

#include "profiles/tof_profile_parameters.hpp"
#include "py/arrays.hpp"
#include "py/functions.hpp"

namespace velkarinth::py {

namespace {

using profiles::TofError;
using profiles::TofInstrument;
using profiles::TofProfileParameters;

// Takes one d-spacing array and the coefficients of one instrument, and returns eight arrays with
// one entry per d-spacing, in input order.
PyObject* tof_profile_parameters(const Float64Array& d_spacing_angstrom, double zero, double difc, double difa,
                                 double difb, double alpha, double beta0, double beta1, double betaq, double sigma0,
                                 double sigma1, double sigma2, double sigmaq, double x, double y, double z) {
  std::span<const double> d;
  // The span views the values without copying them. On failure the exception is set and there is
  // nothing to release yet.
  if (!bool_slice(d_spacing_angstrom, "d_spacing_angstrom", d)) return nullptr;
  const std::size_t n = d.size();
  // All outputs get their full length up front, so the loop below can write by index and needs no
  // allocation of its own.
  std::vector<double> position(n), rise(n), decay(n), variance(n), gaussian(n), lorentzian(n), fwhm(n), eta(n);
  // The coefficients are positional and all doubles, so the compiler cannot catch a swapped pair;
  // the order must be the one TofInstrument expects.
  const TofInstrument::Coefficients coefficients{zero,   difc,   difa,   difb,   alpha, beta0, beta1, betaq,
                                                 sigma0, sigma1, sigma2, sigmaq, x,     y,     z};
  const auto status = without_interpreter_lock([&]() -> std::expected<void, TofError> {
    // The coefficients are checked with the first reflection, so an empty
    // batch never fails.
    if (n == 0) return {};
    // Built once and reused for every reflection, since the coefficients do not change within the
    // batch.
    const auto instrument = TofInstrument::from_values(coefficients);
    if (!instrument) return std::unexpected(instrument.error());
    for (std::size_t i = 0; i < n; ++i) {
      // The first d-spacing that fails ends the batch. The entries already written are dropped
      // with the vectors, so the caller gets either complete arrays or an exception.
      const auto parameters = TofProfileParameters::from_instrument(*instrument, d[i]);
      if (!parameters) return std::unexpected(parameters.error());
      position[i] = parameters->position_us;
      rise[i] = parameters->alpha_per_us;
      decay[i] = parameters->beta_per_us;
      variance[i] = parameters->gaussian_variance_us2;
      gaussian[i] = parameters->gaussian_fwhm_us;
      lorentzian[i] = parameters->lorentzian_fwhm_us;
      fwhm[i] = parameters->tch.fwhm;
      eta[i] = parameters->tch.eta;
    }
    return {};
  });
  // Raised only here, after the lambda has returned and the interpreter lock is held again.
  if (!status) return raise_error(status.error());
  // The tuple has no names, so this order is the interface: position, rise, decay, variance,
  // Gaussian width, Lorentzian width, total width, eta. An empty input gives eight empty arrays.
  return ResultTuple()
      .add_array(std::move(position))
      .add_array(std::move(rise))
      .add_array(std::move(decay))
      .add_array(std::move(variance))
      .add_array(std::move(gaussian))
      .add_array(std::move(lorentzian))
      .add_array(std::move(fwhm))
      .add_array(std::move(eta))
      .build();
}

// Same order as the C++ parameters. These public names carry the units that the shorter C++ names
// leave out, for example difc_us_per_angstrom for difc.
constexpr Parameter kTofParameters[] = {{"d_spacing_angstrom"},
                                        {"zero_us"},
                                        {"difc_us_per_angstrom"},
                                        {"difa_us_per_angstrom2"},
                                        {"difb_us_angstrom"},
                                        {"alpha_coefficient"},
                                        {"beta0_per_us"},
                                        {"beta1_angstrom4_per_us"},
                                        {"betaq_angstrom2_per_us"},
                                        {"sigma0_us2"},
                                        {"sigma1_us2_per_angstrom2"},
                                        {"sigma2_us2_per_angstrom4"},
                                        {"sigmaq_us2_per_angstrom"},
                                        {"x_us_per_angstrom"},
                                        {"y_us_per_angstrom2"},
                                        {"z_us"}};
constexpr Signature kTof{"tof_profile_parameters", kTofParameters};

}  // namespace

const FunctionRow tof_profile_parameters_row = function_row<kTof, tof_profile_parameters>(
    "Derive TOF calibration, rates, widths, and TCH shape for d-spacings.");

}  // namespace velkarinth::py
