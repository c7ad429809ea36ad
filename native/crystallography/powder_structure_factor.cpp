/*
 * Computes intensities and their derivatives as the mean over a reflection and its Friedel mate.
 * The mate comes from running the same calculation again with the imaginary scattering values
 * negated, leaving the reflection list as it is. That second run is skipped where it could not
 * change the mean. Two templates hold this control flow, one for a single batch and one for
 * several; each public function supplies the calculation and an averaging step for its result
 * type. Fields the averaging step does not touch keep the values of the first run.
 */
#include "crystallography/powder_structure_factor.hpp"

#include <algorithm>
#include <new>

namespace velkarinth::crystallography {
namespace {

using Error = StructureFactorBatchError;

constexpr IntegerRotation kInversion{{{-1, 0, 0}, {0, -1, 0}, {0, 0, -1}}};

// The comparison is exact, which integer matrices allow. With the inversion present, a reflection
// and its mate have equal intensity.
bool has_inversion(const SpaceGroup& space_group) {
  const auto& rotations = space_group.rotations();
  return std::find(rotations.begin(), rotations.end(), kInversion) != rotations.end();
}

// An empty span counts as all zero, and so does -0.0.
bool is_all_zero(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return v == 0.0; });
}

// The derivative array is tested as well: where the imaginary values are zero but their slopes are
// not, the two intensities agree while their derivatives may differ.
bool needs_mate(const SpaceGroup& space_group, const StructureFactorBatch& batch) {
  return !has_inversion(space_group) &&
         !(is_all_zero(batch.scattering_imag) && is_all_zero(batch.d_scattering_imag_d_s));
}

std::vector<double> negated(std::span<const double> values) {
  std::vector<double> out(values.size());
  std::transform(values.begin(), values.end(), out.begin(), [](double v) { return -v; });
  return out;
}

// Halving before adding keeps the sum of two large values from overflowing. second must have at
// least as many entries as first.
void average_into(std::vector<double>& first, const std::vector<double>& second) {
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = 0.5 * first[i] + 0.5 * second[i];
}

// Averages squared moduli, not amplitudes: moduli of 1 and 3 give (1 + 9)/2 = 5, not 2² = 4.
void average_values(StructureFactorValues& first, const StructureFactorValues& second) {
  average_into(first.squared_modulus, second.squared_modulus);
  average_into(first.intensity, second.intensity);
}

// Runs `calculate` on the caller's batch and, when the Friedel mate differs,
// on the conjugate batch, and averages the second result into the first.
template <class Result, class Calculate, class Average>
std::expected<Result, Error> with_friedel_mate(const SpaceGroup& space_group, const StructureFactorBatch& batch,
                                               Calculate calculate, Average average) {
  auto first = calculate(batch);
  // A failed first run is returned as it is, without trying the mate.
  if (!first || !needs_mate(space_group, batch)) return first;
  try {
    // Stays in scope until the second run is over, because mate takes its arrays from it.
    const ConjugateScattering conjugate{negated(batch.scattering_imag), negated(batch.d_scattering_imag_d_s)};
    StructureFactorBatch mate = batch;
    mate.scattering_imag = conjugate.scattering_imag;
    mate.d_scattering_imag_d_s = conjugate.d_scattering_imag_d_s;
    auto second = calculate(mate);
    // Half of the pair is not a valid powder value, so a failure of the mate replaces the good
    // first result.
    if (!second) return second;
    average(*first, *second);
    return first;
  } catch (const std::bad_alloc&) {
    // Reached when negating the arrays or the second run itself cannot allocate; the first result
    // is dropped for the same reason.
    return std::unexpected(Error::out_of_memory());
  }
}

// with_friedel_mate for each of several batches, `calculate` running on all
// of them at once and then on the conjugates of those that need a mate.
template <class Result, class Calculate, class Average>
std::vector<std::expected<Result, Error>> with_friedel_mates(const SpaceGroup& space_group,
                                                             std::span<const StructureFactorBatch> batches,
                                                             Calculate calculate, Average average) {
  auto first = calculate(batches);
  std::vector<std::size_t> mated;
  try {
    for (std::size_t k = 0; k < first.size(); ++k) {
      // Keeps the original index, since the mates form a shorter list of their own. Failed batches
      // are left out and keep their error.
      if (first[k] && needs_mate(space_group, batches[k])) mated.push_back(k);
    }
    if (mated.empty()) return first;
    std::vector<ConjugateScattering> conjugates;
    // With room for all elements reserved, emplace_back does not move the conjugates that earlier
    // mates were built from.
    conjugates.reserve(mated.size());
    std::vector<StructureFactorBatch> mates;
    mates.reserve(mated.size());
    for (const std::size_t k : mated) {
      const ConjugateScattering& conjugate = conjugates.emplace_back(
          negated(batches[k].scattering_imag), negated(batches[k].d_scattering_imag_d_s));
      StructureFactorBatch& mate = mates.emplace_back(batches[k]);
      mate.scattering_imag = conjugate.scattering_imag;
      mate.d_scattering_imag_d_s = conjugate.d_scattering_imag_d_s;
    }
    auto second = calculate(std::span<const StructureFactorBatch>(mates));
    // Results are matched by position, so a list of another length cannot be used and goes to the
    // handler below as a failed allocation.
    if (second.size() != mates.size()) throw std::bad_alloc();
    // If batches 1 and 3 of four need a mate, mated is {1, 3} and second[1] is averaged into
    // first[3].
    for (std::size_t j = 0; j < mated.size(); ++j) {
      auto& result = first[mated[j]];
      if (second[j]) {
        average(*result, *second[j]);
      } else {
        // Affects this batch alone; the others keep their own outcome.
        result = std::unexpected(second[j].error());
      }
    }
  } catch (const std::bad_alloc&) {
    // Asks needs_mate again instead of using mated, which is incomplete if its own growth threw.
    // Batches that need no mate keep their finished results.
    for (std::size_t k = 0; k < first.size(); ++k) {
      if (first[k] && needs_mate(space_group, batches[k])) {
        first[k] = std::unexpected(Error::out_of_memory());
      }
    }
  }
  return first;
}

// The derivative of a mean is the mean of the derivatives, so they take the same equal weights as
// the values.
void average_dense(StructureFactorDenseResult& first, const StructureFactorDenseResult& second) {
  average_values(first.values, second.values);
  average_into(first.d_intensity, second.d_intensity);
}

}  // namespace

std::vector<std::expected<StructureFactorValues, Error>> calculate_powder_structure_factor_values_shared(
    const UnitCell& cell, const SpaceGroup& space_group, std::span<const StructureFactorBatch> batches,
    const execution::ExecutionContext& context) {
  return with_friedel_mates<StructureFactorValues>(
      space_group, batches,
      [&](std::span<const StructureFactorBatch> b) {
        // b is the caller's list in the first run and the conjugate list in the second, so the
        // lambda must not use batches directly.
        return calculate_structure_factor_values_shared(cell, space_group, b, context);
      },
      average_values);
}

std::vector<std::expected<StructureFactorDenseResult, Error>> calculate_powder_structure_factor_selected_shared(
    const UnitCell& cell, const SpaceGroup& space_group, std::span<const StructureFactorBatch> batches,
    const execution::ExecutionContext& context, std::optional<std::span<const bool>> selection) {
  return with_friedel_mates<StructureFactorDenseResult>(
      space_group, batches,
      [&](std::span<const StructureFactorBatch> b) {
        // Both runs get the same selection, so entries at the same position of d_intensity belong
        // together when averaged.
        return calculate_structure_factor_selected_shared(cell, space_group, b, context, selection);
      },
      average_dense);
}

std::expected<StructureFactorValues, Error> calculate_powder_structure_factor_values_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    const execution::ExecutionContext& context) {
  return with_friedel_mate<StructureFactorValues>(
      space_group, batch,
      [&](const StructureFactorBatch& b) {
        // Cell, space group and context are captured by reference, which is enough because the
        // lambda runs before this function returns.
        return calculate_structure_factor_values_with_context(cell, space_group, b, context);
      },
      average_values);
}

std::expected<StructureFactorDenseResult, Error> calculate_powder_structure_factor_selected_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    const execution::ExecutionContext& context, std::optional<std::span<const bool>> selection) {
  return with_friedel_mate<StructureFactorDenseResult>(
      space_group, batch,
      [&](const StructureFactorBatch& b) {
        return calculate_structure_factor_selected_with_context(cell, space_group, b, context, selection);
      },
      average_dense);
}

std::expected<StructureFactorDenseResult, Error> calculate_powder_structure_factor_dense_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    const execution::ExecutionContext& context) {
  // With no selection given, the dense form goes through the selected one and inherits its mate
  // handling.
  return calculate_powder_structure_factor_selected_with_context(cell, space_group, batch, context, std::nullopt);
}

std::expected<StructureFactorJvpResult, Error> calculate_powder_structure_factor_jvp_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    std::span<const double> tangent, const execution::ExecutionContext& context) {
  return with_friedel_mate<StructureFactorJvpResult>(
      space_group, batch,
      [&](const StructureFactorBatch& b) {
        // Both runs follow the same tangent, so the mean of the two directional derivatives is
        // that of the mean intensity.
        return calculate_structure_factor_jvp_with_context(cell, space_group, b, tangent, context);
      },
      [](StructureFactorJvpResult& first, const StructureFactorJvpResult& second) {
        average_values(first.values, second.values);
        average_into(first.d_intensity, second.d_intensity);
      });
}

std::expected<StructureFactorVjpResult, Error> calculate_powder_structure_factor_intensity_vjp_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    std::span<const double> weights, const execution::ExecutionContext& context) {
  return with_friedel_mate<StructureFactorVjpResult>(
      space_group, batch,
      [&](const StructureFactorBatch& b) {
        return calculate_structure_factor_intensity_vjp_with_context(cell, space_group, b, weights, context);
      },
      [](StructureFactorVjpResult& first, const StructureFactorVjpResult& second) {
        average_values(first.values, second.values);
        // The gradient is linear in the intensities. With the same weights in both runs, averaging
        // the two gradients gives the gradient for the averaged intensities.
        average_into(first.gradient, second.gradient);
      });
}

}  // namespace velkarinth::crystallography
