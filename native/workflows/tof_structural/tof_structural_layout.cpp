/*
 * Turns a structural TOF request into one flat parameter vector and writes a changed vector back
 * into a new request. create() puts the structural parameters of the phase first, appends the
 * refined parameters of each bank in bank order, and records their positions with a snapshot of
 * what must not change. apply_value_change() compares a request with that snapshot, checks both
 * vectors, passes their leading part to the structural layout and sets the bank values by recorded
 * position. Positions therefore have a meaning only for requests that keep the same contract.
 */
#include "workflows/tof_structural/tof_structural_layout.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <fmt/format.h>
#include <limits>
#include <new>

namespace velkarinth::workflows {

namespace {

using Error = StructuralTofMultiBankError;
using Kind = Error::Kind;

std::unexpected<Error> fail(Kind kind) { return std::unexpected(Error::of(kind)); }
// Wraps the error of a key, spec or parameter set as the Parameter kind, so its own payload is
// kept.
std::unexpected<Error> parameter_failure(ParameterError error) {
  return std::unexpected(Error::parameter(std::move(error)));
}

// 2⁻²⁶: the smallest scale of an instrument coefficient, whatever its value
// and bounds.
constexpr double kMinimumInstrumentScale = 1.4901161193847656e-8;

// Checks run in the order key, bounds, spec, and the first failure is returned. The owner part of
// the key is the bank ID, which tells apart parameters of the same name in different banks.
std::expected<ParameterSpec, Error> make_spec(std::string module, const model::RecordId& owner, std::string name,
                                              std::string unit, double value, double lower, double upper,
                                              double scale) {
  auto key = ParameterKey::create(std::move(module), owner.text(), std::move(name));
  if (!key) return parameter_failure(std::move(key.error()));
  // Equal bounds pass; the negated form makes a NaN bound fail.
  if (!(lower <= upper)) return parameter_failure(ParameterError::invalid_bounds());
  auto spec = ParameterSpec::create(std::move(*key), std::move(unit), value, lower, upper, scale, true);
  if (!spec) return parameter_failure(std::move(spec.error()));
  return std::move(*spec);
}

// Stricter than == for zeros, since 0.0 and -0.0 differ, but a NaN matches another NaN of the same
// bit pattern.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Takes the number of coefficients and not their values: refinement changes the values, and the
// contract must survive that.
std::optional<BackgroundContract> background_contract(const StructuralTofBank& bank) {
  if (!bank.background) return std::nullopt;
  return BackgroundContract{bank.background->background_id, bank.background->domain_us,
                                                  bank.background->coefficients.size()};
}

bool same_background_contract(const std::optional<BackgroundContract>& a,
                              const std::optional<BackgroundContract>& b) {
  // Once both are known to be present or both absent, testing a alone is enough before
  // dereferencing the two.
  if (a.has_value() != b.has_value()) return false;
  return !a || (a->background_id == b->background_id && a->domain_us == b->domain_us &&
                a->coefficient_count == b->coefficient_count);
}

// Current scale, instrument values and background coefficients are left out on purpose, because
// apply_value_change replaces them and its result must be usable as the next input. The refine
// flags are not stored in the mapping; they are compared with whether it holds positions for that
// group.
bool bank_keeps_contract(const BankParameterMapping& mapping, const StructuralTofBank& bank) {
  return mapping.bank_id == bank.bank_id && mapping.pattern == bank.pattern &&
         mapping.two_theta_deg == bank.two_theta_deg && mapping.correction == bank.correction &&
         mapping.scale_bounds == bank.scale_bounds && bank.refine_scale == mapping.scale_parameter.has_value() &&
         mapping.instrument_bounds == bank.instrument_bounds &&
         bank.refine_background == !mapping.background_parameters.empty() &&
         same_background_contract(mapping.background, background_contract(bank));
}

}  // namespace

// A unit cancels the power of the d-spacing that goes with its coefficient: Difa in
// microsecond/angstrom^2 times d² gives microseconds. The Sigma terms come out as squared time,
// thus a variance and not a width. A value outside the enumerators gives empty text.
std::string_view instrument_parameter_unit(profiles::TofInstrumentParameter parameter) {
  using P = profiles::TofInstrumentParameter;
  switch (parameter) {
    case P::Zero: return "microsecond";
    case P::Difc: return "microsecond/angstrom";
    case P::Difa: return "microsecond/angstrom^2";
    case P::Difb: return "microsecond*angstrom";
    case P::Alpha: return "microsecond^-1*angstrom";
    case P::Beta0: return "microsecond^-1";
    case P::Beta1: return "angstrom^4/microsecond";
    case P::Betaq: return "angstrom^2/microsecond";
    case P::Sigma0: return "microsecond^2";
    case P::Sigma1: return "microsecond^2/angstrom^2";
    case P::Sigma2: return "microsecond^2/angstrom^4";
    case P::Sigmaq: return "microsecond^2/angstrom";
    case P::X: return "microsecond/angstrom";
    case P::Y: return "microsecond/angstrom^2";
    case P::Z: return "microsecond";
  }
  return {};
}

// With 5 structural parameters, a first bank refining its scale and two instrument coefficients
// takes positions 5, 6 and 7, and a second bank refining only its scale takes 8. The try spans the
// whole body, so a std::bad_alloc from any step becomes OutOfMemory.
std::expected<StructuralTofMultiBankLayout, StructuralTofMultiBankError> StructuralTofMultiBankLayout::create(
    const StructuralTofMultiBankInput& input) try {
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  const std::optional<LatticeBounds> bounds[] = {input.lattice_bounds};
  auto structural =
      RietveldStructuralLayout::create(std::span(&input.phase, 1), input.structural_selection, bounds);
  if (!structural) return std::unexpected(Error::rietveld_parameter(std::move(structural.error())));
  // The list starts with the structural specs in their own order, so their positions equal those
  // inside the structural layout. apply_value_change relies on this when it passes on the leading
  // values.
  std::vector<ParameterSpec> specs = structural->parameters().specs();
  const std::size_t structural_count = specs.size();

  std::vector<BankParameterMapping> mappings;
  mappings.reserve(input.banks.size());
  for (const auto& bank : input.banks) {
    std::optional<std::size_t> scale_parameter;
    std::vector<std::pair<profiles::TofInstrumentParameter, std::size_t>> instrument_parameters;
    std::vector<std::size_t> background_parameters;
    if (bank.refine_scale) {
      // The last argument is the parameter's scale, kept at 1 or more: a bank scale of 250 gives
      // 250, and one of 0 gives 1.
      auto spec = make_spec("tof_scale", bank.bank_id, "scale", "relative", bank.scale, bank.scale_bounds[0],
                            bank.scale_bounds[1], std::max(std::abs(bank.scale), 1.0));
      if (!spec) return std::unexpected(std::move(spec.error()));
      // Read before the push, so it is the index the new spec is about to get; the instrument and
      // background positions depend on the same order.
      scale_parameter = specs.size();
      specs.push_back(std::move(*spec));
    }
    for (const auto& bound : bank.instrument_bounds) {
      const auto index = static_cast<std::size_t>(bound.parameter);
      const double value = bank.instrument.values()[index];
      // Value 0 with bounds [-2, 6] gives the half-width 4; value 5000 with [4990, 5010] gives
      // 5000. The constant takes over only when both the value and the interval are tiny.
      const double scale =
          std::max({std::abs(value), (bound.upper - bound.lower) * 0.5, kMinimumInstrumentScale});
      // The name comes from the order table at the same index as the value, so that table, the
      // enum and the instrument's values must stay in one order.
      auto spec = make_spec("tof_instrument", bank.bank_id, std::string(profiles::TOF_GLOBAL_PARAMETER_ORDER[index]),
                            std::string(instrument_parameter_unit(bound.parameter)), value, bound.lower, bound.upper,
                            scale);
      if (!spec) return std::unexpected(std::move(spec.error()));
      instrument_parameters.emplace_back(bound.parameter, specs.size());
      specs.push_back(std::move(*spec));
    }
    if (bank.refine_background) {
      if (!bank.background) return std::unexpected(Error::invalid_bank("refine_background requires a background model"));
      const auto& coefficients = bank.background->coefficients;
      // Coefficients are refined as a whole, named coefficient_0, coefficient_1 and so on.
      // Infinite bounds leave them free in both directions, and -40 gets scale 40 while 0.2 gets
      // 1.
      for (std::size_t k = 0; k < coefficients.size(); ++k) {
        auto spec = make_spec("tof_background", bank.bank_id, fmt::format("coefficient_{}", k), "intensity",
                              coefficients[k], -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::infinity(), std::max(std::abs(coefficients[k]), 1.0));
        if (!spec) return std::unexpected(std::move(spec.error()));
        background_parameters.push_back(specs.size());
        specs.push_back(std::move(*spec));
      }
    }
    // The mapping has its own members instead of references into the input, so the layout does not
    // depend on the lifetime of the request.
    mappings.push_back(BankParameterMapping{.scale_parameter = scale_parameter,
                                            .instrument_parameters = std::move(instrument_parameters),
                                            .background_parameters = std::move(background_parameters),
                                            .bank_id = bank.bank_id,
                                            .pattern = bank.pattern,
                                            .two_theta_deg = bank.two_theta_deg,
                                            .correction = bank.correction,
                                            .scale_bounds = bank.scale_bounds,
                                            .instrument_bounds = bank.instrument_bounds,
                                            .background = background_contract(bank)});
  }
  auto parameters = ParameterSet::create(std::move(specs));
  if (!parameters) return parameter_failure(std::move(parameters.error()));

  // The structural layout is moved away only here, after its specs and their count have been
  // taken.
  StructuralTofMultiBankLayout layout(input.execution, std::move(*parameters), std::move(*structural));
  layout.reflection_ids_ = input.phase.reflection_ids();
  layout.bank_mappings_ = std::move(mappings);
  layout.lattice_bounds_ = input.lattice_bounds;
  layout.structural_parameter_count_ = structural_count;
  layout.support_fwhm_ = input.support_fwhm;
  layout.tail_log_ = input.tail_log;
  layout.structural_selection_ = input.structural_selection;
  layout.use_uncertainty_ = input.use_uncertainty;
  return layout;
} catch (const std::bad_alloc&) {
  return fail(Kind::OutOfMemory);
}

// These are the values at creation. apply_value_change leaves the set as it is, so after a step
// the caller has to keep the current vector itself.
std::vector<double> StructuralTofMultiBankLayout::values() const {
  std::vector<double> out;
  out.reserve(parameters_.size());
  for (const auto& spec : parameters_.specs()) out.push_back(spec.value());
  return out;
}

// Works on a copy that is returned only when all steps succeed, so a failure leaves no
// half-changed request. Bank values are overwritten with the new ones; the previous values matter
// only to the structural part.
std::expected<StructuralTofMultiBankInput, StructuralTofMultiBankError>
StructuralTofMultiBankLayout::apply_value_change(const StructuralTofMultiBankInput& input,
                                                 std::span<const double> previous_values,
                                                 std::span<const double> new_values) const try {
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto same = structural_.validate_phases(std::span(&input.phase, 1)); !same) {
    return std::unexpected(Error::rietveld_parameter(std::move(same.error())));
  }
  // Compared before the vectors are looked at, since positions mean nothing for a different
  // request. Bank order counts: the same banks swapped give ContractChanged, and so does a change
  // of the thread settings.
  const bool contract_kept =
      input.structural_selection == structural_selection_ && input.lattice_bounds == lattice_bounds_ &&
      input.phase.reflection_ids() == reflection_ids_ && same_bits(input.support_fwhm, support_fwhm_) &&
      same_bits(input.tail_log, tail_log_) && input.use_uncertainty == use_uncertainty_ &&
      input.execution.threads() == execution_.threads() &&
      input.execution.minimum_parallel_tasks() == execution_.minimum_parallel_tasks() &&
      input.banks.size() == bank_mappings_.size() &&
      std::ranges::equal(bank_mappings_, input.banks, bank_keeps_contract);
  if (!contract_kept) return fail(Kind::ContractChanged);

  const std::size_t count = parameters_.size();
  if (previous_values.size() != count || new_values.size() != count) return fail(Kind::VectorLength);
  // A NaN or infinity among the previous values is reported with the same kind as a wrong length.
  if (!std::ranges::all_of(previous_values, [](double v) { return std::isfinite(v); })) {
    return fail(Kind::VectorLength);
  }
  const auto& specs = parameters_.specs();
  // Values on a bound are accepted, and one outside is refused with its key, not clamped.
  // Background coefficients have infinite bounds but still must be finite.
  for (std::size_t i = 0; i < count; ++i) {
    const double v = new_values[i];
    if (!(std::isfinite(v) && specs[i].lower() <= v && v <= specs[i].upper())) {
      return parameter_failure(ParameterError::value_out_of_bounds(specs[i].key(), v));
    }
  }
  // Positions 0 to e - 1 are the structural ones, so the first e entries of both vectors are what
  // the structural layout expects.
  const std::size_t e = structural_parameter_count_;
  auto phases = structural_.apply_value_change(std::span(&input.phase, 1), previous_values.first(e),
                                               new_values.first(e));
  if (!phases) return std::unexpected(Error::rietveld_parameter(std::move(phases.error())));
  if (phases->empty()) return fail(Kind::ShapeInvariant);

  StructuralTofMultiBankInput out = input;
  out.phase = std::move(phases->front());
  // The contract check has already made both sizes equal; pairing by index is valid because it
  // also compared the banks in order.
  for (std::size_t b = 0; b < std::min(out.banks.size(), bank_mappings_.size()); ++b) {
    auto& bank = out.banks[b];
    const auto& mapping = bank_mappings_[b];
    if (mapping.scale_parameter) bank.scale = new_values[*mapping.scale_parameter];
    if (!mapping.instrument_parameters.empty()) {
      // Starts from all current coefficients, so those not selected keep their values. The
      // instrument is then built anew through from_values, whose failure is returned as a Tof
      // error.
      auto coefficients = bank.instrument.values();
      for (const auto& [parameter, position] : mapping.instrument_parameters) {
        coefficients[static_cast<std::size_t>(parameter)] = new_values[position];
      }
      auto instrument = profiles::TofInstrument::from_values(coefficients);
      if (!instrument) return std::unexpected(Error::tof(std::move(instrument.error())));
      bank.instrument = std::move(*instrument);
    }
    if (!mapping.background_parameters.empty()) {
      if (!bank.background) return fail(Kind::ShapeInvariant);
      std::vector<double> coefficients;
      coefficients.reserve(mapping.background_parameters.size());
      // Positions were recorded in coefficient order and the contract fixes their number, so the
      // new list replaces the old one entry for entry.
      for (const std::size_t position : mapping.background_parameters) coefficients.push_back(new_values[position]);
      auto background = bank.background->with_coefficients(std::move(coefficients));
      if (!background) return std::unexpected(Error::tof_lebail(std::move(background.error())));
      bank.background = std::move(*background);
    }
  }
  // Being within its own bounds does not prove that a value fits the rest of the request, so the
  // changed phase and banks go through the full checks once more.
  if (auto valid = out.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return out;
} catch (const std::bad_alloc&) {
  return fail(Kind::OutOfMemory);
}

}  // namespace velkarinth::workflows
