/*
 * Builds Pawley phases from a lattice reflection domain and checks complete inputs. Validation
 * goes from the pattern and instrument records through each phase to the parameter table and a
 * trial of the constraint transform, and it returns the first failure it meets. The set of phase
 * identities belongs to validate_input and is handed to each validate_phase call, which is how
 * duplicates are found across phases. Both phase builders generate at the domain's reference cell
 * and keep the domain in the phase. The builders and PawleyInput::validate turn a failed
 * allocation into an error value.
 */
#include "workflows/pawley/pawley_input.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <new>
#include <set>
#include <string_view>

#include "model/blank_text.hpp"
#include "profiles/cw_accumulation.hpp"
#include "workflows/lattice/lattice_geometry.hpp"
#include "workflows/pawley/pawley_parameters.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace velkarinth::workflows {

namespace {

// 2⁻⁴⁸: the relative agreement a spectrum's reference line needs with the
// instrument wavelength.
constexpr double kReferenceWavelengthTolerance = 3.552713678800501e-15;

bool is_valid_identity(std::string_view text) {
  return !model::is_blank(text) && text.find('/') == std::string_view::npos;
}

std::expected<void, PawleyError> fail(const char* message) { return std::unexpected(PawleyError(message)); }

// The set stores views into the phases' own id strings, so the input must stay alive and
// unmodified while the set is in use. A refused insertion is the duplicate test.
std::expected<void, PawleyError> validate_phase(const PawleyPhase& phase, const PawleyInput& input,
                                                std::set<std::string_view>& phase_ids) {
  if (!is_valid_identity(phase.id) || !phase_ids.insert(phase.id).second) {
    return fail("invalid or duplicate phase identity");
  }
  // The number of intensities is the length the other lists are measured against. hkl is compared
  // only when a lattice is present, so a phase at fixed positions may leave it empty.
  const std::size_t n = phase.intensities.size();
  if (n == 0 || phase.reflection_ids.size() != n || phase.two_theta_deg.size() != n ||
      (phase.lattice && phase.hkl.size() != n)) {
    return fail("Pawley reflection shape mismatch");
  }
  std::set<std::string_view> reflection_ids;
  for (const std::string& id : phase.reflection_ids) {
    if (!is_valid_identity(id) || !reflection_ids.insert(id).second) {
      return fail("invalid or duplicate reflection identity");
    }
  }
  // The comparison is on bit patterns, without tolerance: two wavelengths that differ in the last
  // binary digit are refused.
  if (phase.lattice && std::bit_cast<std::uint64_t>(phase.lattice->wavelength_angstrom()) !=
                           std::bit_cast<std::uint64_t>(input.instrument.wavelength_angstrom)) {
    return fail("Pawley lattice wavelength differs from instrument");
  }
  // The batch view is created only to run its checks on positions and intensities, and is then
  // dropped.
  if (auto batch = profiles::CwReflectionBatchView::create(phase.two_theta_deg, phase.intensities); !batch) {
    return std::unexpected(PawleyError::from(batch.error()));
  }
  return {};
}

std::expected<void, PawleyError> validate_input(const PawleyInput& input) {
  if (auto valid = input.pattern.validate(); !valid) return std::unexpected(PawleyError::from(valid.error()));
  if (auto valid = input.instrument.validate(); !valid) return std::unexpected(PawleyError::from(valid.error()));
  if (input.fixed_spectrum) {
    const double reference = std::abs(input.fixed_spectrum->wavelengths_angstrom().front());
    const double wavelength = input.instrument.wavelength_angstrom;
    double largest = std::max(reference, std::abs(wavelength));
    if (std::isnan(largest)) largest = reference;
    const double difference = std::abs(input.fixed_spectrum->wavelengths_angstrom().front() - wavelength);
    // The negated <= also refuses a NaN difference. With both wavelengths near 1.0 the allowance
    // is about 2⁻⁴⁸, which is 16 steps between neighbouring doubles just above 1.
    if (!(difference <= largest * kReferenceWavelengthTolerance)) {
      return fail("spectrum reference wavelength differs from instrument");
    }
  }
  if (input.phases.empty()) return fail("Pawley requires phases");
  if (input.background && !input.background->basis_is_invariant()) {
    return fail("Pawley requires a coefficient-invariant background");
  }
  std::set<std::string_view> phase_ids;
  for (const PawleyPhase& phase : input.phases) {
    if (auto valid = validate_phase(phase, input, phase_ids); !valid) return valid;
  }

  // The expected table is rebuilt from the input's own phases, instrument, background and sign
  // choice, so changing any of these may require a new parameter table. Entries are matched by
  // position, and a table with the right parameters in another order fails on the key.
  const auto canonical =
      pawley_parameters(input.phases, input.instrument, input.background, input.signed_intensities);
  if (!canonical) return std::unexpected(canonical.error());
  if (canonical->size() != input.parameters.size()) return fail("Pawley parameter table shape mismatch");
  for (std::size_t i = 0; i < canonical->size(); ++i) {
    const ParameterSpec& expected = canonical->specs()[i];
    const ParameterSpec& given = input.parameters.specs()[i];
    // Bounds may be tightened but not widened: against an expected range from 0 to infinity, 0 to
    // 10 passes and -1 to 10 fails. The negated comparisons also refuse a NaN bound.
    if (!(expected.key() == given.key()) || expected.unit() != given.unit() || !(expected.lower() <= given.lower()) ||
        !(given.upper() <= expected.upper())) {
      return fail("Pawley parameter identity, unit or bound contract mismatch");
    }
  }

  // A trial run whose results are discarded: it finds constraints that cannot form a transform and
  // current values that cannot be packed or expanded. The values are expanded with the same false
  // flag that the inequality system uses.
  auto transform = ConstraintTransform::create(input.parameters, input.constraints);
  if (!transform) return std::unexpected(PawleyError::from(transform.error()));
  const auto free = transform->pack();
  if (!free) return std::unexpected(PawleyError::from(free.error()));
  if (auto values = transform->unpack(*free, false); !values) return std::unexpected(PawleyError::from(values.error()));
  return {};
}

// Uses the reference cell, so the reflection list does not depend on the current values of refined
// cell parameters.
std::expected<GeneratedLatticeDomain, PawleyError> generate_at_reference(const LatticeReflectionDomain& domain) {
  auto generated = domain.generate(domain.parameterization().reference_cell(), nullptr);
  if (!generated) return std::unexpected(PawleyError::from(generated.error()));
  return std::move(*generated);
}

}  // namespace

std::expected<PawleyPhase, PawleyError> PawleyPhase::from_domain(std::string id,
                                                                 const LatticeReflectionDomain& domain) try {
  auto generated = generate_at_reference(domain);
  if (!generated) return std::unexpected(std::move(generated.error()));
  PawleyPhase phase{std::move(id), {}, {}, {}, {}, domain};
  for (std::size_t r = 0; r < generated->reflection_ids.size(); ++r) {
    // Skipping a hidden reflection before any list is touched keeps the four lists aligned by
    // index. The identifier can be moved out because the generated domain is local, and moving a
    // string leaves the loop's count unchanged.
    if (!generated->visible[r]) continue;
    phase.reflection_ids.push_back(std::move(generated->reflection_ids[r]));
    phase.two_theta_deg.push_back(generated->two_theta_deg[r]);
    phase.intensities.push_back(generated->intensities[r]);
    phase.hkl.push_back(generated->hkl[r]);
  }
  return phase;
} catch (const std::bad_alloc&) {
  return std::unexpected(PawleyError::allocation_failed());
}

std::expected<PawleyPhase, PawleyError> PawleyPhase::from_spectrum_domain(
    std::string id, const LatticeReflectionDomain& domain, const model::FixedWavelengthSpectrum& spectrum) try {
  // In this case the spectrum's own wavelength is not read: visibility is judged at the domain's
  // wavelength and the generator's order is kept instead of the sorted one.
  if (spectrum.wavelengths_angstrom().size() == 1) return from_domain(std::move(id), domain);
  std::map<std::string, crystallography::Hkl> reflections;  // byte order of the identifiers
  for (const double wavelength : spectrum.wavelengths_angstrom()) {
    const auto component = domain.with_wavelength(wavelength);
    if (!component) return std::unexpected(PawleyError::from(component.error()));
    auto generated = component->generate(domain.parameterization().reference_cell(), nullptr);
    if (!generated) return std::unexpected(PawleyError::from(generated.error()));
    for (std::size_t r = 0; r < generated->reflection_ids.size(); ++r) {
      // Keying by identifier forms the union: if one component shows A and B and the next B and C,
      // the phase gets A, B and C. For a repeated identifier the later component's hkl replaces
      // the earlier one.
      if (generated->visible[r]) reflections.insert_or_assign(generated->reflection_ids[r], generated->hkl[r]);
    }
  }
  PawleyPhase phase{std::move(id), {}, {}, {}, {}, domain};
  for (auto& [reflection_id, hkl] : reflections) {
    phase.reflection_ids.push_back(reflection_id);
    phase.hkl.push_back(hkl);
  }
  // The positions generated in the loop belong to the component wavelengths, so they are computed
  // afresh for the whole union. phase.hkl must be filled first, since its order decides which
  // position goes with which identifier.
  auto geometry = cw_lattice_geometry(domain.parameterization(), domain.parameterization().reference_cell(), phase.hkl,
                                      domain.wavelength_angstrom());
  if (!geometry) return std::unexpected(PawleyError::from(geometry.error()));
  phase.two_theta_deg = std::move(geometry->two_theta_deg);
  phase.intensities.assign(phase.hkl.size(), domain.initial_intensity());
  return phase;
} catch (const std::bad_alloc&) {
  return std::unexpected(PawleyError::allocation_failed());
}

std::expected<void, PawleyError> PawleyInput::validate() const {
  try {
    return validate_input(*this);
  } catch (const std::bad_alloc&) {
    return std::unexpected(PawleyError::allocation_failed());
  }
}

// A NaN in any compared field gives false, even for an instrument compared with itself. +0 and -0
// count as equal here, unlike in the bitwise wavelength test of validate_phase.
bool same_instrument(const profiles::ConstantWavelengthInstrument& a, const profiles::ConstantWavelengthInstrument& b) {
  return a.wavelength_angstrom == b.wavelength_angstrom && a.u_deg2 == b.u_deg2 && a.v_deg2 == b.v_deg2 &&
         a.w_deg2 == b.w_deg2 && a.x_width_deg == b.x_width_deg && a.y_width_deg == b.y_width_deg;
}

bool operator==(const PawleyInput& a, const PawleyInput& b) {
  return a.pattern == b.pattern && same_instrument(a.instrument, b.instrument) && a.axial == b.axial &&
         a.fixed_spectrum == b.fixed_spectrum && a.phases == b.phases && a.background == b.background &&
         a.signed_intensities == b.signed_intensities && a.parameters == b.parameters &&
         a.constraints == b.constraints;
}

}  // namespace velkarinth::workflows
