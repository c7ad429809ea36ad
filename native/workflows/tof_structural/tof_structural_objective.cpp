/*
 * Evaluates half the summed χ² of a structural TOF fit over several banks, together with its
 * derivatives. The factory builds the layout, background bases and profile memos once, and the
 * const methods then read them by bank index. The gradient weights the residuals of a fresh
 * calculation and passes them through the reverse product; the normal product chains a forward
 * product, the weighting and a reverse product, so no matrix is formed. Forward and reverse
 * products split the parameters alike into structural, scale, instrument and background parts, and
 * a change to one needs its transpose in the other. The column class gives the same Jacobian
 * column by column, as input for the dense normal matrix.
 */
#include "workflows/tof_structural/tof_structural_objective.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>
#include <utility>

namespace velkarinth::workflows {

namespace {

using Error = StructuralTofMultiBankError;
using Kind = Error::Kind;

std::unexpected<Error> fail(Kind kind) { return std::unexpected(Error::of(kind)); }
std::unexpected<Error> engine_failure(engine::StructuralTofError error) {
  return std::unexpected(Error::structural_tof(std::move(error)));
}

// The engine request of one bank: the phase's structure seen with the
// bank's grid, correction, angle, instrument and scale in place of the
// definition's placeholder scale, and the bank's profile memo. Borrows from
// all three.
class BankRequest {
 public:
  BankRequest(const StructuralTofMultiBankInput& input, const StructuralTofBank& bank,
              profiles::TofProfileMemo& memo)
      : definition_(input.phase.definition()), mask_(std::make_unique<bool[]>(definition_.anisotropic_mask.size())),
        request_{.correction_model = bank.correction,
                 .tof_us = bank.pattern.tof_us(),
                 .hkl = definition_.hkl,
                 .multiplicity = definition_.multiplicity,
                 .fractional_xyz = definition_.fractional_xyz,
                 .occupancy = definition_.occupancy,
                 .u_iso_angstrom2 = definition_.u_iso_angstrom2,
                 .anisotropic_mask = {},
                 .u_aniso_cif_angstrom2 = definition_.u_aniso_cif_angstrom2,
                 .scattering_species = definition_.scattering_species,
                 .scale = bank.scale,
                 .coordinate_tolerance = definition_.coordinate_tolerance,
                 .two_theta_deg = bank.two_theta_deg,
                 .instrument = bank.instrument,
                 .support_fwhm = input.support_fwhm,
                 .tail_log = input.tail_log,
                 .profile_memo = &memo},
        context_(input.execution.context()) {
    // The request takes the mask as a contiguous span of bool, so the flags are copied into an
    // array that this object owns. The span is valid for as long as the object holds that array.
    std::ranges::copy(definition_.anisotropic_mask, mask_.get());
    request_.anisotropic_mask = std::span<const bool>(mask_.get(), definition_.anisotropic_mask.size());
  }

  auto calculate() const {
    return engine::calculate_structural_tof_pattern_with_context(definition_.cell, definition_.space_group, request_,
                                                                 context_);
  }
  // The tangent runs over the engine's native parameters, not the layout's, and its last entry is
  // the bank scale.
  auto jvp(std::span<const double> tangent) const {
    return engine::calculate_structural_tof_pattern_jvp_with_context(definition_.cell, definition_.space_group,
                                                                     request_, tangent, context_);
  }
  // The result carries the native gradient, again with the scale last, and the pattern whose
  // accumulation supplies the instrument rows.
  auto vjp(std::span<const double> weights) const {
    return engine::calculate_structural_tof_pattern_vjp_with_context(definition_.cell, definition_.space_group,
                                                                     request_, weights, context_);
  }

 private:
  // Members initialise in declaration order. This one has to stay above mask_ and request_, whose
  // initialisers read it.
  const engine::StructuralPhaseDefinition& definition_;
  std::unique_ptr<bool[]> mask_;
  engine::StructuralTofRequest request_;
  const execution::ExecutionContext& context_;
};

// The 15 instrument columns of a bank's accumulation, N samples each.
std::expected<std::span<const double>, Error> instrument_jacobian(const engine::StructuralTofResult& result,
                                                                  std::size_t n) {
  // Values lie parameter after parameter: with n = 1000, parameter 3 covers entries 3000 to 3999.
  // The size check keeps the callers' subspans in range, and it also catches an n that does not
  // fit the accumulation.
  const auto& global = result.accumulation.global_jacobian;
  if (!global || global->parameter_count != profiles::kTofCoefficientCount ||
      global->values.size() != n * profiles::kTofCoefficientCount) {
    return fail(Kind::ShapeInvariant);
  }
  // The span borrows from the result, which the caller must keep alive while it reads columns.
  return std::span<const double>(global->values);
}

// Guards the basis(i, j) loops and the dereference of the optional. The basis needs exactly one
// column per background parameter, so a bank's Chebyshev coefficients are refined all together or
// not at all.
std::expected<void, Error> check_basis(const std::optional<TofChebyshevBasis>& basis, std::size_t n,
                                       std::size_t columns) {
  if (!basis || basis->rows != n || basis->columns != columns || basis->values.size() != n * columns) {
    return fail(Kind::ShapeInvariant);
  }
  return {};
}

}  // namespace

std::expected<std::vector<double>, StructuralTofMultiBankError> objective_weights(
    const StructuralTofBank& bank, const StructuralTofBankCalculation& calculation, bool use_uncertainty) {
  const auto& residuals = calculation.residuals;
  const auto& sigma = bank.pattern.uncertainty();
  const std::size_t n = bank.pattern.sample_count();
  // The loop below indexes these arrays without further checks, so a length mismatch has to end
  // here.
  if (residuals.included.size() != n || residuals.residual.size() != n || (sigma && sigma->size() != n)) {
    return fail(Kind::ShapeInvariant);
  }
  // There is no catch in this function: std::bad_alloc passes to the caller, and gradient turns it
  // into OutOfMemory. Points skipped below keep the 0 set here and so add nothing to the reverse
  // product.
  std::vector<double> weights(n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    if (residuals.included[i] == 0) continue;
    // This is the derivative of ½·r²/σ² by the calculated value. A residual of 2 with σ = 0.5
    // gives 2 / 0.25 = 8, and without uncertainties it stays 2.
    weights[i] = use_uncertainty && sigma ? residuals.residual[i] / ((*sigma)[i] * (*sigma)[i])
                                          : residuals.residual[i];
  }
  return weights;
}

std::expected<PreparedStructuralTofMultiBankObjective, StructuralTofMultiBankError>
PreparedStructuralTofMultiBankObjective::create(StructuralTofMultiBankInput input, StructuralTofProfileMemos memos,
                                                std::shared_ptr<const std::atomic<bool>> stop) try {
  // The flag goes into the input's execution because each bank request takes its context from
  // there. It has to be set before the input is moved into the objective.
  if (stop) input.execution = input.execution.with_stop_flag(std::move(stop));
  auto layout = StructuralTofMultiBankLayout::create(input);
  if (!layout) return std::unexpected(std::move(layout.error()));
  std::vector<std::optional<TofChebyshevBasis>> bases;
  bases.reserve(input.banks.size());
  for (const auto& bank : input.banks) {
    if (!bank.background) {
      // A bank without a background still gets an entry, which keeps bases_ indexed like the
      // banks.
      bases.emplace_back();
      continue;
    }
    // Evaluated once on the bank's own grid. The products later use the columns as the derivatives
    // of the pattern by the Chebyshev coefficients.
    auto basis = bank.background->basis(bank.pattern.tof_us());
    if (!basis) return std::unexpected(Error::tof_lebail(std::move(basis.error())));
    bases.emplace_back(std::move(*basis));
  }
  // Memos are looked up by bank index, so a list of another length is replaced as a whole, and
  // sharing with the objective that supplied it ends. The sized constructor builds the memos in
  // place, without moving one.
  if (!memos || memos->size() != input.banks.size()) {
    memos = std::make_shared<std::vector<profiles::TofProfileMemo>>(input.banks.size());
  }
  return PreparedStructuralTofMultiBankObjective(std::move(input), std::move(*layout), std::move(bases),
                                                 std::move(memos));
} catch (const std::bad_alloc&) {
  return fail(Kind::OutOfMemory);
}

std::expected<StructuralTofMultiBankCalculation, StructuralTofMultiBankError>
PreparedStructuralTofMultiBankObjective::calculate() const try {
  StructuralTofMultiBankCalculation out;
  out.banks.reserve(input_.banks.size());
  const std::size_t parameter_count = layout_.parameter_count();
  for (std::size_t b = 0; b < input_.banks.size(); ++b) {
    const auto& bank = input_.banks[b];
    auto result = BankRequest(input_, bank, (*memos_)[b]).calculate();
    if (!result) return engine_failure(std::move(result.error()));
    const auto& basis = bases_[b];
    // Null stands for a bank without a basis. The call is made for it too, because the background
    // may have a fixed part.
    auto background = background_values(bank, basis ? &*basis : nullptr);
    if (!background) return std::unexpected(std::move(background.error()));
    std::vector<double> profile = result->accumulation.values;
    // Initialisers run in order, so y copies the profile before profile_y takes it by move. If the
    // struct's fields changed places, y would be built from an emptied vector.
    StructuralTofBankCalculation calculation{.bank_id = bank.bank_id,
                                             .y = profile,
                                             .profile_y = std::move(profile),
                                             .background_y = std::move(*background),
                                             .tof = std::move(*result),
                                             .residuals = {}};
    const std::size_t n = std::min(calculation.y.size(), calculation.background_y.size());
    for (std::size_t i = 0; i < n; ++i) calculation.y[i] = calculation.profile_y[i] + calculation.background_y[i];

    // The pattern has to pass its own checks before its arrays are handed to the residual
    // evaluation. A failure is reported as a residual error that wraps the domain error.
    if (auto valid = bank.pattern.validate(); !valid) {
      return std::unexpected(Error::residual(ResidualError::domain(std::move(valid.error()))));
    }
    const auto& pattern = bank.pattern;
    using OptionalSpan = std::optional<std::span<const double>>;
    // The parameter must stay a reference: a by-value v would be destroyed on return and leave the
    // span dangling.
    const auto as_span = [](const std::optional<std::vector<double>>& v) {
      return v ? OptionalSpan(*v) : OptionalSpan();
    };
    const auto mask = pattern.mask() ? std::optional<std::span<const std::uint8_t>>(*pattern.mask()) : std::nullopt;
    auto residuals = evaluate_residual_arrays(pattern.sample_count(), as_span(pattern.observed_y()),
                                              as_span(pattern.uncertainty()), mask, calculation.y, parameter_count,
                                              input_.use_uncertainty);
    if (!residuals) return std::unexpected(Error::residual(std::move(residuals.error())));
    calculation.residuals = std::move(*residuals);
    // Two banks with χ² of 10 and 6 give 5 + 3 = 8.
    out.objective += 0.5 * calculation.residuals.chi_square;
    out.banks.push_back(std::move(calculation));
  }
  return out;
} catch (const std::bad_alloc&) {
  return fail(Kind::OutOfMemory);
}

// Chain rule: the derivative of ½χ² by the pattern comes from objective_weights, and vjp carries
// it back to the parameters. The engine runs twice per bank, in calculate and in vjp, both times
// with that bank's memo.
std::expected<StructuralTofMultiBankGradient, StructuralTofMultiBankError>
PreparedStructuralTofMultiBankObjective::gradient() const try {
  auto calculation = calculate();
  if (!calculation) return std::unexpected(std::move(calculation.error()));
  std::vector<std::vector<double>> weights;
  weights.reserve(input_.banks.size());
  for (std::size_t b = 0; b < input_.banks.size(); ++b) {
    auto w = objective_weights(input_.banks[b], calculation->banks[b], input_.use_uncertainty);
    if (!w) return std::unexpected(std::move(w.error()));
    weights.push_back(std::move(*w));
  }
  auto g = vjp(weights);
  if (!g) return std::unexpected(std::move(g.error()));
  return StructuralTofMultiBankGradient{std::move(*calculation), std::move(*g)};
} catch (const std::bad_alloc&) {
  return fail(Kind::OutOfMemory);
}

// Structural and scale entries of the direction go through the engine as one native tangent. The
// instrument and background contributions are linear and are added to its result afterwards.
std::expected<std::vector<StructuralTofMultiBankProduct>, StructuralTofMultiBankError>
PreparedStructuralTofMultiBankObjective::jvp(std::span<const double> direction) const try {
  if (direction.size() != layout_.parameter_count()) return fail(Kind::VectorLength);
  const std::size_t e = layout_.structural_parameter_count();
  // The slice passed to native_tangents has e entries, so a disagreement between the two layouts
  // is refused before the engine runs.
  if (e != layout_.structural().parameter_count()) {
    return std::unexpected(
        Error::rietveld_parameter(RietveldParameterError::of(RietveldParameterError::Kind::DirectionLengthMismatch)));
  }
  // Length of the native vector: 3 entries in fractional_xyz give 5·3 + 7 = 22, with the scale at
  // index 21. The column method below builds its vector by the same formula, so the two must
  // change together.
  const std::size_t native_count = 5 * input_.phase.definition().fractional_xyz.size() + 7;
  std::vector<StructuralTofMultiBankProduct> out;
  out.reserve(input_.banks.size());
  for (std::size_t b = 0; b < input_.banks.size(); ++b) {
    const auto& bank = input_.banks[b];
    const auto& mapping = layout_.bank_mappings()[b];
    // Built anew for each bank, because the scale entry is overwritten below. One shared vector
    // would carry a bank's scale tangent into a later bank that does not refine its scale.
    auto natives = layout_.structural().native_tangents(direction.first(e));
    if (!natives) return std::unexpected(Error::rietveld_parameter(std::move(natives.error())));
    if (natives->size() != 1 || natives->front().size() != native_count) return fail(Kind::ShapeInvariant);
    auto& tangent = natives->front();
    if (mapping.scale_parameter) tangent.back() = direction[*mapping.scale_parameter];

    auto result = BankRequest(input_, bank, (*memos_)[b]).jvp(tangent);
    if (!result) return engine_failure(std::move(result.error()));
    std::vector<double> values = std::move(result->pattern_tangent);
    const std::size_t n = values.size();
    // Fetched even when the bank refines no instrument parameter, so a missing or misshapen
    // accumulation Jacobian fails in either case.
    auto jacobian = instrument_jacobian(result->pattern, n);
    if (!jacobian) return std::unexpected(std::move(jacobian.error()));
    for (const auto& [parameter, position] : mapping.instrument_parameters) {
      // The enum value of the parameter is its column index in the accumulation, while position is
      // its place in the layout's vector. Mixing them up would read a wrong column without an
      // error.
      const auto column = jacobian->subspan(static_cast<std::size_t>(parameter) * n, n);
      const double v = direction[position];
      for (std::size_t i = 0; i < n; ++i) values[i] += column[i] * v;
    }
    const auto& positions = mapping.background_parameters;
    // Without refined coefficients the basis may be absent, which check_basis would refuse, so the
    // check belongs inside this branch.
    if (!positions.empty()) {
      if (auto valid = check_basis(bases_[b], n, positions.size()); !valid) return std::unexpected(valid.error());
      const auto& basis = *bases_[b];
      for (std::size_t i = 0; i < n; ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < positions.size(); ++j) sum += basis(i, j) * direction[positions[j]];
        values[i] += sum;
      }
    }
    const auto& basis = bases_[b];
    auto background = background_values(bank, basis ? &*basis : nullptr);
    if (!background) return std::unexpected(std::move(background.error()));
    std::vector<double> y = std::move(result->pattern.accumulation.values);
    // The product also returns the full pattern, profile plus background, so a caller gets y and
    // its tangent from one engine run.
    for (std::size_t i = 0; i < std::min(y.size(), background->size()); ++i) y[i] += (*background)[i];
    out.push_back({bank.bank_id, std::move(y), std::move(values)});
  }
  return out;
} catch (const std::bad_alloc&) {
  return fail(Kind::OutOfMemory);
}

// The transpose of jvp: each loop here mirrors one there, with sums over points in place of sums
// over parameters. Contributions accumulate over the banks in a single vector.
std::expected<std::vector<double>, StructuralTofMultiBankError> PreparedStructuralTofMultiBankObjective::vjp(
    std::span<const std::vector<double>> weights) const try {
  if (weights.size() != input_.banks.size()) return fail(Kind::WeightVectorCount);
  std::vector<double> g(layout_.parameter_count(), 0.0);
  const std::size_t e = layout_.structural_parameter_count();
  for (std::size_t b = 0; b < input_.banks.size(); ++b) {
    const auto& w = weights[b];
    // The length comes from the weights, not from the pattern. If the engine lets a wrong length
    // through, instrument_jacobian refuses it before w is read against a column.
    const std::size_t n = w.size();
    const auto& mapping = layout_.bank_mappings()[b];
    auto result = BankRequest(input_, input_.banks[b], (*memos_)[b]).vjp(w);
    if (!result) return engine_failure(std::move(result.error()));
    // The layout takes a list of native gradients, which here has one element. It is a view, so
    // result must outlive the projection.
    const std::span<const double> native[] = {result->gradient};
    auto projected = layout_.structural().project_native_gradients(native);
    if (!projected) return std::unexpected(Error::rietveld_parameter(std::move(projected.error())));
    // Structural parameters take the first e places of the layout, so the projected entries add at
    // their own index. Every bank adds to the same places because the phase is shared.
    for (std::size_t i = 0; i < std::min({e, projected->size(), g.size()}); ++i) g[i] += (*projected)[i];
    if (mapping.scale_parameter) {
      if (result->gradient.empty()) return fail(Kind::ShapeInvariant);
      // The counterpart of tangent.back() in jvp. A bank with a fixed scale skips this, and its
      // scale derivative is dropped.
      g[*mapping.scale_parameter] += result->gradient.back();
    }
    auto jacobian = instrument_jacobian(result->pattern, n);
    if (!jacobian) return std::unexpected(std::move(jacobian.error()));
    for (const auto& [parameter, position] : mapping.instrument_parameters) {
      const auto column = jacobian->subspan(static_cast<std::size_t>(parameter) * n, n);
      double sum = 0.0;
      // A column {1, 2} with weights {3, 4} adds 1·3 + 2·4 = 11 to the parameter's entry.
      for (std::size_t i = 0; i < n; ++i) sum += column[i] * w[i];
      g[position] += sum;
    }
    const auto& positions = mapping.background_parameters;
    if (!positions.empty()) {
      if (auto valid = check_basis(bases_[b], n, positions.size()); !valid) return std::unexpected(valid.error());
      const auto& basis = *bases_[b];
      for (std::size_t j = 0; j < positions.size(); ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += basis(i, j) * w[i];
        g[positions[j]] += sum;
      }
    }
  }
  return g;
} catch (const std::bad_alloc&) {
  return fail(Kind::OutOfMemory);
}

std::expected<std::vector<double>, StructuralTofMultiBankError> PreparedStructuralTofMultiBankObjective::normal_product(
    std::span<const double> direction, double damping) const try {
  // Tested first, so a bad λ costs no engine run. NaN and infinity fail isfinite, while zero is
  // allowed and gives the undamped product.
  if (!(std::isfinite(damping) && damping >= 0.0)) return fail(Kind::InvalidDamping);
  auto products = jvp(direction);
  if (!products) return std::unexpected(std::move(products.error()));
  std::vector<std::vector<double>> weighted;
  weighted.reserve(products->size());
  for (std::size_t b = 0; b < std::min(products->size(), input_.banks.size()); ++b) {
    // Turns J·v into W·J·v for the bank. It takes the same uncertainty flag as the gradient's
    // weights, so that matrix and gradient describe the same weighting.
    auto w = weighted_direction(input_.banks[b], (*products)[b].tangent, input_.use_uncertainty);
    if (!w) return std::unexpected(std::move(w.error()));
    weighted.push_back(std::move(*w));
  }
  auto r = vjp(weighted);
  if (!r) return std::unexpected(std::move(r.error()));
  // With λ = 0.5 a direction entry of 2 adds 1. Damping acts on the layout's parameters, after the
  // banks are summed, and so is applied once and not per bank.
  for (std::size_t i = 0; i < std::min(r->size(), direction.size()); ++i) (*r)[i] += damping * direction[i];
  return std::move(*r);
} catch (const std::bad_alloc&) {
  return fail(Kind::OutOfMemory);
}

// The index decides the route. A structural column takes a full forward product and returns early;
// otherwise the banks are searched, and the first one that fills its tangent ends the search. A
// scale, instrument or background parameter therefore has to belong to a single bank.
std::expected<ScaledJacobianColumn, StructuralTofMultiBankError> ScaledJacobianColumns::column(std::size_t j,
                                                                                               double scale) try {
  const auto& input = objective_.input_;
  const auto& layout = objective_.layout_;
  if (j >= layout.parameter_count()) return fail(Kind::VectorLength);
  ScaledJacobianColumn column;
  // One empty vector per bank; those the parameter does not reach stay empty.
  column.tangent.resize(input.banks.size());
  column.weighted.resize(input.banks.size());
  // Reads column.tangent[b], so it has to run after that tangent is filled.
  const auto weigh = [&](std::size_t b) -> std::expected<void, Error> {
    auto w = weighted_direction(input.banks[b], column.tangent[b], input.use_uncertainty);
    if (!w) return std::unexpected(std::move(w.error()));
    column.weighted[b] = std::move(*w);
    return {};
  };
  if (j < layout.structural_parameter_count()) {
    std::vector<double> direction(layout.parameter_count(), 0.0);
    direction[j] = scale;
    auto products = objective_.jvp(direction);
    if (!products) return std::unexpected(std::move(products.error()));
    for (std::size_t b = 0; b < std::min(products->size(), input.banks.size()); ++b) {
      column.tangent[b] = std::move((*products)[b].tangent);
      if (auto weighted = weigh(b); !weighted) return std::unexpected(std::move(weighted.error()));
    }
    return column;
  }
  for (std::size_t b = 0; b < std::min(input.banks.size(), layout.bank_mappings().size()); ++b) {
    const auto& mapping = layout.bank_mappings()[b];
    const std::size_t n = input.banks[b].pattern.sample_count();
    auto& tangent = column.tangent[b];
    // An empty optional compares unequal to any index, so a bank with a fixed scale does not
    // match.
    if (mapping.scale_parameter == j) {
      // A tangent with nothing but its scale entry set, which spares the other banks an engine
      // run.
      std::vector<double> native(5 * input.phase.definition().fractional_xyz.size() + 7, 0.0);
      native.back() = scale;
      auto result = BankRequest(input, input.banks[b], (*objective_.memos_)[b]).jvp(native);
      if (!result) return engine_failure(std::move(result.error()));
      tangent = std::move(result->pattern_tangent);
    }
    for (const auto& [parameter, position] : mapping.instrument_parameters) {
      if (position != j) continue;
      // The calculation is kept per bank, since one run holds the columns of all its instrument
      // parameters. It stays usable because the objective's methods do not change its input after
      // creation.
      if (!calculated_[b]) {
        auto result = BankRequest(input, input.banks[b], (*objective_.memos_)[b]).calculate();
        if (!result) return engine_failure(std::move(result.error()));
        calculated_[b] = std::move(*result);
      }
      auto jacobian = instrument_jacobian(*calculated_[b], n);
      if (!jacobian) return std::unexpected(std::move(jacobian.error()));
      const auto values = jacobian->subspan(static_cast<std::size_t>(parameter) * n, n);
      tangent.resize(n);
      for (std::size_t i = 0; i < n; ++i) tangent[i] = values[i] * scale;
    }
    const auto& positions = mapping.background_parameters;
    if (const auto found = std::ranges::find(positions, j); found != positions.end()) {
      if (auto valid = check_basis(objective_.bases_[b], n, positions.size()); !valid) {
        return std::unexpected(valid.error());
      }
      // The place within the bank's list is the basis column: with positions {12, 13, 14}, j = 13
      // gives k = 1.
      const auto k = static_cast<std::size_t>(found - positions.begin());
      tangent.resize(n);
      for (std::size_t i = 0; i < n; ++i) tangent[i] = (*objective_.bases_[b])(i, k) * scale;
    }
    // A filled tangent marks the bank that owns j.
    if (!tangent.empty()) {
      if (auto weighted = weigh(b); !weighted) return std::unexpected(std::move(weighted.error()));
      return column;
    }
  }
  // Reached when j is within the layout but no bank's mapping names it, which means that the
  // layout and its mappings disagree.
  return fail(Kind::ShapeInvariant);
} catch (const std::bad_alloc&) {
  return fail(Kind::OutOfMemory);
}

// Plain sums over stored columns, with no engine call. For 3 columns it forms 6 sums instead of 9.
std::vector<double> scaled_normal_matrix(std::span<const ScaledJacobianColumn> columns) {
  const std::size_t p = columns.size();
  std::vector<double> a(p * p, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = i; j < p; ++j) {
      double sum = 0.0;
      // A bank that either column does not reach has an empty vector there, so the inner loop runs
      // zero times and the bank adds 0.
      for (std::size_t b = 0; b < std::min(columns[i].tangent.size(), columns[j].weighted.size()); ++b) {
        const auto& c = columns[i].tangent[b];
        const auto& w = columns[j].weighted[b];
        // Each bank is summed on its own before it joins the total. Floating-point addition is not
        // associative, so folding both loops into one sum could change the last bits of the
        // matrix.
        double bank = 0.0;
        for (std::size_t t = 0; t < std::min(c.size(), w.size()); ++t) bank += c[t] * w[t];
        sum += bank;
      }
      // With p = 3, the pair (0, 2) fills entries 2 and 6; on the diagonal both writes hit the
      // same entry.
      a[i * p + j] = sum;
      a[j * p + i] = sum;
    }
  }
  return a;
}

}  // namespace velkarinth::workflows
