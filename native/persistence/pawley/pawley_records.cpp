#include "persistence/pawley/pawley_records.hpp"

#include <bit>
#include <string_view>

namespace velkarinth::persistence::pawley {

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireOperation, WireDomain, WirePhase, WireSpec, WireOptions, WireCheckpoint, WireInput, WireProject)

std::string dense_solver() { return std::string(kDenseSolver); }

bool is_default_linear_tolerance(double value) {
  return std::bit_cast<std::uint64_t>(value) == std::bit_cast<std::uint64_t>(kDefaultLinearTolerance);
}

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

void write_mask(json::Writer& out, const std::optional<model::PatternMask>& mask) {
  if (!mask) return out.null();
  out.begin_array();
  for (const std::uint8_t flag : *mask) out.boolean(flag != 0);
  out.end_array();
}

PatternArraysView PatternArraysView::of(const WireInput& input) {
  return {&input.x_deg, &input.observed_y, &input.uncertainty, &input.mask, &input.background_y};
}

PatternArraysView PatternArraysView::of(const model::PatternRecord& pattern) {
  return {&pattern.x_deg(), &pattern.observed_y(), &pattern.uncertainty(), &pattern.mask(), &pattern.background_y()};
}

std::expected<WireProject, json::JsonError> parse_document(std::string_view text) {
  WireProject project;
  auto read = json::read_document(text, [&](json::Reader& in) { return read_into(in, project); });
  if (!read) return std::unexpected(std::move(read.error()));
  return project;
}

void write_input(json::Writer& out, const WireInput& input, const PatternArraysView& pattern) {
  using R = WireInput;
  json::write_described(out, json::kDescription<WireInput>, input, json::substitute(&R::x_deg, *pattern.x_deg),
                        json::substitute(&R::observed_y, *pattern.observed_y),
                        json::substitute(&R::uncertainty, *pattern.uncertainty),
                        json::substitute(&R::mask, *pattern.mask),
                        json::substitute(&R::background_y, *pattern.background_y));
}

}  // namespace velkarinth::persistence::pawley
