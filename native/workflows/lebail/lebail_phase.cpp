/*
 * Builds, checks and copies the phase record that a Le Bail extraction works on. The rules live in
 * validate: create and replace_generated_domain fill a record member by member and hand it out
 * after validate has passed. The intensity replacement checks the new values alone, so it relies
 * on a source phase that is already valid. Broken rules come back as LeBailError values, and the
 * first one found ends the check.
 */
#include "workflows/lebail/lebail_phase.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <set>
#include <utility>

#include "crystallography/unicode_text.hpp"
#include "io/text_scan.hpp"
#include "model/blank_text.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"

namespace velkarinth::workflows {

namespace {

std::unexpected<LeBailError> invalid(std::string_view text) { return std::unexpected(LeBailError::invalid_phase(text)); }

bool is_control(char32_t c) { return c < 32 || (c >= 127 && c <= 159); }

// Works on code points, since a byte test would misjudge multi-byte characters: 'Å' is the bytes
// C3 85, and 0x85 = 133 lies in the control range although the code point 197 does not.
bool has_control_or_slash(std::string_view value) {
  for (std::size_t pos = 0; pos < value.size();) {
    const crystallography::CodePoint point = crystallography::decode_utf8(value, pos);
    // Bytes that are not UTF-8 cannot stand in a key or a stored record.
    if (!point.is_valid() || is_control(point.value) || point.value == U'/') return true;
    pos += point.length;
  }
  return false;
}

// The finiteness test is needed for +infinity, which would pass the comparison.
bool is_non_negative(double value) { return std::isfinite(value) && value >= 0.0; }

}  // namespace

std::expected<void, LeBailError> validate_stable_label(std::string_view kind, std::string_view value) {
  // A padded value is refused, not trimmed, so the caller's text and the stored key cannot differ.
  // The empty test stands apart because an empty value trims to its own size.
  if (value.empty() || io::trim(value).size() != value.size() || has_control_or_slash(value)) {
    return std::unexpected(LeBailError::invalid_phase(
        fmt::format("{} must be non-empty, trimmed, and contain neither '/' nor control characters", kind)));
  }
  return {};
}

std::expected<LeBailPhase, LeBailError> LeBailPhase::create(std::string phase_id, std::string name,
                                                            std::vector<std::string> reflection_ids,
                                                            std::vector<crystallography::Hkl> hkl,
                                                            std::vector<double> d_spacing_angstrom,
                                                            std::vector<double> two_theta_deg,
                                                            std::vector<double> intensities,
                                                            std::vector<std::uint8_t> preserve_unobserved) {
  // The initializer is positional and must follow the member order of the struct; no cell and no
  // domain make the phase a fixed one.
  LeBailPhase phase{std::move(phase_id),   std::move(name),        std::move(reflection_ids),
                    std::move(hkl),        std::move(d_spacing_angstrom), std::move(two_theta_deg),
                    std::move(intensities), 1.0,                   std::nullopt,
                    std::nullopt,          std::move(preserve_unobserved)};
  if (auto valid = phase.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return phase;
}

// The function-level try turns a failed allocation, in the set or in a message text, into an error
// value.
std::expected<void, LeBailError> LeBailPhase::validate() const try {
  if (auto valid = validate_stable_label("phase_id", phase_id); !valid) return valid;
  if (model::is_blank(name)) return invalid("phase name must be non-empty");
  const std::size_t n = reflection_ids.size();
  if (n == 0) return invalid("at least one reflection is required");
  if (hkl.size() != n || d_spacing_angstrom.size() != n || two_theta_deg.size() != n || intensities.size() != n ||
      (!preserve_unobserved.empty() && preserve_unobserved.size() != n)) {
    return invalid("reflection arrays must have equal lengths");
  }
  // The set holds views into reflection_ids, which stay valid because nothing alters the vector
  // here.
  std::set<std::string_view> seen;
  for (const std::string& id : reflection_ids) {
    if (auto valid = validate_stable_label("reflection_id", id); !valid) return valid;
    if (!seen.insert(id).second) return invalid("reflection IDs must be unique within a phase");
  }
  for (double d : d_spacing_angstrom) {
    if (!(std::isfinite(d) && d > 0.0)) return invalid("d-spacings must be positive and finite");
  }
  for (double position : two_theta_deg) {
    if (!(std::isfinite(position) && position > 0.0 && position < 180.0)) {
      return invalid("reflection positions must lie strictly inside (0, 180) degrees");
    }
  }
  for (double intensity : intensities) {
    if (!is_non_negative(intensity)) return invalid("integrated intensities must be non-negative and finite");
  }
  if (!is_non_negative(scale)) return invalid("phase scale must be non-negative and finite");
  // The block below looks at cell alone before it dereferences domain, which this check permits.
  if (cell.has_value() != domain.has_value()) return invalid("dynamic phases require both a cell and reflection domain");
  if (cell) {
    if (auto accepted = domain->validate_cell(*cell); !accepted) {
      return std::unexpected(LeBailError::lattice(std::move(accepted.error())));
    }
    // An empty mask passed the length check above; for a dynamic phase with 3 reflections, size 0
    // is refused here.
    if (preserve_unobserved.size() != n) return invalid("dynamic phases require one visibility marker per reflection");
  }
  return {};
} catch (const std::bad_alloc&) {
  return std::unexpected(LeBailError::out_of_memory());
}

std::expected<LeBailPhase, LeBailError> LeBailPhase::replace_intensities(std::span<const double> values) const {
  // The count is compared too because all_of is true for an empty span.
  if (values.size() != reflection_count() || !std::ranges::all_of(values, is_non_negative)) {
    return invalid("replacement intensities must match and remain non-negative");
  }
  LeBailPhase out = *this;
  out.intensities.assign(values.begin(), values.end());
  return out;
}

std::expected<LeBailPhase, LeBailError> LeBailPhase::replace_generated_domain(const crystallography::UnitCell& cell_in,
                                                                              GeneratedLatticeDomain generated) const {
  // The scale and domain come from this phase, the cell and lists from the arguments. On a fixed
  // phase the new cell has no domain beside it, so validate refuses the copy.
  LeBailPhase out{phase_id,
                  name,
                  std::move(generated.reflection_ids),
                  std::move(generated.hkl),
                  std::move(generated.d_spacings),
                  std::move(generated.two_theta_deg),
                  std::move(generated.intensities),
                  scale,
                  cell_in,
                  domain,
                  {}};
  out.preserve_unobserved.reserve(generated.visible.size());
  // The flag is inverted: visible {1, 0, 1} gives preserve {0, 1, 0}. A visible list of another
  // length than the identifiers is caught by validate.
  for (std::uint8_t visible : generated.visible) out.preserve_unobserved.push_back(visible != 0 ? 0 : 1);
  if (auto valid = out.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return out;
}

bool operator==(const LeBailPhase& a, const LeBailPhase& b) {
  // Presence is compared first, so b.cell is dereferenced only when both cells exist. Numbers are
  // compared with ==, hence a NaN intensity makes a phase unequal even to itself.
  const bool same_cell = a.cell.has_value() == b.cell.has_value() &&
                         (!a.cell || cell_parameters(*a.cell) == cell_parameters(*b.cell));
  return a.phase_id == b.phase_id && a.name == b.name && a.reflection_ids == b.reflection_ids && a.hkl == b.hkl &&
         a.d_spacing_angstrom == b.d_spacing_angstrom && a.two_theta_deg == b.two_theta_deg &&
         a.intensities == b.intensities && a.scale == b.scale && same_cell && a.domain == b.domain &&
         a.preserve_unobserved == b.preserve_unobserved;
}

}  // namespace velkarinth::workflows
