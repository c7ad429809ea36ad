/*
 * Computes the calculated pattern of all banks and its derivatives by the free variables. The
 * input is validated first, because the fixed positions in the parameter table hold only for a
 * table of canonical order. Each bank then turns its table values into an instrument, d-spacings
 * and intensities, accumulates its peaks, and writes one column per table entry into a shared
 * workspace while appending its samples to the output. Banks must run in input order, since the
 * appended arrays and the column offsets describe the same sample axis. Afterwards the columns and
 * the constraint derivatives form the Jacobian, from which inactive variables and residual
 * statistics follow.
 */
#include "workflows/tof_pawley/tof_pawley_evaluation.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "profiles/grid.hpp"
#include "profiles/tof_accumulation.hpp"
#include "profiles/tof_error.hpp"
#include "profiles/tof_profile_parameters.hpp"
#include "workflows/lattice/lattice_geometry.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/refinement/residuals.hpp"
#include "workflows/tof_lebail/tof_lebail_error.hpp"
#include "workflows/tof_multibank/tof_multibank_lattice_error.hpp"

namespace velkarinth::workflows {

namespace {

constexpr std::size_t kTofLocalWidth = 2;  // ∂y/∂intensity, then ∂y/∂d

PawleyError fail(const char* message) { return PawleyError(message); }

template <typename Error>
std::unexpected<PawleyError> wrapped(const Error& error) {
  return std::unexpected(PawleyError::from(error));
}

// Where the canonical table, which a validated input matches key by key,
// keeps each bank's and each shared cell's entries.
struct BankLayout {
  std::vector<std::size_t> intensity;  // first family entry of each phase
  std::size_t profile = 0;             // the 15 coefficients
  std::size_t background = 0;          // c0, c1, …
};

// Positions are indices into the unpacked values and equally into the workspace columns, so one
// layout serves both reading a parameter and writing its derivative.
struct TableLayout {
  std::vector<BankLayout> banks;
  std::vector<std::size_t> lattice;  // first variable entry of each shared cell
  std::size_t families = 0;
};

// Walks the table in canonical order: per bank the intensities of its phases, the profile and the
// background, then all shared cells. A first bank with one phase of 3 families and 2 background
// coefficients has its intensities at 0, profile at 3 and background at 18, so the next bank
// starts at 20. This order must stay that of tof_pawley_parameters, against which validation
// compares the table.
TableLayout layout_of(const TofPawleyInput& input) {
  TableLayout layout;
  std::size_t next = 0;
  for (const TofPawleyBank& bank : input.banks) {
    BankLayout entries;
    for (const TofPawleyPhase& phase : bank.phases) {
      entries.intensity.push_back(next);
      next += phase.reflection_ids.size();
      layout.families += phase.reflection_ids.size();
    }
    entries.profile = next;
    next += profiles::kTofCoefficientCount;
    entries.background = next;
    next += bank.background ? bank.background->coefficients.size() : 0;
    layout.banks.push_back(std::move(entries));
  }
  for (const TofSharedLatticePhase& shared : input.shared_lattice) {
    layout.lattice.push_back(next);
    next += shared.parameterization.variable_count();
  }
  return layout;
}

// The shared cell of a phase ID, or none.
std::optional<std::size_t> shared_cell_of(const TofPawleyInput& input, std::string_view phase_id) {
  for (std::size_t s = 0; s < input.shared_lattice.size(); ++s) {
    if (input.shared_lattice[s].phase_id.text() == phase_id) return s;
  }
  return std::nullopt;
}

// The d-spacings of one shared cell's phase in one bank, with their
// derivatives by the cell's variables. d comes from one canonical sum of
// 1/d², so families that the lattice makes equal share their bits.
struct PhaseGeometry {
  // One entry per family, in the order of the phase's reflection IDs.
  std::vector<double> d_spacings;
  RowMajorMatrix derivatives;  // families × variables
  std::size_t lattice_entry = 0;
};

// Works from the current lattice variables, not from the stored cell, so the cell has to be
// checked again at each evaluation point before any d-spacing is formed from it.
std::expected<PhaseGeometry, PawleyError> phase_geometry(const TofSharedLatticePhase& shared,
                                                         std::span<const double> lattice_values,
                                                         const TofPawleyPhase& phase,
                                                         const profiles::TofInstrument& instrument,
                                                         std::size_t lattice_entry) {
  const auto cell = shared.parameterization.to_cell(lattice_values);
  if (!cell) return wrapped(cell.error());
  if (auto inside = shared.validate_cell(*cell); !inside) return wrapped(inside.error());
  auto geometry = tof_lattice_geometry(shared.parameterization, *cell, phase.hkl, instrument);
  if (!geometry) return wrapped(geometry.error());
  // The derivatives come from the general lattice geometry in either case; only the d-spacings are
  // replaced by the canonical ones, and when those are unavailable the geometry's own values stand
  // in.
  auto canonical = canonical_d_spacings(*cell, phase.hkl);
  return PhaseGeometry{canonical ? std::move(*canonical) : std::move(geometry->d_spacings),
                       std::move(geometry->d_spacing_derivatives), lattice_entry};
}

struct CoincidentMember {
  PawleyReflectionIdentity identity;
  double intensity = 0.0;
};

// The columns are addressed by table entry and sized once for the whole table, while the other
// arrays grow bank by bank. After bank b each of them must hold exactly the samples up to the next
// offset.
struct Workspace {
  std::size_t samples = 0;
  std::vector<PawleyColumn> columns;
  std::vector<double> observed;
  std::vector<double> sigma;
  std::vector<std::uint8_t> included;
};

// One bank's share of the evaluation, appended to `out` and `work`.
std::expected<void, PawleyError> evaluate_bank(const TofPawleyInput& input, std::size_t b, std::size_t offset,
                                               const BankLayout& entries, const TableLayout& layout,
                                               std::span<const double> values, const PawleyOptions& options,
                                               const execution::ExecutionContext& execution, PawleyEvaluation& out,
                                               Workspace& work) {
  const TofPawleyBank& bank = input.banks[b];
  const std::vector<double>& tof = bank.pattern.tof_us();
  const std::size_t m = tof.size();
  const std::size_t n = work.samples;

  // The profile is taken from the table values, so a refined or constrained coefficient takes
  // effect here; bank.instrument itself is not read.
  profiles::TofInstrument::Coefficients coefficients{};
  std::copy_n(values.begin() + static_cast<std::ptrdiff_t>(entries.profile), coefficients.size(),
              coefficients.begin());
  const auto instrument = profiles::TofInstrument::from_values(coefficients);
  if (!instrument) return wrapped(instrument.error());

  // Both arrays run over the families of all phases in bank order. The accumulation numbers its
  // reflections the same way, which is what the running family index below relies on.
  std::vector<double> d;
  std::vector<double> intensities;
  std::vector<std::optional<PhaseGeometry>> geometries(bank.phases.size());
  for (std::size_t p = 0; p < bank.phases.size(); ++p) {
    const TofPawleyPhase& phase = bank.phases[p];
    // A phase with a shared cell gets its d-spacings from the lattice variables; for any other
    // phase they are constants of the input and no lattice column is touched.
    if (const auto s = shared_cell_of(input, phase.id)) {
      const TofSharedLatticePhase& shared = input.shared_lattice[*s];
      const std::span<const double> lattice_values(values.data() + layout.lattice[*s],
                                                   shared.parameterization.variable_count());
      auto geometry = phase_geometry(shared, lattice_values, phase, *instrument, layout.lattice[*s]);
      if (!geometry) return std::unexpected(std::move(geometry.error()));
      d.insert(d.end(), geometry->d_spacings.begin(), geometry->d_spacings.end());
      geometries[p] = std::move(*geometry);
    } else {
      d.insert(d.end(), phase.d_spacing_angstrom.begin(), phase.d_spacing_angstrom.end());
    }
    const double* intensity = values.data() + entries.intensity[p];
    intensities.insert(intensities.end(), intensity, intensity + phase.reflection_ids.size());
  }
  // The minimum and maximum exist because validation refuses a bank without phases and a phase
  // without families. The calibration has to rise over the whole span, otherwise two d-spacings of
  // this bank could fall on the same time of flight.
  const auto [dmin, dmax] = std::ranges::minmax(d);
  if (!tof_calibration_increasing(*instrument, dmin, dmax)) {
    return std::unexpected(fail("TOF calibration must be increasing over the retained d-spacing domain"));
  }

  const auto grid = profiles::GridView::create(tof);
  if (!grid) return wrapped(grid.error());
  auto accumulated =
      profiles::accumulate_tof_batch_with_context(*grid, d, intensities, options.support_fwhm, input.tail_log,
                                                  *instrument, execution);
  if (!accumulated) return wrapped(accumulated.error());
  const profiles::Accumulation& accumulation = *accumulated;
  // The loops below index these arrays by raw offsets, so their shape is settled first: m samples
  // per global parameter, at least the profile coefficients, and two local derivatives per support
  // row.
  if (!accumulation.global_jacobian || accumulation.global_jacobian->parameter_count < profiles::kTofCoefficientCount ||
      accumulation.global_jacobian->sample_count != m || accumulation.local_parameter_count != kTofLocalWidth) {
    return std::unexpected(fail("missing TOF derivatives"));
  }

  const std::optional<model::PatternMask>& mask = bank.pattern.mask();
  std::map<std::uint64_t, std::vector<CoincidentMember>> coincident;  // by the bits of d
  std::size_t family = 0;
  for (std::size_t p = 0; p < bank.phases.size(); ++p) {
    const TofPawleyPhase& phase = bank.phases[p];
    const std::string owner = tof_pawley::owner(bank.id, phase.id);
    for (std::size_t r = 0; r < phase.reflection_ids.size(); ++r, ++family) {
      // Support rows of all families are stored end to end. With offsets 0, 40, 65, family 1 owns
      // rows 40 to 64, that is 25 samples beginning at its support start within the bank.
      const std::size_t first_row = accumulation.support_offsets[family];
      const std::size_t rows = accumulation.support_offsets[family + 1] - first_row;
      const std::size_t start = accumulation.support_starts[family];
      const double* local = accumulation.local_jacobian.data() + first_row * kTofLocalWidth;
      PawleyColumn& column = work.columns[entries.intensity[p] + r];
      // The column holds only the support of the peak, shifted from the bank's own axis to the
      // concatenated one.
      column.start = offset + start;
      column.values.resize(rows);
      bool seen = false;
      for (std::size_t k = 0; k < rows; ++k) {
        column.values[k] = local[k * kTofLocalWidth];
        // Judged by the derivative and not by the peak height, so a family whose intensity is zero
        // still counts as observed as long as its profile reaches an included sample.
        seen = seen || ((!mask || (*mask)[start + k] != 0) && column.values[k] != 0.0);
      }
      if (const std::optional<PhaseGeometry>& geometry = geometries[p]) {
        // Chain rule: ∂y/∂variable = ∂y/∂d · ∂d/∂variable. A slope of 4 and a d derivative of 0.5
        // add 2 to the sample. The contributions are added because all families of the phase, and
        // all banks observing the cell, share these columns.
        for (std::size_t k = 0; k < rows; ++k) {
          const double slope = local[k * kTofLocalWidth + 1];
          for (std::size_t j = 0; j < geometry->derivatives.columns; ++j) {
            PawleyColumn::add_global(work.columns[geometry->lattice_entry + j], slope * geometry->derivatives(r, j),
                                     offset + start + k, n);
          }
        }
      }
      PawleyReflectionIdentity identity{owner, phase.reflection_ids[r]};
      // Unobserved families stay out of the coincident groups, so a group lists only families that
      // reach included data.
      if (!seen) {
        out.unobserved_reflections.push_back(std::move(identity));
      } else {
        coincident[std::bit_cast<std::uint64_t>(d[family])].push_back({std::move(identity), intensities[family]});
      }
      // Done for unobserved families too, which keeps positions parallel to intensities.
      const auto peak = profiles::TofProfileParameters::from_instrument(*instrument, d[family]);
      if (!peak) return wrapped(peak.error());
      out.positions.push_back(peak->position_us);
    }
  }
  // The map is local to the bank, so equal d-spacings in different banks never form a group, while
  // those of different phases in one bank do. As d is positive, ordering by its bits is ordering
  // by d, and the groups come out in ascending d-spacing.
  for (auto& [bits, members] : coincident) {
    if (members.size() < 2) continue;
    PawleyCoincidentGroup group;
    // Negative zero is the neutral start of a floating-point sum: a group whose members are all
    // -0.0 keeps that sign, which a start of +0.0 would lose.
    double intensity = -0.0;
    for (CoincidentMember& member : members) {
      group.members.push_back(std::move(member.identity));
      intensity += member.intensity;
    }
    group.intensity = intensity;
    out.coincident_groups.push_back(std::move(group));
  }

  // Unlike the local derivatives, these are stored parameter by parameter: coefficient k fills the
  // m values from k·m on, and its column covers the whole bank.
  const std::vector<double>& global = accumulation.global_jacobian->values;
  for (std::size_t k = 0; k < profiles::kTofCoefficientCount; ++k) {
    const auto first = global.begin() + static_cast<std::ptrdiff_t>(k * m);
    work.columns[entries.profile + k] = PawleyColumn{std::vector<double>(first, first + static_cast<std::ptrdiff_t>(m)),
                                                     offset};
  }

  // The fixed background of the pattern is the base and the refinable terms are added to it. Being
  // linear in its coefficients, the background has the basis functions themselves as derivatives.
  std::vector<double> background = bank.pattern.background_y();
  if (bank.background) {
    const auto basis = bank.background->basis(tof);
    if (!basis) return wrapped(basis.error());
    for (std::size_t k = 0; k < basis->columns; ++k) {
      const double coefficient = values[entries.background + k];
      PawleyColumn& column = work.columns[entries.background + k];
      column.start = offset;
      column.values.resize(m);
      for (std::size_t i = 0; i < m; ++i) {
        column.values[i] = (*basis)(i, k);
        background[i] += coefficient * column.values[i];
      }
    }
  }

  const std::optional<std::vector<double>>& observed = bank.pattern.observed_y();
  if (!observed) return std::unexpected(fail("TOF Pawley requires observations"));
  for (std::size_t i = 0; i < m; ++i) out.calculated_y.push_back(accumulation.values[i] + background[i]);
  out.background_y.insert(out.background_y.end(), background.begin(), background.end());
  out.intensities.insert(out.intensities.end(), intensities.begin(), intensities.end());
  work.observed.insert(work.observed.end(), observed->begin(), observed->end());
  const std::optional<std::vector<double>>& uncertainty = bank.pattern.uncertainty();
  if (uncertainty) {
    work.sigma.insert(work.sigma.end(), uncertainty->begin(), uncertainty->end());
  } else {
    // Unit σ keeps the array aligned with the samples. With uncertainty weighting on, this is
    // reached only when no bank has σ, because evaluate() refuses a mixture.
    work.sigma.insert(work.sigma.end(), m, 1.0);
  }
  if (mask) {
    work.included.insert(work.included.end(), mask->begin(), mask->end());
  } else {
    work.included.insert(work.included.end(), m, 1);
  }
  return {};
}

std::expected<PawleyEvaluation, PawleyError> evaluate(const TofPawleyInput& input, std::span<const double> free,
                                                     const PawleyOptions& options,
                                                     const execution::ExecutionContext& execution) {
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  auto transform = ConstraintTransform::create(input.parameters, input.constraints);
  if (!transform) return wrapped(transform.error());
  const auto values = transform->unpack_in_set_order(free, false);
  if (!values) return wrapped(values.error());

  // Filling in 1.0 for some banks would weigh them on a different scale from the others. Of three
  // banks, σ in none or in all three is accepted, σ in two is refused; with unit weights requested
  // the mixture does not matter.
  if (options.use_uncertainty) {
    const auto with_sigma = std::ranges::count_if(
        input.banks, [](const TofPawleyBank& bank) { return bank.pattern.uncertainty().has_value(); });
    if (with_sigma != 0 && static_cast<std::size_t>(with_sigma) != input.banks.size()) {
      return std::unexpected(fail(
          "TOF joint uncertainty weighting requires sigmas in every bank; supply them or select unit weights"));
    }
  }

  const TableLayout layout = layout_of(input);
  const std::vector<std::size_t> offsets = input.sample_offsets();
  const std::size_t n = offsets.back();
  const std::size_t parameter_count = input.parameters.size();
  // Table positions are cast to ptrdiff_t for iterator arithmetic, so the counts must fit the
  // signed type as well.
  constexpr auto kSignedLimit = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
  const auto count = tof_pawley_workspace_elements(n, parameter_count, free.size(), layout.families);
  if (parameter_count > kSignedLimit || layout.families > kSignedLimit || !count) {
    return std::unexpected(fail("allocation overflow"));
  }
  if (*count > options.max_elements) return std::unexpected(fail("TOF Pawley workspace element limit exceeded"));

  PawleyEvaluation out;
  Workspace work{n, PawleyColumn::from_elem(parameter_count), {}, {}, {}};
  out.calculated_y.reserve(n);
  out.background_y.reserve(n);
  out.intensities.reserve(layout.families);
  out.positions.reserve(layout.families);
  work.observed.reserve(n);
  work.sigma.reserve(n);
  work.included.reserve(n);
  // offsets[b] equals the number of samples appended so far, which ties the columns of bank b to
  // its part of calculated_y, observed, σ and mask.
  for (std::size_t b = 0; b < input.banks.size(); ++b) {
    auto added = evaluate_bank(input, b, offsets[b], layout.banks[b], layout, *values, options, execution, out, work);
    if (!added) return std::unexpected(std::move(added.error()));
  }

  const auto derivatives = transform->derivative_matrix();
  if (!derivatives) return wrapped(derivatives.error());
  auto jacobian = PawleyJacobian::create(n, free.size(), std::move(work.columns), derivatives->values);
  if (!jacobian) return std::unexpected(std::move(jacobian.error()));
  out.jacobian_operator = std::move(*jacobian);

  // Weights of 1 and 0 restrict the norms to included samples, so a variable that acts only on
  // masked samples has norm 0 and is listed as inactive.
  std::vector<double> inclusion(n);
  for (std::size_t i = 0; i < n; ++i) inclusion[i] = work.included[i] ? 1.0 : 0.0;
  const auto norms = out.jacobian_operator.column_norms(inclusion);
  if (!norms) return std::unexpected(norms.error());
  for (std::size_t j = 0; j < norms->size(); ++j) {
    if ((*norms)[j] == 0.0) out.inactive_columns.push_back(j);
  }

  // Inactive variables are not counted as fitted: with 6 free variables of which 1 is inactive,
  // the statistics are computed for 5.
  auto residuals = evaluate_residual_arrays(n, work.observed, work.sigma, work.included, out.calculated_y,
                                            free.size() - out.inactive_columns.size(), options.use_uncertainty);
  if (!residuals) return wrapped(residuals.error());
  take_residuals(out, std::move(*residuals));

  if (options.solver == PawleySolverKind::Dense) {
    auto dense = out.jacobian_operator.materialize(options.max_elements);
    if (!dense) return std::unexpected(std::move(dense.error()));
    out.jacobian = std::move(*dense);
  }
  return out;
}

}  // namespace

// For 1000 samples, 20 entries, 5 free variables and 3 families this gives 1000·(2·28 + 40) +
// 8·100 + 16·25 = 97200. The builtins store a wrapped result and go on, so each overflow flag is
// collected and the total is used only if none was set.
std::optional<std::uint64_t> tof_pawley_workspace_elements(std::uint64_t samples, std::uint64_t parameters,
                                                           std::uint64_t free_count, std::uint64_t families) {
  std::uint64_t per_sample = 0;
  std::uint64_t total = 0;
  std::uint64_t term = 0;
  bool overflow = __builtin_add_overflow(parameters, free_count, &per_sample);
  overflow |= __builtin_add_overflow(per_sample, families, &per_sample);
  overflow |= __builtin_mul_overflow(per_sample, 2, &per_sample);
  overflow |= __builtin_add_overflow(per_sample, 40, &per_sample);
  overflow |= __builtin_mul_overflow(samples, per_sample, &total);
  overflow |= __builtin_mul_overflow(parameters, free_count, &term);
  overflow |= __builtin_mul_overflow(term, 8, &term);
  overflow |= __builtin_add_overflow(total, term, &total);
  overflow |= __builtin_mul_overflow(free_count, free_count, &term);
  overflow |= __builtin_mul_overflow(term, 16, &term);
  overflow |= __builtin_add_overflow(total, term, &total);
  if (overflow) return std::nullopt;
  return total;
}

bool tof_calibration_increasing(const profiles::TofInstrument& instrument, double dmin, double dmax) {
  using profiles::TofInstrumentParameter;
  const double difc = instrument[TofInstrumentParameter::Difc];
  const double difa = instrument[TofInstrumentParameter::Difa];
  const double difb = instrument[TofInstrumentParameter::Difb];
  const auto slope = [&](double d) { return difc + 2.0 * difa * d - difb / (d * d); };
  if (dmin <= dmax && (slope(dmin) <= 0.0 || slope(dmax) <= 0.0)) return false;
  // The slope has its only interior extremum where 2·difa + 2·difb/d³ = 0. With difc = -7, difa =
  // 1, difb = -8 over [1, 4] the ends give 3 and 1.5, yet at d = 2 the slope is -1, so testing the
  // ends alone would accept a falling calibration. For difa = 0 the quotient is infinite or NaN,
  // no inner point is tested, and the ends suffice because the slope is then monotonic.
  const double turning = std::cbrt(-difb / difa);
  return !(dmin <= turning && turning <= dmax && slope(turning) <= 0.0);
}

// The handler spans the whole evaluation, so running out of memory in any bank comes back as an
// error value; other exceptions pass through.
std::expected<PawleyEvaluation, PawleyError> evaluate_tof_pawley(const TofPawleyInput& input,
                                                                std::span<const double> free,
                                                                const PawleyOptions& options,
                                                                const execution::ExecutionContext& execution) try {
  return evaluate(input, free, options, execution);
} catch (const std::bad_alloc&) {
  return std::unexpected(PawleyError::allocation_failed());
}

}  // namespace velkarinth::workflows
