/*
 * Evaluates the complete Rietveld objective and its derivatives at one fixed parameter state.
 * Construction obtains a calculation and, by two of its three routes, a dense block of structural
 * derivative columns; instrument, sample-physics and background columns are then appended to
 * columns_ as pairs of complete index and samples. tangent_pattern and vjp are the forward and
 * transposed products, and both join the structural part with columns_. The normal product and the
 * gradient run through them with the weights applied in between, while free_linearization uses the
 * forward product to project the dense form onto the free parameters.
 */
#include "workflows/rietveld/rietveld_general_objective.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <new>
#include <string>
#include <string_view>

#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/sample_physics/sample_physics_model.hpp"

namespace velkarinth::workflows {
namespace {

using Error = RietveldGeneralObjectiveError;
using Kind = Error::Kind;
using ParameterKind = RietveldGeneralParameterError::Kind;
using Instrument = RietveldInstrumentParameter;

std::unexpected<Error> fail(Kind kind) { return std::unexpected(Error::of(kind)); }
std::unexpected<Error> fail(ParameterKind kind) { return std::unexpected(Error::parameter(kind)); }

// The sample-physics models whose derivative columns include the cell.
constexpr std::array<std::string_view, 2> kCellDependentModels = {"march_dollase", "stephens"};

using rietveld::dot;

// target[t] += factor·source[t] over the shorter length.
void add_scaled(std::span<double> target, std::span<const double> source, double factor) {
  const std::size_t count = std::min(target.size(), source.size());
  for (std::size_t t = 0; t < count; ++t) target[t] += source[t] * factor;
}

// Row `row` of a phase's global Jacobian, n samples: MissingGlobalDerivatives
// without one, GlobalDerivativeShape unless (row + 1)·n values exist.
std::expected<std::span<const double>, Error> global_row(const engine::StructuralPatternResult& pattern,
                                                         std::size_t row, std::size_t n) {
  const auto& global = pattern.accumulation.global_jacobian;
  if (!global) return fail(Kind::MissingGlobalDerivatives);
  std::size_t end = 0;
  if (__builtin_mul_overflow(row + 1, n, &end) || global->values.size() < end) {
    return fail(Kind::GlobalDerivativeShape);
  }
  return std::span<const double>(global->values).subspan(row * n, n);
}

// The result at phase scale s from its unit-scale form: intensities, values,
// the position column of the local rows and the global Jacobian scale
// linearly.
void scale_result(engine::StructuralPatternResult& result, double s) {
  for (double& v : result.structure_factors.intensity) v *= s;
  auto& accumulation = result.accumulation;
  for (double& v : accumulation.values) v *= s;
  const std::size_t columns = accumulation.local_parameter_count;
  // The position entry of row r sits at r·columns + 1, so rows with fewer than two entries have
  // none. The test also keeps the division below from meeting zero columns, and an empty local
  // Jacobian simply gives no rows.
  if (columns >= 2) {
    const std::size_t rows = accumulation.local_jacobian.size() / columns;
    for (std::size_t r = 0; r < rows; ++r) accumulation.local_jacobian[r * columns + 1] *= s;
  }
  if (accumulation.global_jacobian) {
    for (double& v : accumulation.global_jacobian->values) v *= s;
  }
}

// A chain-rule entry of a sample-physics column: factor × the phase's
// engine row of column `name` goes into the complete index's column.
struct ChainEntry {
  std::string name;
  std::size_t phase;
  // Position among the complete parameters, the same number that heads a pair in columns_; several
  // entries may share it and are then summed.
  std::size_t index;
  double factor;
};

}  // namespace

std::expected<ScaleProfileBasis, RietveldGeneralObjectiveError> ScaleProfileBasis::create(
    const RietveldInput& input, const RietveldParameterLayout& layout, const RietveldCalculationOptions& options) try {
  // Works on a copy in which every phase has scale 1. Because a phase contributes y = s·p, its
  // unit profile p serves twice: multiplied by s it is the phase's pattern, and as it stands it is
  // ∂y/∂s.
  RietveldInput unit = input;
  for (RietveldPhase& phase : unit.phases) {
    auto definition = phase.definition();
    definition.scale = 1.0;
    auto rescaled = phase.with_definition(std::move(definition));
    if (!rescaled) return std::unexpected(Error::rietveld(std::move(rescaled.error())));
    phase = std::move(*rescaled);
  }
  auto calculation = calculate_rietveld_pattern(unit, options, engine::LocalRows::dropped);
  if (!calculation) return std::unexpected(Error::rietveld(std::move(calculation.error())));
  std::vector<double> profiles;
  // Profiles are laid out in the order of the structural parameter specs, not of the phases,
  // because the dense products read block k as the derivative by structural parameter k. With 1000
  // samples, the second spec's profile occupies values 1000 to 1999. The phase is therefore looked
  // up by the owner ID of the key, and a spec without a matching phase is an error.
  for (const ParameterSpec& spec : layout.structural().parameters().specs()) {
    const auto owner = std::ranges::find_if(calculation->phases, [&](const RietveldPhaseCalculation& phase) {
      return phase.phase_id.text() == spec.key().owner_id();
    });
    if (owner == calculation->phases.end()) {
      return std::unexpected(Error::rietveld(RietveldError::of(RietveldError::Kind::PhaseShapeMismatch)));
    }
    const auto& values = owner->pattern.accumulation.values;
    profiles.insert(profiles.end(), values.begin(), values.end());
  }
  // The patterns are moved out only after the loop above has copied their values. These results
  // stay in phase order, which is how new_cached pairs them with the phases of the input.
  std::vector<engine::StructuralPatternResult> results;
  results.reserve(calculation->phases.size());
  for (auto& phase : calculation->phases) results.push_back(std::move(phase.pattern));
  return ScaleProfileBasis(std::move(results), std::move(profiles));
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::rietveld(RietveldError::allocation_failure()));
}

bool ScaleProfileBasis::eligible(const RietveldInput& input, const RietveldParameterLayout& layout) {
  const std::size_t count = layout.parameter_count();
  std::size_t elements = 0;
  // Three scales over 5000 samples need 15000 dense elements. An empty layout, an overflowing
  // product or one above the limit makes the basis ineligible, which is an ordinary answer and not
  // an error.
  if (count == 0 || __builtin_mul_overflow(count, input.pattern.sample_count(), &elements) ||
      elements > kRietveldMaxDenseElements) {
    return false;
  }
  // The stored unit profiles are reused at later states, so nothing but phase scales may vary. One
  // lattice or width parameter would change the profiles themselves and leave the basis stale.
  return std::ranges::all_of(layout.parameters().specs(), [](const ParameterSpec& spec) {
    return spec.key().module() == "phase" && spec.key().name() == "scale";
  });
}

std::expected<PreparedGeneralRietveldObjective, RietveldGeneralObjectiveError>
PreparedGeneralRietveldObjective::new_cached(RietveldInput input, RietveldCalculationOptions options,
                                             RietveldParameterLayout layout, std::size_t max_dense_elements,
                                             std::shared_ptr<engine::StructuralPreparationCache> cache,
                                             const ScaleProfileBasis* basis) try {
  return new_cached(std::make_shared<const RietveldInput>(std::move(input)), std::move(options), std::move(layout),
                    max_dense_elements, std::move(cache), basis);
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::dense_out_of_memory());
}

std::expected<PreparedGeneralRietveldObjective, RietveldGeneralObjectiveError>
PreparedGeneralRietveldObjective::new_cached(std::shared_ptr<const RietveldInput> input,
                                             RietveldCalculationOptions options, RietveldParameterLayout layout,
                                             std::size_t max_dense_elements,
                                             std::shared_ptr<engine::StructuralPreparationCache> cache,
                                             const ScaleProfileBasis* basis) try {
  auto structural = PreparedRietveldObjective::new_cached(std::move(input), std::move(options), layout.structural(),
                                                          std::move(cache));
  if (!structural) return std::unexpected(Error::objective(std::move(structural.error())));
  // The input pointer was moved into the structural objective, so the reference is taken back from
  // there. It is used only before that objective is itself moved below; the append steps fetch the
  // input again.
  const RietveldInput& in = structural->input();
  const std::size_t n = in.pattern.sample_count();

  std::size_t dense_elements = 0;
  // Sizes the dense block before paying for it: structural parameter counts of 12 and 8 over 5000
  // samples give 100000 elements. An overflow is returned as an error and does not fall through to
  // the route without dense columns. A limit of zero skips the count, and the second test of the
  // limit below then rules out linearize().
  if (max_dense_elements > 0) {
    std::size_t natives = 0;
    for (const std::size_t count : structural->engine().structural_parameter_counts()) {
      if (__builtin_add_overflow(natives, count, &natives)) return std::unexpected(Error::dense_allocation_overflow());
    }
    if (__builtin_mul_overflow(natives, n, &dense_elements)) {
      return std::unexpected(Error::dense_allocation_overflow());
    }
  }

  std::optional<RietveldCalculation> calculation;
  std::optional<std::vector<double>> dense;
  // Chooses among three routes. A basis wins whatever the element limit is and needs only
  // rescaling and assembly. Without one, a block within the limit, equality included, is filled by
  // linearize(). Otherwise only the pattern is calculated and dense stays empty, which later sends
  // every structural product to the structural objective and makes free_linearization return
  // nothing.
  if (basis != nullptr) {
    // Copied because scale_result multiplies in place, while the basis must stay at unit scale for
    // the next state.
    std::vector<engine::StructuralPatternResult> results = basis->results();
    for (std::size_t i = 0; i < std::min(results.size(), in.phases.size()); ++i) {
      scale_result(results[i], in.phases[i].definition().scale);
    }
    auto assembled = assemble_rietveld_calculation(in, structural->options(), std::move(results));
    if (!assembled) return std::unexpected(Error::rietveld(std::move(assembled.error())));
    calculation = std::move(*assembled);
    // The profiles are not multiplied by the current scales: at s = 2.5 the pattern is 2.5·p, but
    // its derivative by s is still p.
    dense = basis->profiles();
  } else if (max_dense_elements > 0 && dense_elements <= max_dense_elements) {
    auto linear = structural->linearize();
    if (!linear) return std::unexpected(Error::objective(std::move(linear.error())));
    calculation = std::move(linear->calculation);
    dense = std::move(linear->jacobian);
  } else {
    auto calculated = calculate_rietveld_pattern(in, structural->options(), engine::LocalRows::dropped);
    if (!calculated) return std::unexpected(Error::rietveld(std::move(calculated.error())));
    calculation = std::move(*calculated);
  }

  PreparedGeneralRietveldObjective objective(std::move(*structural), std::move(layout), std::move(*calculation),
                                             std::move(dense), basis != nullptr);
  // The instrument columns go first so that a wavelength column is already present when the
  // sample-physics step looks for one to add its size term to. Each step can fail, and the
  // objective is returned only when all three have succeeded.
  if (auto added = objective.append_instrument_columns(); !added) return std::unexpected(std::move(added.error()));
  if (auto added = objective.append_sample_physics_columns(); !added) return std::unexpected(std::move(added.error()));
  if (auto added = objective.append_background_columns(); !added) return std::unexpected(std::move(added.error()));
  return objective;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::dense_out_of_memory());
}

std::expected<void, RietveldGeneralObjectiveError> PreparedGeneralRietveldObjective::append_instrument_columns() {
  const RietveldInput& in = input();
  const std::size_t n = sample_count();
  // The wavelength row exists only without a fixed spectrum, and every row after it moves up by
  // one when it does. Zero shift is then row 6 and the Bragg-Brentano displacement row 7; with a
  // fixed spectrum they are rows 5 and 6.
  const std::size_t monochromatic = in.fixed_spectrum ? 0 : 1;
  for (const auto& [member, index] : layout_.instrument()) {
    std::size_t row = 0;
    switch (member) {
      case Instrument::UDeg2: row = 0; break;
      case Instrument::VDeg2: row = 1; break;
      case Instrument::WDeg2: row = 2; break;
      case Instrument::XDeg: row = 3; break;
      case Instrument::YDeg: row = 4; break;
      case Instrument::WavelengthAngstrom:
        if (!monochromatic) return fail(ParameterKind::FixedSpectrumWavelength);
        row = 5;
        break;
      case Instrument::ZeroShiftDeg: row = 5 + monochromatic; break;
      case Instrument::SampleDisplacementMm:
        // The displacement rows exist only for their own geometry. Without this test the computed
        // number could select a row that belongs to another parameter.
        if (!in.position_correction.bragg_brentano) return fail(ParameterKind::PositionGeometryMismatch);
        row = 6 + monochromatic;
        break;
      case Instrument::DisplaceXMicrometre:
      case Instrument::DisplaceYMicrometre:
        if (!in.position_correction.debye_scherrer) return fail(ParameterKind::PositionGeometryMismatch);
        row = (member == Instrument::DisplaceXMicrometre ? 6 : 7) + monochromatic;
        break;
    }
    // An instrument parameter acts on every phase, so its column is the sum of the same row taken
    // from each phase's global Jacobian.
    std::vector<double> column(n, 0.0);
    for (const RietveldPhaseCalculation& phase : calculation_->phases) {
      const auto& global = phase.pattern.accumulation.global_jacobian;
      if (!global) return fail(Kind::MissingGlobalDerivatives);
      // The sample count must equal n exactly, since rows are cut at multiples of n and another
      // stride would mix neighbouring rows. global_row tests only that enough values exist.
      if (row >= global->parameter_count || global->sample_count != n) return fail(Kind::GlobalDerivativeShape);
      const auto values = global_row(phase.pattern, row, n);
      if (!values) return std::unexpected(values.error());
      add_scaled(column, *values, 1.0);
    }
    columns_.emplace_back(index, std::move(column));
  }
  return {};
}

std::expected<void, RietveldGeneralObjectiveError> PreparedGeneralRietveldObjective::append_sample_physics_columns() {
  const RietveldInput& in = input();
  const std::size_t n = sample_count();
  std::vector<ChainEntry> entries;
  // Parameters that correspond directly to an engine column need no chain rule, hence the factor
  // 1.
  for (const SamplePhysicsMapping& mapping : layout_.sample_physics()) {
    entries.push_back({mapping.name, mapping.phase, mapping.parameter, 1.0});
  }

  // Stays empty when the wavelength is not a parameter of the layout, and the size term further
  // down is then not needed.
  std::optional<std::size_t> wavelength_index;
  for (const auto& [member, index] : layout_.instrument()) {
    if (member == Instrument::WavelengthAngstrom) wavelength_index = index;
  }
  // The column names of every phase's resolved sample physics.
  std::vector<std::vector<std::string>> column_names;
  column_names.reserve(in.phases.size());
  for (std::size_t p = 0; p < in.phases.size(); ++p) {
    const RietveldPhase& phase = in.phases[p];
    auto resolved = phase.resolved_sample_physics(in.instrument, in.position_correction);
    if (!resolved) return std::unexpected(Error::rietveld(std::move(resolved.error())));
    const auto& names = column_names.emplace_back(std::move(resolved->parameter_names));

    std::vector<std::string_view> models;
    // Looks for the models in the resolved column names, so a phase without a cell-dependent model
    // skips the lattice work below entirely.
    for (const std::string_view model : kCellDependentModels) {
      const std::string prefix = std::string(model) + ".cell.";
      if (std::ranges::any_of(names, [&](const std::string& name) { return name.starts_with(prefix); })) {
        models.push_back(model);
      }
    }
    if (!models.empty()) {
      const auto& definition = phase.definition();
      const auto parameterization = LatticeParameterization::create(definition.space_group, definition.cell);
      if (!parameterization) return std::unexpected(Error::lattice(parameterization.error()));
      const auto values = parameterization->values_from_cell(definition.cell);
      if (!values) return std::unexpected(Error::lattice(values.error()));
      // The matrix holds the derivative of cell constant c by lattice variable l at the current
      // cell. It carries the models' cell columns over to the variables that are actually refined:
      // ∂y/∂v = Σ ∂y/∂c · ∂c/∂v.
      const auto jacobian = parameterization->cell_jacobian(*values);
      if (!jacobian) return std::unexpected(Error::lattice(jacobian.error()));
      const auto& variables = parameterization->names();
      const auto& specs = layout_.parameters().specs();
      for (std::size_t index = 0; index < specs.size(); ++index) {
        const ParameterKey& key = specs[index].key();
        // Only this phase's lattice parameters matter, since its cell does not enter another
        // phase's columns.
        if (key.module() != "lattice" || key.owner_id() != phase.phase_id().text()) continue;
        const auto variable = std::ranges::find(variables, key.name());
        if (variable == variables.end()) return fail(Kind::GlobalDerivativeShape);
        const auto l = static_cast<std::size_t>(variable - variables.begin());
        for (const std::string_view model : models) {
          for (std::size_t c = 0; c < LATTICE_VARIABLE_NAMES.size(); ++c) {
            // One variable can drive several cell constants. If it sets a, b and c alike, its
            // three coefficients of 1 produce three entries with the same index, which the final
            // loop sums into one column.
            const double coefficient = (*jacobian)(c, l);
            if (coefficient == 0.0) continue;  // NaN is kept
            entries.push_back({std::string(model) + ".cell." + std::string(LATTICE_VARIABLE_NAMES[c]), p, index,
                               coefficient});
          }
        }
      }
    }

    // The Scherrer width is proportional to λ at fixed 2θ, which the
    // engine's wavelength row does not see: ∂y/∂λ gains Σ ∂y/∂Lᵢ·Lᵢ/λ, the
    // size row (∂y/∂D = Σ ∂y/∂Lᵢ·(−Lᵢ/D)) times −D/λ.
    if (wavelength_index && phase.sample_physics()) {
      auto listed = workflows::parameters(*phase.sample_physics());
      if (!listed) return std::unexpected(Error::rietveld(RietveldError::sample_physics(std::move(listed.error()))));
      for (const SamplePhysicsParameter& parameter : *listed) {
        // A size of 300 at a wavelength of 1.5 gives the factor −200. A size that is not finite is
        // left out, because its factor would spoil the whole wavelength column.
        if (parameter.name != kSizeParameterName || !std::isfinite(parameter.value)) continue;
        entries.push_back({parameter.name, p, *wavelength_index,
                           -parameter.value / in.instrument.wavelength_angstrom});
      }
    }
  }

  // Counts the optional rows that precede the sample-physics rows, on top of the six always there
  // (five profile rows and zero shift). Without a fixed spectrum, with Debye-Scherrer correction
  // and axial geometry, the shift is 1 + 2 + 2 = 5, so the first sample-physics row is 11. This
  // sum and the row numbers in append_instrument_columns describe the same layout and must change
  // together.
  const std::size_t shift = (in.fixed_spectrum ? 0 : 1) + (in.position_correction.bragg_brentano ? 1 : 0) +
                            (in.position_correction.debye_scherrer ? 2 : 0) + (in.axial_geometry ? 2 : 0);
  for (const ChainEntry& entry : entries) {
    if (entry.phase >= in.phases.size() || entry.phase >= calculation_->phases.size()) {
      return fail(Kind::GlobalDerivativeShape);
    }
    const auto& names = column_names[entry.phase];
    // The position of the name among the phase's resolved columns is its offset within the
    // sample-physics rows. A name not found there is reported as a shape error, since no row could
    // be chosen for it.
    const auto found = std::ranges::find(names, entry.name);
    if (found == names.end()) return fail(Kind::GlobalDerivativeShape);
    const auto s = static_cast<std::size_t>(found - names.begin());
    const auto row = global_row(calculation_->phases[entry.phase].pattern, 6 + shift + s, n);
    if (!row) return std::unexpected(row.error());
    // Adds to a column already stored for this index, whether it came from an earlier entry or
    // from the instrument step, so contributions to one parameter are accumulated.
    const auto merged =
        std::ranges::find_if(columns_, [&](const Column& column) { return column.first == entry.index; });
    if (merged != columns_.end()) {
      add_scaled(merged->second, *row, entry.factor);
    } else {
      std::vector<double> column(row->size());
      for (std::size_t t = 0; t < row->size(); ++t) column[t] = entry.factor * (*row)[t];
      columns_.emplace_back(entry.index, std::move(column));
    }
  }
  return {};
}

std::expected<void, RietveldGeneralObjectiveError> PreparedGeneralRietveldObjective::append_background_columns() {
  const auto& indices = layout_.background_indices();
  // Returning here first means an input without an analytical background is accepted as long as no
  // background parameter is asked for.
  if (indices.empty()) return {};
  const RietveldInput& in = input();
  if (!in.background) return fail(ParameterKind::BackgroundNotAnalytical);
  auto basis = in.background->basis(in.pattern.x_deg());
  if (!basis) {
    return std::unexpected(Error::parameter(RietveldGeneralParameterError::background(std::move(basis.error()))));
  }
  if (basis->columns != indices.size() || basis->rows != sample_count()) {
    return fail(Kind::BackgroundDerivativeShape);
  }
  // Basis column m serves unchanged as the derivative by coefficient m, as fits a background
  // linear in its coefficients. The shape test above guarantees that column m exists before it is
  // dereferenced.
  for (std::size_t m = 0; m < indices.size(); ++m) columns_.emplace_back(indices[m], *basis->column(m));
  return {};
}

// Multiplies samples by the full weight 1/σ²: a value of 6 with σ = 2 becomes 1.5. The mask is
// tested first, so σ is not read at excluded points. Mask and σ are indexed by the position in
// values, which therefore must not be longer than the pattern.
std::vector<double> PreparedGeneralRietveldObjective::weight_samples(std::span<const double> values) const {
  const auto& pattern = input().pattern;
  const auto& mask = pattern.mask();
  const auto& sigma = pattern.uncertainty();
  const bool weighted = options().use_uncertainty && sigma.has_value();
  std::vector<double> weights(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (mask && (*mask)[i] == 0) {
      weights[i] = 0.0;
    } else if (weighted) {
      weights[i] = values[i] / ((*sigma)[i] * (*sigma)[i]);
    } else {
      weights[i] = values[i];
    }
  }
  return weights;
}

// The square roots of the weights used in weight_samples, here 1/σ. They are applied to the
// Jacobian and to the residual separately, so a product of the two carries the full weight; the
// two functions must treat mask and σ alike.
std::vector<double> PreparedGeneralRietveldObjective::sample_scale() const {
  const auto& pattern = input().pattern;
  const auto& mask = pattern.mask();
  const auto& sigma = pattern.uncertainty();
  const bool weighted = options().use_uncertainty && sigma.has_value();
  std::vector<double> scale(pattern.sample_count());
  for (std::size_t i = 0; i < scale.size(); ++i) {
    if (mask && (*mask)[i] == 0) {
      scale[i] = 0.0;
    } else {
      scale[i] = weighted ? 1.0 / (*sigma)[i] : 1.0;
    }
  }
  return scale;
}

// Computes J·tangent and, if pattern is not null, also delivers the profile. The tangent is
// indexed below by complete parameter number, so it needs parameter_count() entries; jvp checks
// this and free_linearization sizes its direction accordingly.
std::expected<std::vector<double>, RietveldGeneralObjectiveError> PreparedGeneralRietveldObjective::tangent_pattern(
    std::span<const double> tangent, std::vector<double>* pattern) const {
  const std::size_t n = sample_count();
  auto structural_tangent = layout_.structural_direction(tangent);
  if (!structural_tangent) return std::unexpected(Error::parameter(std::move(structural_tangent.error())));
  std::vector<double> result;
  if (!dense_structural_) {
    auto product = structural_.jvp(*structural_tangent);
    if (!product) return std::unexpected(Error::objective(std::move(product.error())));
    if (pattern != nullptr) *pattern = std::move(product->first);
    result = std::move(product->second);
  } else {
    if (pattern != nullptr) *pattern = calculation_->profile_y;
    result.assign(n, 0.0);
    // Block k belongs to structural parameter k. The smaller of the two counts bounds the loop, so
    // neither the dense block nor the direction is read past its end.
    const std::size_t chunks = std::min(dense_structural_->size() / n, structural_tangent->size());
    for (std::size_t k = 0; k < chunks; ++k) {
      const double step = (*structural_tangent)[k];
      if (step == 0.0) continue;  // NaN is not skipped
      add_scaled(result, std::span<const double>(*dense_structural_).subspan(k * n, n), step);
    }
  }
  for (const auto& [index, column] : columns_) add_scaled(result, column, tangent[index]);
  return result;
}

std::expected<std::pair<std::vector<double>, std::vector<double>>, RietveldGeneralObjectiveError>
PreparedGeneralRietveldObjective::jvp(std::span<const double> tangent) const try {
  if (tangent.size() != parameter_count()) return fail(ParameterKind::CompleteLengthMismatch);
  std::vector<double> pattern;
  auto product = tangent_pattern(tangent, &pattern);
  if (!product) return std::unexpected(std::move(product.error()));
  return std::pair{std::move(pattern), std::move(*product)};
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::rietveld(RietveldError::allocation_failure()));
}

// The transpose of tangent_pattern: each parameter receives the dot product of its column with the
// sample weights. The structural part is computed in structural order and must be expanded to the
// complete order before the indices in columns_ apply.
std::expected<std::vector<double>, RietveldGeneralObjectiveError> PreparedGeneralRietveldObjective::vjp(
    std::span<const double> weights) const try {
  const std::size_t n = sample_count();
  if (weights.size() != n) return fail(Kind::SampleWeightLength);
  std::vector<double> structural_gradient;
  if (!dense_structural_) {
    auto product = structural_.vjp(weights);
    if (!product) return std::unexpected(Error::objective(std::move(product.error())));
    structural_gradient = std::move(*product);
  } else {
    const std::size_t chunks = std::min(layout_.structural().parameter_count(), dense_structural_->size() / n);
    structural_gradient.reserve(chunks);
    for (std::size_t k = 0; k < chunks; ++k) {
      structural_gradient.push_back(dot(std::span<const double>(*dense_structural_).subspan(k * n, n), weights));
    }
  }
  auto gradient = layout_.expand_structural_gradient(structural_gradient);
  if (!gradient) return std::unexpected(Error::parameter(std::move(gradient.error())));
  // Adding, not assigning, keeps the structural share of a parameter that also has a column here.
  for (const auto& [index, column] : columns_) (*gradient)[index] += dot(column, weights);
  return std::move(*gradient);
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::rietveld(RietveldError::allocation_failure()));
}

std::expected<std::vector<double>, RietveldGeneralObjectiveError> PreparedGeneralRietveldObjective::normal_product(
    std::span<const double> vector, double damping) const {
  // The finiteness test is needed besides the sign test, because NaN < 0 is false.
  if (!std::isfinite(damping) || damping < 0.0) return fail(Kind::InvalidDamping);
  // Forms JᵀWJ·v from right to left: forward product, weights, transposed product. No matrix over
  // the parameters is built, and jvp rejects a vector of the wrong length before the damping loop
  // uses it.
  auto forward = jvp(vector);
  if (!forward) return std::unexpected(std::move(forward.error()));
  auto product = vjp(weight_samples(forward->second));
  if (!product) return product;
  const std::size_t count = std::min(product->size(), vector.size());
  for (std::size_t i = 0; i < count; ++i) (*product)[i] += damping * vector[i];
  return product;
}

std::expected<std::pair<std::vector<double>, std::vector<double>>, RietveldGeneralObjectiveError>
PreparedGeneralRietveldObjective::gradient() const try {
  const auto& observed = input().pattern.observed_y();
  if (!observed) return std::unexpected(Error::rietveld(RietveldError::of(RietveldError::Kind::ObservationsRequired)));
  const auto& calculated = calculation_->calculated_y;
  const std::size_t count = std::min(calculated.size(), observed->size());
  std::vector<double> residual(count);
  // Calculated minus observed, so the result points uphill in the misfit and a descent step goes
  // against it. The pattern comes from the stored calculation and is returned with the gradient.
  for (std::size_t i = 0; i < count; ++i) residual[i] = calculated[i] - (*observed)[i];
  auto product = vjp(weight_samples(residual));
  if (!product) return std::unexpected(std::move(product.error()));
  return std::pair{calculated, std::move(*product)};
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::rietveld(RietveldError::allocation_failure()));
}

std::expected<std::optional<PreparedGeneralFreeLinearization>, RietveldGeneralObjectiveError>
PreparedGeneralRietveldObjective::free_linearization(const RowMajorMatrix& derivative_matrix) const try {
  // An empty optional is not a failure; it says that no dense columns are held, and the products
  // above remain usable.
  if (!dense_structural_) return std::nullopt;
  const std::size_t count = parameter_count();
  const std::size_t free = derivative_matrix.columns;
  std::size_t stored = 0;
  if (derivative_matrix.rows != count || __builtin_mul_overflow(count, free, &stored) ||
      derivative_matrix.values.size() != stored) {
    return fail(ParameterKind::CompleteLengthMismatch);
  }
  std::vector<double> point_scale = sample_scale();
  const std::size_t n = point_scale.size();
  std::size_t elements = 0;
  if (__builtin_mul_overflow(n, free, &elements)) return std::unexpected(Error::dense_allocation_overflow());
  std::vector<double> jacobian;
  jacobian.reserve(elements);
  std::vector<double> direction(count);
  for (std::size_t j = 0; j < free; ++j) {
    // Column j of the matrix tells how the complete parameters move with free parameter j. If the
    // first two of three parameters are tied, the direction (1, 1, 0) yields the sum of their two
    // derivative columns.
    for (std::size_t i = 0; i < count; ++i) direction[i] = derivative_matrix(i, j);
    auto column = tangent_pattern(direction, nullptr);
    if (!column) return std::unexpected(std::move(column.error()));
    const std::size_t scaled = std::min(column->size(), n);
    for (std::size_t t = 0; t < scaled; ++t) (*column)[t] *= point_scale[t];
    // Columns are stored one after another, n values each, which is the layout column() in the
    // linearization slices by.
    jacobian.insert(jacobian.end(), column->begin(), column->end());
  }
  // Uses the private constructor, which does not test lengths as create() does, so the loop above
  // must have appended exactly n values for each free parameter.
  return PreparedGeneralFreeLinearization(calculation_, std::move(jacobian), std::move(point_scale), free);
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::dense_out_of_memory());
}

}  // namespace velkarinth::workflows
