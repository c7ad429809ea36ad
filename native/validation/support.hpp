// What every validation runner repeats: the pass/fail check builder, the
// allocation guard of its entry, the lookup of a verified file, the run clock, note numbers in fixed decimal
// notation, paths and names as messages show them, the Pearson correlation
// of two series, and a TOF Le Bail phase before its first extraction.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "crystallography/reflection_generation.hpp"
#include "validation/dataset.hpp"
#include "validation/report.hpp"
#include "workflows/refinement/runtime_clock.hpp"
#include "workflows/tof_lebail/tof_lebail_input.hpp"
#include "workflows/tof_multibank/tof_multibank_instrument.hpp"

namespace velkarinth::validation {

// Status "passed" when `passed`, else "failed"; the contract's first broken
// rule otherwise.
std::expected<ValidationCheck, ValidationContractError> check(std::string_view check_id, bool passed,
                                                              std::string_view detail, std::optional<double> measured,
                                                              std::string_view criterion);

// Runs a runner's body; running out of memory there becomes the runner's
// own error, made by `out_of_memory` (no exception leaves a runner).
template <class Work, class OutOfMemory>
std::invoke_result_t<Work> run_guarded(Work&& work, OutOfMemory&& out_of_memory) {
  try {
    return std::forward<Work>(work)();
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::forward<OutOfMemory>(out_of_memory)());
  }
}

// The verified file named `filename` (a runner given a dataset record that
// lacks one of its files gets the invalid-entry error).
std::expected<const VerifiedFile*, DatasetVerificationError> verified_file(const std::vector<VerifiedFile>& files,
                                                                          std::string_view filename);

// A run's elapsed time: whole seconds plus nanoseconds / 1e9 of the monotonic
// clock, started before the dataset is verified.
using RunClock = workflows::MonotonicClock;

// Starts the run clock, then, under the allocation guard, takes the dataset
// record from `dataset` (its failure as the runner's error) and runs
// `body(record, clock)`.
template <class Error, class Dataset, class Body, class OutOfMemory>
std::expected<RealDataValidationReport, Error> run_on_dataset(Dataset&& dataset, Body&& body,
                                                              OutOfMemory&& out_of_memory) {
  RunClock clock;
  return run_guarded(
      [&]() -> std::expected<RealDataValidationReport, Error> {
        auto record = std::forward<Dataset>(dataset)();
        if (!record) return std::unexpected(Error(std::move(record.error())));
        return std::forward<Body>(body)(*record, clock);
      },
      std::forward<OutOfMemory>(out_of_memory));
}

// `digits` digits after the point, no exponent: 0.123456789 with 6 digits is
// "0.123457", -0.0 keeps its sign; "NaN", "inf" and "-inf" otherwise.
std::string fixed_decimal(double value, int digits);

// Bytes that are not UTF-8 replaced by U+FFFD, so that a message stays text.
std::string display_text(std::string_view bytes);
std::string display_path(const std::filesystem::path& path);

enum class CorrelationFailure : std::uint8_t {
  LengthMismatch,  // the series differ in length, or the mask is shorter
  EmptySelection,  // no pair selected
  TooManySamples,  // 2^32 or more pairs
  NotFinite,       // a constant series, a single pair, or values that overflow
};

// r = Sxy / √(Sxx · Syy) over the pairs (x[i], y[i]) whose mask entry is
// nonzero (every pair without a mask): the means are the index-order sums
// over n, then the centred sums are accumulated in index order.
std::expected<double, CorrelationFailure> pearson_correlation(
    std::span<const double> x, std::span<const double> y,
    std::optional<std::span<const std::uint8_t>> mask = std::nullopt);

// The least-squares scale of a unit-scale profile p against y − b:
// Σ w·p·(y − b) / Σ w·p² over the samples the mask includes (all without
// one), w = 1/σ² with uncertainties, else 1; at least the machine epsilon
// 2.220446049250313e-16, which a NaN quotient becomes too (+∞ stays).
double tof_scale_estimate(std::span<const double> observed, std::span<const double> background,
                          std::span<const double> profile, const std::optional<std::vector<double>>& uncertainty,
                          const std::optional<std::vector<std::uint8_t>>& mask);

// The TOF Le Bail phase of the generated families at scale 1, every
// intensity 0.
std::expected<workflows::TofLeBailPhase, workflows::TofLeBailError> unextracted_phase(
    model::RecordId phase_id, std::string name, const std::vector<crystallography::GeneratedReflection>& families);

// The bound of a TOF bank's zero within ±20 µs of its value; nothing when
// those ends are not finite and increasing (a zero so large that both round
// to one double among them).
std::optional<workflows::TofInstrumentParameterBound> tof_zero_bound(double zero_us);

}  // namespace velkarinth::validation
