/*
 * Binds the wire records to JSON by listing, for each one, its members, their names and when they
 * may be left out. The codecs defined from these lists serve parse_document, which fills a project
 * from text, and the writers of the document and the digest. Since the digest is taken over
 * written text, changing a name, the order or an omission rule of the input or options also
 * changes the digests that stored checkpoints are compared with. The pattern arrays can be
 * supplied from outside the record through PatternArraysView.
 */
#include "persistence/pawley/pawley_records.hpp"

#include <bit>
#include <string_view>

namespace velkarinth::persistence::pawley {

constexpr auto describe(const WireOperation*) {
  using R = WireOperation;
  return json::record<R>("struct WireOperation", json::field("rotation", &R::rotation),
                         json::field("translation", &R::translation));
}

VELKARINTH_DESCRIBE(WireDomain, cell, operations, lower, upper, wavelength_angstrom, visible_two_theta_deg,
                    initial_intensity, merge_friedel, max_candidates, guard_scale)

VELKARINTH_DESCRIBE(WirePhase, id, reflection_ids, two_theta_deg, intensities, hkl, lattice)

VELKARINTH_DESCRIBE(WireSpec, key, value, unit, lower, upper, scale, refine)

// The three controls are left out at their defaults.
constexpr auto describe(const WireOptions*) {
  using R = WireOptions;
  using json::Written::UnlessDefault;
  // A document that spells out a default and one that omits it give the same record, and so the
  // same digest. The other controls are written whatever their value.
  return json::record<R>(
      "struct WireOptions", json::defaulted("solver", &R::solver, UnlessDefault),
      json::defaulted("linear_tolerance", &R::linear_tolerance, UnlessDefault),
      json::defaulted("max_linear_iterations", &R::max_linear_iterations, UnlessDefault),
      json::field("support_fwhm", &R::support_fwhm), json::field("use_uncertainty", &R::use_uncertainty),
      json::field("max_elements", &R::max_elements), json::field("rank_tolerance", &R::rank_tolerance),
      json::field("tolerance", &R::tolerance), json::field("damping", &R::damping),
      json::field("max_active_iterations", &R::max_active_iterations));
}

// "support_local" is left out when false.
constexpr auto describe(const WireCheckpoint*) {
  using R = WireCheckpoint;
  // The checkpoint is not part of the hashed request, so leaving this member out has no effect on
  // the digest.
  return json::record<R>(
      "struct WireCheckpoint", json::defaulted("support_local", &R::support_local, json::Written::UnlessDefault),
      json::field("request_sha256", &R::request_sha256), json::field("linear_initialized", &R::linear_initialized),
      json::field("free", &R::free), json::field("chi_square_history", &R::chi_square_history),
      json::field("damping", &R::damping));
}

// "fixed_spectrum" is left out when there is none.
constexpr auto describe(const WireInput*) {
  using R = WireInput;
  // The mask needs a codec of its own because its flags are bytes in memory but booleans in the
  // text.
  return json::record<R>(
      "struct WireInput", json::field("x_deg", &R::x_deg), json::optional("observed_y", &R::observed_y),
      json::optional("uncertainty", &R::uncertainty), json::optional<MaskCodec>("mask", &R::mask),
      json::field("background_y", &R::background_y), json::field("instrument", &R::instrument),
      json::optional("axial", &R::axial),
      json::optional("fixed_spectrum", &R::fixed_spectrum, json::Written::UnlessDefault),
      json::field("phases", &R::phases), json::optional("background", &R::background),
      json::field("signed_intensities", &R::signed_intensities), json::optional("parameters", &R::parameters),
      json::field("constraints", &R::constraints));
}

// write_document writes these same five members by hand, so the two lists must be kept in step.
VELKARINTH_DESCRIBE(WireProject, format, version, input, options, checkpoint)

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireOperation, WireDomain, WirePhase, WireSpec, WireOptions, WireCheckpoint,
                                    WireInput, WireProject)

std::string dense_solver() { return std::string(kDenseSolver); }

// Compares bits, not values, so only the exact default is left out. A tolerance that differs in
// the last bit is still written and is not lost on reading.
bool is_default_linear_tolerance(double value) {
  return std::bit_cast<std::uint64_t>(value) == std::bit_cast<std::uint64_t>(kDefaultLinearTolerance);
}

// Each element must be a boolean and is stored as exactly 1 or 0: [true, false, true] gives 1, 0,
// 1. Any other element ends the read with the reader's error.
json::Status read_mask(json::Reader& in, std::optional<model::PatternMask>& out) {
  return json::read_optional(in, out, [](json::Reader& reader, model::PatternMask& mask) {
    return json::read_list(reader, mask, [](json::Reader& element, std::uint8_t& flag) -> json::Status {
      auto value = element.read_bool();
      if (!value) return std::unexpected(std::move(value.error()));
      flag = *value ? 1 : 0;
      return {};
    });
  });
}

// An absent mask is written as null and an empty one as [], so the two stay distinct. Any nonzero
// flag counts as true: a 2 is written as true and would be read back as 1.
void write_mask(json::Writer& out, const std::optional<model::PatternMask>& mask) {
  if (!mask) return out.null();
  out.begin_array();
  for (const std::uint8_t flag : *mask) out.boolean(flag != 0);
  out.end_array();
}

// The view holds addresses only, so the record must outlive it and must not be moved from while it
// is in use.
PatternArraysView PatternArraysView::of(const WireInput& input) {
  return {&input.x_deg, &input.observed_y, &input.uncertainty, &input.mask, &input.background_y};
}

// Points into the pattern's own storage, so the pattern has to live as long as the view.
PatternArraysView PatternArraysView::of(const model::PatternRecord& pattern) {
  return {&pattern.x_deg(), &pattern.observed_y(), &pattern.uncertainty(), &pattern.mask(), &pattern.background_y()};
}

// Format and version are only read here, not judged; that belongs to decode_pawley_records. After
// a failure the partly filled project is dropped and only the error is returned.
std::expected<WireProject, json::JsonError> parse_document(std::string_view text) {
  WireProject project;
  auto read = json::read_document(text, [&](json::Reader& in) { return read_into(in, project); });
  if (!read) return std::unexpected(std::move(read.error()));
  return project;
}

// Names and order come from the description, while the values of the five array members come from
// the view. The record's own arrays are ignored, so one that left them empty still writes every
// point of the pattern.
void write_input(json::Writer& out, const WireInput& input, const PatternArraysView& pattern) {
  using R = WireInput;
  json::write_described(out, json::kDescription<WireInput>, input, json::substitute(&R::x_deg, *pattern.x_deg),
                        json::substitute(&R::observed_y, *pattern.observed_y),
                        json::substitute(&R::uncertainty, *pattern.uncertainty),
                        json::substitute(&R::mask, *pattern.mask),
                        json::substitute(&R::background_y, *pattern.background_y));
}

}  // namespace velkarinth::persistence::pawley
