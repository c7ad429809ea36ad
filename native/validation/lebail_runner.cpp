/*
 * Supplies the steps that a Le Bail validation strings together: reading a verified pattern,
 * generating a phase, assembling input and options, and judging the result. The functions share no
 * state; each returns a value or an error, and the caller passes the results on. The order comes
 * from the data: the pattern's grid bounds the phase, and pattern and phase together form the
 * refinement input.
 */
#include "validation/lebail_runner.hpp"

#include <cmath>
#include <numbers>

#include "crystallography/reflection_generation.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "validation/pattern_interval.hpp"
#include "workflows/lebail/lebail_parameters.hpp"

namespace velkarinth::validation {
namespace {

// 64 MiB, handed to the powder reader with the row limit below to bound what one pattern file may
// take.
constexpr std::uint64_t kMaxBytes = 67'108'864;
constexpr std::uint64_t kMaxRows = 5'000'000;

}  // namespace

// Works for each alternative of the variant through its message() member, so a new error type must
// offer one too.
std::string failure_message(const LeBailRunnerFailure& failure) {
  return std::visit([](const auto& error) { return std::string(error.message()); }, failure);
}

// Verification comes first, and the parser receives the bytes held by the verified file instead of
// opening the path again, so the data parsed is the data verified. A gap in the pattern is
// returned as PatternGap, separate from the other failures, so that each validation can name it in
// its own words.
std::expected<model::PatternRecord, SelectedPatternError> read_selected_pattern(
    const ValidationDataset& dataset, const std::filesystem::path& directory, std::string_view filename,
    io::PowderFormat format, double lower_deg, double upper_deg) {
  auto files = verify_validation_dataset(dataset, directory);
  if (!files) return std::unexpected(LeBailRunnerFailure(std::move(files.error())));
  const auto file = verified_file(*files, filename);
  if (!file) return std::unexpected(LeBailRunnerFailure(file.error()));
  auto data = io::read_powder_bytes((*file)->bytes, (*file)->path, format, 1, kMaxBytes, kMaxRows);
  if (!data) return std::unexpected(LeBailRunnerFailure(std::move(data.error())));
  const std::vector<std::size_t> indices = interval_indices(data->pattern.x_deg(), lower_deg, upper_deg);
  if (indices.empty()) return std::unexpected(PatternGap::EmptyInterval);
  auto selected = pattern_subset(data->pattern, indices, SourceMask::Keep);
  if (!selected) return std::unexpected(LeBailRunnerFailure(std::move(selected.error())));
  if (!selected->observed_y()) return std::unexpected(PatternGap::NoObservations);
  return std::move(*selected);
}

std::expected<workflows::LeBailPhase, LeBailRunnerFailure> generated_lebail_phase(
    std::string phase_id, std::string name, std::int32_t space_group_number, const crystallography::UnitCell& cell,
    std::span<const double> grid, double wavelength_angstrom, std::uint64_t max_candidates) {
  std::vector<crystallography::GeneratedReflection> families;
  // front() and back() are undefined on an empty grid, so generation is skipped and the phase is
  // requested with no reflections.
  if (!grid.empty()) {
    auto group = crystallography::space_group_by_number(space_group_number);
    if (!group) return std::unexpected(std::move(group.error()));
    auto generator =
        crystallography::PreparedReflectionGenerator::create(std::move(group->space_group), true, max_candidates);
    if (!generator) return std::unexpected(std::move(generator.error()));
    auto generated = generator->generate(
        cell, crystallography::ConstantWavelengthRange{grid.front(), grid.back(), wavelength_angstrom});
    if (!generated) return std::unexpected(std::move(generated.error()));
    families = std::move(*generated);
  }
  const double half_wavelength = wavelength_angstrom / 2.0;
  std::vector<std::string> ids;
  std::vector<crystallography::Hkl> hkl;
  std::vector<double> d_spacings;
  std::vector<double> positions;
  ids.reserve(families.size());
  hkl.reserve(families.size());
  d_spacings.reserve(families.size());
  positions.reserve(families.size());
  for (crystallography::GeneratedReflection& family : families) {
    // Bragg's law solved for 2θ in degrees: d = 2 at wavelength 2 gives asin(0.5) = 30°, so 60°. d
    // must be at least half the wavelength, or asin yields NaN.
    positions.push_back(2.0 * std::asin(half_wavelength / family.d_spacing_angstrom) * 180.0 / std::numbers::pi);
    // Only the id is moved out; the number of families stays intact for the zero intensities
    // below. The four lists are filled in step, so one index means the same reflection in each.
    ids.push_back(std::move(family.id));
    hkl.push_back(family.hkl);
    d_spacings.push_back(family.d_spacing_angstrom);
  }
  auto phase = workflows::LeBailPhase::create(std::move(phase_id), std::move(name), std::move(ids), std::move(hkl),
                                              std::move(d_spacings), std::move(positions),
                                              std::vector<double>(families.size(), 0.0), {});
  if (!phase) return std::unexpected(std::move(phase.error()));
  return std::move(*phase);
}

std::expected<workflows::LeBailInput, workflows::LeBailError> lebail_runner_input(
    model::PatternRecord pattern, const profiles::ConstantWavelengthInstrument& instrument,
    workflows::LeBailPhase phase) {
  std::vector<workflows::LeBailPhase> phases;
  phases.push_back(std::move(phase));
  // Must run before phases is moved into the input, because it still reads them. The five names
  // select the profile widths; the wavelength is not among them.
  auto parameters = workflows::build_lebail_parameter_set(instrument, phases,
                                                          {"u_deg2", "v_deg2", "w_deg2", "x_deg", "y_deg"}, false,
                                                          false);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  return workflows::LeBailInput::create_with_parameters(std::move(pattern), instrument, std::move(phases),
                                                        std::move(*parameters), {});
}

std::expected<workflows::LeBailOptions, LeBailRunnerFailure> lebail_runner_options(std::uint64_t max_iterations,
                                                                                  double support_fwhm) {
  auto execution = execution::ExecutionPolicy::create(1, 2);
  if (!execution) return std::unexpected(std::move(execution.error()));
  auto options = workflows::LeBailOptions::create(max_iterations, 2, 1e-7, 1e-9, 1.0, 1e-15, 1e-12, true,
                                                  0.9999999999, false, support_fwhm, std::move(*execution));
  if (!options) return std::unexpected(std::move(options.error()));
  // Called on an rvalue, so the first options object is given up here and only the controlled one
  // may be used afterwards.
  auto controlled = std::move(*options).with_profile_controls(1e-10, 0.2, 8);
  if (!controlled) return std::unexpected(std::move(controlled.error()));
  return std::move(*controlled);
}

std::vector<double> background_subtracted(std::span<const double> observed, std::span<const double> background) {
  // Lengths may differ; the surplus of the longer span is dropped, so 5 observations and 3
  // background values give 3 results.
  const std::size_t n = std::min(observed.size(), background.size());
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = observed[i] - background[i];
  return out;
}

bool intensities_finite_and_nonnegative(const workflows::LeBailResult& result) {
  for (const workflows::ReflectionIntensity& reflection : result.reflection_intensities) {
    // NaN compares false with 0.0, so the sign test alone would let it through. A result without
    // reflections counts as valid.
    if (!std::isfinite(reflection.intensity) || reflection.intensity < 0.0) return false;
  }
  return true;
}

}  // namespace velkarinth::validation
