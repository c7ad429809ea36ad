/*
 * Converts a structural phase between its in-memory record and its stored form, in which small
 * values stay inline and the per-reflection and per-site lists become named arrays. Encoding
 * flattens fixed-width rows, hands each list to the ArrayWriter and keeps the reference it
 * returns; decoding takes the arrays back by those references, cuts them into rows and rebuilds
 * the space group from exact fractions. Both directions stop at the first error and return it in
 * place of a record, although the writer or the array map may already have changed by then.
 */
#include "persistence/wire/phase_codec.hpp"

#include <fmt/format.h>

#include <string_view>
#include <type_traits>
#include <utility>

#include "persistence/wire/named_arrays.hpp"
#include "persistence/wire/record_ids.hpp"

namespace velkarinth::persistence::wire {

// The strings stand in the order in which the enumerators are declared, and position is the only
// link between the two. Reordering one list without the other would change which model a stored
// name means.
constexpr auto describe(const WireScatteringModel*) {
  return json::names<WireScatteringModel>("enum WireScatteringModel", {"xray_non_resonant", "neutron_nuclear"});
}

VELKARINTH_DESCRIBE(WireProviderRequirement, provider_id, provider_version)

VELKARINTH_DESCRIBE(WireSymmetryOperation, rotation, translation)

VELKARINTH_DESCRIBE(WireStructuralDefinition, cell, operations, hkl, multiplicity, fractional_xyz, occupancy,
                    u_iso_angstrom2, anisotropic_mask, u_aniso_cif_angstrom2, scattering_species,
                    scattering_real_offset, scattering_imag_offset, scale, coordinate_tolerance, scattering_model,
                    correction_model)

VELKARINTH_DESCRIBE(WirePhase, phase_id, name, definition, required_providers)

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireScatteringModel, WireProviderRequirement, WireSymmetryOperation,
                                    WireStructuralDefinition, WirePhase)

namespace {

// Multiplicities are stored as uint64 and held as std::size_t: the same type
// where this is built, so they move without a copy.
static_assert(std::is_same_v<std::size_t, std::uint64_t>);

// Lays the rows end to end, so {1, 2, 3}, {4, 5, 6} becomes 1 to 6 and value j of row i lands at N
// * i + j. rows_of relies on this layout to undo it.
template <class T, std::size_t N>
std::vector<T> flatten(const std::vector<std::array<T, N>>& rows) {
  std::vector<T> flat;
  flat.reserve(rows.size() * N);
  for (const auto& row : rows) flat.insert(flat.end(), row.begin(), row.end());
  return flat;
}

// Inverse of flatten: with N = 3, six values give two rows and row 1 comes from indices 3 to 5.
// The division rounds down, so a seventh value would be dropped silently; callers must pass a
// length that is a multiple of N. N cannot be deduced from the flat list, which is why calls spell
// out both template arguments.
template <class T, std::size_t N>
std::vector<std::array<T, N>> rows_of(const std::vector<T>& flat) {
  std::vector<std::array<T, N>> rows(flat.size() / N);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t j = 0; j < N; ++j) rows[i][j] = flat[N * i + j];
  }
  return rows;
}

// Accepts the still unchecked result of an ArrayData factory, so a caller can nest the two calls
// and test for failure once. A factory error is returned before the writer is touched. The stored
// name joins prefix and key with a dot, as in "phase.p1.hkl" for prefix "phase.p1".
std::expected<ArrayReference, PersistenceError> add_array(ArrayWriter& writer, std::string_view prefix,
                                                          std::string_view key,
                                                          std::expected<ArrayData, PersistenceError> data) {
  if (!data) return std::unexpected(std::move(data.error()));
  return writer.add(fmt::format("{}.{}", prefix, key), std::move(*data));
}

// An absent reference becomes an empty list without touching the map, the counterpart of encoding,
// where an empty offset list adds no array. A reference that is present must have one value per
// site.
std::expected<std::vector<double>, PersistenceError> take_optional_offsets(
    ArrayMap& arrays, const std::optional<ArrayReference>& reference, std::uint64_t n_site) {
  if (!reference) return std::vector<double>{};
  return take_f64(arrays, reference->array, {n_site});
}

// Carries the symmetry error twice: as readable text after the colon, and as the value itself in
// the second argument.
PersistenceError symmetry_failure(std::string_view what, crystallography::SymmetryError error) {
  return PersistenceError::invalid_project(fmt::format("{}: {}", what, crystallography::message(error)), error);
}

// The site lists of a definition as the decoder takes them, after hkl and
// multiplicity.
struct SiteArrays {
  // Flat, three values per site; decode_phase cuts it into triples.
  std::vector<double> fractional_xyz;
  std::vector<double> occupancy;
  std::vector<double> u_iso_angstrom2;
  // One byte per site, converted to std::vector<bool> by decode_phase.
  std::vector<std::uint8_t> anisotropic_mask;
  // Flat, six values per site; decode_phase cuts it into rows.
  std::vector<double> u_aniso_cif_angstrom2;
  // Empty when the stored definition has no reference for it; the same holds for the imaginary
  // part.
  std::vector<double> scattering_real_offset;
  std::vector<double> scattering_imag_offset;
};

// Requests each array with a shape built from n_site, so the lists agree in length with one
// another and with the species. The first failure ends the sequence, and arrays taken before it
// are not put back. The order of the steps therefore decides which error is reported when several
// arrays are bad.
std::expected<SiteArrays, PersistenceError> take_site_arrays(ArrayMap& arrays, const WireStructuralDefinition& wire,
                                                             std::uint64_t n_site) {
  SiteArrays out;
  auto xyz = take_f64(arrays, wire.fractional_xyz.array, {n_site, 3});
  if (!xyz) return std::unexpected(std::move(xyz.error()));
  out.fractional_xyz = std::move(*xyz);
  auto occupancy = take_f64(arrays, wire.occupancy.array, {n_site});
  if (!occupancy) return std::unexpected(std::move(occupancy.error()));
  out.occupancy = std::move(*occupancy);
  auto u_iso = take_f64(arrays, wire.u_iso_angstrom2.array, {n_site});
  if (!u_iso) return std::unexpected(std::move(u_iso.error()));
  out.u_iso_angstrom2 = std::move(*u_iso);
  auto mask = take_bool(arrays, wire.anisotropic_mask.array, {n_site});
  if (!mask) return std::unexpected(std::move(mask.error()));
  out.anisotropic_mask = std::move(*mask);
  auto u_aniso = take_f64(arrays, wire.u_aniso_cif_angstrom2.array, {n_site, 6});
  if (!u_aniso) return std::unexpected(std::move(u_aniso.error()));
  out.u_aniso_cif_angstrom2 = std::move(*u_aniso);
  auto real = take_optional_offsets(arrays, wire.scattering_real_offset, n_site);
  if (!real) return std::unexpected(std::move(real.error()));
  out.scattering_real_offset = std::move(*real);
  auto imag = take_optional_offsets(arrays, wire.scattering_imag_offset, n_site);
  if (!imag) return std::unexpected(std::move(imag.error()));
  out.scattering_imag_offset = std::move(*imag);
  return out;
}

}  // namespace

// Compares the square of the count with the limit: a limit of 36864 admits 192 operations (192 *
// 192 = 36864) and refuses 193 (37249).
std::expected<void, PersistenceError> check_operation_products(std::size_t operation_count,
                                                               const ProjectReadLimits& limits) {
  std::uint64_t products = 0;
  // The overflow test must accompany the comparison: 2^32 operations would square to 2^64, wrap to
  // 0 and pass the limit.
  if (__builtin_mul_overflow(std::uint64_t{operation_count}, std::uint64_t{operation_count}, &products) ||
      products > limits.max_array_elements) {
    return std::unexpected(
        PersistenceError::limit_exceeded("space group exceeds max_array_elements operation products"));
  }
  return {};
}

// Builds each translation component from its stored pair, so [1, 2] becomes one half, and stops at
// the first pair that Rational::create refuses. The result keeps the bare SymmetryError;
// decode_space_group adds the wording around it.
std::expected<crystallography::SymmetryOperation, crystallography::SymmetryError> decode_operation(
    const WireSymmetryOperation& wire) {
  crystallography::ExactTranslation translation;
  for (std::size_t axis = 0; axis < 3; ++axis) {
    auto component = crystallography::Rational::create(wire.translation[axis][0], wire.translation[axis][1]);
    if (!component) return std::unexpected(component.error());
    translation[axis] = *component;
  }
  return crystallography::SymmetryOperation::create(wire.rotation, translation);
}

// Stores numerator and denominator instead of a floating-point value, so a translation of 1/3 is
// kept exactly as [1, 3].
WireSymmetryOperation encode_operation(const crystallography::SymmetryOperation& operation) {
  WireSymmetryOperation wire;
  wire.rotation = operation.rotation();
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const crystallography::Rational& t = operation.translation()[axis];
    wire.translation[axis] = {t.numerator(), t.denominator()};
  }
  return wire;
}

// Decodes the whole list before building the group, so one bad operation is reported as such and
// not as an invalid group. An empty list passes both the loop and the bound, and the verdict on it
// is left to SpaceGroup::create.
std::expected<crystallography::SpaceGroup, PersistenceError> decode_space_group(
    const std::vector<WireSymmetryOperation>& operations, const ProjectReadLimits& limits) {
  std::vector<crystallography::SymmetryOperation> decoded;
  decoded.reserve(operations.size());
  for (const WireSymmetryOperation& wire : operations) {
    auto operation = decode_operation(wire);
    if (!operation) return std::unexpected(symmetry_failure("invalid symmetry operation", operation.error()));
    decoded.push_back(*operation);
  }
  // Must stay ahead of SpaceGroup::create, whose closure test is the work being bounded; the size
  // is also read here before the list is moved away.
  if (auto bounded = check_operation_products(decoded.size(), limits); !bounded) {
    return std::unexpected(std::move(bounded.error()));
  }
  auto group = crystallography::SpaceGroup::create(std::move(decoded));
  if (!group) return std::unexpected(symmetry_failure("invalid space group", group.error()));
  return std::move(*group);
}

// Adds the arrays first and fills in the inline values afterwards, which cannot return an error.
// When an array is refused, those added earlier remain in the writer, so the caller has to discard
// the writer along with the failed phase.
std::expected<WirePhase, PersistenceError> encode_phase(const model::StructuralPhaseRecord& phase,
                                                        ArrayWriter& writer) {
  const engine::StructuralPhaseDefinition& d = phase.definition;
  // The phase ID is part of every array name below, which keeps phases that share one writer apart
  // as long as their IDs differ.
  const std::string prefix = fmt::format("phase.{}", phase.phase_id.text());
  const std::uint64_t n_refl = d.hkl.size();
  const std::uint64_t n_site = d.fractional_xyz.size();
  WirePhase wire;
  WireStructuralDefinition& w = wire.definition;

  // Two reflections are written as six integers with shape (2, 3).
  auto hkl = add_array(writer, prefix, "hkl", ArrayData::i32(flatten(d.hkl), {n_refl, 3}));
  if (!hkl) return std::unexpected(std::move(hkl.error()));
  w.hkl = std::move(*hkl);
  auto multiplicity = add_array(writer, prefix, "multiplicity", ArrayData::u64(d.multiplicity, {n_refl}));
  if (!multiplicity) return std::unexpected(std::move(multiplicity.error()));
  w.multiplicity = std::move(*multiplicity);
  auto xyz = add_array(writer, prefix, "fractional_xyz", ArrayData::f64(flatten(d.fractional_xyz), {n_site, 3}));
  if (!xyz) return std::unexpected(std::move(xyz.error()));
  w.fractional_xyz = std::move(*xyz);
  auto occupancy = add_site_f64(writer, prefix, "occupancy", d.occupancy, n_site);
  if (!occupancy) return std::unexpected(std::move(occupancy.error()));
  w.occupancy = std::move(*occupancy);
  auto u_iso = add_site_f64(writer, prefix, "u_iso_angstrom2", d.u_iso_angstrom2, n_site);
  if (!u_iso) return std::unexpected(std::move(u_iso.error()));
  w.u_iso_angstrom2 = std::move(*u_iso);
  // std::vector<bool> does not store its flags as separate bytes, so they are copied into a list
  // with one byte per flag.
  auto mask = add_array(
      writer, prefix, "anisotropic_mask",
      ArrayData::boolean(std::vector<std::uint8_t>(d.anisotropic_mask.begin(), d.anisotropic_mask.end()), {n_site}));
  if (!mask) return std::unexpected(std::move(mask.error()));
  w.anisotropic_mask = std::move(*mask);
  auto u_aniso = add_array(writer, prefix, "u_aniso_cif_angstrom2",
                           ArrayData::f64(flatten(d.u_aniso_cif_angstrom2), {n_site, 6}));
  if (!u_aniso) return std::unexpected(std::move(u_aniso.error()));
  w.u_aniso_cif_angstrom2 = std::move(*u_aniso);
  // Real and imaginary offsets are handled independently, so either may be stored without the
  // other.
  auto real = add_optional_f64(writer, prefix, "scattering_real_offset", d.scattering_real_offset, n_site);
  if (!real) return std::unexpected(std::move(real.error()));
  w.scattering_real_offset = std::move(*real);
  auto imag = add_optional_f64(writer, prefix, "scattering_imag_offset", d.scattering_imag_offset, n_site);
  if (!imag) return std::unexpected(std::move(imag.error()));
  w.scattering_imag_offset = std::move(*imag);

  wire.phase_id = phase.phase_id.text();
  wire.name = phase.name;
  const crystallography::UnitCell& c = d.cell;
  // The six numbers are identified by position alone; decode_phase reads them back with the same
  // indices 0 to 5.
  w.cell = {c.a_angstrom, c.b_angstrom, c.c_angstrom, c.alpha_deg, c.beta_deg, c.gamma_deg};
  w.operations.reserve(d.space_group.operations().size());
  for (const auto& operation : d.space_group.operations()) w.operations.push_back(encode_operation(operation));
  w.scattering_species = d.scattering_species;
  w.scale = d.scale;
  w.coordinate_tolerance = d.coordinate_tolerance;
  // Converts by numeric value, so the engine and wire enums must give matching models equal
  // values. decode_phase casts back under the same rule, and a change to one enum has to be made
  // in the other.
  w.scattering_model = static_cast<WireScatteringModel>(d.scattering_model);
  w.correction_model = WireCorrectionModel{d.correction_model};
  wire.required_providers.reserve(phase.required_providers.size());
  for (const auto& requirement : phase.required_providers) {
    wire.required_providers.push_back({requirement.provider_id(), requirement.provider_version()});
  }
  return wire;
}

// Takes the wire record by value so that its strings and species can be moved into the result.
std::expected<model::StructuralPhaseRecord, PersistenceError> decode_phase(WirePhase wire, ArrayMap& arrays,
                                                                           const ProjectReadLimits& limits) {
  WireStructuralDefinition& w = wire.definition;
  // The reflection count is not stored separately, so this array is taken without an expected
  // shape and its element count supplies the number for the multiplicities.
  auto hkl_array = take_array_of_any_shape(arrays, w.hkl.array);
  if (!hkl_array) return std::unexpected(std::move(hkl_array.error()));
  auto hkl = std::move(*hkl_array).into_i32();
  if (!hkl) return std::unexpected(std::move(hkl.error()));
  // Twelve integers give four reflections, thirteen are refused; otherwise rows_of would lose the
  // odd value. An empty array passes and means no reflections.
  if (hkl->size() % 3 != 0) return std::unexpected(PersistenceError::invalid_project("hkl array shape is invalid"));
  const std::uint64_t n_refl = hkl->size() / 3;
  auto multiplicity_array = take_array(arrays, w.multiplicity.array, {n_refl});
  if (!multiplicity_array) return std::unexpected(std::move(multiplicity_array.error()));
  auto multiplicity = std::move(*multiplicity_array).into_u64();
  if (!multiplicity) return std::unexpected(std::move(multiplicity.error()));
  // Must be read before the species are moved into the definition. Two species, for example,
  // require coordinates of shape (2, 3) and anisotropic values of shape (2, 6).
  const std::uint64_t n_site = w.scattering_species.size();
  auto sites = take_site_arrays(arrays, w, n_site);
  if (!sites) return std::unexpected(std::move(sites.error()));
  auto space_group = decode_space_group(w.operations, limits);
  if (!space_group) return std::unexpected(std::move(space_group.error()));

  // Designated initializers have to follow the declaration order of the members, so a member added
  // to the engine struct belongs at the matching place here.
  engine::StructuralPhaseDefinition definition{
      .cell = {w.cell[0], w.cell[1], w.cell[2], w.cell[3], w.cell[4], w.cell[5]},
      .space_group = std::move(*space_group),
      .hkl = rows_of<std::int32_t, 3>(*hkl),
      .multiplicity = std::move(*multiplicity),
      .fractional_xyz = rows_of<double, 3>(sites->fractional_xyz),
      .occupancy = std::move(sites->occupancy),
      .u_iso_angstrom2 = std::move(sites->u_iso_angstrom2),
      .anisotropic_mask = std::vector<bool>(sites->anisotropic_mask.begin(), sites->anisotropic_mask.end()),
      .u_aniso_cif_angstrom2 = rows_of<double, 6>(sites->u_aniso_cif_angstrom2),
      .scattering_species = std::move(w.scattering_species),
      .scattering_real_offset = std::move(sites->scattering_real_offset),
      .scattering_imag_offset = std::move(sites->scattering_imag_offset),
      .scale = w.scale,
      .coordinate_tolerance = w.coordinate_tolerance,
      .scattering_model = static_cast<engine::ScatteringModel>(w.scattering_model),
      .correction_model = w.correction_model.model,
  };
  auto id = decode_record_id(std::move(wire.phase_id));
  if (!id) return std::unexpected(std::move(id.error()));
  std::vector<model::ProviderRequirement> providers;
  providers.reserve(wire.required_providers.size());
  // The loop variable is a non-const reference so that both strings can be moved out. The first
  // requirement refused by ProviderRequirement::create fails the whole phase.
  for (WireProviderRequirement& requirement : wire.required_providers) {
    auto provider = model::ProviderRequirement::create(std::move(requirement.provider_id),
                                                       std::move(requirement.provider_version));
    if (!provider) return std::unexpected(std::move(provider.error()));
    providers.push_back(std::move(*provider));
  }
  return model::StructuralPhaseRecord{std::move(*id), std::move(wire.name), std::move(definition),
                                      std::move(providers)};
}

}  // namespace velkarinth::persistence::wire
