// Shared pieces of the project-record tests: JSON reading and writing of one
// record, a small manifest ({"project", "arrays"}) with its archive, small
// valid records of every kind, and comparisons that hold every double to its
// bit pattern.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "crystallography/space_group_lookup.hpp"
#include "persistence/arrays/npz_reader.hpp"
#include "persistence/arrays/npz_writer.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/json/json_writer.hpp"
#include "persistence/wire/project_codec.hpp"

namespace velkarinth::persistence::test {

// The record read from `text` (whole text), or the reader's message with its
// position.
template <class T>
std::expected<T, std::string> read_json(std::string_view text) {
  using json::read_into;
  // The using-declaration and the unqualified call work together: overloads in the json namespace
  // are visible, and one beside T, such as the one for Manifest below, is found by
  // argument-dependent lookup. A partly filled value is dropped when reading fails.
  T value{};
  const auto read = json::read_document(text, [&](json::Reader& in) { return read_into(in, value); });
  if (!read) return std::unexpected(read.error().message());
  return value;
}

// The text of a record, or the writer's message.
template <class T>
std::expected<std::string, std::string> write_json(const T& value, json::Layout layout = json::Layout::Compact) {
  using json::write_value;
  // Nothing is checked after write_value; an error met while writing surfaces at finish().
  json::Writer out(layout);
  write_value(out, value);
  auto text = out.finish();
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

// A test that expects an error can compare one string: if the call unexpectedly succeeds, the
// comparison fails showing "success". This plain overload is preferred over the template below for
// results without a value.
inline std::string failure(const std::expected<void, PersistenceError>& result) {
  return result ? std::string("success") : result.error().message();
}

// The value itself is ignored, so any result type can be passed without being comparable or
// printable.
template <class T>
std::string failure(const std::expected<T, PersistenceError>& result) {
  return result ? std::string("success") : result.error().message();
}

// Default limits of load(); a test of the limits passes its own. The seven values are positional,
// so their order has to follow ProjectReadLimits.
inline const ProjectReadLimits kLimits{1u << 24, 1u << 30, 1000, 50'000'000, 1u << 30, 100, 100};

// What a store keeps of a save: the manifest text and the archive bytes.
struct SavedProject {
  // JSON text with the members `project` and `arrays`, as Manifest reads it back.
  std::string manifest;
  // Binary data held in a string; it may contain zero bytes, so its length has to come from
  // size().
  std::string archive;
};

// The parsed manifest. Its arrays are descriptors, not numbers: load() hands them to the archive
// reader, which needs them beside the bytes.
struct Manifest {
  wire::WireProject project;
  ArrayDescriptorMap arrays;
};

inline json::Status read_into(json::Reader& in, Manifest& out) {
  // The callback receives the index of the matched key in kFields: 0 is project, 1 is arrays.
  // Reordering the table means changing the callback as well, and the names have to match the
  // members that save() writes.
  static constexpr json::Field kFields[] = {{"project"}, {"arrays"}};
  static constexpr json::RecordTable kTable{"struct Manifest", kFields};
  return json::read_record(in, kTable, [&](json::Reader& value, std::size_t field) {
    return field == 0 ? read_into(value, out.project) : read_into(value, out.arrays);
  });
}

// Encoding splits the project into a wire record and named arrays. The record and the array
// descriptors become the manifest, the arrays themselves the archive. The first step that fails
// ends the save with its message, so a caller gets both parts or neither.
inline std::expected<SavedProject, std::string> save(const model::ProjectRecord& project) {
  auto encoded = wire::encode_project(project);
  if (!encoded) return std::unexpected(encoded.error().message());
  ArrayDescriptorMap descriptors;
  // Descriptors come from the same arrays that are archived below, under the same names, so
  // manifest and archive agree by construction.
  for (const auto& [name, data] : encoded->arrays) descriptors.emplace(name, data.descriptor());
  json::Writer out(json::Layout::Indented);
  out.begin_object();
  json::write_member(out, "project", encoded->project);
  json::write_member(out, "arrays", descriptors);
  out.end_object();
  auto manifest = out.finish();
  if (!manifest) return std::unexpected(manifest.error().message());
  auto archive = write_npz(encoded->arrays);
  if (!archive) return std::unexpected(archive.error().message());
  return SavedProject{std::move(*manifest), std::move(*archive)};
}

// The reverse of save(), and in a fixed order: the manifest first, because its descriptors are
// needed to read the archive, then the archive, then the project that draws on both.
inline std::expected<model::ProjectRecord, std::string> load(const SavedProject& saved,
                                                             const ProjectReadLimits& limits = kLimits) {
  auto manifest = read_json<Manifest>(saved.manifest);
  if (!manifest) return std::unexpected(manifest.error());
  auto arrays = read_npz(saved.archive, manifest->arrays, limits);
  if (!arrays) return std::unexpected(arrays.error().message());
  // The wire project is moved from, so the manifest's copy must not be used after this call. The
  // arrays are passed as a modifiable map, whose remaining content is checked next.
  auto project = wire::decode_project_parts(std::move(manifest->project), *arrays, limits);
  if (!project) return std::unexpected(project.error().message());
  // Loading succeeds only if decoding has emptied the map. An array that the manifest describes
  // but no record uses is thus a failure, and the message names one of those left.
  if (!arrays->empty()) return std::unexpected("arrays left: " + arrays->begin()->first);
  return std::move(*project);
}

// The text must be a valid identifier: the result of create() is dereferenced without a check,
// which suits literals in tests but not input under test.
inline model::RecordId id(std::string text) { return *model::RecordId::create(std::move(text)); }

// Groups by number, built once per test program.
inline const crystallography::SpaceGroup& group(int number) {
  // Map nodes do not move when others are inserted, so a reference returned earlier stays valid
  // after later calls. A vector here would break that.
  static std::map<int, crystallography::SpaceGroup> groups;
  auto found = groups.find(number);
  if (found == groups.end()) {
    // The lookup result is dereferenced unchecked, so the number must be one that the table knows.
    found = groups.emplace(number, crystallography::space_group_by_number(number)->space_group).first;
  }
  return found->second;
}

// Lists that belong together have equal lengths: hkl and multiplicity hold three entries for three
// reflections, while the site lists hold one entry for the single site. Both scattering offset
// lists are empty, which covers a phase without offsets.
inline engine::StructuralPhaseDefinition silicon() {
  return engine::StructuralPhaseDefinition{
      .cell = {5.431020511, 5.431020511, 5.431020511, 90.0, 90.0, 90.0},
      .space_group = group(227),
      .hkl = {{1, 1, 1}, {2, 2, 0}, {3, 1, 1}},
      .multiplicity = {8, 12, 24},
      .fractional_xyz = {{0.125, 0.125, 0.125}},
      .occupancy = {1.0},
      .u_iso_angstrom2 = {0.0059},
      .anisotropic_mask = {false},
      .u_aniso_cif_angstrom2 = {{0.0, 0.0, 0.0, 0.0, 0.0, 0.0}},
      .scattering_species = {"Si"},
      .scattering_real_offset = {},
      .scattering_imag_offset = {},
      .scale = 1.0,
      .coordinate_tolerance = 1e-4,
      .scattering_model = engine::ScatteringModel::xray_non_resonant,
      .correction_model = crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(1.5405929,
                                                                                                           0.7),
  };
}

// Two sites, anisotropic on the second, with scattering offsets.
inline engine::StructuralPhaseDefinition corundum_like() {
  // Starts as a copy of silicon, so what is not assigned below, the scale and the coordinate
  // tolerance, keeps silicon's value. Whoever changes silicon() changes those two here as well.
  engine::StructuralPhaseDefinition d = silicon();
  d.cell = {4.7589, 4.7589, 12.991, 90.0, 90.0, 120.0};
  d.space_group = group(167);
  d.hkl = {{0, 1, 2}, {1, 0, 4}};
  d.multiplicity = {6, 6};
  d.fractional_xyz = {{0.0, 0.0, 0.35216}, {0.30624, 0.0, 0.25}};
  d.occupancy = {1.0, 0.98};
  d.u_iso_angstrom2 = {0.0031, 0.0};
  // Both displacement lists still cover both sites: the isotropic site has a row of zeros in the
  // tensor list, and the anisotropic one has 0.0 as its isotropic value.
  d.anisotropic_mask = {false, true};
  d.u_aniso_cif_angstrom2 = {{0, 0, 0, 0, 0, 0}, {0.0035, 0.0041, 0.0038, -0.0002, -0.0004, 0.00205}};
  d.scattering_species = {"Al", "O"};
  // Negative zero equals 0.0 under ==, so a lost sign shows up only in a comparison of bits.
  d.scattering_real_offset = {0.21, -0.0};
  d.scattering_imag_offset = {0.25, 0.01};
  d.scattering_model = engine::ScatteringModel::neutron_nuclear;
  // A different correction variant from silicon's, so a project with both phases exercises two of
  // them.
  d.correction_model = crystallography::IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(90.0);
  return d;
}

inline model::ExperimentRecord lab_experiment() {
  // One constant feeds both the instrument and the radiation, which keeps the two wavelengths
  // identical to the last bit.
  const double lambda = 1.5405929;
  return *model::ExperimentRecord::create({lambda, 0.004, -0.002, 0.0012, 0.018, 0.011},
                                          model::Radiation::monochromatic(model::RadiationProbe::xray, lambda),
                                          profiles::AxialGeometry{0.0075, 0.0075}, {});
}

inline profiles::TofInstrument powgen_like_instrument() {
  // The braces zero all coefficients, so those not assigned below, such as c[3] and c[7], are 0.0.
  profiles::TofInstrument::Coefficients c{};
  c[0] = -1.5;
  c[1] = 22585.0;
  c[2] = -0.9;
  c[4] = 1.0;
  c[5] = 0.04;
  c[6] = 0.01;
  c[8] = 10.0;
  c[9] = 80.0;
  return *profiles::TofInstrument::from_values(c);
}

// Two phases (one with offsets), a CW histogram with every optional array, one
// without, and a TOF histogram.
inline model::ProjectRecord sample_project() {
  // The identifiers in the histograms' phase lists are those of the phases added here, `si` and
  // `corundum`; renaming a phase means renaming its references too.
  model::ProjectRecord project{.project_id = id("proj-1"),
                               .revision = 3,
                               .name = "Round robin",
                               .histograms = {},
                               .tof_histograms = {},
                               .phases = {},
                               .metadata = {{"owner", "lab 2"}, {"sample", "Si + Al2O3"}}};
  project.phases.push_back({id("si"), "Silicon", silicon(), {*model::ProviderRequirement::create("strain", "1")}});
  project.phases.push_back({id("corundum"), "Corundum", corundum_like(), {}});
  // Each optional array has three values, one for each grid point. The mask 1, 0, 1 is not
  // uniform, so a reader that filled in a constant would be noticed.
  project.histograms.push_back({id("cu1"), "Lab", lab_experiment(),
                                *model::PatternRecord::create({20.0, 20.01, 20.02}, std::vector{5.0, 7.5, 6.0},
                                                              std::vector{0.5, 0.75, 0.6}, model::PatternMask{1, 0, 1},
                                                              std::vector{1.0, 1.0, 1.25}),
                                {id("si"), id("corundum")}});
  // A grid with no other arrays and no phases: after a round trip the optionals must still be
  // absent, not present and empty.
  project.histograms.push_back(
      {id("cu2"), "Bare", lab_experiment(), *model::PatternRecord::create({10.0, 11.0}), {}});
  // The grid steps are uneven, 1 and then 2, so the points cannot be rebuilt from a start and a
  // step. The explicit nullopt leaves out the mask while still giving the background after it.
  project.tof_histograms.push_back(
      {id("bank2"), "Bank 2", *model::TofExperimentRecord::create(powgen_like_instrument()),
       *model::TofPatternRecord::create({1000.0, 1001.0, 1003.0}, std::vector{2.0, 3.0, 1.0},
                                        std::vector{1.0, 1.5, 1.0}, std::nullopt, std::vector{0.5, 0.5, 0.5}),
       {id("corundum")}});
  return project;
}

// Stricter than == for zeros, as 0.0 and -0.0 differ, and looser for NaN, as a NaN matches one
// with the same bits.
inline std::uint64_t bits(double value) { return std::bit_cast<std::uint64_t>(value); }

// A failed ASSERT leaves this helper but not its caller, so later comparisons still run and report
// under their own label.
inline void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b, const char* what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  // An empty vector may have a null data pointer, which memcmp must not be given even for a length
  // of zero.
  if (a.empty()) return;
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0) << what;
}

inline void expect_same_bits(const std::optional<std::vector<double>>& a, const std::optional<std::vector<double>>& b,
                             const char* what) {
  // Presence is compared first, so an absent array differs from a present, empty one. It also
  // guards the next line: if just one side is present, the function returns before dereferencing
  // the other.
  ASSERT_EQ(a.has_value(), b.has_value()) << what;
  if (a) expect_same_bits(*a, *b, what);
}

// The correction's variant and values as bits.
inline std::vector<std::uint64_t> correction_bits(const crystallography::IntegratedIntensityCorrectionModel& model) {
  using Model = crystallography::IntegratedIntensityCorrectionModel;
  // The variant index leads, so two corrections holding the same numbers in different variants
  // still differ. Silicon above gives three entries, the index and the bits of 1.5405929 and 0.7;
  // the corundum-like phase gives two, the index and the bits of 90.0.
  std::vector<std::uint64_t> out{model.model().index()};
  std::visit(
      [&](const auto& variant) {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, Model::BraggBrentanoPolarizedLp>) {
          out.push_back(bits(variant.wavelength_angstrom));
          out.push_back(bits(variant.polarization));
        } else if constexpr (std::is_same_v<T, Model::TimeOfFlightNeutronLorentz>) {
          out.push_back(bits(variant.two_theta_deg));
        } else if constexpr (!std::is_same_v<T, Model::Neutral>) {
          // Covers the remaining variants by their wavelength alone. A new variant with further
          // values needs its own branch, or differences in those values go unnoticed; one without
          // a wavelength does not compile here. Neutral adds nothing to its index.
          out.push_back(bits(variant.wavelength_angstrom));
        }
      },
      model.model());
  return out;
}

inline void expect_same_experiment(const model::ExperimentRecord& a, const model::ExperimentRecord& b) {
  const auto& p = a.instrument();
  const auto& q = b.instrument();
  expect_same_bits(std::vector{p.wavelength_angstrom, p.u_deg2, p.v_deg2, p.w_deg2, p.x_width_deg, p.y_width_deg},
                   std::vector{q.wavelength_angstrom, q.u_deg2, q.v_deg2, q.w_deg2, q.x_width_deg, q.y_width_deg},
                   "instrument");
  EXPECT_EQ(a.radiation().probe(), b.radiation().probe());
  // Must stop on a mismatch: the branch is chosen from `a` alone and then reads the wavelength or
  // the spectrum of both.
  ASSERT_EQ(a.radiation().is_monochromatic(), b.radiation().is_monochromatic());
  if (a.radiation().is_monochromatic()) {
    EXPECT_EQ(bits(*a.radiation().wavelength_angstrom()), bits(*b.radiation().wavelength_angstrom()));
  } else {
    expect_same_bits(a.radiation().spectrum()->wavelengths_angstrom(), b.radiation().spectrum()->wavelengths_angstrom(),
                     "wavelengths");
    expect_same_bits(a.radiation().spectrum()->relative_intensities(), b.radiation().spectrum()->relative_intensities(),
                     "relative intensities");
  }
  ASSERT_EQ(a.axial_geometry().has_value(), b.axial_geometry().has_value());
  if (a.axial_geometry()) {
    EXPECT_EQ(bits(a.axial_geometry()->sample_over_radius), bits(b.axial_geometry()->sample_over_radius));
    EXPECT_EQ(bits(a.axial_geometry()->detector_over_radius), bits(b.axial_geometry()->detector_over_radius));
  }
  const auto& c = a.position_correction();
  const auto& d = b.position_correction();
  EXPECT_EQ(bits(c.zero_shift_deg), bits(d.zero_shift_deg));
  // As with the axial geometry, equal presence is settled before either side is dereferenced, so
  // testing `c` is enough.
  ASSERT_EQ(c.bragg_brentano.has_value(), d.bragg_brentano.has_value());
  if (c.bragg_brentano) {
    EXPECT_EQ(bits(c.bragg_brentano->sample_displacement_mm), bits(d.bragg_brentano->sample_displacement_mm));
    EXPECT_EQ(bits(c.bragg_brentano->goniometer_radius_mm), bits(d.bragg_brentano->goniometer_radius_mm));
  }
  ASSERT_EQ(c.debye_scherrer.has_value(), d.debye_scherrer.has_value());
  if (c.debye_scherrer) {
    expect_same_bits(std::vector{c.debye_scherrer->displace_x_micrometre, c.debye_scherrer->displace_y_micrometre,
                                 c.debye_scherrer->goniometer_radius_mm},
                     std::vector{d.debye_scherrer->displace_x_micrometre, d.debye_scherrer->displace_y_micrometre,
                                 d.debye_scherrer->goniometer_radius_mm},
                     "Debye-Scherrer");
  }
}

// The grids come in as arguments because the pattern types name them differently, x_deg() and
// tof_us(), while the other accessors share their names.
template <class Pattern>
void expect_same_pattern(const Pattern& a, const Pattern& b, const std::vector<double>& x,
                         const std::vector<double>& y) {
  expect_same_bits(x, y, "grid");
  expect_same_bits(a.observed_y(), b.observed_y(), "observed_y");
  expect_same_bits(a.uncertainty(), b.uncertainty(), "uncertainty");
  EXPECT_EQ(a.mask(), b.mask());
  expect_same_bits(a.background_y(), b.background_y(), "background_y");
}

// Joins the rows into one vector for the bit comparison: two sites with three coordinates give six
// values in site order. Row boundaries are lost, which does not matter for rows of fixed width.
template <class Rows>
std::vector<double> flat(const Rows& rows) {
  std::vector<double> out;
  for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
  return out;
}

inline void expect_same_definition(const engine::StructuralPhaseDefinition& a,
                                   const engine::StructuralPhaseDefinition& b) {
  const auto cell = [](const crystallography::UnitCell& c) {
    return std::vector{c.a_angstrom, c.b_angstrom, c.c_angstrom, c.alpha_deg, c.beta_deg, c.gamma_deg};
  };
  expect_same_bits(cell(a.cell), cell(b.cell), "cell");
  // Space groups are compared by their operations, not by number or symbol.
  EXPECT_EQ(a.space_group.operations(), b.space_group.operations());
  EXPECT_EQ(a.hkl, b.hkl);
  EXPECT_EQ(a.multiplicity, b.multiplicity);
  expect_same_bits(flat(a.fractional_xyz), flat(b.fractional_xyz), "fractional_xyz");
  expect_same_bits(a.occupancy, b.occupancy, "occupancy");
  expect_same_bits(a.u_iso_angstrom2, b.u_iso_angstrom2, "u_iso");
  EXPECT_EQ(a.anisotropic_mask, b.anisotropic_mask);
  expect_same_bits(flat(a.u_aniso_cif_angstrom2), flat(b.u_aniso_cif_angstrom2), "u_aniso");
  EXPECT_EQ(a.scattering_species, b.scattering_species);
  expect_same_bits(a.scattering_real_offset, b.scattering_real_offset, "real offsets");
  expect_same_bits(a.scattering_imag_offset, b.scattering_imag_offset, "imaginary offsets");
  EXPECT_EQ(bits(a.scale), bits(b.scale));
  EXPECT_EQ(bits(a.coordinate_tolerance), bits(b.coordinate_tolerance));
  EXPECT_EQ(a.scattering_model, b.scattering_model);
  EXPECT_EQ(correction_bits(a.correction_model), correction_bits(b.correction_model));
}

// CW or TOF histograms: identifiers, names and phase references, then the
// pattern and experiment by `same_data`.
template <class Histogram, class SameData>
void expect_same_histograms(const std::vector<Histogram>& a, const std::vector<Histogram>& b, SameData same_data) {
  // Has to end the function on a mismatch, since the loop indexes both vectors by the size of `a`.
  // Entries are paired by position, so a changed order counts as a difference.
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].histogram_id, b[i].histogram_id);
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].phase_ids, b[i].phase_ids);
    same_data(a[i], b[i]);
  }
}

// Field by field, every double by its bit pattern.
inline void expect_same_project(const model::ProjectRecord& a, const model::ProjectRecord& b) {
  EXPECT_EQ(a.project_id, b.project_id);
  EXPECT_EQ(a.revision, b.revision);
  EXPECT_EQ(a.name, b.name);
  EXPECT_EQ(a.metadata, b.metadata);
  expect_same_histograms(a.histograms, b.histograms,
                         [](const model::HistogramRecord& p, const model::HistogramRecord& q) {
                           expect_same_pattern(p.pattern, q.pattern, p.pattern.x_deg(), q.pattern.x_deg());
                           expect_same_experiment(p.experiment, q.experiment);
                         });
  expect_same_histograms(a.tof_histograms, b.tof_histograms,
                         [](const model::TofHistogramRecord& p, const model::TofHistogramRecord& q) {
                           expect_same_pattern(p.pattern, q.pattern, p.pattern.tof_us(), q.pattern.tof_us());
                           const auto& c = p.experiment.instrument().values();
                           const auto& d = q.experiment.instrument().values();
                           // The coefficients are copied into vectors because the bit comparison
                           // takes vectors, not the instrument's own container.
                           expect_same_bits(std::vector(c.begin(), c.end()), std::vector(d.begin(), d.end()),
                                            "TOF instrument");
                         });
  // Phases are paired by position like the histograms, and the sizes must agree before the loop
  // indexes `b`.
  ASSERT_EQ(a.phases.size(), b.phases.size());
  for (std::size_t i = 0; i < a.phases.size(); ++i) {
    EXPECT_EQ(a.phases[i].phase_id, b.phases[i].phase_id);
    EXPECT_EQ(a.phases[i].name, b.phases[i].name);
    EXPECT_EQ(a.phases[i].required_providers, b.phases[i].required_providers);
    expect_same_definition(a.phases[i].definition, b.phases[i].definition);
  }
}

}  // namespace velkarinth::persistence::test
