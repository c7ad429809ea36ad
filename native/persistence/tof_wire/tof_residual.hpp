// The stored residual of one TOF pattern, the TOF Le Bail history's and each
// joint TOF bank's: its three per-point arrays as references to
// "{name}.included", "{name}.residual" and "{name}.weighted_residual", and
// its four statistics inline.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/wire/array_map.hpp"

namespace velkarinth::persistence::tof_wire {

struct WireResidual {
  wire::ArrayReference included;           // bool (points)
  wire::ArrayReference residual;           // float64 (points)
  wire::ArrayReference weighted_residual;  // float64 (points)
  double rp = 0.0;
  double rwp = 0.0;
  double chi_square = 0.0;
  double reduced_chi_square = 0.0;
  friend bool operator==(const WireResidual&, const WireResidual&) = default;
};

VELKARINTH_DESCRIBE(WireResidual, included, residual, weighted_residual, rp, rwp, chi_square, reduced_chi_square)

// A residual (workflows::ResidualEvaluation, or a history record with the
// same members) whose arrays share one length and whose statistics are
// finite.
template <class Residual>
bool is_sound_residual(const Residual& residual) {
  const std::size_t points = residual.included.size();
  return residual.residual.size() == points && residual.weighted_residual.size() == points &&
         std::isfinite(residual.rp) && std::isfinite(residual.rwp) && std::isfinite(residual.chi_square) &&
         std::isfinite(residual.reduced_chi_square);
}

// The arrays added to `arrays` in order under `name`; the first failure (the
// array's own, or a duplicate name) ends it.
template <class Residual>
std::expected<WireResidual, PersistenceError> encode_residual(const Residual& residual, std::string_view name,
                                                              wire::ArrayWriter& arrays) {
  const std::uint64_t points = residual.included.size();
  const auto add = [&](std::string_view part,
                       std::expected<ArrayData, PersistenceError> data) -> std::expected<wire::ArrayReference, PersistenceError> {
    if (!data) return std::unexpected(std::move(data.error()));
    return arrays.add(fmt::format("{}.{}", name, part), std::move(*data));
  };
  auto included = add("included", ArrayData::boolean(residual.included, {points}));
  if (!included) return std::unexpected(std::move(included.error()));
  auto values = add("residual", ArrayData::f64(residual.residual, {points}));
  if (!values) return std::unexpected(std::move(values.error()));
  auto weighted = add("weighted_residual", ArrayData::f64(residual.weighted_residual, {points}));
  if (!weighted) return std::unexpected(std::move(weighted.error()));
  return WireResidual{std::move(*included), std::move(*values),         std::move(*weighted),
                      residual.rp,          residual.rwp,               residual.chi_square,
                      residual.reduced_chi_square};
}

// The arrays taken out of `arrays`, each of `points` elements, into `out`
// with the statistics.
template <class Residual>
std::expected<void, PersistenceError> decode_residual(const WireResidual& record, ArrayMap& arrays,
                                                      std::size_t points, Residual& out) {
  const std::vector<std::uint64_t> shape{points};
  auto included = wire::take_bool(arrays, record.included.array, shape);
  if (!included) return std::unexpected(std::move(included.error()));
  auto values = wire::take_f64(arrays, record.residual.array, shape);
  if (!values) return std::unexpected(std::move(values.error()));
  auto weighted = wire::take_f64(arrays, record.weighted_residual.array, shape);
  if (!weighted) return std::unexpected(std::move(weighted.error()));
  out.included = std::move(*included);
  out.residual = std::move(*values);
  out.weighted_residual = std::move(*weighted);
  out.rp = record.rp;
  out.rwp = record.rwp;
  out.chi_square = record.chi_square;
  out.reduced_chi_square = record.reduced_chi_square;
  return {};
}

// Compiled once, in tof_residual.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireResidual)

}  // namespace velkarinth::persistence::tof_wire
