// The CW structural pattern of one phase under a fixed multi-wavelength
// spectrum (Kα1/Kα2, ...): one prepared phase per wavelength component,
// whose scale carries the component's normalised weight and whose
// correction takes the component's wavelength. Each call runs every
// component, serially or on the policy's pool, and merges the results into
// one of the same kind as a single phase returns, over the base phase's
// structural parameters (the wavelength row dropped: the wavelengths are
// fixed).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "engine/prepared_structural_phase.hpp"
#include "engine/structural_pattern_blocks.hpp"
#include "engine/structural_spectrum_error.hpp"
#include "execution/execution_policy.hpp"

namespace velkarinth::engine {

// The per-call input of a phase with one contribution batch per component.
// The conditions' wavelength is not used: component k computes at its own.
struct StructuralSpectrumInput {
  std::span<const double> x_deg;
  CwPatternConditions conditions;
  std::span<const profiles::CwContributionsView> contributions;
};

class PreparedStructuralSpectrum {
 public:
  static std::expected<PreparedStructuralSpectrum, StructuralSpectrumError> create(
      const StructuralPhaseDefinition& base, std::vector<double> wavelengths_angstrom,
      std::span<const double> relative_intensities, execution::ExecutionPolicy policy);

  std::expected<StructuralPatternResult, StructuralSpectrumError> calculate(
      const StructuralSpectrumInput& input) const;
  std::expected<StructuralPatternDenseResult, StructuralSpectrumError> linearize(
      const StructuralSpectrumInput& input) const;
  std::expected<StructuralPatternDenseResult, StructuralSpectrumError> linearize_selected(
      const StructuralSpectrumInput& input, std::optional<std::span<const bool>> selection,
      StructuralPreparationCache* cache) const;
  // calculate and linearize_selected bit for bit without the local rows:
  // each component evaluated block of reflections by block
  // (structural_pattern_blocks; blocks of `block_local_values`), then merged
  // as those calls merge them.
  std::expected<StructuralPatternResult, StructuralSpectrumError> calculate_in_blocks(
      const StructuralSpectrumInput& input, std::size_t block_local_values = kBlockLocalValues) const;
  std::expected<StructuralPatternDenseResult, StructuralSpectrumError> linearize_selected_in_blocks(
      const StructuralSpectrumInput& input, std::optional<std::span<const bool>> selection,
      StructuralPreparationCache* cache, std::size_t block_local_values = kBlockLocalValues) const;
  std::expected<StructuralPatternJvpResult, StructuralSpectrumError> jvp(const StructuralSpectrumInput& input,
                                                                         std::span<const double> tangent) const;
  std::expected<StructuralPatternVjpResult, StructuralSpectrumError> vjp(
      const StructuralSpectrumInput& input, std::span<const double> sample_weights) const;
  // jvp and vjp bit for bit without the local rows, each component's product
  // evaluated block of reflections by block and merged as those calls merge
  // them (the tangent's scale entry weighted per component).
  std::expected<StructuralPatternJvpResult, StructuralSpectrumError> jvp_in_blocks(
      const StructuralSpectrumInput& input, std::span<const double> tangent,
      std::size_t block_local_values = kBlockLocalValues) const;
  std::expected<StructuralPatternVjpResult, StructuralSpectrumError> vjp_in_blocks(
      const StructuralSpectrumInput& input, std::span<const double> sample_weights,
      std::size_t block_local_values = kBlockLocalValues) const;

  const execution::ExecutionPolicy& policy() const { return policy_; }
  const std::vector<PreparedStructuralPhase>& components() const { return components_; }
  const std::vector<double>& wavelengths_angstrom() const { return wavelengths_; }
  const std::vector<double>& weights() const { return weights_; }
  std::size_t component_count() const { return components_.size(); }
  std::size_t structural_parameter_count() const { return components_.front().structural_parameter_count(); }
  std::size_t reflection_count() const { return components_.front().reflection_count(); }

 private:
  // The local-list size of the last call plus room, with the grid length
  // and window settings it was found for; shared by copies. Only where the
  // list is allocated depends on it, never a result.
  struct LocalSizeHint {
    std::mutex mutex;
    std::size_t samples = 0;
    double support_fwhm = 0.0;
    std::optional<double> tail_area_tolerance;
    std::size_t size = 0;
  };

  // The component works of the last call (they hold every reflection's
  // prepared peak, many small allocations), each work apart: freed by more
  // tasks of the next call's preparation, one per work, while the pool waits
  // on the components' serial steps, instead of one after another at the end
  // of a call. Shared by copies; never part of a result.
  struct RetiredWorks {
    std::mutex mutex;
    std::vector<std::shared_ptr<void>> works;
  };

  PreparedStructuralSpectrum(execution::ExecutionPolicy policy, std::vector<PreparedStructuralPhase> components,
                             std::vector<double> wavelengths, std::vector<double> weights,
                             std::shared_ptr<LocalSizeHint> local_size_hint, std::shared_ptr<RetiredWorks> retired)
      : policy_(std::move(policy)),
        components_(std::move(components)),
        wavelengths_(std::move(wavelengths)),
        weights_(std::move(weights)),
        local_size_hint_(std::move(local_size_hint)),
        retired_(std::move(retired)) {}

  // calculate and linearize_selected on the calling thread. The public calls
  // run them on one worker of the pool, so that their maps nest there and
  // the caller blocks once per call instead of once per map; a failed
  // allocation reaches the public call's catch.
  std::expected<StructuralPatternResult, StructuralSpectrumError> calculate_in_place(
      const StructuralSpectrumInput& input) const;
  std::expected<StructuralPatternDenseResult, StructuralSpectrumError> linearize_in_place(
      const StructuralSpectrumInput& input, std::optional<std::span<const bool>> selection,
      StructuralPreparationCache* cache) const;

  // The blocked form of a call on the pool's worker, else (a failure other
  // than a failed allocation or a stop, or an input the blocks cannot split)
  // the whole-list call's result without its local rows, or its failure.
  template <class Result, class Blocked, class Whole>
  std::expected<Result, StructuralSpectrumError> blocked_or_whole(const StructuralSpectrumInput& input,
                                                                  Blocked&& blocked, Whole&& whole) const;

  // evaluate_pattern_blocks_together of every component's request (with
  // `selection` null the values only, else its rows).
  std::expected<std::vector<PatternBlocks>, StructuralPatternError> evaluate_components_in_blocks(
      const StructuralSpectrumInput& input, const std::optional<std::span<const bool>>* selection,
      StructuralPreparationCache* cache, std::size_t block_local_values) const;

  // Component input k of a call: its batch and its wavelength.
  StructuralPhaseInput component_input(const StructuralSpectrumInput& input, std::size_t k) const;

  // The works of one operation on every component, with the requests they
  // read and one list sized for the local rows of all of them.
  template <class Work>
  struct ComponentWorks {
    std::vector<StructuralPatternRequest> requests;
    std::vector<Work> works;
    std::vector<std::size_t> offsets;  // block k of `local` is [offsets[k], offsets[k + 1])
    profiles::LocalList local;
    std::span<double> block(std::size_t k) {
      return std::span<double>(local).subspan(offsets[k], offsets[k + 1] - offsets[k]);
    }
  };

  // What a call's preparation starts from: the component requests, and the
  // tasks that run beside the components' own (the early local list, the
  // freeing of the last call's works), which refer to this object: it stays
  // in place.
  struct CallStart {
    CallStart(const PreparedStructuralSpectrum& spectrum, const StructuralSpectrumInput& input);
    CallStart(const CallStart&) = delete;
    CallStart& operator=(const CallStart&) = delete;
    std::vector<StructuralPatternRequest> requests;
    profiles::LocalList early;
    std::vector<std::shared_ptr<void>> retired;
    std::vector<std::function<void()>> extras;
  };

  // The works in component order (the first failure is returned) with the
  // list of local rows.
  template <class Work>
  std::expected<ComponentWorks<Work>, StructuralSpectrumError> finish_components(
      const StructuralSpectrumInput& input, CallStart& start,
      std::vector<std::expected<Work, StructuralSpectrumError>>& works) const;

  // prepare(k, phase, request) of every component (the first failure in
  // component order is returned), then the list of local rows. The freeing
  // of the last call's works runs as more tasks of the same map.
  template <class Work, class Prepare>
  std::expected<ComponentWorks<Work>, StructuralSpectrumError> prepare_components(
      const StructuralSpectrumInput& input, Prepare&& prepare) const;

  // The same in three steps, so that the components share one evaluation of
  // the structure factors: tables(k, phase, request) gives each component's
  // numerics (a map over components), share(batches) the powder structure
  // factors of the batches of all that got so far, at once (beside each
  // component's peak windows and the extra tasks), and assemble(request,
  // numerics, factors, windows) each work (a map over components, beside the
  // caller's `side` task). Each component fails as it would alone.
  template <class Work, class Tables, class Share, class Assemble>
  std::expected<ComponentWorks<Work>, StructuralSpectrumError> prepare_sharing(
      const StructuralSpectrumInput& input, Tables&& tables, Share&& share, Assemble&& assemble,
      const std::function<void()>& side = {}) const;

  // One operation on every component: its works prepared, then each finished
  // into its block. Returns the results in component order and the list.
  template <class Result, class Prepare>
  std::expected<std::pair<std::vector<Result>, profiles::LocalList>, StructuralSpectrumError> run_components(
      const StructuralSpectrumInput& input, Prepare&& prepare) const;

  // The peaks of every component's work in one map over sample ranges split
  // by their work (`row_cost` times a mean peak more per window sample):
  // per range each component's peaks, then rows(first, last), then the
  // range's merged values and global rows folded into the first work's
  // lists. Returns the merged pattern with the local list of `prepared`; the
  // works' layouts are checked before any peak is evaluated.
  template <class Work, class Rows>
  std::expected<StructuralPatternResult, StructuralSpectrumError> evaluate_together(ComponentWorks<Work>& prepared,
                                                                                    std::size_t samples,
                                                                                    double row_cost,
                                                                                    Rows&& rows) const;

  // Keeps a call's works for the next call to free (the works it replaces,
  // left by a call that no other followed, are freed here).
  template <class Works>
  void retire(Works&& works) const;

  execution::ExecutionPolicy policy_;
  std::vector<PreparedStructuralPhase> components_;
  std::vector<double> wavelengths_;
  std::vector<double> weights_;
  std::shared_ptr<LocalSizeHint> local_size_hint_;
  std::shared_ptr<RetiredWorks> retired_;
};

// The merge of the patterns, exposed for the tests: summed on the grid with
// the wavelength row dropped and per-reflection lists concatenated. `local`
// holds the local rows of all components in component order when they were
// placed there; when it is empty the results' own rows are concatenated. The
// values and the Jacobian rows are merged as tasks of `context`. (Dense
// Jacobians are merged inside `linearize`, with the scale row weighted.)
std::expected<StructuralPatternResult, StructuralSpectrumError> combine_pattern_results(
    std::vector<StructuralPatternResult>&& results, profiles::LocalList&& local = {},
    const execution::ExecutionContext& context = {});

}  // namespace velkarinth::engine
