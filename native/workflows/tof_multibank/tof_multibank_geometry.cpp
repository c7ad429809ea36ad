/*
 * Builds and checks the request of a joint refinement and counts its geometry parameters. Options
 * and input are validated separately, each stopping at the first failure and wrapping the error of
 * the layer that found it. The input holds no lattice or instrument rules of its own: it derives
 * two views from its fields and lets them judge.
 */
#include "workflows/tof_multibank/tof_multibank_geometry.hpp"

#include <new>
#include <utility>

namespace velkarinth::workflows {

namespace {

using Kind = TofMultiBankGeometryError::Kind;

std::unexpected<TofMultiBankGeometryError> fail(Kind kind) {
  return std::unexpected(TofMultiBankGeometryError::of_kind(kind));
}

}  // namespace

std::expected<TofMultiBankGeometryOptions, TofMultiBankGeometryError> TofMultiBankGeometryOptions::create(
    TofLeBailOptions lebail, double geometry_damping, double max_scaled_geometry_step,
    std::uint64_t max_geometry_backtracks, double unresolved_correlation) {
  TofMultiBankGeometryOptions options{std::move(lebail), geometry_damping, max_scaled_geometry_step,
                                      max_geometry_backtracks, unresolved_correlation};
  // The options are assembled before they are checked, so create() and validate() apply the same
  // rules and a rejected set is never returned.
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return options;
}

std::expected<void, TofMultiBankGeometryError> TofMultiBankGeometryOptions::validate() const {
  if (auto valid = lebail.validate(); !valid) {
    return std::unexpected(TofMultiBankGeometryError::multi_bank(TofMultiBankError::lebail(std::move(valid.error()))));
  }
  // The Le Bail options have passed by now, so a failure here points at a geometry control; the
  // error keeps only the kind, and broken_rule() tells which rule it was.
  if (broken_rule()) return fail(Kind::InvalidOptions);
  return {};
}

BrokenRule TofMultiBankGeometryOptions::broken_rule() const {
  return first_broken_rule({
      lebail.broken_rule(),
      rule_finite_not_negative("geometry_damping", geometry_damping),
      rule_finite_positive("max_scaled_geometry_step", max_scaled_geometry_step),
      rule_within_unit_interval("unresolved_correlation", unresolved_correlation),
  });
}

// The views copy the vectors and a failed copy throws; the function-level try turns that into an
// error value.
std::expected<void, TofMultiBankGeometryError> TofMultiBankGeometryInput::validate() const try {
  if (auto valid = lattice_input().validate(); !valid) {
    return std::unexpected(TofMultiBankGeometryError::lattice(std::move(valid.error())));
  }
  if (auto valid = instrument_input().validate(); !valid) {
    return std::unexpected(TofMultiBankGeometryError::instrument(std::move(valid.error())));
  }
  return {};
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankGeometryError::out_of_memory());
}

std::expected<std::uint64_t, TofMultiBankGeometryError> TofMultiBankGeometryInput::parameter_count() const {
  const auto lattice = lattice_variable_count(lattice_phases);
  if (!lattice) return std::unexpected(TofMultiBankGeometryError::lattice(lattice.error()));
  const auto instrument = selected_coefficient_count(instrument_models);
  if (!instrument) return std::unexpected(TofMultiBankGeometryError::instrument(instrument.error()));
  std::uint64_t total = 0;
  // The sum is checked because a wrapped total would pass for a small valid count.
  if (__builtin_add_overflow(*lattice, *instrument, &total)) return fail(Kind::AllocationOverflow);
  return total;
}

TofMultiBankLatticeInput TofMultiBankGeometryInput::lattice_input() const {
  return {TofMultiBankInput{banks}, lattice_phases};
}

TofMultiBankInstrumentInput TofMultiBankGeometryInput::instrument_input() const {
  return {TofMultiBankInput{banks}, instrument_models};
}

}  // namespace velkarinth::workflows
