/*
 * Turns the atom-site and anisotropic loops of a CIF block into CifAtomSite values. parse_sites
 * looks up the columns once, checks their lengths, reads the anisotropic loop into a map keyed by
 * label, then has SiteReader build a site from a row and joins the map entry to it. Columns are
 * views addressed by row number, so the block must stay alive and unchanged during the read.
 * Warnings go into one shared CifDiagnostics, which keeps what a row has already reported even
 * when that row is refused later.
 */
#include "io/cif/atom_sites.hpp"

#include <fmt/format.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>

#include "io/cif/atom_type.hpp"
#include "io/cif/number.hpp"
#include "io/cif/text.hpp"

namespace velkarinth::io {

namespace {

using crystallography::Matrix3;

// One loop column: its values (empty when absent) and its tag.
struct SiteColumn {
  // A view that does not own its values. It can be empty for a column that is present but has no
  // rows, so presence is judged by the tag.
  std::span<const CifValue> values;
  std::optional<std::string_view> tag;

  bool present() const { return tag.has_value(); }
  // Gives null both for an absent column and for a row past the end of a short one, so callers
  // need a single test for either case.
  const CifValue* at(std::size_t row) const { return row < values.size() ? &values[row] : nullptr; }
};

SiteColumn find_column(const CifBlock& block, std::string_view dotted, std::string_view underscore) {
  const std::string_view tags[] = {dotted, underscore};
  const auto found = block.first_column(tags);
  if (!found) return {};
  return {found->values, found->tag};
}

// Dotted and underscore forms of each anisotropic component, in the order
// U11, U22, U33, U23, U13, U12.
std::array<SiteColumn, 6> find_component_columns(const CifBlock& block, char letter) {
  // This order is shared with u_cif_angstrom2 and its uncertainties, which are filled by the same
  // index. Changing it here would silently permute the tensor.
  static constexpr const char* kIndices[6] = {"11", "22", "33", "23", "13", "12"};
  std::array<SiteColumn, 6> columns;
  for (std::size_t i = 0; i < 6; ++i) {
    // For letter u and i = 3 the two spellings are _atom_site_aniso.u_23 and
    // _atom_site_aniso_u_23.
    const std::string dotted = fmt::format("_atom_site_aniso.{}_{}", letter, kIndices[i]);
    const std::string underscore = fmt::format("_atom_site_aniso_{}_{}", letter, kIndices[i]);
    columns[i] = find_column(block, dotted, underscore);
  }
  return columns;
}

// Callers compare the result with 6: a tensor is usable only as a full set, and a count from 1 to
// 5 marks an incomplete definition.
std::size_t count_present(const std::array<SiteColumn, 6>& columns) {
  std::size_t n = 0;
  for (const auto& column : columns) n += column.present() ? 1 : 0;
  return n;
}

// Whether every one of the six values of the row is ? or .
bool row_is_empty(const std::array<SiteColumn, 6>& columns, std::size_t row) {
  for (const auto& column : columns) {
    const CifValue* value = column.at(row);
    // A value that does not exist because its column is short is not the same as ? or . here. The
    // row then counts as not empty and goes on to required_site_number, which reports the absent
    // value.
    if (value == nullptr || value->is_text()) return false;
  }
  return true;
}

// |a − b| ≤ |b|·1e-8 + 1e-12, b converted from B.
bool displacements_agree(double u, double u_from_b) { return std::abs(u - u_from_b) <= std::abs(u_from_b) * 1e-8 + 1e-12; }

// A number that must be there, read strictly whatever the reader's mode.
std::expected<ParsedNumber, CifIoError> required_site_number(const SiteColumn& column, std::size_t row,
                                                             CifDiagnostics& diagnostics) {
  const CifValue* value = column.at(row);
  if (value == nullptr) {
    return std::unexpected(
        import_error(fmt::format("required atom-site column is absent: {}", column.tag.value_or("atom_site"))));
  }
  // The argument true asks for strict reading, and the code below relies on a successful strict
  // read holding a number: it dereferences the expected and then the optional without a further
  // test.
  auto number = parse_number(*value, *column.tag, diagnostics, true, row);
  if (!number) return std::unexpected(std::move(number.error()));
  return **number;
}

// An optional number: ? and . warn and count as not given, in both modes.
std::expected<std::optional<ParsedNumber>, CifIoError> optional_site_number(const SiteColumn& column, std::size_t row,
                                                                            CifDiagnostics& diagnostics) {
  const CifValue* value = column.at(row);
  // An absent column gives an empty optional without a warning, unlike a ? or . written in the
  // file.
  if (value == nullptr) return std::optional<ParsedNumber>{};
  return parse_number(*value, *column.tag, diagnostics, false, row);
}

// A label of nothing but whitespace counts as missing. The text is returned untrimmed, so the join
// between the atom and anisotropic loops compares labels exactly as they are stored.
std::optional<std::string_view> label_text(const CifValue* value) {
  if (value == nullptr || !value->is_text() || trim_whitespace(value->text).empty()) return std::nullopt;
  return std::string_view(value->text);
}

// Tag and row are optional because some warnings concern a whole loop and have no single row,
// while others concern a row and no particular column.
void warn(CifDiagnostics& diagnostics, std::string code, std::string message, std::optional<std::string_view> tag,
          std::optional<std::size_t> row) {
  CifDiagnostic diagnostic = CifDiagnostic::warning(std::move(code), std::move(message));
  if (tag) diagnostic.tag = std::string(*tag);
  diagnostic.row = row;
  diagnostics.push_back(std::move(diagnostic));
}

// The atom-site columns, found once per block so that reading a row needs only an index.
// Fractional and Cartesian sets count as usable only when x, y and z are all present.
struct AtomSiteColumns {
  SiteColumn label, type, fract_x, fract_y, fract_z, cartn_x, cartn_y, cartn_z, occupancy, u_iso, b_iso, disorder;

  explicit AtomSiteColumns(const CifBlock& block)
      : label(find_column(block, "_atom_site.label", "_atom_site_label")),
        type(find_column(block, "_atom_site.type_symbol", "_atom_site_type_symbol")),
        fract_x(find_column(block, "_atom_site.fract_x", "_atom_site_fract_x")),
        fract_y(find_column(block, "_atom_site.fract_y", "_atom_site_fract_y")),
        fract_z(find_column(block, "_atom_site.fract_z", "_atom_site_fract_z")),
        cartn_x(find_column(block, "_atom_site.cartn_x", "_atom_site_cartn_x")),
        cartn_y(find_column(block, "_atom_site.cartn_y", "_atom_site_cartn_y")),
        cartn_z(find_column(block, "_atom_site.cartn_z", "_atom_site_cartn_z")),
        occupancy(find_column(block, "_atom_site.occupancy", "_atom_site_occupancy")),
        u_iso(find_column(block, "_atom_site.u_iso_or_equiv", "_atom_site_u_iso_or_equiv")),
        b_iso(find_column(block, "_atom_site.b_iso_or_equiv", "_atom_site_b_iso_or_equiv")),
        disorder(find_column(block, "_atom_site.disorder_group", "_atom_site_disorder_group")) {}

  bool has_fractional() const { return fract_x.present() && fract_y.present() && fract_z.present(); }
  bool has_cartesian() const { return cartn_x.present() && cartn_y.present() && cartn_z.present(); }
  // One coordinate column is enough here. parse_sites uses this to tell a block without atom sites
  // from one whose coordinates lack a label column.
  bool any_coordinate() const {
    return fract_x.present() || fract_y.present() || fract_z.present() || cartn_x.present() || cartn_y.present() ||
           cartn_z.present();
  }
};

using AnisotropicRows = std::map<std::string, CifAnisotropicDisplacement>;

// Reads the anisotropic loop into a map from label to tensor, stored as U whichever convention the
// file uses. An error here ends the whole import, in lenient mode too, as no single site is being
// read yet that could be skipped.
std::expected<AnisotropicRows, CifIoError> parse_anisotropic(const CifBlock& block, CifDiagnostics& diagnostics,
                                                             bool strict, std::size_t max_atom_sites) {
  AnisotropicRows rows;
  const SiteColumn label = find_column(block, "_atom_site_aniso.label", "_atom_site_aniso_label");
  // No label column or no rows means no anisotropic data, which is not an error. The component
  // columns are not looked at in that case.
  if (!label.present() || label.values.empty()) return rows;
  if (label.values.size() > max_atom_sites) {
    return std::unexpected(CifIoError::limit_exceeded("CIF anisotropic loop exceeds max_atom_sites"));
  }
  const auto u_columns = find_component_columns(block, 'u');
  const auto b_columns = find_component_columns(block, 'b');
  // Either convention may supply the tensor, but components are never mixed: three U columns and
  // three B columns do not make a usable set.
  const bool u_complete = count_present(u_columns) == 6;
  const bool b_complete = count_present(b_columns) == 6;
  if (!u_complete && !b_complete) {
    const char* message = "anisotropic loop requires all six U or B components";
    if (strict) return std::unexpected(import_error(message));
    warn(diagnostics, "ignored_incomplete_anisotropic_loop", message, label.tag, std::nullopt);
    return rows;
  }
  // U wins when both sets are complete, and B then serves only as a cross-check. The convention
  // recorded with the tensor names the set its numbers came from.
  const auto convention = u_complete ? CifDisplacementConvention::UCif : CifDisplacementConvention::BCif;
  const auto& used = u_complete ? u_columns : b_columns;
  const std::size_t other_present = count_present(u_complete ? b_columns : u_columns);
  // Zero columns means the other convention is simply not used, and six means it can be compared
  // row by row. Only a count between them is reported, and a lenient read then goes on with the
  // complete set.
  if (other_present > 0 && other_present < 6) {
    const char* message = "secondary anisotropic U or B definition is incomplete";
    if (strict) return std::unexpected(import_error(message));
    warn(diagnostics, "ignored_incomplete_anisotropic_definition", message, label.tag, std::nullopt);
  }

  for (std::size_t r = 0; r < label.values.size(); ++r) {
    const auto name = label_text(&label.values[r]);
    // Refused in both modes, since a row without a label cannot be joined to a site.
    if (!name) return std::unexpected(import_error(fmt::format("anisotropic label is missing at row {}", r)));
    // In lenient mode the first row of a label is kept and later ones are passed over before their
    // numbers are read. A label whose earlier row was empty is not in the map, so a later row can
    // still supply it.
    if (rows.contains(std::string(*name))) {
      std::string message = fmt::format("duplicate anisotropic label {} at row {}", quoted(*name), r);
      if (strict) return std::unexpected(import_error(std::move(message)));
      warn(diagnostics, "duplicate_anisotropic_label_ignored", std::move(message), std::nullopt, r);
      continue;
    }
    // A row of only ? and . gives the site no anisotropic data (a file that
    // lists an isotropic site in its anisotropic loop); a partial row is refused.
    if (!strict && row_is_empty(used, r) && (!(u_complete && b_complete) || row_is_empty(b_columns, r))) {
      warn(diagnostics, "empty_anisotropic_row_ignored",
           fmt::format("anisotropic row of {} holds no values; the site stays isotropic", quoted(*name)), std::nullopt,
           r);
      continue;
    }
    CifAnisotropicDisplacement displacement;
    displacement.source_convention = convention;
    // A standard uncertainty scales linearly with its value, so B uncertainties are divided by the
    // same 8π² as the B components.
    const double scale = u_complete ? 1.0 : 1.0 / kEightPiSquared;
    for (std::size_t i = 0; i < 6; ++i) {
      auto number = required_site_number(used[i], r, diagnostics);
      if (!number) return std::unexpected(std::move(number.error()));
      // With 8π² about 78.957, a B component of 0.78957 is stored as a U of 0.01 Å².
      displacement.u_cif_angstrom2[i] = u_complete ? number->value : number->value / kEightPiSquared;
      if (number->standard_uncertainty) displacement.standard_uncertainty[i] = *number->standard_uncertainty * scale;
    }
    if (u_complete && b_complete) {
      bool agree = true;
      for (std::size_t i = 0; i < 6; ++i) {
        // The B numbers are required although only U is stored, so an unreadable B component
        // refuses the import in either mode.
        auto number = required_site_number(b_columns[i], r, diagnostics);
        if (!number) return std::unexpected(std::move(number.error()));
        agree = agree && displacements_agree(displacement.u_cif_angstrom2[i], number->value / kEightPiSquared);
      }
      // In lenient mode the stored U values stand and the disagreement is only recorded, once for
      // the row rather than once per component.
      if (!agree) {
        std::string message = fmt::format("anisotropic U and B definitions disagree for {}", quoted(*name));
        if (strict) return std::unexpected(import_error(std::move(message)));
        warn(diagnostics, "conflicting_anisotropic_displacement", std::move(message), std::nullopt, r);
      }
    }
    rows.emplace(std::string(*name), displacement);
  }
  return rows;
}

// Fractional coordinates with their uncertainties. An uncertainty stays empty when the file gives
// none or when the position was converted from Cartesian values.
struct Coordinates {
  std::array<double, 3> xyz{};
  std::array<std::optional<double>, 3> uncertainty{};
};

// Cartesian (Å) to fractional by back-substitution through the upper-
// triangular orthogonalisation matrix M.
std::array<double, 3> cartesian_to_fractional(const Matrix3& m, const std::array<double, 3>& cartesian) {
  // The last row of M holds only m[2][2], so z comes first, then y from z, then x from both. The
  // diagonal must not be zero. With m[0][0] = 10, m[0][1] = -5, m[1][1] = 8, m[2][2] = 20 and
  // other entries 0, the Cartesian point (2.5, 4, 5) gives z = 0.25, y = 0.5 and x = (2.5 + 2.5) /
  // 10 = 0.5.
  const double z = cartesian[2] / m[2][2];
  const double y = (cartesian[1] - m[1][2] * z) / m[1][1];
  const double x = (cartesian[0] - m[0][1] * y - m[0][2] * z) / m[0][0];
  return {x, y, z};
}

// Reads the site's coordinates; an error is a site error. conflict is set
// when fractional and Cartesian values both exist and disagree.
std::expected<Coordinates, CifIoError> site_coordinates(const AtomSiteColumns& columns, const Matrix3& m,
                                                        std::size_t row, CifDiagnostics& diagnostics, bool& conflict) {
  Coordinates fractional;
  if (columns.has_fractional()) {
    const SiteColumn* axes[3] = {&columns.fract_x, &columns.fract_y, &columns.fract_z};
    for (int i = 0; i < 3; ++i) {
      auto number = required_site_number(*axes[i], row, diagnostics);
      if (!number) return std::unexpected(std::move(number.error()));
      fractional.xyz[i] = number->value;
      fractional.uncertainty[i] = number->standard_uncertainty;
    }
  }
  // Relies on parse_sites having checked that at least one complete set exists. With neither set
  // this would return the zero-initialised origin as if it had been read.
  if (!columns.has_cartesian()) return fractional;

  std::array<double, 3> cartesian{};
  bool cartesian_uncertainty = false;
  const SiteColumn* axes[3] = {&columns.cartn_x, &columns.cartn_y, &columns.cartn_z};
  for (int i = 0; i < 3; ++i) {
    // Cartesian values are read strictly even when fractional ones are there, so an unreadable
    // Cartesian number refuses the site although it would only have been compared.
    auto number = required_site_number(*axes[i], row, diagnostics);
    if (!number) return std::unexpected(std::move(number.error()));
    cartesian[i] = number->value;
    cartesian_uncertainty = cartesian_uncertainty || number->standard_uncertainty.has_value();
  }
  const auto converted = cartesian_to_fractional(m, cartesian);
  if (columns.has_fractional()) {
    double largest = 0.0;
    for (int i = 0; i < 3; ++i) {
      double d = std::abs(fractional.xyz[i] - converted[i]);
      // Compares positions modulo whole cells. For 0.25 against 1.25 the difference 1.0 becomes 0,
      // so they agree. For 0.02 against 0.99 it is 0.97, and the next line turns that into 0.03,
      // the shorter way round, which is a conflict.
      d -= std::trunc(d);
      d = std::min(d, 1.0 - d);
      // NaN (a difference too large to be finite) counts as disagreement.
      largest = std::isnan(d) ? d : std::max(largest, d);
      if (std::isnan(largest)) break;
    }
    // Written as a negated <= so that NaN also sets the conflict. With > a NaN would pass as
    // agreement.
    conflict = !(largest <= 1e-8);
    return fractional;
  }
  if (cartesian_uncertainty) {
    warn(diagnostics, "cartesian_coordinate_uncertainty_not_transformed",
         "Cartesian coordinate standard uncertainties are not transformed because their covariance is unavailable",
         std::nullopt, row);
  }
  return Coordinates{converted, {}};
}

// Builds one site from one row. It holds references, so the columns, the matrix and the
// diagnostics must outlive it.
struct SiteReader {
  const AtomSiteColumns& columns;
  const Matrix3& orthogonalization;
  CifDiagnostics& diagnostics;
  bool strict;

  // The steps that can refuse a site; an error is the site error whose
  // message the caller wraps (strict) or reports as skipped (lenient).
  std::expected<CifAtomSite, CifIoError> read(std::string_view label, std::size_t row) const {
    CifAtomSite site;
    site.source_label = std::string(label);

    bool conflict = false;
    auto coordinates = site_coordinates(columns, orthogonalization, row, diagnostics, conflict);
    if (!coordinates) return std::unexpected(std::move(coordinates.error()));
    // In lenient mode the site is kept with its fractional coordinates, because site_coordinates
    // returns those whenever both sets exist.
    if (conflict) {
      const char* message = "fractional and Cartesian atom coordinates disagree";
      if (strict) return std::unexpected(import_error(message));
      warn(diagnostics, "conflicting_atom_coordinates", message, std::nullopt, row);
    }
    site.fractional_xyz = coordinates->xyz;
    site.fractional_xyz_standard_uncertainty = coordinates->uncertainty;

    const CifValue* type_value = columns.type.at(row);
    // A type given as text is taken as it stands. With ?, . or no type column the label decides,
    // so O1 gives O.
    if (type_value != nullptr && type_value->is_text()) {
      site.type_symbol = type_value->text;
    } else if (auto inferred = infer_type_symbol(label)) {
      site.type_symbol = std::move(*inferred);
    }
    // Reached when the label does not start with an upper-case ASCII letter, and also when the
    // type text itself is empty.
    if (site.type_symbol.empty()) {
      return std::unexpected(import_error(fmt::format("cannot infer type symbol from atom label {}", quoted(label))));
    }
    auto type = parse_atom_type(site.type_symbol);
    if (!type) return std::unexpected(import_error(std::move(type.error())));
    site.element_symbol = std::move(type->element_symbol);
    site.isotope = type->isotope;
    site.charge = type->charge;

    auto occupancy = optional_site_number(columns.occupancy, row, diagnostics);
    if (!occupancy) return std::unexpected(std::move(occupancy.error()));
    // Without a value the site keeps the default occupancy of CifAtomSite. Only negative numbers
    // are refused here, so a value above 1 is stored unchanged.
    if (*occupancy) {
      if ((*occupancy)->value < 0.0) return std::unexpected(import_error("occupancy is negative"));
      site.occupancy = (*occupancy)->value;
      site.occupancy_standard_uncertainty = (*occupancy)->standard_uncertainty;
    }

    auto u = optional_site_number(columns.u_iso, row, diagnostics);
    if (!u) return std::unexpected(std::move(u.error()));
    auto b = optional_site_number(columns.b_iso, row, diagnostics);
    if (!b) return std::unexpected(std::move(b.error()));
    // B is used only when U gives no number, whether its column is absent or holds ? or . in this
    // row. When neither gives one, the isotropic fields stay as constructed.
    if (*b && !*u) {
      if ((*b)->value < 0.0) return std::unexpected(import_error("B_iso is negative"));
      site.u_iso_angstrom2 = (*b)->value / kEightPiSquared;
      if ((*b)->standard_uncertainty) site.u_iso_standard_uncertainty = *(*b)->standard_uncertainty / kEightPiSquared;
    } else if (*u) {
      // With both given, B is only compared and U is stored. For U = 0.01 a B of 0.78957 would
      // differ by more than the tolerance after conversion, since the check works to about 1e-8 of
      // the value.
      if (*b && !displacements_agree((*u)->value, (*b)->value / kEightPiSquared)) {
        const char* message = "U_iso and B_iso definitions disagree";
        if (strict) return std::unexpected(import_error(message));
        warn(diagnostics, "conflicting_isotropic_displacement", message, std::nullopt, row);
      }
      if ((*u)->value < 0.0) return std::unexpected(import_error("U_iso is negative"));
      site.u_iso_angstrom2 = (*u)->value;
      site.u_iso_standard_uncertainty = (*u)->standard_uncertainty;
    }
    return site;
  }
};

}  // namespace

std::string_view convention_name(CifDisplacementConvention convention) {
  return convention == CifDisplacementConvention::UCif ? "U_cif" : "B_cif";
}

// Reads the whole atom-site loop. Checks on the loops and the cell come first and fail in both
// modes; from the row loop on, strict mode returns the first problem while lenient mode skips or
// repairs and adds a warning.
std::expected<std::vector<CifAtomSite>, CifIoError> parse_sites(const CifBlock& block, const std::array<double, 6>& cell,
                                                                CifDiagnostics& diagnostics, bool strict,
                                                                std::size_t max_atom_sites) {
  const AtomSiteColumns columns(block);
  if (!columns.label.present()) {
    // A block without atom sites is valid and gives an empty list. It is refused only when
    // coordinates or anisotropic rows show that sites were meant to be there.
    if (columns.any_coordinate()) {
      return std::unexpected(import_error("atom-site coordinates require an atom-site label column"));
    }
    const std::string_view aniso_tags[] = {"_atom_site_aniso.label", "_atom_site_aniso_label"};
    const auto aniso = block.first_column(aniso_tags);
    if (aniso && !aniso->values.empty()) {
      return std::unexpected(import_error("anisotropic displacement rows require atom-site rows"));
    }
    return std::vector<CifAtomSite>{};
  }
  const std::size_t n = columns.label.values.size();
  if (n > max_atom_sites) return std::unexpected(CifIoError::limit_exceeded("CIF atom-site loop exceeds max_atom_sites"));
  // The label column sets the expected length. Without this check a short optional column would
  // pass unnoticed, because at() returns null past its end and the value would count as not given.
  for (const SiteColumn* column :
       {&columns.type, &columns.fract_x, &columns.fract_y, &columns.fract_z, &columns.cartn_x, &columns.cartn_y,
        &columns.cartn_z, &columns.occupancy, &columns.u_iso, &columns.b_iso, &columns.disorder}) {
    if (column->present() && column->values.size() != n) {
      return std::unexpected(import_error(fmt::format("atom-site column length mismatch for {}", *column->tag)));
    }
  }
  if (!columns.has_fractional() && !columns.has_cartesian()) {
    return std::unexpected(import_error("atom sites require complete fractional or Cartesian coordinates"));
  }
  auto anisotropic = parse_anisotropic(block, diagnostics, strict, max_atom_sites);
  if (!anisotropic) return std::unexpected(std::move(anisotropic.error()));
  const crystallography::UnitCell unit_cell{cell[0], cell[1], cell[2], cell[3], cell[4], cell[5]};
  const auto geometry = unit_cell.geometry();
  if (!geometry) return std::unexpected(CifIoError::cell(geometry.error()));

  const SiteReader reader{columns, geometry->orthogonalization(), diagnostics, strict};
  std::vector<CifAtomSite> sites;
  sites.reserve(n);
  // Counts only rows that were read successfully. If the first C1 is skipped as invalid, the
  // second C1 is occurrence 1 and keeps its plain name.
  std::unordered_map<std::string, std::size_t> label_counts;
  std::map<std::string, bool> used;
  for (std::size_t r = 0; r < n; ++r) {
    const auto label = label_text(columns.label.at(r));
    if (!label) {
      if (strict) return std::unexpected(import_error(fmt::format("atom-site label is missing at row {}", r)));
      warn(diagnostics, "skipped_atom_missing_label", "skipped atom with missing label", columns.label.tag, r);
      continue;
    }
    auto site = reader.read(*label, r);
    if (!site) {
      if (strict) {
        return std::unexpected(import_error(
            fmt::format("invalid atom site {} at row {}: {}", quoted(*label), r, site.error().message())));
      }
      warn(diagnostics, "skipped_invalid_atom_site",
           fmt::format("skipped atom {}: {}", quoted(*label), site.error().message()), std::nullopt, r);
      continue;
    }
    const std::size_t occurrence = ++label_counts[std::string(*label)];
    site->site_id = std::string(*label);
    // The first site keeps the label as its id; the second and third C1 become C1#2 and C1#3.
    // source_label keeps the text of the file.
    if (occurrence > 1) {
      std::string renamed = fmt::format("{}#{}", *label, occurrence);
      std::string message = fmt::format("duplicate atom label {} was renamed to {}", quoted(*label), quoted(renamed));
      if (strict) {
        // The message is the lenient read's warning, which a strict read
        // refuses: say that nothing was renamed.
        return std::unexpected(import_error(std::move(message))
                                   .with_note(fmt::format("strict mode refuses what a lenient read repairs: nothing "
                                                          "was renamed or read (a lenient read names the site {} "
                                                          "and warns \"duplicate_atom_label_renamed\")",
                                                          quoted(renamed))));
      }
      warn(diagnostics, "duplicate_atom_label_renamed", std::move(message), std::nullopt, r);
      site->site_id = std::move(renamed);
    }
    // The lookup uses source_label and not site_id, so a site renamed to C1#2 still receives the
    // tensor listed for C1, as the first C1 does.
    if (const auto found = anisotropic->find(site->source_label); found != anisotropic->end()) {
      site->anisotropic_displacement = found->second;
      used[found->first] = true;
    }
    if (const CifValue* group = columns.disorder.at(r); group != nullptr && group->is_text()) {
      site->disorder_group = group->text;
    }
    sites.push_back(std::move(*site));
  }

  std::string orphans;
  for (const auto& [label, displacement] : *anisotropic) {
    // A label counts as used only if a site with it was kept. The anisotropic row of an atom
    // skipped in lenient mode is therefore listed here too. The names come out in sorted order
    // because the map is ordered.
    if (used.contains(label)) continue;
    if (!orphans.empty()) orphans += ", ";
    orphans += label;
  }
  if (!orphans.empty()) {
    std::string message = fmt::format("anisotropic rows have no matching atom sites: {}", orphans);
    if (strict) return std::unexpected(import_error(std::move(message)));
    warn(diagnostics, "orphan_anisotropic_rows", std::move(message), std::nullopt, std::nullopt);
  }
  return sites;
}

}  // namespace velkarinth::io
