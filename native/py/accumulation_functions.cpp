// Accumulation of peaks and reflections onto a sample grid, and the
// background smoother. Every accumulator follows the same steps: contiguous
// views in parameter order, the grid, the batch view, then the accumulation
// with the interpreter lock released, returned as the accumulation tuple.
//
// The accumulators turn grid values and peak parameters into sample indices
// (the windows), so they work on owned copies of their inputs: a caller that
// writes to an array during the call cannot break the sorted grid or the
// window bounds that were checked. The copies cost a small fraction of the
// accumulation itself.
#include <iterator>
#include <span>
#include <utility>
#include <vector>

#include "profiles/background.hpp"
#include "profiles/cw_accumulation.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/cw_components.hpp"
#include "profiles/pseudo_voigt.hpp"
#include "profiles/radiation.hpp"
#include "profiles/tch_accumulation.hpp"
#include "profiles/tof_accumulation.hpp"
#include "py/accumulation_result.hpp"
#include "py/arrays.hpp"
#include "py/component_contributions.hpp"
#include "py/execution_policy_class.hpp"
#include "py/functions.hpp"
#include "py/rows.hpp"
#include "py/tof_instrument_parameters.hpp"

namespace velkarinth::py {

namespace {

using namespace velkarinth::profiles;

// Unlike the accumulators, the smoother passes no owned buffer for a copy and builds no grid: it
// receives the samples in order, without their positions.
PyObject* smooth_bruckner(const CastFloat64Array& y, std::uint64_t smooth_points, std::uint64_t iterations) {
  std::span<const double> values;
  // A null return tells the interpreter that an exception is pending, so this path relies on
  // bool_slice having set one.
  if (!bool_slice(y, "y", values)) return nullptr;
  auto smoothed =
      without_interpreter_lock([&] { return background::smooth_bruckner(values, smooth_points, iterations); });
  // The error is raised after without_interpreter_lock has returned, because setting a Python
  // exception needs the interpreter lock. The numerical code therefore reports failures as values,
  // and the accumulators below keep to the same split.
  if (!smoothed) return raise_error(smoothed.error());
  return adopt_array(std::move(*smoothed));
}

// The result of an accumulator as the accumulation tuple, or its error.
template <class Result>
PyObject* accumulation_result(Result&& result) {
  // Both branches create Python objects, so the interpreter lock must be held here. Callers pass
  // the outcome of without_interpreter_lock directly as the argument; it is fully evaluated, and
  // the lock taken back, before this body runs.
  if (!result) return raise_error(result.error());
  return accumulation_to_numpy(std::move(*result));
}

// accumulate and accumulate_values share their views.
template <class Accumulate>
PyObject* accumulate_peaks(const Float64Array& x_array, const Float64Array& positions_array,
                           const Float64Array& intensities_array, const Float64Array& fwhms_array,
                           const Float64Array& etas_array, Accumulate&& accumulate) {
  std::span<const double> x, positions, intensities, fwhms, etas;
  // These vectors own the samples that the spans, the grid and the peak batch refer to. They have
  // to stay in this frame until `accumulate` has returned; a callable that stored the views for
  // later would be left with dangling ones.
  std::vector<double> owned[5];
  // The || chain stops at the first failure, so the pending exception is about the first bad
  // argument in parameter order and the later arrays are not copied.
  if (!owned_slice(x_array, "x", owned[0], x) || !owned_slice(positions_array, "positions", owned[1], positions) ||
      !owned_slice(intensities_array, "intensities", owned[2], intensities) ||
      !owned_slice(fwhms_array, "fwhms", owned[3], fwhms) || !owned_slice(etas_array, "etas", owned[4], etas)) {
    return nullptr;
  }
  // The grid is checked before the peaks: a call with a bad grid and mismatched peak arrays
  // reports the grid.
  const auto grid = GridView::create(x);
  if (!grid) return raise_error(grid.error());
  const auto peaks = PeakBatchView::create(positions, intensities, fwhms, etas);
  if (!peaks) return raise_error(peaks.error());
  // The callable starts with the interpreter lock held. It releases the lock itself, around the
  // numerical part alone, because it still has to turn the outcome into a Python object or an
  // exception.
  return accumulate(*grid, *peaks);
}

PyObject* accumulate(const CastFloat64Array& x, const CastFloat64Array& positions,
                     const CastFloat64Array& intensities, const CastFloat64Array& fwhms, const CastFloat64Array& etas,
                     double support_fwhm) {
  return accumulate_peaks(x, positions, intensities, fwhms, etas, [&](const GridView& grid, const PeakBatchView& peaks) {
    // The support is not checked in this wrapper, so an error about it can only come back through
    // the result of accumulate_batch. Capturing by reference is enough, as both lambdas finish
    // before this function returns.
    return accumulation_result(without_interpreter_lock([&] { return accumulate_batch(grid, peaks, support_fwhm); }));
  });
}

PyObject* accumulate_values(const CastFloat64Array& x, const CastFloat64Array& positions,
                            const CastFloat64Array& intensities, const CastFloat64Array& fwhms,
                            const CastFloat64Array& etas, double support_fwhm) {
  return accumulate_peaks(x, positions, intensities, fwhms, etas, [&](const GridView& grid, const PeakBatchView& peaks) {
    auto values =
        without_interpreter_lock([&] { return accumulate_values_batch(grid, peaks, support_fwhm); });
    // The success value is one array and not an accumulation, so accumulation_result does not fit
    // and the two outcomes are handled here.
    if (!values) return raise_error(values.error());
    return adopt_array(std::move(*values));
  });
}

// Takes the same steps as accumulate_peaks, but each peak has a Gaussian and a Lorentzian width in
// place of one width and an eta. The batch is a different view type, built from differently named
// arrays, which is why this function does not go through that template. A change to the order of
// checks there has to be repeated here.
PyObject* accumulate_tch(const CastFloat64Array& x_array, const CastFloat64Array& positions_array,
                         const CastFloat64Array& intensities_array, const CastFloat64Array& gaussian_array,
                         const CastFloat64Array& lorentzian_array, double support_fwhm) {
  std::span<const double> x, positions, intensities, gaussian, lorentzian;
  std::vector<double> owned[5];
  if (!owned_slice(x_array, "x", owned[0], x) || !owned_slice(positions_array, "positions", owned[1], positions) ||
      !owned_slice(intensities_array, "intensities", owned[2], intensities) ||
      !owned_slice(gaussian_array, "gaussian_fwhms", owned[3], gaussian) ||
      !owned_slice(lorentzian_array, "lorentzian_fwhms", owned[4], lorentzian)) {
    return nullptr;
  }
  const auto grid = GridView::create(x);
  if (!grid) return raise_error(grid.error());
  const auto peaks = TchPeakBatchView::create(positions, intensities, gaussian, lorentzian);
  if (!peaks) return raise_error(peaks.error());
  return accumulation_result(
      without_interpreter_lock([&] { return accumulate_tch_batch(*grid, *peaks, support_fwhm); }));
}

// The fifteen instrument coefficients arrive as separate doubles, so the compiler cannot notice a
// swapped pair. This parameter list, the braces given to from_values and the names in
// kTofParameters have to be changed together. The d-spacings and intensities go to the accumulator
// as plain spans, without a batch view that would compare their lengths first.
PyObject* accumulate_tof(const CastFloat64Array& x_array, const CastFloat64Array& d_array,
                         const CastFloat64Array& intensity_array, double zero, double difc, double difa, double difb,
                         double alpha, double beta0, double beta1, double betaq, double sigma0, double sigma1,
                         double sigma2, double sigmaq, double x_coefficient, double y_coefficient,
                         double z_coefficient, double support_fwhm, double tail_log,
                         ExecutionPolicyArgument execution) {
  std::span<const double> x, d, intensities;
  std::vector<double> owned[3];
  if (!owned_slice(x_array, "x_us", owned[0], x) || !owned_slice(d_array, "d_spacing_angstrom", owned[1], d) ||
      !owned_slice(intensity_array, "integrated_intensities", owned[2], intensities)) {
    return nullptr;
  }
  const auto grid = GridView::create(x);
  if (!grid) return raise_error(grid.error());
  const auto instrument = TofInstrument::from_values({zero, difc, difa, difb, alpha, beta0, beta1, betaq, sigma0,
                                                      sigma1, sigma2, sigmaq, x_coefficient, y_coefficient,
                                                      z_coefficient});
  // This branch only chooses which error to report when several inputs are wrong. With 3
  // d-spacings, 2 intensities and an invalid coefficient, the caller sees the length mismatch and
  // not the coefficient, just as if the accumulator had run its own checks in order.
  if (!instrument) {
    // The accumulator checks the lengths and the support before the
    // coefficients; an instrument record exists only once they are valid.
    if (d.size() != intensities.size()) return raise_error(TofError::length_mismatch());
    // NaN, infinities, zero and negative values all end up here. The error is a general profile
    // error wrapped as a TOF one, so that the function raises a single error type from this
    // branch. The tail is not looked at: a bad tail_log together with a bad coefficient reports
    // the coefficient.
    if (!(std::isfinite(support_fwhm) && support_fwhm > 0.0)) {
      return raise_error(TofError::profile(ProfileError::invalid_support()));
    }
    return raise_error(instrument.error());
  }
  // A copy of the context shares the policy's worker pool for the call.
  const execution::ExecutionContext context = execution.policy->context();
  // The lambda works from the context taken above, so the `execution` argument itself is not read
  // once the interpreter lock is released.
  return accumulation_result(without_interpreter_lock([&] {
    return accumulate_tof_batch_with_context(*grid, d, intensities, support_fwhm, tail_log, *instrument, context);
  }));
}

// The grid and CW reflection views of the CW accumulators.
struct CwInputs {
  // Both members refer to samples stored elsewhere, so a CwInputs is valid only while the vectors
  // behind its spans are alive and unchanged.
  GridView grid;
  CwReflectionBatchView reflections;
};

// On failure the exception is already set and nothing is returned, so callers just return null and
// must not raise again. It takes spans and not arrays, which lets accumulate_cw_components copy
// its additional inputs before any of these checks run.
std::optional<CwInputs> cw_inputs(std::span<const double> x, std::span<const double> two_theta,
                                  std::span<const double> intensities) {
  auto grid = GridView::create(x);
  if (!grid) {
    raise_error(grid.error());
    return std::nullopt;
  }
  auto reflections = CwReflectionBatchView::create(two_theta, intensities);
  if (!reflections) {
    raise_error(reflections.error());
    return std::nullopt;
  }
  return CwInputs{*grid, *reflections};
}

// Copies the three arrays that the CW accumulators have in common and points the spans at the
// copies. Taking `owned` as a reference to an array of exactly three makes a buffer of another
// size a compile error. If it returns false an exception is pending, and the spans after the
// failed one have not been set.
bool cw_views(const Float64Array& x_array, const Float64Array& two_theta_array, const Float64Array& intensity_array,
              std::vector<double> (&owned)[3], std::span<const double>& x, std::span<const double>& two_theta,
              std::span<const double>& intensities) {
  return owned_slice(x_array, "x", owned[0], x) && owned_slice(two_theta_array, "two_theta_deg", owned[1], two_theta) &&
         owned_slice(intensity_array, "intensities", owned[2], intensities);
}

// The checked grid and reflections of a CW call, viewing the copies kept in
// `owned`; nothing, with the exception set, on the first failed check.
std::optional<CwInputs> owned_cw_inputs(const Float64Array& x_array, const Float64Array& two_theta_array,
                                        const Float64Array& intensity_array, std::vector<double> (&owned)[3]) {
  // The spans may end with this function, because the returned views refer to the samples in
  // `owned`, which belongs to the caller. That is also why the buffer is a parameter and not a
  // local.
  std::span<const double> x, two_theta, intensities;
  if (!cw_views(x_array, two_theta_array, intensity_array, owned, x, two_theta, intensities)) return std::nullopt;
  return cw_inputs(x, two_theta, intensities);
}

// The shortest of the CW wrappers and the pattern for the others: copy and check the arrays, build
// the instrument from the scalars, then run the batch without the interpreter lock. `owned` is
// declared before `inputs` and lives until the result has been converted.
PyObject* accumulate_cw(const CastFloat64Array& x_array, const CastFloat64Array& two_theta_array,
                        const CastFloat64Array& intensity_array, double wavelength, double u, double v, double w,
                        double x_deg, double y_deg, double support_fwhm) {
  std::vector<double> owned[3];
  const auto inputs = owned_cw_inputs(x_array, two_theta_array, intensity_array, owned);
  if (!inputs) return nullptr;
  // Filled by position, so the six values must follow the member order of
  // ConstantWavelengthInstrument; any other order of doubles would compile as well. Nothing is
  // checked at this point: an error about the wavelength or the widths can only come from the
  // accumulator's result.
  const ConstantWavelengthInstrument instrument{wavelength, u, v, w, x_deg, y_deg};
  return accumulation_result(without_interpreter_lock(
      [&] { return accumulate_cw_batch(inputs->grid, inputs->reflections, instrument, support_fwhm); }));
}

// The two axial ratios are passed beside the instrument and not as part of it. Both are required
// here, whereas accumulate_cw_contributions takes them as optional values and decides from them
// whether there is an axial geometry at all.
PyObject* accumulate_cw_fcj(const CastFloat64Array& x_array, const CastFloat64Array& two_theta_array,
                            const CastFloat64Array& intensity_array, double wavelength, double u, double v, double w,
                            double x_deg, double y_deg, double sample_over_radius, double detector_over_radius,
                            double support_fwhm) {
  std::vector<double> owned[3];
  const auto inputs = owned_cw_inputs(x_array, two_theta_array, intensity_array, owned);
  if (!inputs) return nullptr;
  const ConstantWavelengthInstrument instrument{wavelength, u, v, w, x_deg, y_deg};
  return accumulation_result(without_interpreter_lock([&] {
    return accumulate_cw_fcj_batch(inputs->grid, inputs->reflections, instrument, sample_over_radius,
                                   detector_over_radius, support_fwhm);
  }));
}

PyObject* accumulate_cw_components(const CastFloat64Array& x_array, const CastFloat64Array& two_theta_array,
                                   const CastFloat64Array& intensity_array, const CastFloat64Array& wavelengths_array,
                                   const CastFloat64Array& relative_array, double reference_wavelength, double u,
                                   double v, double w, double x_deg, double y_deg, Flag use_fcj,
                                   double sample_over_radius, double detector_over_radius, double support_fwhm) {
  std::span<const double> x, two_theta, intensities, wavelengths, relative;
  std::vector<double> owned[3], owned_components[2];
  // All five arrays are copied before any of them is checked further, so an unusable `relative`
  // array is reported ahead of a bad grid. This order is the reason for calling cw_views and
  // cw_inputs separately in place of owned_cw_inputs.
  if (!cw_views(x_array, two_theta_array, intensity_array, owned, x, two_theta, intensities) ||
      !owned_slice(wavelengths_array, "wavelengths_angstrom", owned_components[0], wavelengths) ||
      !owned_slice(relative_array, "relative_component_intensities", owned_components[1], relative)) {
    return nullptr;
  }
  const auto inputs = cw_inputs(x, two_theta, intensities);
  if (!inputs) return nullptr;
  const auto components = WavelengthComponentsView::create(wavelengths, relative);
  if (!components) return raise_error(components.error());
  // The instrument carries the reference wavelength; the wavelengths of the individual components
  // travel separately, in the components view.
  const ConstantWavelengthInstrument instrument{reference_wavelength, u, v, w, x_deg, y_deg};
  return accumulation_result(without_interpreter_lock([&] {
    // When the flag is off, the two ratios are dropped without being looked at, so their values do
    // not matter. The lambda has no declared return type, so both calls must return exactly the
    // same type for it to compile.
    if (use_fcj.value) {
      return accumulate_cw_fcj_components_batch(inputs->grid, inputs->reflections, instrument, *components,
                                                sample_over_radius, detector_over_radius, support_fwhm);
    }
    return accumulate_cw_components_batch(inputs->grid, inputs->reflections, instrument, *components,
                                          support_fwhm);
  }));
}

PyObject* accumulate_cw_contributions(
    const CastFloat64Array& x_array, const CastFloat64Array& two_theta_array, const CastFloat64Array& base_array,
    double wavelength, double u, double v, double w, double x_deg, double y_deg,
    const CastFloat64Array& gaussian_variance, const CastFloat64Array& lorentzian_fwhm,
    const CastFloat64Array& intensity_multiplier, const CastFloat64Array& d_gaussian_variance_d_position,
    const CastFloat64Array& d_lorentzian_fwhm_d_position, const CastFloat64Array& d_intensity_multiplier_d_position,
    const CastFloat64Array& d_gaussian_variance_d_parameters, const CastFloat64Array& d_lorentzian_fwhm_d_parameters,
    const CastFloat64Array& d_intensity_multiplier_d_parameters,
    std::uint64_t parameter_count, double support_fwhm, std::optional<double> fcj_sample_over_radius,
    std::optional<double> fcj_detector_over_radius, Flag fast_fcj, std::optional<double> tail_area_tolerance) {
  // The position in this table is a contract: index i means the same array in `arrays`, `owned`
  // and `views`, and the code below picks views by number. Entries 3 to 11 go to
  // CwContributionsView::create in this order, first the three quantities, then their position
  // derivatives, then their parameter derivatives. An entry inserted in the middle shifts all
  // later numbers.
  const std::pair<const Float64Array*, const char*> arrays[] = {
      {&x_array, "x"},
      {&two_theta_array, "two_theta_deg"},
      {&base_array, "base_intensities"},
      {&gaussian_variance, "gaussian_variance_deg2"},
      {&lorentzian_fwhm, "lorentzian_fwhm_deg"},
      {&intensity_multiplier, "intensity_multiplier"},
      {&d_gaussian_variance_d_position, "d_gaussian_variance_d_position"},
      {&d_lorentzian_fwhm_d_position, "d_lorentzian_fwhm_d_position"},
      {&d_intensity_multiplier_d_position, "d_intensity_multiplier_d_position"},
      {&d_gaussian_variance_d_parameters, "d_gaussian_variance_d_parameters"},
      {&d_lorentzian_fwhm_d_parameters, "d_lorentzian_fwhm_d_parameters"},
      {&d_intensity_multiplier_d_parameters, "d_intensity_multiplier_d_parameters"},
  };
  // Sized from the table, so that a new entry gets its buffer and its view without another edit.
  // The vectors must outlive the accumulation, as the views point into them.
  std::vector<double> owned[std::size(arrays)];
  std::span<const double> views[std::size(arrays)];
  // The first array that cannot be copied ends the call, and its name from the table is the one
  // passed on for the message.
  for (std::size_t i = 0; i < std::size(arrays); ++i) {
    if (!owned_slice(*arrays[i].first, arrays[i].second, owned[i], views[i])) return nullptr;
  }
  const auto grid = GridView::create(views[0]);
  if (!grid) return raise_error(grid.error());
  // The number of reflections is taken from two_theta_deg, views[1], while parameter_count is what
  // the caller states. The base intensities, views[2], are not part of this view and go straight
  // to the accumulator.
  const auto contributions = CwContributionsView::create(views[1].size(), parameter_count, views[3], views[4],
                                                         views[5], views[6], views[7], views[8], views[9], views[10],
                                                         views[11]);
  if (!contributions) return raise_error(contributions.error());
  // The result has two levels. An empty outer value means that the ratios were refused and an
  // exception is pending; an empty inner one means that no axial geometry was asked for, which is
  // a normal call. Testing one level alone would mix up the two.
  const auto axial = axial_geometry(fcj_sample_over_radius, fcj_detector_over_radius);
  if (!axial) return nullptr;
  // Stays empty when there is no axial geometry, and is passed to the accumulator in that state.
  // The ratios are copied member by member into the type the profile code uses.
  std::optional<profiles::AxialGeometry> geometry;
  if (*axial) geometry = profiles::AxialGeometry{(*axial)->sample_over_radius, (*axial)->detector_over_radius};
  const ConstantWavelengthInstrument instrument{wavelength, u, v, w, x_deg, y_deg};
  // An absent tolerance is passed on as it is; no default is put in its place here.
  const ProfileAccuracy accuracy{fast_fcj.value, tail_area_tolerance};
  // This function has no execution argument, so it hands over a default-constructed context, where
  // accumulate_tof takes one from the caller's policy.
  return accumulation_result(without_interpreter_lock([&] {
    return cw_contributions::accumulate_cw_contributions_with_accuracy(
        *grid, views[1], views[2], support_fwhm, instrument, *contributions, geometry, accuracy, true,
        execution::ExecutionContext{});
  }));
}

// Each of these tables lists argument names in the order of the C++ parameters of the function it
// is bound to below. Names and parameters are matched by position, so two exchanged names of the
// same type would still compile and would send values to the wrong parameter.
constexpr Parameter kSmoothParameters[] = {{"y"}, {"smooth_points"}, {"iterations"}};
constexpr Signature kSmooth{"smooth_bruckner", kSmoothParameters};
// One table serves both signatures because accumulate and accumulate_values take the same six
// arguments; a parameter added to one of them needs a table of its own.
constexpr Parameter kPeakParameters[] = {{"x"},    {"positions"}, {"intensities"},
                                         {"fwhms"}, {"etas"},      {"support_fwhm"}};
constexpr Signature kAccumulate{"accumulate", kPeakParameters};
constexpr Signature kAccumulateValues{"accumulate_values", kPeakParameters};
constexpr Parameter kTchParameters[] = {{"x"},          {"positions"},        {"intensities"},
                                        {"gaussian_fwhms"}, {"lorentzian_fwhms"}, {"support_fwhm"}};
constexpr Signature kAccumulateTch{"accumulate_tch", kTchParameters};
// The macro stands for the fifteen coefficients between the arrays and the support, which makes 3
// + 15 + 3 = 21 names for the 21 parameters of accumulate_tof.
constexpr Parameter kTofParameters[] = {
    {"x_us"},
    {"d_spacing_angstrom"},
    {"integrated_intensities"},
    VELKARINTH_TOF_INSTRUMENT_PARAMETERS,
    {"support_fwhm"},
    {"tail_log"},
    {"execution"},
};
constexpr Signature kAccumulateTof{"accumulate_tof", kTofParameters};
// The five CW peak widths, named as every accumulation names them.
#define VELKARINTH_CW_WIDTH_PARAMETERS {"u_deg2"}, {"v_deg2"}, {"w_deg2"}, {"x_deg"}, {"y_deg"}
// Three arrays, the wavelength, five widths from the macro and the support make the ten parameters
// of accumulate_cw.
constexpr Parameter kCwParameters[] = {{"x"}, {"two_theta_deg"}, {"intensities"}, {"wavelength_angstrom"},
                                       VELKARINTH_CW_WIDTH_PARAMETERS, {"support_fwhm"}};
constexpr Signature kAccumulateCw{"accumulate_cw", kCwParameters};
// The two ratios stand between the widths and the support, as in accumulate_cw_fcj; appending them
// at the end would shift the support into the place of a ratio.
constexpr Parameter kCwFcjParameters[] = {{"x"}, {"two_theta_deg"}, {"intensities"}, {"wavelength_angstrom"},
                                          VELKARINTH_CW_WIDTH_PARAMETERS, {"sample_over_radius"},
                                          {"detector_over_radius"}, {"support_fwhm"}};
// The contribution macro has to supply the nine contribution arrays and then parameter_count,
// since that is what accumulate_cw_contributions expects between the widths and the support.
constexpr Parameter kContributionParameters[] = {
    {"x"}, {"two_theta_deg"}, {"base_intensities"}, {"wavelength_angstrom"}, VELKARINTH_CW_WIDTH_PARAMETERS,
    VELKARINTH_CONTRIBUTION_PARAMETERS, {"support_fwhm"}, {"fcj_sample_over_radius"}, {"fcj_detector_over_radius"},
    {"fast_fcj"}, {"tail_area_tolerance"}};
constexpr Signature kAccumulateCwContributions{"accumulate_cw_contributions", kContributionParameters};
constexpr Signature kAccumulateCwFcj{"accumulate_cw_fcj", kCwFcjParameters};
// The reference wavelength comes after both component arrays, and the FCJ flag before the two
// ratios it governs.
constexpr Parameter kComponentParameters[] = {
    {"x"}, {"two_theta_deg"}, {"intensities"}, {"wavelengths_angstrom"}, {"relative_component_intensities"},
    {"reference_wavelength_angstrom"}, VELKARINTH_CW_WIDTH_PARAMETERS, {"use_fcj"}, {"sample_over_radius"},
    {"detector_over_radius"}, {"support_fwhm"}};
#undef VELKARINTH_CW_WIDTH_PARAMETERS
constexpr Signature kAccumulateCwComponents{"accumulate_cw_components", kComponentParameters};

}  // namespace

// The wrappers have internal linkage and are reached from elsewhere through these rows. A const
// object at namespace scope is internal too unless an earlier declaration says extern, so a new
// row needs such a declaration in a header included above.
const FunctionRow smooth_bruckner_row = function_row<kSmooth, smooth_bruckner>(
    "Pinned xypattern-compatible Smooth Bruckner background estimator.");
const FunctionRow accumulate_row = function_row<kAccumulate, accumulate>(
    "Fused peak accumulation returning dense values and support-sparse derivatives.");
const FunctionRow accumulate_tch_row = function_row<kAccumulateTch, accumulate_tch>(
    "Fused TCH peak accumulation with support-sparse direct-input derivatives.");
const FunctionRow accumulate_values_row = function_row<kAccumulateValues, accumulate_values>(
    "Fused peak accumulation returning calculated values without derivatives.");
const FunctionRow accumulate_tof_row = function_row<kAccumulateTof, accumulate_tof>(
    "Fused TOF reflection accumulation with local and global derivatives.");
const FunctionRow accumulate_cw_row = function_row<kAccumulateCw, accumulate_cw>(
    "Accumulate a CW reflection batch with local and global derivatives.");
const FunctionRow accumulate_cw_contributions_row =
    function_row<kAccumulateCwContributions, accumulate_cw_contributions>(
        "Accumulate a CW batch with vectorized sample-physics contributions.");
const FunctionRow accumulate_cw_fcj_row = function_row<kAccumulateCwFcj, accumulate_cw_fcj>(
    "Accumulate an FCJ-asymmetric CW reflection batch with derivatives.");
const FunctionRow accumulate_cw_components_row = function_row<kAccumulateCwComponents, accumulate_cw_components>(
    "Accumulate an optional-FCJ CW wavelength-component reflection batch.");

}  // namespace velkarinth::py
