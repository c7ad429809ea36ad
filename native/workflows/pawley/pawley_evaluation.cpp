/*
 * Computes one Pawley model evaluation from a set of free values. The free values are expanded
 * into the full parameter table, whose fixed layout tells each stage where its values sit and
 * which Jacobian column it fills. Element counts are checked before the peaks are accumulated,
 * then peaks and background are summed and the parameter columns are combined with the constraint
 * derivatives. Inactive columns must be known before the residual statistics, and those supply the
 * included samples by which reflections are judged observed. The canonical spacing functions give
 * metrically equal reflections identical bits, on which the grouping by position at the end
 * depends.
 */
#include "workflows/pawley/pawley_evaluation.hpp"

#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <map>
#include <new>
#include <utility>

#include "profiles/accumulation.hpp"
#include "profiles/cw_contributions_error.hpp"
#include "profiles/cw_accumulation.hpp"
#include "profiles/cw_components.hpp"
#include "profiles/grid.hpp"
#include "profiles/radiation.hpp"
#include "workflows/background/background_error.hpp"
#include "workflows/lattice/lattice_error.hpp"
#include "workflows/lattice/lattice_geometry.hpp"
#include "workflows/pawley/pawley_parameters.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/refinement/residuals.hpp"

namespace velkarinth::workflows {

namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;
// Off-diagonal reciprocal-metric components at or below this fraction of the
// largest diagonal one are the rounding left by 90° angles.
constexpr double kMetricZeroFraction = 0x1p-40;
// Indices beyond this are summed without the exact integer grouping.
constexpr std::int64_t kLargestGroupedIndex = 1 << 20;

PawleyError fail(const char* message) { return PawleyError(message); }

// a·b + c·d … in unsigned 64-bit arithmetic; nothing on overflow.
struct CheckedCount {
  std::uint64_t value = 0;
  bool overflow = false;
  // Once a sum has overflowed, the flag stays set and later terms are no longer added, so a whole
  // chain of calls can be checked once at its end.
  CheckedCount& add(std::uint64_t term) {
    overflow = overflow || __builtin_add_overflow(value, term, &value);
    return *this;
  }
  // The multiplication comes first in the condition so that it runs even when the flag is already
  // set. An overflowing result is wrapped and meaningless; callers must test the flag before they
  // use any total built from it.
  static std::uint64_t product(std::uint64_t a, std::uint64_t b, bool& overflow) {
    std::uint64_t result = 0;
    overflow = __builtin_mul_overflow(a, b, &result) || overflow;
    return result;
  }
};

// Where the canonical table (which a validated input matches key by key)
// keeps each kind of parameter.
struct TableLayout {
  std::vector<std::size_t> intensity_offsets;  // per phase
  std::size_t reflections = 0;
  std::size_t profile = 0;                     // U … Y at profile … profile + 4
  std::size_t background = 0;
  std::vector<std::size_t> lattice_offsets;    // per phase (lattice phases only meaningful)
};

// Order of the table: all intensities phase by phase, the profile values, the background
// coefficients, then the lattice variables. With phases of 3 and 2 reflections, 6 background
// coefficients and a one-variable lattice on the second phase only, the intensity offsets are 0
// and 3, profile starts at 5, background at 10, and both lattice offsets are 16. A phase without a
// lattice takes no slots, so its offset is merely where the next lattice would begin.
TableLayout layout_of(const PawleyInput& input) {
  TableLayout layout;
  for (const PawleyPhase& phase : input.phases) {
    layout.intensity_offsets.push_back(layout.reflections);
    layout.reflections += phase.reflection_count();
  }
  layout.profile = layout.reflections;
  layout.background = layout.profile + kPawleyProfileNames.size();
  std::size_t next = layout.background + (input.background ? input.background->parameter_names().size() : 0);
  for (const PawleyPhase& phase : input.phases) {
    layout.lattice_offsets.push_back(next);
    if (phase.lattice) next += phase.lattice->parameterization().variable_count();
  }
  return layout;
}

// Kept from the position stage until the Jacobian columns are built, where it turns slopes in 2θ
// into slopes in the lattice variables. A phase with fixed positions has none.
struct PhaseGeometry {
  RowMajorMatrix derivatives;  // ∂2θ/∂(lattice variable), reflections × variables
};

// The first step that fails ends the evaluation with its error, and the partly filled result is
// dropped. Allocation failures leave here as exceptions and are turned into errors by the public
// entry point.
std::expected<PawleyEvaluation, PawleyError> evaluate(const PawleyInput& input, std::span<const double> free,
                                                     bool use_uncertainty, std::uint64_t max_elements,
                                                     double support_fwhm, bool dense) {
  // Validation has to come first: the layout below addresses values and columns by position alone,
  // which holds only for a table in canonical order.
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto transform = ConstraintTransform::create(input.parameters, input.constraints);
  if (!transform) return std::unexpected(PawleyError::from(transform.error()));
  const auto values = transform->unpack_in_set_order(free, false);
  if (!values) return std::unexpected(PawleyError::from(values.error()));

  const TableLayout layout = layout_of(input);
  const std::vector<double>& x = input.pattern.x_deg();
  const std::uint64_t n = x.size();
  const std::uint64_t reflections = layout.reflections;
  // Wavelengths beyond the first, zero without a spectrum. The subtraction is unsigned and relies
  // on a spectrum having at least one wavelength.
  const std::uint64_t extra_components =
      input.fixed_spectrum ? input.fixed_spectrum->wavelengths_angstrom().size() - 1 : 0;
  const std::uint64_t parameter_count = input.parameters.size();
  const std::uint64_t free_count = free.size();

  bool overflow = false;
  {
    // Elements of the dense form: n·(2R + 2E + 10 + P + F) + P·F + 8·F², for n samples, R
    // reflections, E extra wavelengths, P parameters and F free variables. With n = 1000, R = 10,
    // E = 0 and P = F = 15, this is 60 per sample and 60000 + 225 + 1800 = 62025 in total.
    CheckedCount per_sample;
    per_sample.add(CheckedCount::product(2, reflections, overflow))
        .add(CheckedCount::product(2, extra_components, overflow))
        .add(10)
        .add(parameter_count)
        .add(free_count);
    CheckedCount total;
    total.add(CheckedCount::product(n, per_sample.value, overflow))
        .add(CheckedCount::product(parameter_count, free_count, overflow))
        .add(CheckedCount::product(8, CheckedCount::product(free_count, free_count, overflow), overflow));
    // Products report into the shared flag and sums into their own, so all three are joined before
    // the total is trusted. An overflow here ends the product form too, while the limit itself
    // applies to the dense form only.
    overflow = overflow || per_sample.overflow || total.overflow;
    if (overflow) return std::unexpected(fail("size overflow"));
    if (dense && total.value > max_elements) return std::unexpected(fail("Pawley dense memory element limit exceeded"));
  }

  // The input stays unchanged: the five refined width values replace those of a copy, and
  // everything else about the instrument, including its wavelength, is taken as given.
  profiles::ConstantWavelengthInstrument instrument = input.instrument;
  instrument.u_deg2 = (*values)[layout.profile];
  instrument.v_deg2 = (*values)[layout.profile + 1];
  instrument.w_deg2 = (*values)[layout.profile + 2];
  instrument.x_width_deg = (*values)[layout.profile + 3];
  instrument.y_width_deg = (*values)[layout.profile + 4];

  PawleyEvaluation out;
  // Positions and intensities are appended phase by phase, in the order of the table's intensity
  // block. A reflection's index in these vectors is therefore also its parameter index, which the
  // column and observation loops below rely on.
  out.positions.reserve(reflections);
  out.intensities.reserve(reflections);
  std::vector<std::optional<PhaseGeometry>> geometries(input.phases.size());
  for (std::size_t p = 0; p < input.phases.size(); ++p) {
    const PawleyPhase& phase = input.phases[p];
    if (phase.lattice) {
      const LatticeReflectionDomain& domain = *phase.lattice;
      const std::size_t variables = domain.parameterization().variable_count();
      const std::span<const double> lattice_values(values->data() + layout.lattice_offsets[p], variables);
      const auto cell = domain.parameterization().to_cell(lattice_values);
      if (!cell) return std::unexpected(PawleyError::from(cell.error()));
      // A cell outside the domain of the phase's reflection list is an error and is not clamped
      // back, so a trial step that leaves the domain fails here before any profile work is done.
      if (auto inside = domain.validate_cell(*cell); !inside) return std::unexpected(PawleyError::from(inside.error()));
      auto geometry = cw_lattice_geometry(domain.parameterization(), *cell, phase.hkl, instrument.wavelength_angstrom);
      if (!geometry) return std::unexpected(PawleyError::from(geometry.error()));
      // The canonical positions are preferred because equal spacings then give equal bits. If they
      // cannot be formed for even one reflection, the whole phase uses the positions of the
      // geometry calculation. The derivatives come from that calculation in both cases.
      const auto canonical = canonical_two_theta(*cell, phase.hkl, instrument.wavelength_angstrom);
      const std::vector<double>& positions = canonical ? *canonical : geometry->two_theta_deg;
      out.positions.insert(out.positions.end(), positions.begin(), positions.end());
      geometries[p] = PhaseGeometry{std::move(geometry->two_theta_derivatives)};
    } else {
      out.positions.insert(out.positions.end(), phase.two_theta_deg.begin(), phase.two_theta_deg.end());
    }
    const double* intensity = values->data() + layout.intensity_offsets[p];
    out.intensities.insert(out.intensities.end(), intensity, intensity + phase.reflection_count());
  }

  const auto grid = profiles::GridView::create(x);
  if (!grid) return std::unexpected(PawleyError::from(grid.error()));
  const auto batch = profiles::CwReflectionBatchView::create(out.positions, out.intensities);
  if (!batch) return std::unexpected(PawleyError::from(batch.error()));
  // Without a spectrum, a single component of weight 1 at the instrument's wavelength is used, so
  // the support count below needs no separate case for one wavelength.
  const std::array<double, 1> single_wavelength = {instrument.wavelength_angstrom};
  const std::array<double, 1> single_weight = {1.0};
  const auto components =
      input.fixed_spectrum
          ? profiles::WavelengthComponentsView::create(input.fixed_spectrum->wavelengths_angstrom(),
                                                       input.fixed_spectrum->relative_intensities())
          : profiles::WavelengthComponentsView::create(single_wavelength, single_weight);
  if (!components) return std::unexpected(PawleyError::from(components.error()));
  const double sample_ratio = input.axial ? input.axial->sample_over_radius : 0.0;
  const double detector_ratio = input.axial ? input.axial->detector_over_radius : 0.0;

  // The product form stores peaks only over their support, so its size depends on how many samples
  // the reflections reach at the present widths and positions. That is why this check waits until
  // those are known, yet still precedes the accumulation.
  if (!dense) {
    const auto support = profiles::cw_components_support_samples(*grid, out.positions, instrument, *components,
                                                                 sample_ratio, detector_ratio, support_fwhm);
    if (!support) return std::unexpected(PawleyError::from(support.error()));
    // The next count subtracts the reflections from the parameters in unsigned arithmetic; without
    // this test a smaller parameter count would wrap to a huge number.
    if (parameter_count < reflections) return std::unexpected(fail("size overflow"));
    CheckedCount per_sample;
    // Elements of the product form: 6·support + n·(2(P − R) + 4E + 24) + 8·F·P + 16·F².
    // Reflections enter through their support and not once per sample, so many narrow peaks cost
    // far less than in the dense count.
    per_sample.add(CheckedCount::product(2, parameter_count - reflections, overflow))
        .add(CheckedCount::product(4, extra_components, overflow))
        .add(24);
    CheckedCount total;
    total.add(CheckedCount::product(6, *support, overflow))
        .add(CheckedCount::product(n, per_sample.value, overflow))
        .add(CheckedCount::product(8, CheckedCount::product(free_count, parameter_count, overflow), overflow))
        .add(CheckedCount::product(16, CheckedCount::product(free_count, free_count, overflow), overflow));
    if (overflow || per_sample.overflow || total.overflow) return std::unexpected(fail("size overflow"));
    if (total.value > max_elements) return std::unexpected(fail("Pawley product memory element limit exceeded"));
  }

  // The error is only a starting value; each branch below replaces it with its accumulation or
  // with that accumulation's own error.
  std::expected<profiles::Accumulation, PawleyError> accumulated = std::unexpected(fail("missing profile derivatives"));
  // Spectrum and axial divergence are independent options, which gives four accumulators: neither,
  // axial only, both, and spectrum only. All receive the same support width, so the truncation of
  // the peaks does not depend on the choice.
  if (!input.fixed_spectrum && !input.axial) {
    auto result = profiles::accumulate_cw_batch(*grid, *batch, instrument, support_fwhm);
    accumulated = result ? decltype(accumulated)(std::move(*result)) : std::unexpected(PawleyError::from(result.error()));
  } else {
    auto result = !input.fixed_spectrum
                      ? profiles::accumulate_cw_fcj_batch(*grid, *batch, instrument, sample_ratio, detector_ratio,
                                                          support_fwhm)
                  : input.axial ? profiles::accumulate_cw_fcj_components_batch(*grid, *batch, instrument, *components,
                                                                               sample_ratio, detector_ratio,
                                                                               support_fwhm)
                                : profiles::accumulate_cw_components_batch(*grid, *batch, instrument, *components,
                                                                           support_fwhm);
    accumulated = result ? decltype(accumulated)(std::move(*result)) : std::unexpected(PawleyError::from(result.error()));
  }
  if (!accumulated) return std::unexpected(std::move(accumulated.error()));
  profiles::Accumulation& accumulation = *accumulated;
  // The profile columns are cut out of this block below by offset, so it must hold enough
  // parameters, each with exactly n samples, or those slices would run past its end.
  if (!accumulation.global_jacobian || accumulation.global_jacobian->parameter_count < kPawleyProfileNames.size() ||
      accumulation.global_jacobian->sample_count != n) {
    return std::unexpected(fail("missing profile derivatives"));
  }

  // The parameter columns of C.
  std::vector<PawleyColumn> columns = PawleyColumn::from_elem(parameter_count);
  // Each row of the local Jacobian belongs to one reflection at one sample and has this many
  // entries. Entry 0 is the derivative by intensity, entry 1 the derivative by position.
  const std::size_t width = accumulation.local_parameter_count;
  for (std::size_t p = 0; p < input.phases.size(); ++p) {
    const PawleyPhase& phase = input.phases[p];
    for (std::size_t r = 0; r < phase.reflection_count(); ++r) {
      const std::size_t reflection = layout.intensity_offsets[p] + r;
      // Rows of one reflection are contiguous and map to consecutive samples. With offsets 0, 40,
      // 70 and starts 100, 130, reflection 1 owns rows 40 to 69, which are samples 130 to 159.
      const std::size_t first_row = accumulation.support_offsets[reflection];
      const std::size_t rows = accumulation.support_offsets[reflection + 1] - first_row;
      const std::size_t first_sample = accumulation.support_starts[reflection];
      PawleyColumn& column = columns[reflection];
      column.start = first_sample;
      column.values.resize(rows);
      for (std::size_t k = 0; k < rows; ++k) column.values[k] = accumulation.local_jacobian[(first_row + k) * width];
      // Fixed positions depend on no parameter, so such a phase contributes intensity columns
      // only.
      if (!geometries[p]) continue;
      const RowMajorMatrix& derivatives = geometries[p]->derivatives;
      for (std::size_t k = 0; k < rows; ++k) {
        const double slope = accumulation.local_jacobian[(first_row + k) * width + 1];
        for (std::size_t j = 0; j < derivatives.columns; ++j) {
          // Chain rule: ∂y/∂(lattice variable) is ∂y/∂2θ times ∂2θ/∂(lattice variable). A slope of
          // −2 per degree and a shift of 0.5 degrees per unit add −1 at this sample. The value
          // must be added and not assigned, because one lattice variable moves every reflection of
          // its phase and their supports can overlap.
          PawleyColumn::add_global(columns[layout.lattice_offsets[p] + j], slope * derivatives(r, j),
                                   first_sample + k, n);
        }
      }
    }
  }
  const std::vector<double>& global = accumulation.global_jacobian->values;
  for (std::size_t k = 0; k < kPawleyProfileNames.size(); ++k) {
    // Global derivatives are stored parameter after parameter, n samples each: with n = 1000, the
    // column for k = 2 is entries 2000 to 2999. Widths affect the whole pattern, so these columns
    // start at sample 0.
    columns[layout.profile + k] = PawleyColumn{std::vector<double>(global.begin() + static_cast<std::ptrdiff_t>(k * n),
                                                                   global.begin() + static_cast<std::ptrdiff_t>((k + 1) * n)),
                                               0};
  }
  out.background_y = input.pattern.background_y();
  if (input.background) {
    const std::size_t count = input.background->parameter_names().size();
    std::vector<double> coefficients(values->begin() + static_cast<std::ptrdiff_t>(layout.background),
                                     values->begin() + static_cast<std::ptrdiff_t>(layout.background + count));
    // The coefficients go into a new model, leaving the input's model as it was. The basis
    // functions serve directly as the derivative columns, which is right because the background is
    // linear in its coefficients.
    const auto model = input.background->replace_coefficients(std::move(coefficients));
    if (!model) return std::unexpected(PawleyError::from(model.error()));
    const auto basis = model->basis(x);
    if (!basis) return std::unexpected(PawleyError::from(basis.error()));
    const auto background = model->calculate(x);
    if (!background) return std::unexpected(PawleyError::from(background.error()));
    for (std::size_t i = 0; i < n; ++i) out.background_y[i] += (*background)[i];
    for (std::size_t k = 0; k < count; ++k) {
      PawleyColumn& column = columns[layout.background + k];
      column.values.resize(n);
      for (std::size_t i = 0; i < n; ++i) column.values[i] = (*basis)(i, k);
    }
  }

  // Only the summed pattern is moved out. The supports and the local Jacobian must stay in place,
  // since the search for observed reflections still reads them.
  out.calculated_y = std::move(accumulation.values);
  for (std::size_t i = 0; i < n; ++i) out.calculated_y[i] += out.background_y[i];

  // The parameter columns are by table parameter, while the solver moves free variables. This
  // matrix (parameters × free) links the two, so constrained parameters add their share to the
  // free variables that drive them.
  const auto derivatives = transform->derivative_matrix();
  if (!derivatives) return std::unexpected(PawleyError::from(derivatives.error()));
  auto jacobian = PawleyJacobian::create(n, free_count, std::move(columns), derivatives->values);
  if (!jacobian) return std::unexpected(std::move(jacobian.error()));
  out.jacobian_operator = std::move(*jacobian);
  if (dense) {
    auto materialized = out.jacobian_operator.materialize(max_elements);
    if (!materialized) return std::unexpected(std::move(materialized.error()));
    out.jacobian = std::move(*materialized);
  }

  const auto& mask = input.pattern.mask();
  // Weights of 1 and 0 are enough, since only the question whether a column vanishes on the
  // unmasked samples is asked here; uncertainties would not change the answer.
  std::vector<double> weights(n, 1.0);
  if (mask) {
    for (std::size_t i = 0; i < n; ++i) weights[i] = (*mask)[i] ? 1.0 : 0.0;
  }
  const auto norms = out.jacobian_operator.column_norms(weights);
  if (!norms) return std::unexpected(norms.error());
  for (std::size_t j = 0; j < norms->size(); ++j) {
    // The comparison with zero is exact: a column that is merely tiny still counts as active.
    if ((*norms)[j] == 0.0) out.inactive_columns.push_back(j);
  }

  // The inactive columns are taken off the parameter count, so 12 free variables with 2 inactive
  // count as 10 in the reduced χ². This is why the column norms come before the residuals.
  auto residuals = evaluate_residuals(input.pattern, out.calculated_y, free_count - out.inactive_columns.size(),
                                      use_uncertainty);
  if (!residuals) return std::unexpected(PawleyError::from(residuals.error()));
  // From here on the included flags are filled in, which the loop over the reflections needs.
  take_residuals(out, std::move(*residuals));

  // Observed reflections, filed by the bits of their position.
  std::map<std::uint64_t, std::vector<std::size_t>> by_position;
  // Flattened in the same phase order as positions and intensities, so one reflection index
  // addresses all three.
  std::vector<PawleyReflectionIdentity> identities;
  identities.reserve(reflections);
  for (const PawleyPhase& phase : input.phases) {
    for (const std::string& id : phase.reflection_ids) identities.push_back({phase.id, id});
  }
  for (std::size_t r = 0; r < reflections; ++r) {
    const std::size_t first_row = accumulation.support_offsets[r];
    const std::size_t rows = accumulation.support_offsets[r + 1] - first_row;
    const std::size_t first_sample = accumulation.support_starts[r];
    bool observed = false;
    for (std::size_t k = 0; k < rows && !observed; ++k) {
      // The derivative by intensity is tested, not the intensity, so a reflection whose intensity
      // is currently zero still counts as observed if an included sample could respond to it.
      observed = out.included[first_sample + k] && accumulation.local_jacobian[(first_row + k) * width] != 0.0;
    }
    if (!observed) {
      out.unobserved_reflections.push_back(identities[r]);
    } else {
      // For positive doubles the bit patterns sort as the numbers do, so the map delivers the
      // groups by ascending position. Unobserved reflections are left out and cannot form or join
      // a group.
      by_position[std::bit_cast<std::uint64_t>(out.positions[r])].push_back(r);
    }
  }
  for (const auto& [bits, members] : by_position) {
    if (members.size() < 2) continue;
    PawleyCoincidentGroup group;
    // Negative zero is the neutral start of a floating-point sum: it leaves the first term
    // unchanged, even when that term is itself −0.
    double intensity = -0.0;
    for (const std::size_t r : members) {
      group.members.push_back(identities[r]);
      intensity += out.intensities[r];
    }
    group.intensity = intensity;
    out.coincident_groups.push_back(std::move(group));
  }
  return out;
}

}  // namespace

// One reflection that fails makes the whole result empty, so a caller does not get a list that
// mixes canonical spacings with gaps.
std::optional<std::vector<double>> canonical_d_spacings(const crystallography::UnitCell& cell,
                                                        std::span<const crystallography::Hkl> hkl) {
  const auto geometry = cell.geometry();
  if (!geometry) return std::nullopt;
  const crystallography::Matrix3& g = geometry->reciprocal_metric();
  // The components in the fixed order g*11, g*22, g*33, g*23, g*13, g*12.
  std::array<double, 6> component = {g[0][0], g[1][1], g[2][2], g[1][2], g[0][2], g[0][1]};
  const double largest = std::max({std::abs(component[0]), std::abs(component[1]), std::abs(component[2])});
  // The cut is relative, about 9.1e-13 of the largest diagonal component: for 0.04 it lies near
  // 3.6e-14. Rounding residue left in place would enter 511 with other index factors than 333 and
  // so separate their last bits.
  for (std::size_t c = 3; c < 6; ++c) {
    if (std::abs(component[c]) <= largest * kMetricZeroFraction) component[c] = 0.0;
  }
  // Each component's group: the first component with the same bits.
  std::array<std::size_t, 6> group{};
  // For a cubic cell, whose three diagonal components share their bits and whose others are zero,
  // the groups become 0, 0, 0, 3, 3, 3. Searching from the front finds the group's first member,
  // which later serves as its only term.
  for (std::size_t c = 0; c < 6; ++c) {
    group[c] = c;
    for (std::size_t e = 0; e < c; ++e) {
      if (std::bit_cast<std::uint64_t>(component[e]) == std::bit_cast<std::uint64_t>(component[c])) {
        group[c] = group[e];
        break;
      }
    }
  }
  std::vector<double> d_spacings;
  d_spacings.reserve(hkl.size());
  for (const crystallography::Hkl& index : hkl) {
    const std::int64_t h = index[0], k = index[1], l = index[2];
    double q2 = 0.0;
    // Within the bound of 2^20 the largest possible sum is 9·2^40, below 2^53, so integer sums are
    // exact and convert to double without rounding. Larger indices use the plain formula and lose
    // the promise of identical bits.
    if (std::abs(h) > kLargestGroupedIndex || std::abs(k) > kLargestGroupedIndex || std::abs(l) > kLargestGroupedIndex) {
      q2 = geometry->q_squared(index);
    } else {
      const std::array<std::int64_t, 6> factor = {h * h, k * k, l * l, 2 * k * l, 2 * h * l, 2 * h * k};
      std::array<std::int64_t, 6> summed{};
      // Cubic 511 sums to 25 + 1 + 1 = 27 and 333 to 9 + 9 + 9 = 27, so both multiply the same
      // component by the same integer. With a component of 0.04 each gets 1/d² = 1.08 and d ≈
      // 0.962.
      for (std::size_t c = 0; c < 6; ++c) summed[group[c]] += factor[c];
      for (std::size_t c = 0; c < 6; ++c) {
        if (group[c] == c && summed[c] != 0 && component[c] != 0.0) q2 += static_cast<double>(summed[c]) * component[c];
      }
    }
    // Catches the index 000, whose sum is zero, as well as NaN and infinite sums, before the
    // square root and the division.
    if (!std::isfinite(q2) || !(q2 > 0.0)) return std::nullopt;
    d_spacings.push_back(1.0 / std::sqrt(q2));
  }
  return d_spacings;
}

std::optional<std::vector<double>> canonical_two_theta(const crystallography::UnitCell& cell,
                                                       std::span<const crystallography::Hkl> hkl,
                                                       double wavelength_angstrom) {
  auto positions = canonical_d_spacings(cell, hkl);
  if (!positions) return std::nullopt;
  for (double& position : *positions) {
    const double s = wavelength_angstrom / (2.0 * position);
    // Written as a negation so that NaN is refused too. The limit s = 1, a 2θ of 180°, is also
    // refused, as the derivative of the arcsine is infinite there. A wavelength of 1 with d = 1
    // gives s = 0.5 and 2θ = 60°.
    if (!(s < 1.0)) return std::nullopt;
    position = 2.0 * std::asin(s) * kDegreesPerRadian;
  }
  return positions;
}

// Replaces the statistics and the included flags together, so they describe the same residuals.
// The pattern, the Jacobian and the lists of inactive columns and unobserved reflections are left
// alone.
void take_residuals(PawleyEvaluation& evaluation, ResidualEvaluation residuals) {
  evaluation.residual = std::move(residuals.residual);
  evaluation.weighted_residual = std::move(residuals.weighted_residual);
  evaluation.included = std::move(residuals.included);
  evaluation.rp = residuals.rp;
  evaluation.rwp = residuals.rwp;
  evaluation.chi_square = residuals.chi_square;
  evaluation.reduced_chi_square = residuals.reduced_chi_square;
}

std::expected<std::vector<double>, PawleyError> pawley_lattice_values(const PawleyPhase& phase,
                                                                      const ParameterValues& values) {
  std::vector<double> out;
  // A phase with fixed positions has no lattice values; an empty list is its normal result and not
  // an error.
  if (!phase.lattice) return out;
  for (const std::string& name : phase.lattice->parameterization().names()) {
    const auto key = pawley_key("lattice", phase.id, name);
    if (!key) return std::unexpected(key.error());
    const auto found = values.find(*key);
    if (found == values.end()) return std::unexpected(PawleyError("missing parameter"));
    out.push_back(found->second);
  }
  return out;
}

std::expected<PawleyEvaluation, PawleyError> evaluate_pawley_with_storage(const PawleyInput& input,
                                                                          std::span<const double> free,
                                                                          bool use_uncertainty,
                                                                          std::uint64_t max_elements,
                                                                          double support_fwhm, bool dense) {
  // Only running out of memory is caught here. It is reported as a resource failure, so that a
  // caller can tell it from a trial point at which the model itself cannot be evaluated.
  try {
    return evaluate(input, free, use_uncertainty, max_elements, support_fwhm, dense);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PawleyError::allocation_failed());
  }
}

}  // namespace velkarinth::workflows
