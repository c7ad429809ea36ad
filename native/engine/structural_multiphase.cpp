/*
 * Runs several structural models, each holding a single phase or a spectrum, and gathers their
 * results in model order. The multiphase calls check the list counts first, then
 * map_models_indexed runs one operation per model on the policy's context, and the model's
 * dispatch picks the phase or spectrum version and wraps its error. calculate also compares the
 * grids and sums the patterns, while the derivative calls return one result per model. Where a
 * call takes a LocalRows choice, it is passed down to the model, which decides between one list
 * and blocks.
 */
#include "engine/structural_multiphase.hpp"

#include <fmt/format.h>

#include <cstring>
#include <new>
#include <optional>

#include "engine/structural_pattern_blocks.hpp"

namespace velkarinth::engine {

namespace {

using Kind = StructuralMultiphaseError::Kind;

StructuralMultiphaseError error_of(Kind kind) { return StructuralMultiphaseError::of(kind); }

// A failed allocation inside a model operation: the wrapped overflow error of
// the kind of model, in its out-of-memory form.
StructuralMultiphaseError allocation_failure() {
  return StructuralMultiphaseError::structural_pattern(StructuralPatternError::out_of_memory());
}

// Reads the first contribution batch, so the list must not be empty. dispatch makes sure of
// exactly one batch before it calls this.
StructuralPhaseInput phase_input(const PreparedStructuralModelInputView& input) {
  return StructuralPhaseInput{input.x_deg, input.conditions, input.contributions.front()};
}

// Stricter than comparing values: 0.0 and -0.0 differ, while NaNs with equal bits match. The empty
// test keeps memcmp away from the null pointers that empty spans may hold.
bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

}  // namespace

// The text for the two wrapped kinds comes from inner_, which must hold the error type that fits
// kind_, or std::get throws. model_ is read for SampleGridDiffers alone.
std::string StructuralMultiphaseError::message() const {
  switch (kind_) {
    case Kind::NoPhases: return "at least one structural phase is required";
    case Kind::InputCountMismatch: return "dynamic phase inputs must match the prepared phase count";
    case Kind::TangentCountMismatch: return "structural tangents must match the prepared phase count";
    case Kind::MonochromaticBatchCount: return "a monochromatic phase requires exactly one contribution batch";
    case Kind::SampleGridMismatch: return "structural phases must share one sample grid";
    case Kind::SampleGridDiffers: return fmt::format("model {} grid differs from model 0 grid", model_);
    case Kind::StructuralPattern: return std::get<StructuralPatternError>(inner_).message();
    case Kind::StructuralSpectrum: return std::get<StructuralSpectrumError>(inner_).message();
  }
  // Reached only when kind_ holds a value not listed above; the result is then an empty string.
  return {};
}

// Moves the phase into a shared object of its own. The overload that takes a shared pointer joins
// the caller's object instead, so one prepared phase can serve several models without a copy.
PreparedStructuralModel PreparedStructuralModel::monochromatic(PreparedStructuralPhase phase) {
  return PreparedStructuralModel(std::make_shared<const PreparedStructuralPhase>(std::move(phase)));
}
PreparedStructuralModel PreparedStructuralModel::fixed_spectrum(PreparedStructuralSpectrum spectrum) {
  return PreparedStructuralModel(std::make_shared<const PreparedStructuralSpectrum>(std::move(spectrum)));
}
// The pointer must not be null, because the later calls dereference it without a test.
PreparedStructuralModel PreparedStructuralModel::monochromatic(std::shared_ptr<const PreparedStructuralPhase> phase) {
  return PreparedStructuralModel(std::move(phase));
}
PreparedStructuralModel PreparedStructuralModel::fixed_spectrum(
    std::shared_ptr<const PreparedStructuralSpectrum> spectrum) {
  return PreparedStructuralModel(std::move(spectrum));
}

std::size_t PreparedStructuralModel::structural_parameter_count() const {
  if (const auto* phase = std::get_if<Phase>(&held_)) return (*phase)->structural_parameter_count();
  return std::get<Spectrum>(held_)->structural_parameter_count();
}

// A single phase counts as one component, so fits_one_block can use the same size rule for both
// kinds of model.
std::size_t PreparedStructuralModel::component_count() const {
  if (std::holds_alternative<Phase>(held_)) return 1;
  return std::get<Spectrum>(held_)->component_count();
}

std::size_t PreparedStructuralModel::reflection_count() const {
  if (const auto* phase = std::get_if<Phase>(&held_)) return (*phase)->reflection_count();
  return std::get<Spectrum>(held_)->reflection_count();
}

// The held alternative decides which callable runs. A spectrum receives the input with all its
// contribution batches, while a phase receives the one batch it can use. Errors are wrapped by
// kind of model, so the caller can still reach the inner error. The value is moved into a new
// expected because the inner and outer error types differ.
template <class Result, class PhaseOperation, class SpectrumOperation>
std::expected<Result, StructuralMultiphaseError> PreparedStructuralModel::dispatch(
    const PreparedStructuralModelInputView& input, PhaseOperation&& on_phase, SpectrumOperation&& on_spectrum) const {
  if (const auto* spectrum = std::get_if<Spectrum>(&held_)) {
    auto result = on_spectrum(**spectrum, input);
    if (!result) return std::unexpected(StructuralMultiphaseError::structural_spectrum(std::move(result.error())));
    return std::move(*result);
  }
  // Must come before phase_input, which takes the first batch: no batch would leave nothing to
  // read, and with two the second would be dropped silently.
  if (input.contributions.size() != 1) return std::unexpected(error_of(Kind::MonochromaticBatchCount));
  auto result = on_phase(*std::get<Phase>(held_), phase_input(input));
  if (!result) return std::unexpected(StructuralMultiphaseError::structural_pattern(std::move(result.error())));
  return std::move(*result);
}

namespace {

// Without local rows, whether a call runs as one list
// (kWholeListLocalValues), which it frees before it returns.
bool fits_one_block(const PreparedStructuralModel& model, const PreparedStructuralModelInputView& input) {
  return runs_as_one_list(model.reflection_count(), model.component_count(), input.x_deg.size());
}

// A phase's route: one list for a call without local rows that fits one
// block (no estimate is made), else the phase's own.
std::optional<PhaseCallRoute> route_of(bool fits) {
  return fits ? std::optional(PhaseCallRoute::one_list) : std::nullopt;
}

}  // namespace

// There are three cases. Rows asked for: the ordinary call runs and the rows stay in the result.
// Rows dropped and the call small: the ordinary call runs as one list and the rows are freed
// afterwards. Rows dropped and the call large: the block version runs and does not return them.
std::expected<StructuralPatternResult, StructuralMultiphaseError> PreparedStructuralModel::calculate(
    const PreparedStructuralModelInputView& input, LocalRows local_rows) const {
  // The size is tested only when rows are to be dropped, so a call that keeps them is never forced
  // into one list here; the phase then chooses its own route.
  const bool fits = local_rows == LocalRows::dropped && fits_one_block(*this, input);
  // True when the version that forms all local rows is to run, which is not the same as returning
  // them: a small call with dropped rows also has kept set.
  const bool kept = fits || local_rows == LocalRows::kept;
  auto result = dispatch<StructuralPatternResult>(
      input,
      [&](const PreparedStructuralPhase& p, const StructuralPhaseInput& i) {
        return kept ? p.calculate(i, route_of(fits)) : p.calculate_in_blocks(i);
      },
      [&](const PreparedStructuralSpectrum& s, const StructuralSpectrumInput& i) {
        // The spectrum call takes no route, so fits only decides which of its two versions runs.
        return kept ? s.calculate(i) : s.calculate_in_blocks(i);
      });
  // Puts an empty list in place of the rows, so a caller that dropped them gets none whichever
  // path ran. A failed result has no accumulation to clear, hence the test.
  if (fits && result) result->accumulation.local_jacobian = profiles::LocalList();
  return result;
}

// Takes no LocalRows choice: a phase picks its own route and keeps its local rows on either one.
std::expected<StructuralPatternDenseResult, StructuralMultiphaseError> PreparedStructuralModel::linearize(
    const PreparedStructuralModelInputView& input) const {
  return dispatch<StructuralPatternDenseResult>(
      input, [](const PreparedStructuralPhase& p, const StructuralPhaseInput& i) { return p.linearize(i); },
      [](const PreparedStructuralSpectrum& s, const StructuralSpectrumInput& i) { return s.linearize(i); });
}

std::expected<StructuralPatternDenseResult, StructuralMultiphaseError> PreparedStructuralModel::linearize_selected(
    const PreparedStructuralModelInputView& input, std::optional<std::span<const bool>> selection,
    StructuralPreparationCache* cache, LocalRows local_rows) const {
  const bool fits = local_rows == LocalRows::dropped && fits_one_block(*this, input);
  const bool kept = fits || local_rows == LocalRows::kept;
  auto result = dispatch<StructuralPatternDenseResult>(
      input,
      [&](const PreparedStructuralPhase& p, const StructuralPhaseInput& i) {
        // When the call fits, the route is already given, so the phase neither counts the selected
        // rows nor makes an estimate. Selection and cache are passed on unchanged on both paths.
        return kept ? p.linearize_selected(i, selection, cache, route_of(fits))
                    : p.linearize_selected_in_blocks(i, selection, cache);
      },
      [&](const PreparedStructuralSpectrum& s, const StructuralSpectrumInput& i) {
        return kept ? s.linearize_selected(i, selection, cache) : s.linearize_selected_in_blocks(i, selection, cache);
      });
  // The derivative results hold the pattern one level deeper than calculate does, so the rows are
  // cleared through pattern.
  if (fits && result) result->pattern.accumulation.local_jacobian = profiles::LocalList();
  return result;
}

// Chooses between one list and blocks exactly as calculate does, with the tangent handed to
// whichever version runs.
std::expected<StructuralPatternJvpResult, StructuralMultiphaseError> PreparedStructuralModel::jvp(
    const PreparedStructuralModelInputView& input, std::span<const double> tangent, LocalRows local_rows) const {
  const bool fits = local_rows == LocalRows::dropped && fits_one_block(*this, input);
  const bool kept = fits || local_rows == LocalRows::kept;
  auto result = dispatch<StructuralPatternJvpResult>(
      input,
      [&](const PreparedStructuralPhase& p, const StructuralPhaseInput& i) {
        return kept ? p.jvp(i, tangent, route_of(fits)) : p.jvp_in_blocks(i, tangent);
      },
      [&](const PreparedStructuralSpectrum& s, const StructuralSpectrumInput& i) {
        return kept ? s.jvp(i, tangent) : s.jvp_in_blocks(i, tangent);
      });
  if (fits && result) result->pattern.accumulation.local_jacobian = profiles::LocalList();
  return result;
}

// Same choice of path as in calculate. The sample weights are only read, so one span can serve
// several models.
std::expected<StructuralPatternVjpResult, StructuralMultiphaseError> PreparedStructuralModel::vjp(
    const PreparedStructuralModelInputView& input, std::span<const double> sample_weights,
    LocalRows local_rows) const {
  const bool fits = local_rows == LocalRows::dropped && fits_one_block(*this, input);
  const bool kept = fits || local_rows == LocalRows::kept;
  auto result = dispatch<StructuralPatternVjpResult>(
      input,
      [&](const PreparedStructuralPhase& p, const StructuralPhaseInput& i) {
        return kept ? p.vjp(i, sample_weights, route_of(fits)) : p.vjp_in_blocks(i, sample_weights);
      },
      [&](const PreparedStructuralSpectrum& s, const StructuralSpectrumInput& i) {
        return kept ? s.vjp(i, sample_weights) : s.vjp_in_blocks(i, sample_weights);
      });
  if (fits && result) result->pattern.accumulation.local_jacobian = profiles::LocalList();
  return result;
}

std::expected<PreparedStructuralMultiphase, StructuralMultiphaseError> PreparedStructuralMultiphase::create(
    std::vector<PreparedStructuralModel> models, execution::ExecutionPolicy policy) {
  // Later code relies on there being at least one model: calculate reads the first result and the
  // first input without testing for them.
  if (models.empty()) return std::unexpected(error_of(Kind::NoPhases));
  return PreparedStructuralMultiphase(std::move(models), std::move(policy));
}

// The callers must have checked that there is one input per model, since inputs[i] is read without
// a test. The operation is given the index, so it can find its own selection or tangent without
// depending on the order in which models run.
template <class Result, class Operation>
std::expected<std::vector<Result>, StructuralMultiphaseError> PreparedStructuralMultiphase::map_models_indexed(
    std::span<const PreparedStructuralModelInputView> inputs, Operation&& operation) const {
  try {
    auto outcomes = policy_.context().map_ordered(
        models_.size(), policy_.minimum_parallel_tasks(),
        [&](std::size_t i) -> std::expected<Result, StructuralMultiphaseError> {
          return operation(i, models_[i], inputs[i]);
        });
    std::vector<Result> results;
    results.reserve(outcomes.size());
    // The outcomes are read in model order, so the lowest failing index decides the error: if
    // models 1 and 3 fail, the error of model 1 is returned and the finished results are
    // discarded.
    for (auto& outcome : outcomes) {
      if (!outcome) return std::unexpected(std::move(outcome.error()));
      results.push_back(std::move(*outcome));
    }
    return results;
  } catch (const std::bad_alloc&) {
    // Covers both the mapping and the gathering of results. Exceptions of other types pass through
    // to the caller.
    return std::unexpected(allocation_failure());
  }
}

// Succeeds only when every model does and all grids agree; there is no partial total.
std::expected<StructuralMultiphaseResult, StructuralMultiphaseError> PreparedStructuralMultiphase::calculate(
    std::span<const PreparedStructuralModelInputView> inputs, LocalRows local_rows) const {
  if (inputs.size() != models_.size()) return std::unexpected(error_of(Kind::InputCountMismatch));
  auto results = map_models_indexed<StructuralPatternResult>(
      inputs, [&](std::size_t, const PreparedStructuralModel& model, const PreparedStructuralModelInputView& input) {
        return model.calculate(input, local_rows);
      });
  if (!results) return std::unexpected(results.error());
  // map_models_indexed handles its own failed allocations, so this block is for the memory of the
  // total.
  try {
    const std::size_t n = results->front().accumulation.values.size();
    StructuralMultiphaseResult merged;
    merged.total.assign(n, 0.0);
    for (std::size_t i = 0; i < results->size(); ++i) {
      const auto& values = (*results)[i].accumulation.values;
      // Must precede the sum, which reads n values from each pattern.
      if (values.size() != n) return std::unexpected(error_of(Kind::SampleGridMismatch));
      // Equal lengths are not enough, since two grids of 1000 points may cover different angles
      // and their sums would mean nothing. Each grid is compared with that of model 0 bit by bit,
      // so a difference in the last place is refused as well. With three models and only the last
      // grid shifted, the error names model 2.
      if (!same_bits(inputs[i].x_deg, inputs[0].x_deg)) {
        return std::unexpected(StructuralMultiphaseError::sample_grid_differs(i));
      }
      // Adds in model order, not in order of completion, so floating-point rounding does not
      // depend on how the work was scheduled.
      for (std::size_t j = 0; j < n; ++j) merged.total[j] += values[j];
    }
    // Moved only after the loop, which still reads the patterns. The result thus holds the total
    // together with each model's own pattern.
    merged.phases = std::move(*results);
    return merged;
  } catch (const std::bad_alloc&) {
    return std::unexpected(allocation_failure());
  }
}

// Owns the request for the whole call, because the inputs built here only refer to its grid and
// contribution batches. A wrong number of model inputs is not tested here; calculate reports it as
// InputCountMismatch.
std::expected<StructuralMultiphaseRequestResult, StructuralMultiphaseError>
PreparedStructuralMultiphase::calculate_request(StructuralMultiphaseRequest request, LocalRows local_rows) const {
  std::vector<std::vector<profiles::CwContributionsView>> views;
  std::vector<PreparedStructuralModelInputView> inputs;
  try {
    // Both outer lists get their full size before the loop, so no element moves while inputs refer
    // to entries of views.
    views.resize(request.model_inputs.size());
    inputs.resize(request.model_inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      for (const auto& batch : request.model_inputs[i].contributions) views[i].push_back(batch.as_view());
      PreparedStructuralModelInputView& input = inputs[i];
      // Every model gets the same grid, so the grid comparison in calculate cannot fail for a
      // request.
      input.x_deg = request.x_deg;
      input.conditions = request.conditions;
      // Set after the last push_back into views[i], since a later one could reallocate the list
      // and leave the input pointing at freed memory.
      input.contributions = views[i];
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(allocation_failure());
  }
  auto result = calculate(inputs, local_rows);
  if (!result) return std::unexpected(std::move(result.error()));
  // The grid is moved out only now that calculate has returned and the inputs that refer to it are
  // no longer read.
  return StructuralMultiphaseRequestResult{std::move(request.x_deg), std::move(*result)};
}

// The results are not summed, because each model's derivatives belong to its own parameters.
std::expected<std::vector<StructuralPatternDenseResult>, StructuralMultiphaseError>
PreparedStructuralMultiphase::linearize(std::span<const PreparedStructuralModelInputView> inputs) const {
  if (inputs.size() != models_.size()) return std::unexpected(error_of(Kind::InputCountMismatch));
  return map_models_indexed<StructuralPatternDenseResult>(
      inputs, [](std::size_t, const PreparedStructuralModel& model, const PreparedStructuralModelInputView& input) {
        return model.linearize(input);
      });
}

std::expected<std::vector<StructuralPatternDenseResult>, StructuralMultiphaseError>
PreparedStructuralMultiphase::linearize_selected(std::span<const PreparedStructuralModelInputView> inputs,
                                                 std::span<const std::optional<std::span<const bool>>> selections,
                                                 StructuralPreparationCache* cache, LocalRows local_rows) const {
  // Tested before the inputs, so if both counts are wrong the caller sees TangentCountMismatch,
  // the kind that selections share with the tangents of jvp.
  if (selections.size() != models_.size()) return std::unexpected(error_of(Kind::TangentCountMismatch));
  if (inputs.size() != selections.size()) return std::unexpected(error_of(Kind::InputCountMismatch));
  return map_models_indexed<StructuralPatternDenseResult>(
      inputs, [&](std::size_t i, const PreparedStructuralModel& model, const PreparedStructuralModelInputView& input) {
        // Each model gets its own selection, where nullopt stands for all its parameters, but
        // every model is handed the same cache pointer.
        return model.linearize_selected(input, selections[i], cache, local_rows);
      });
}

std::expected<std::vector<StructuralPatternJvpResult>, StructuralMultiphaseError> PreparedStructuralMultiphase::jvp(
    std::span<const PreparedStructuralModelInputView> inputs, std::span<const std::span<const double>> tangents,
    LocalRows local_rows) const {
  // After this test tangents and models have equal counts, so comparing the inputs with the
  // tangents also compares them with the models.
  if (tangents.size() != models_.size()) return std::unexpected(error_of(Kind::TangentCountMismatch));
  if (inputs.size() != tangents.size()) return std::unexpected(error_of(Kind::InputCountMismatch));
  return map_models_indexed<StructuralPatternJvpResult>(
      inputs, [&](std::size_t i, const PreparedStructuralModel& model, const PreparedStructuralModelInputView& input) {
        return model.jvp(input, tangents[i], local_rows);
      });
}

// One set of weights serves every model because the total is a plain sum: with total = p0 + p1, a
// weight w on a sample of the total is the weight w on that sample of both p0 and p1.
std::expected<std::vector<StructuralPatternVjpResult>, StructuralMultiphaseError> PreparedStructuralMultiphase::vjp(
    std::span<const PreparedStructuralModelInputView> inputs, std::span<const double> sample_weights,
    LocalRows local_rows) const {
  if (inputs.size() != models_.size()) return std::unexpected(error_of(Kind::InputCountMismatch));
  return map_models_indexed<StructuralPatternVjpResult>(
      inputs, [&](std::size_t, const PreparedStructuralModel& model, const PreparedStructuralModelInputView& input) {
        return model.vjp(input, sample_weights, local_rows);
      });
}

// The counts are in model order, so running sums give each model's place in a joined parameter
// list: counts of 27 and 12 put the second model at 27 and make 39 in all.
std::vector<std::size_t> PreparedStructuralMultiphase::structural_parameter_counts() const {
  std::vector<std::size_t> counts;
  counts.reserve(models_.size());
  for (const auto& model : models_) counts.push_back(model.structural_parameter_count());
  return counts;
}

}  // namespace velkarinth::engine
