// Where the sample-physics contributions write their values: the slots of one
// contribution, records built from them, and the running composition into
// which the parts of a composite are folded in place.
#pragma once

#include <cstddef>
#include <expected>
#include <new>
#include <span>
#include <string>
#include <vector>

#include "profiles/cw_contributions.hpp"
#include "workflows/sample_physics/evaluated_sample_physics.hpp"
#include "workflows/sample_physics/sample_physics_error.hpp"

namespace velkarinth::workflows::sample_physics {

// One contribution of n reflections and m columns. A contribution writes the
// six per-reflection arrays completely; its three column blocks (column c,
// reflection i at c·n + i) hold zeros on entry and it writes only the
// derivatives it has.
struct ContributionSlots {
  std::size_t reflection_count = 0;
  std::span<double> gaussian_variance_deg2;
  std::span<double> lorentzian_fwhm_deg;
  std::span<double> intensity_multiplier;
  std::span<double> d_gaussian_variance_d_position;
  std::span<double> d_lorentzian_fwhm_d_position;
  std::span<double> d_intensity_multiplier_d_position;
  std::span<double> d_gaussian_variance_d_parameters;
  std::span<double> d_lorentzian_fwhm_d_parameters;
  std::span<double> d_intensity_multiplier_d_parameters;
};

// Read-only values of one part of a composition: n reflections, m columns.
struct ContributionValues {
  std::size_t reflection_count = 0;
  std::size_t column_count = 0;
  std::span<const double> gaussian_variance_deg2;
  std::span<const double> lorentzian_fwhm_deg;
  std::span<const double> intensity_multiplier;
  std::span<const double> d_gaussian_variance_d_position;
  std::span<const double> d_lorentzian_fwhm_d_position;
  std::span<const double> d_intensity_multiplier_d_position;
  std::span<const double> d_gaussian_variance_d_parameters;
  std::span<const double> d_lorentzian_fwhm_d_parameters;
  std::span<const double> d_intensity_multiplier_d_parameters;
};
ContributionValues values_of(const profiles::OwnedCwContributions& record);
ContributionValues values_of(const ContributionSlots& slots, std::size_t columns);

// Arrays for n reflections and m columns: widths and derivatives 0,
// multipliers 1; the overflow of n·m is the contributions' allocation error.
std::expected<profiles::OwnedCwContributionArrays, SamplePhysicsError> neutral_arrays(std::size_t reflections,
                                                                                      std::size_t columns);
ContributionSlots slots_of(profiles::OwnedCwContributionArrays& arrays, std::size_t reflections);

// The record of the arrays (a rejection comes back as Contributions).
std::expected<EvaluatedSamplePhysics, SamplePhysicsError> make_evaluation(std::size_t reflections,
                                                                          std::vector<std::string> names,
                                                                          profiles::OwnedCwContributionArrays arrays);

// One contribution evaluated on its own: neutral arrays of names.size()
// columns handed to `write` (a callable taking ContributionSlots and
// returning std::expected<void, SamplePhysicsError>), then the record.
template <class Write>
std::expected<EvaluatedSamplePhysics, SamplePhysicsError> evaluate_alone(std::size_t reflections,
                                                                         std::vector<std::string> names,
                                                                         Write&& write) try {
  auto arrays = neutral_arrays(reflections, names.size());
  if (!arrays) return std::unexpected(arrays.error());
  if (auto written = write(slots_of(*arrays, reflections)); !written) return std::unexpected(written.error());
  return make_evaluation(reflections, std::move(names), std::move(*arrays));
} catch (const std::bad_alloc&) {
  return std::unexpected(SamplePhysicsError::allocation_failure());
}

// The composition of parts with P columns in all, built part by part: widths
// start at 0 and multipliers at 1. A part is either appended from a record
// or written in place into the slots of the next columns and then appended.
class ContributionComposer {
 public:
  static std::expected<ContributionComposer, SamplePhysicsError> create(std::size_t reflections,
                                                                        std::size_t columns);

  // Scratch per-reflection arrays and the column blocks of the next m columns;
  // valid until the next call.
  ContributionSlots next_slots(std::size_t columns);
  // Folds the part whose columns come next; its column arrays may be the
  // blocks handed out by next_slots.
  void append(const ContributionValues& part);
  std::size_t reflection_count() const { return reflections_; }
  profiles::OwnedCwContributionArrays take_arrays() { return std::move(arrays_); }

 private:
  ContributionComposer(std::size_t reflections, profiles::OwnedCwContributionArrays arrays)
      : reflections_(reflections), arrays_(std::move(arrays)) {}
  std::size_t reflections_ = 0;
  std::size_t folded_columns_ = 0;
  profiles::OwnedCwContributionArrays arrays_;
  std::vector<double> scratch_;
};

// Which column blocks a contribution writes: the two width blocks, the
// intensity block, or both.
enum class WrittenBlocks { Widths, Intensity, All };

// What a contribution wrote into its slots, checked as a record of its own
// would be (its messages count its own columns); blocks it does not write
// hold their zeros.
std::expected<void, SamplePhysicsError> check_written(const ContributionSlots& slots, std::size_t columns,
                                                      WrittenBlocks written);

}  // namespace velkarinth::workflows::sample_physics
