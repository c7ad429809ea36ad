// The stored structural phase: WirePhase in the manifest's "phases" list with
// the definition's small values inline (cell, exact symmetry operations,
// species, scale, tolerance, scattering and correction models) and its
// per-reflection and per-site lists in the array map under
// "phase.{id}.{key}"; the conversions to and from StructuralPhaseRecord, and
// the bound on operation lists read during a load.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "crystallography/space_group.hpp"
#include "model/project_record.hpp"
#include "persistence/arrays/array_data.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/wire/array_map.hpp"
#include "persistence/wire/correction_model_record.hpp"

namespace velkarinth::persistence::wire {

struct WireProviderRequirement {
  std::string provider_id;
  std::string provider_version;
  friend bool operator==(const WireProviderRequirement&, const WireProviderRequirement&) = default;
};

// x'_r = Σ_c rotation[r][c]·x_c + translation[r], each translation component
// as [numerator, denominator].
struct WireSymmetryOperation {
  std::array<std::array<std::int32_t, 3>, 3> rotation{};
  std::array<std::array<std::int64_t, 2>, 3> translation{};
  friend bool operator==(const WireSymmetryOperation&, const WireSymmetryOperation&) = default;
};

// Written as "xray_non_resonant" or "neutron_nuclear".
enum class WireScatteringModel { xray_non_resonant, neutron_nuclear };

struct WireStructuralDefinition {
  std::array<double, 6> cell{};  // a, b, c (Å), alpha, beta, gamma (degrees)
  std::vector<WireSymmetryOperation> operations;
  ArrayReference hkl;                    // int32 (n_refl, 3)
  ArrayReference multiplicity;           // uint64 (n_refl)
  ArrayReference fractional_xyz;         // float64 (n_site, 3)
  ArrayReference occupancy;              // float64 (n_site)
  ArrayReference u_iso_angstrom2;        // float64 (n_site)
  ArrayReference anisotropic_mask;       // bool (n_site)
  ArrayReference u_aniso_cif_angstrom2;  // float64 (n_site, 6)
  std::vector<std::string> scattering_species;
  std::optional<ArrayReference> scattering_real_offset;  // float64 (n_site); none: no offsets
  std::optional<ArrayReference> scattering_imag_offset;
  double scale = 0.0;
  double coordinate_tolerance = 0.0;
  WireScatteringModel scattering_model = WireScatteringModel::xray_non_resonant;
  WireCorrectionModel correction_model;
  friend bool operator==(const WireStructuralDefinition&, const WireStructuralDefinition&) = default;
};

struct WirePhase {
  std::string phase_id;
  std::string name;
  WireStructuralDefinition definition;
  std::vector<WireProviderRequirement> required_providers;
  friend bool operator==(const WirePhase&, const WirePhase&) = default;
};

// Adds the seven arrays of the phase, then one per non-empty offset list;
// n_refl is the number of Miller triples and n_site that of coordinate
// triples, so a list of another length fails with the element-count message.
std::expected<WirePhase, PersistenceError> encode_phase(const model::StructuralPhaseRecord& phase,
                                                        ArrayWriter& writer);

// In order: the arrays (n_refl from the hkl element count over three, n_site
// from the species), the operations, the space group within the operation
// bound, the phase ID, the provider requirements. The definition is not
// validated.
std::expected<model::StructuralPhaseRecord, PersistenceError> decode_phase(WirePhase wire, ArrayMap& arrays,
                                                                           const ProjectReadLimits& limits);

// SpaceGroup::create tests closure over n² products, so an operation list
// read during a load must have n² ≤ max_array_elements: LimitExceeded
// "space group exceeds max_array_elements operation products" otherwise.
std::expected<void, PersistenceError> check_operation_products(std::size_t operation_count,
                                                               const ProjectReadLimits& limits);

WireSymmetryOperation encode_operation(const crystallography::SymmetryOperation& operation);
// The three fractions by Rational::create, then SymmetryOperation::create.
std::expected<crystallography::SymmetryOperation, crystallography::SymmetryError> decode_operation(
    const WireSymmetryOperation& wire);
// The operations in list order, then the group: "invalid symmetry operation:
// {}" with the first rejection, the bound above, "invalid space group: {}".
std::expected<crystallography::SpaceGroup, PersistenceError> decode_space_group(
    const std::vector<WireSymmetryOperation>& operations, const ProjectReadLimits& limits);

// Described, and compiled once, in phase_codec.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireScatteringModel, WireProviderRequirement, WireSymmetryOperation, WireStructuralDefinition,
                         WirePhase)

}  // namespace velkarinth::persistence::wire
