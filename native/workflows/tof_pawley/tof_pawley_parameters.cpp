/*
 * Flattens the banks and shared cells of a problem into one ordered list of parameter specs and
 * builds the parameter set from it. Entries go through append, which pairs a key with its unit,
 * value, bounds, scale and refine flag and passes back the first error. The banks come first, each
 * with its intensities, coefficients and background, and the shared cells follow. The position of
 * an entry thus depends on the counts before it, so a change of order here changes the canonical
 * table.
 */
#include "workflows/tof_pawley/tof_pawley_parameters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>

#include "workflows/pawley/pawley_parameters.hpp"

namespace velkarinth::workflows {

namespace {

// Keeps a scale away from zero: a value of 250 gets scale 250, but 0 and -0.0002 both get 0.001.
constexpr double kScaleFloor = 0.001;
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::size_t kDifc = static_cast<std::size_t>(profiles::TofInstrumentParameter::Difc);

// The unit follows from the end of the name alone, so a variable that is neither an angle ending
// in "deg" nor a length would need its own case.
std::string lattice_unit(std::string_view name) { return name.ends_with("deg") ? "degree" : "angstrom"; }

// Takes the key still wrapped in its result, so callers can pass pawley_key straight in; a bad key
// is returned before a spec is built. On failure specs is left as it was.
std::expected<void, PawleyError> append(std::vector<ParameterSpec>& specs, std::expected<ParameterKey, PawleyError> key,
                                        std::string unit, double value, double lower, double upper, bool refine) {
  if (!key) return std::unexpected(std::move(key.error()));
  auto spec = ParameterSpec::create(std::move(*key), std::move(unit), value, lower, upper,
                                    std::max(std::abs(value), kScaleFloor), refine);
  if (!spec) return std::unexpected(PawleyError::from(spec.error()));
  specs.push_back(std::move(*spec));
  return {};
}

std::expected<void, PawleyError> append_bank(std::vector<ParameterSpec>& specs, const TofPawleyBank& bank,
                                             double intensity_lower) {
  for (const TofPawleyPhase& phase : bank.phases) {
    // The loop below indexes reflection_ids by the intensity count, so unequal lengths must stop
    // here before an ID is read past the end.
    if (phase.intensities.size() != phase.reflection_ids.size()) {
      return std::unexpected(PawleyError("TOF reflection/area shape mismatch"));
    }
    // The bank is part of the owner, so a phase "p" seen by banks "b1" and "b2" has separate
    // intensities under "b1:p" and "b2:p".
    const std::string owner = tof_pawley::owner(bank.id, phase.id);
    for (std::size_t r = 0; r < phase.intensities.size(); ++r) {
      auto added = append(specs, pawley_key("intensity", owner, phase.reflection_ids[r]), "y*microsecond",
                          phase.intensities[r], intensity_lower, kInfinity, true);
      if (!added) return added;
    }
  }
  const auto& coefficients = bank.instrument.values();
  for (std::size_t k = 0; k < coefficients.size(); ++k) {
    // The bound is inclusive, so the smallest positive normal double serves as "greater than 0"
    // for DIFC; the other coefficients have no lower limit.
    const double lower = k == kDifc ? std::numeric_limits<double>::min() : -kInfinity;
    auto added = append(specs, pawley_key("profile", bank.id, profiles::TOF_GLOBAL_PARAMETER_ORDER[k]),
                        std::string(kTofPawleyCoefficientUnits[k]), coefficients[k], lower, kInfinity, false);
    if (!added) return added;
  }
  // A bank without a background adds no entries, and the next bank's intensities then follow its
  // coefficients directly.
  if (bank.background) {
    const std::vector<double>& background = bank.background->coefficients;
    for (std::size_t k = 0; k < background.size(); ++k) {
      auto added = append(specs, pawley_key("background", bank.id, fmt::format("c{}", k)), "y", background[k],
                          -kInfinity, kInfinity, true);
      if (!added) return added;
    }
  }
  return {};
}

std::expected<void, PawleyError> append_lattice(std::vector<ParameterSpec>& specs,
                                                const TofSharedLatticePhase& shared) {
  // The cell is expressed in the variables of its parameterization; if that fails, none of this
  // cell's entries is added.
  const auto values = shared.parameterization.values_from_cell(shared.cell);
  if (!values) return std::unexpected(PawleyError::from(values.error()));
  const std::vector<std::string>& names = shared.parameterization.names();
  const std::vector<double>& lower = shared.bounds.lower();
  const std::vector<double>& upper = shared.bounds.upper();
  // Four parallel lists are read by one index, so the shortest sets the limit.
  const std::size_t count = std::min({names.size(), values->size(), lower.size(), upper.size()});
  for (std::size_t i = 0; i < count; ++i) {
    // Written as a negation so that a NaN bound fails too, since every comparison with NaN is
    // false. Equal bounds such as 5 and 5 pass.
    if (!(lower[i] <= upper[i])) return std::unexpected(PawleyError::from(ParameterError::invalid_bounds()));
    auto added = append(specs, pawley_key("lattice", shared.phase_id.text(), names[i]), lattice_unit(names[i]),
                        (*values)[i], lower[i], upper[i], false);
    if (!added) return added;
  }
  return {};
}

}  // namespace

// The function-level try covers the key and string building in the helpers as well, so running out
// of memory comes back as an error value. A failed build drops the partly filled list.
std::expected<ParameterSet, PawleyError> tof_pawley_parameters(const std::vector<TofPawleyBank>& banks,
                                                               const std::vector<TofSharedLatticePhase>& shared_lattice,
                                                               bool signed_intensities) try {
  std::vector<ParameterSpec> specs;
  const double intensity_lower = signed_intensities ? -kInfinity : 0.0;
  for (const TofPawleyBank& bank : banks) {
    if (auto added = append_bank(specs, bank, intensity_lower); !added) return std::unexpected(added.error());
  }
  for (const TofSharedLatticePhase& shared : shared_lattice) {
    if (auto added = append_lattice(specs, shared); !added) return std::unexpected(added.error());
  }
  auto set = ParameterSet::create(std::move(specs));
  if (!set) return std::unexpected(PawleyError::from(set.error()));
  return std::move(*set);
} catch (const std::bad_alloc&) {
  return std::unexpected(PawleyError::allocation_failed());
}

}  // namespace velkarinth::workflows
