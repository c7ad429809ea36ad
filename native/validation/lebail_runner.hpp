// What the CW Le Bail validations share: the failures of their common steps
// kept unchanged, the error that adds each runner's own failures, the entry
// that times and guards a run, the verified pattern's selected interval, the
// fixed Le Bail phase of a space group's reflection families, the input that
// refines the five profile widths, the extraction options, and the
// background-subtracted observation.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "crystallography/cell.hpp"
#include "crystallography/reflection_generation_error.hpp"
#include "crystallography/space_group_lookup_error.hpp"
#include "execution/execution_policy_error.hpp"
#include "execution/resource_failure.hpp"
#include "io/powder/powder_error.hpp"
#include "io/powder/powder_reader.hpp"
#include "model/domain_error.hpp"
#include "model/pattern_record.hpp"
#include "profiles/background.hpp"
#include "profiles/cw_instrument.hpp"
#include "validation/dataset.hpp"
#include "validation/report.hpp"
#include "validation/support.hpp"
#include "workflows/lebail/lebail_error.hpp"
#include "workflows/lebail/lebail_input.hpp"
#include "workflows/lebail/lebail_options.hpp"
#include "workflows/lebail/lebail_phase.hpp"
#include "workflows/lebail/lebail_result.hpp"

namespace velkarinth::validation {

// A failed step of another module; its message is shown unchanged.
using LeBailRunnerFailure =
    std::variant<DatasetVerificationError, io::PowderIoError, model::DomainError, profiles::background::BackgroundError,
                 crystallography::SpaceGroupLookupError, crystallography::ReflectionGenerationError,
                 execution::ExecutionPolicyError, workflows::LeBailError, ValidationContractError>;

std::string failure_message(const LeBailRunnerFailure& failure);

// The error of one CW Le Bail runner: a wrapped failure, or one of the
// runner's own (`Own`, an enumeration whose texts `own_message` gives).
template <class Own>
class LeBailRunnerError {
 public:
  template <class Failure>
    requires(!std::same_as<std::remove_cvref_t<Failure>, Own> &&
             !std::same_as<std::remove_cvref_t<Failure>, LeBailRunnerError> &&
             std::constructible_from<LeBailRunnerFailure, Failure>)
  LeBailRunnerError(Failure&& failure)  // NOLINT: wrapped unchanged
      : value_(std::in_place_type<LeBailRunnerFailure>, std::forward<Failure>(failure)) {}
  LeBailRunnerError(Own own) : value_(own) {}  // NOLINT: the runner's own failures convert

  // The runner's own failure; nothing for a wrapped one.
  std::optional<Own> own() const {
    if (const Own* own = std::get_if<Own>(&value_)) return *own;
    return std::nullopt;
  }
  const LeBailRunnerFailure* failure() const { return std::get_if<LeBailRunnerFailure>(&value_); }
  std::string message() const {
    if (const LeBailRunnerFailure* wrapped = failure()) return failure_message(*wrapped);
    return std::string(own_message(std::get<Own>(value_)));
  }
  // Whether the wrapped failure is memory running out (the runner's own
  // failures never are).
  bool is_resource_failure() const {
    const LeBailRunnerFailure* wrapped = failure();
    return wrapped != nullptr && execution::is_resource_failure(*wrapped);
  }

 private:
  std::variant<Own, LeBailRunnerFailure> value_;
};

// A runner's body: the dataset record, the directory and the clock started
// before verification.
template <class Own>
using LeBailRunnerBody = std::expected<RealDataValidationReport, LeBailRunnerError<Own>> (*)(
    const ValidationDataset& dataset, const std::filesystem::path& directory, RunClock& clock);

// Starts the clock and runs `body` on the caller's record of the dataset
// under the allocation guard: running out of memory is the Le Bail
// size-or-budget failure, reporting itself as memory running out.
template <class Own>
std::expected<RealDataValidationReport, LeBailRunnerError<Own>> run_lebail_validation(
    LeBailRunnerBody<Own> body, const ValidationDataset& dataset, const std::filesystem::path& directory) {
  RunClock clock;
  return run_guarded([&] { return body(dataset, directory, clock); }, [] {
    return LeBailRunnerError<Own>(workflows::LeBailError::out_of_memory());
  });
}

// The same on the registry's entry `dataset_id`.
template <class Own>
std::expected<RealDataValidationReport, LeBailRunnerError<Own>> run_lebail_validation(
    LeBailRunnerBody<Own> body, std::string_view dataset_id, const std::filesystem::path& directory) {
  RunClock clock;
  return run_guarded(
      [&]() -> std::expected<RealDataValidationReport, LeBailRunnerError<Own>> {
        auto dataset = validation_dataset(dataset_id);
        if (!dataset) return std::unexpected(LeBailRunnerError<Own>(std::move(dataset.error())));
        return body(*dataset, directory, clock);
      },
      [] {
        return LeBailRunnerError<Own>(workflows::LeBailError::out_of_memory());
      });
}

// What can leave a selected pattern unusable before any refinement.
enum class PatternGap : std::uint8_t { EmptyInterval, NoObservations };
using SelectedPatternError = std::variant<LeBailRunnerFailure, PatternGap>;

// Verifies the dataset, reads the verified bytes of its file `filename` in
// `format` (bank 1, at most 64 MiB and 5,000,000 rows) and keeps the
// samples with lower ≤ 2θ ≤ upper, the source's mask included; an empty
// selection, then one without observed intensities, is a gap.
std::expected<model::PatternRecord, SelectedPatternError> read_selected_pattern(
    const ValidationDataset& dataset, const std::filesystem::path& directory, std::string_view filename,
    io::PowderFormat format, double lower_deg, double upper_deg);

// A selection failure as the runner's error, its gaps as the runner's own.
template <class Own>
LeBailRunnerError<Own> selection_error(SelectedPatternError error, Own empty_interval, Own no_observations) {
  if (const PatternGap* gap = std::get_if<PatternGap>(&error)) {
    return *gap == PatternGap::EmptyInterval ? empty_interval : no_observations;
  }
  return std::visit([](auto&& failure) { return LeBailRunnerError<Own>(std::move(failure)); },
                    std::get<LeBailRunnerFailure>(std::move(error)));
}

// One reflection per family of the space group numbered `space_group_number`
// (Friedel pairs merged, at most `max_candidates` candidates) in the
// constant-wavelength window [grid₀, grid_{n−1}], in generation order, at
// 2θ = 2·asin((λ/2)/d) with intensity 0: a fixed phase of scale 1. An empty
// grid gives a phase without reflections, which the phase refuses.
std::expected<workflows::LeBailPhase, LeBailRunnerFailure> generated_lebail_phase(
    std::string phase_id, std::string name, std::int32_t space_group_number, const crystallography::UnitCell& cell,
    std::span<const double> grid, double wavelength_angstrom, std::uint64_t max_candidates);

// The input with the instrument's U, V, W, X and Y refined, no phase scale,
// no reflection positions and no constraints.
std::expected<workflows::LeBailInput, workflows::LeBailError> lebail_runner_input(
    model::PatternRecord pattern, const profiles::ConstantWavelengthInstrument& instrument,
    workflows::LeBailPhase phase);

// One worker (at least 2 tasks for parallel work); at least 2 iterations;
// σ weighting; no rank diagnosis; tolerances 1e-7 (intensities) and 1e-9
// (Rwp); the classical partition; minimum calculated 1e-15; intensity floor
// 1e-12; unresolved correlation 0.9999999999; then 8 profile backtracks,
// damping 1e-10 and a largest scaled step of 0.2.
std::expected<workflows::LeBailOptions, LeBailRunnerFailure> lebail_runner_options(std::uint64_t max_iterations,
                                                                                  double support_fwhm);

// observed_i − background_i over the shorter of the two.
std::vector<double> background_subtracted(std::span<const double> observed, std::span<const double> background);

// Every extracted intensity finite and not below zero (−0 counts as zero).
bool intensities_finite_and_nonnegative(const workflows::LeBailResult& result);

}  // namespace velkarinth::validation
