/*
 * Turns instrument parameter text and CIF bytes into the starting values and phase object of a
 * refinement. The instrument reader searches the whole text again for each key and fills a plain
 * record, whose methods convert units on demand. The phase builder parses the CIF, expands its
 * sites, generates reflections for the grid's range and then fills one definition with parallel
 * per-site and per-reflection arrays. The first step that fails ends the work with its error, so
 * no partly filled result is returned.
 */
#include "validation/qarr_inputs.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "crystallography/intensity_correction.hpp"
#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group.hpp"
#include "crystallography/symmetry_error.hpp"
#include "engine/prepared_structural_phase.hpp"
#include "io/bounded_file.hpp"
#include "io/cif/structure_import.hpp"
#include "io/text_scan.hpp"
#include "model/record_id.hpp"
#include "profiles/cw_contributions.hpp"
#include "validation/support.hpp"
#include "workflows/sample_physics/sample_physics_model.hpp"

namespace velkarinth::validation {
namespace {

using Error = QarrValidationError;

constexpr double kCentidegreeSquared = 1e-4;
constexpr double kCentidegree = 0.01;
constexpr double kDefaultUIso = 0.005;  // A^2, for an isotropic site without U_iso
constexpr std::uint64_t kMaxReflectionCandidates = 50'000'000;
constexpr io::CifReadLimits kCifLimits{16'777'216, 100, 1'000'000, 100'000};

struct Dispersion {
  std::string_view element;
  double real;
  double imaginary;
};

// f′ and f″ (electrons) at Cu Kα1, 1.5406 A.
constexpr std::array<Dispersion, 5> kDispersion{{
    {"O", 0.0493839, 0.0322324},
    {"F", 0.0730839, 0.0533468},
    {"Al", 0.212567, 0.245496},
    {"Ca", 0.365107, 1.285341},
    {"Zn", -1.545988, 0.677687},
}};

// A March-Dollase ratio of 1 leaves intensities unchanged, so the orientation term starts out
// neutral. Any name other than the two tested gets size and microstrain alone.
workflows::RietveldSamplePhysicsModel sample_physics(std::string_view name) {
  using workflows::RietveldSamplePhysicsModel;
  std::vector<RietveldSamplePhysicsModel> components{
      RietveldSamplePhysicsModel{workflows::IsotropicSize{100.0, 0.9}},
      RietveldSamplePhysicsModel{workflows::IsotropicMicrostrain{0.0008}},
  };
  if (name == "Al2O3" || name == "ZnO") {
    components.push_back(RietveldSamplePhysicsModel{workflows::MarchDollase{1.0, {0.0, 0.0, 1.0}}});
  }
  return RietveldSamplePhysicsModel{workflows::SamplePhysicsComposite{std::move(components)}};
}

}  // namespace

// The result is filled by position and every value is a double, so swapping two of them would
// still compile. Of the two wavelengths only Lam1 enters here.
profiles::ConstantWavelengthInstrument QarrInstrumentFile::instrument() const {
  return {lam1, u * kCentidegreeSquared, v * kCentidegreeSquared, w * kCentidegreeSquared, x * kCentidegree,
          y * kCentidegree};
}

profiles::AxialGeometry QarrInstrumentFile::axial_geometry() const { return {sh_l * 0.5, sh_l * 0.5}; }

std::expected<double, QarrValidationError> find_instrument_value(std::string_view text, std::string_view key) {
  for (const std::string_view line : io::split_lines(text)) {
    const std::size_t colon = line.find(':');
    // The whole text before the first colon is compared, so for "U:2.5" the name is "U" and the
    // value text "2.5", while " U:2.5" with a leading blank does not match.
    if (colon == std::string_view::npos || line.substr(0, colon) != key) continue;
    // A matching line whose value does not parse is passed over, and a later line with the same
    // key can still supply the number.
    if (const auto value = io::parse_decimal(line.substr(colon + 1), false)) return *value;
  }
  return std::unexpected(Error(fmt::format("QARR instrument is missing {}", key)));
}

std::expected<QarrInstrumentFile, QarrValidationError> read_instrument(std::string_view bytes) {
  if (!io::is_valid_utf8(bytes)) return std::unexpected(Error(io::OsError::invalid_utf8().message()));
  QarrInstrumentFile file;
  // Each entry pairs a key with a pointer into the local record, so the record must stay in place
  // until the loop ends.
  const std::pair<std::string_view, double*> keys[] = {
      {"Lam1", &file.lam1}, {"Lam2", &file.lam2}, {"I(L2)/I(L1)", &file.intensity_ratio},
      {"Polariz.", &file.polarization}, {"U", &file.u}, {"V", &file.v}, {"W", &file.w}, {"X", &file.x},
      {"Y", &file.y}, {"SH/L", &file.sh_l},
  };
  for (const auto& [key, slot] : keys) {
    auto value = find_instrument_value(bytes, key);
    if (!value) return std::unexpected(std::move(value.error()));
    *slot = *value;
  }
  return file;
}

std::optional<std::pair<double, double>> cu_kalpha1_dispersion(std::string_view element) {
  for (const Dispersion& row : kDispersion) {
    if (row.element == element) return std::pair{row.real, row.imaginary};
  }
  return std::nullopt;
}

std::expected<QarrPhase, QarrValidationError> qarr_phase(std::string_view cif_bytes, const std::filesystem::path& path,
                                                         std::string_view name, std::span<const double> grid,
                                                         double lam1, double polarization) {
  auto cif = io::read_cif_bytes(cif_bytes, path, std::nullopt, true, kCifLimits);
  if (!cif) return std::unexpected(qerr(cif.error()));
  io::CifStructure& structure = cif->structure;

  std::vector<crystallography::FractionalPosition> positions;
  positions.reserve(structure.sites.size());
  for (const io::CifAtomSite& site : structure.sites) positions.push_back(site.fractional_xyz);
  // Expansion has to come before the space group and the positions are moved into the definition
  // below. Only the number of expanded positions is used later; the definition keeps the
  // asymmetric sites.
  const auto expanded = structure.space_group.expand_sites(positions, kQarrCoordinateTolerance);
  if (!expanded) return std::unexpected(qerr(expanded.error()));

  const auto generator =
      crystallography::PreparedReflectionGenerator::create(structure.space_group, true, kMaxReflectionCandidates);
  if (!generator) return std::unexpected(qerr(generator.error()));
  const auto& c = structure.cell;
  const crystallography::UnitCell cell{c[0], c[1], c[2], c[3], c[4], c[5]};
  // The ends of the grid serve as the lower and upper 2θ limits, which holds only for an ascending
  // grid. An empty grid gives 0 to 0, because front() and back() on an empty span are undefined.
  const double first = grid.empty() ? 0.0 : grid.front();
  const double last = grid.empty() ? 0.0 : grid.back();
  const auto reflections = generator->generate(cell, crystallography::ConstantWavelengthRange{first, last, lam1});
  if (!reflections) return std::unexpected(qerr(reflections.error()));

  auto definition = engine::siteless_definition(
      cell, std::move(structure.space_group), 1.0, kQarrCoordinateTolerance, engine::ScatteringModel::xray_non_resonant,
      crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(lam1, polarization));
  definition.fractional_xyz = std::move(positions);
  // Both arrays grow together, so one index names the same reflection in each.
  for (const auto& reflection : *reflections) {
    definition.hkl.push_back(reflection.hkl);
    definition.multiplicity.push_back(reflection.multiplicity);
  }
  for (const io::CifAtomSite& site : structure.sites) {
    const auto offsets = cu_kalpha1_dispersion(site.element_symbol);
    // An element outside the table stops the build instead of counting as zero dispersion. The
    // match is exact, so a symbol such as "Ca2+" would fail although "Ca" is listed.
    if (!offsets) return std::unexpected(Error(fmt::format("unsupported QARR element {}", site.element_symbol)));
    definition.scattering_real_offset.push_back(offsets->first);
    definition.scattering_imag_offset.push_back(offsets->second);
  }
  std::vector<model::RecordId> site_ids;
  site_ids.reserve(structure.sites.size());
  // Every per-site array is appended in the order of the CIF sites, as the positions were, so
  // index i means the same atom in all of them. Isotropic sites still add a zero tensor to keep
  // the lengths equal.
  for (const io::CifAtomSite& site : structure.sites) {
    const bool anisotropic = site.anisotropic_displacement.has_value();
    definition.occupancy.push_back(site.occupancy);
    definition.u_iso_angstrom2.push_back(anisotropic ? 0.0 : site.u_iso_angstrom2.value_or(kDefaultUIso));
    definition.anisotropic_mask.push_back(anisotropic);
    definition.u_aniso_cif_angstrom2.push_back(anisotropic ? site.anisotropic_displacement->u_cif_angstrom2
                                                           : std::array<double, 6>{});
    definition.scattering_species.push_back(site.element_symbol);
  }
  for (const io::CifAtomSite& site : structure.sites) {
    auto site_id = model::RecordId::create(site.site_id);
    if (!site_id) return std::unexpected(qerr(site_id.error()));
    site_ids.push_back(std::move(*site_id));
  }
  auto phase_id = model::RecordId::create(std::string(name));
  if (!phase_id) return std::unexpected(qerr(phase_id.error()));
  // Taken before the call because function arguments are evaluated in no fixed order, and the size
  // could otherwise be read after the definition was moved from.
  const std::size_t reflection_count = definition.hkl.size();
  auto phase = workflows::RietveldPhase::new_with_site_ids(std::move(*phase_id), std::string(name),
                                                           std::move(site_ids), std::move(definition),
                                                           profiles::OwnedCwContributions::neutral(reflection_count));
  if (!phase) return std::unexpected(qerr(phase.error()));
  // The count covers the full cell, not the listed sites: fluorite's two asymmetric sites, Ca and
  // F, expand to 4 + 8 = 12 positions.
  return QarrPhase{std::move(*phase).with_sample_physics(sample_physics(name)), expanded->positions.size()};
}

}  // namespace velkarinth::validation
