#include "engine/structural_spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>
#include <type_traits>

#include "crystallography/powder_structure_factor.hpp"
#include "engine/structural_pattern_blocks.hpp"
#include "profiles/sample_chunks.hpp"

namespace velkarinth::engine {

namespace {

using Kind = StructuralSpectrumError::Kind;
using crystallography::IntegratedIntensityCorrectionModel;

StructuralSpectrumError error_of(Kind kind) { return StructuralSpectrumError::of(kind); }

// The base model with its wavelength replaced where it has one.
IntegratedIntensityCorrectionModel at_wavelength(const IntegratedIntensityCorrectionModel& model, double wavelength) {
  return std::visit(
      [&](const auto& variant) -> IntegratedIntensityCorrectionModel {
        using T = std::decay_t<decltype(variant)>;
        if constexpr (std::is_same_v<T, IntegratedIntensityCorrectionModel::BraggBrentanoUnpolarizedLp>) {
          return IntegratedIntensityCorrectionModel::bragg_brentano_unpolarized_lp(wavelength);
        } else if constexpr (std::is_same_v<T, IntegratedIntensityCorrectionModel::BraggBrentanoPolarizedLp>) {
          return IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(wavelength, variant.polarization);
        } else if constexpr (std::is_same_v<T, IntegratedIntensityCorrectionModel::ConstantWavelengthNeutronLorentz>) {
          return IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(wavelength);
        } else {
          return model;
        }
      },
      model.model());
}

bool multiply_fits(std::size_t a, std::size_t b) {
  return b == 0 || a <= std::numeric_limits<std::size_t>::max() / b;
}

// A component's work, with its error as the spectrum's.
template <class Work>
std::expected<Work, StructuralSpectrumError> component_work(std::expected<Work, StructuralPatternError>&& work) {
  if (!work) return std::unexpected(StructuralSpectrumError::structural_pattern(std::move(work.error())));
  return std::move(*work);
}

}  // namespace

std::string StructuralSpectrumError::message() const {
  switch (kind_) {
    case Kind::ComponentCountMismatch:
      return "wavelength and relative-intensity arrays must have the same component count";
    case Kind::NoComponents: return "at least one wavelength component is required";
    case Kind::InvalidWavelength: return "component wavelengths must be positive and finite";
    case Kind::InvalidRelativeIntensities:
      return "component relative intensities must be finite and non-negative, with a positive reference component";
    case Kind::ContributionCountMismatch: return "sample-physics contributions must match the wavelength component count";
    case Kind::ComponentLayoutMismatch: return "wavelength component result layouts must match";
    case Kind::CompositionOverflow: return "wavelength component composition allocation overflow";
    case Kind::StructuralPattern: return pattern_->message();
  }
  return {};
}

std::expected<PreparedStructuralSpectrum, StructuralSpectrumError> PreparedStructuralSpectrum::create(
    const StructuralPhaseDefinition& base, std::vector<double> wavelengths_angstrom,
    std::span<const double> relative_intensities, execution::ExecutionPolicy policy) {
  if (wavelengths_angstrom.size() != relative_intensities.size()) return std::unexpected(error_of(Kind::ComponentCountMismatch));
  if (wavelengths_angstrom.empty()) return std::unexpected(error_of(Kind::NoComponents));
  for (const double wavelength : wavelengths_angstrom) {
    if (!(std::isfinite(wavelength) && wavelength > 0.0)) return std::unexpected(error_of(Kind::InvalidWavelength));
  }
  if (!(relative_intensities[0] > 0.0)) return std::unexpected(error_of(Kind::InvalidRelativeIntensities));
  double sum = -0.0;
  for (const double intensity : relative_intensities) {
    if (!(std::isfinite(intensity) && intensity >= 0.0)) {
      return std::unexpected(error_of(Kind::InvalidRelativeIntensities));
    }
    sum += intensity;
  }
  if (!(std::isfinite(sum) && sum > 0.0)) return std::unexpected(error_of(Kind::InvalidRelativeIntensities));
  try {
    std::vector<double> weights;
    weights.reserve(relative_intensities.size());
    for (const double intensity : relative_intensities) weights.push_back(intensity / sum);
    std::vector<PreparedStructuralPhase> components;
    components.reserve(weights.size());
    for (std::size_t k = 0; k < weights.size(); ++k) {
      StructuralPhaseDefinition definition = base;
      definition.scale = base.scale * weights[k];
      definition.correction_model = at_wavelength(base.correction_model, wavelengths_angstrom[k]);
      auto phase = PreparedStructuralPhase::create(std::move(definition), policy.context());
      if (!phase) return std::unexpected(StructuralSpectrumError::structural_pattern(phase.error()));
      components.push_back(std::move(*phase));
    }
    return PreparedStructuralSpectrum(std::move(policy), std::move(components), std::move(wavelengths_angstrom),
                                      std::move(weights), std::make_shared<LocalSizeHint>(),
                                      std::make_shared<RetiredWorks>());
  } catch (const std::bad_alloc&) {
    return std::unexpected(StructuralSpectrumError::out_of_memory());
  }
}

StructuralPhaseInput PreparedStructuralSpectrum::component_input(const StructuralSpectrumInput& input,
                                                                 std::size_t k) const {
  StructuralPhaseInput component{input.x_deg, input.conditions, input.contributions[k]};
  component.conditions.instrument.wavelength_angstrom = wavelengths_[k];
  return component;
}

PreparedStructuralSpectrum::CallStart::CallStart(const PreparedStructuralSpectrum& spectrum,
                                                 const StructuralSpectrumInput& input) {
  const std::size_t count = spectrum.components_.size();
  // Reserved once: the works keep references to their requests.
  requests.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    requests.push_back(spectrum.components_[k].request(spectrum.component_input(input, k)));
  }
  // With a pool, one more task allocates the local list (left unset: the
  // kernel writes every element) while the components are prepared, at the
  // size of the previous call with a little room; it is kept when the size
  // found fits it closely.
  const execution::ExecutionContext& context = spectrum.policy_.context();
  std::size_t hint = 0;
  if (context.workers() > 1 && count + 1 >= spectrum.policy_.minimum_parallel_tasks()) {
    const std::lock_guard lock(spectrum.local_size_hint_->mutex);
    const LocalSizeHint& last = *spectrum.local_size_hint_;
    if (last.samples == input.x_deg.size() && last.support_fwhm == input.conditions.support_fwhm &&
        last.tail_area_tolerance == input.conditions.accuracy.tail_area_tolerance) {
      hint = last.size;
    }
  }
  {
    const std::lock_guard lock(spectrum.retired_->mutex);
    retired = std::move(spectrum.retired_->works);
  }
  if (hint > 0) {
    extras.emplace_back([this, hint] {
      try {
        early.resize(hint);
      } catch (const std::bad_alloc&) {
        // Only a head start: the list is allocated after the preparation.
      }
    });
  }
  for (std::size_t i = 0; i < retired.size(); ++i) extras.emplace_back([this, i] { retired[i].reset(); });
}

template <class Work>
std::expected<PreparedStructuralSpectrum::ComponentWorks<Work>, StructuralSpectrumError>
PreparedStructuralSpectrum::finish_components(const StructuralSpectrumInput& input, CallStart& start,
                                              std::vector<std::expected<Work, StructuralSpectrumError>>& works) const {
  ComponentWorks<Work> prepared;
  prepared.requests = std::move(start.requests);
  prepared.offsets.push_back(0);
  prepared.works.reserve(works.size());
  for (auto& work : works) {
    if (!work) return std::unexpected(std::move(work.error()));
    std::size_t next = 0;
    if (__builtin_add_overflow(prepared.offsets.back(), work->local_count(), &next)) {
      return std::unexpected(error_of(Kind::CompositionOverflow));
    }
    prepared.offsets.push_back(next);
    prepared.works.push_back(std::move(*work));
  }
  const std::size_t size = prepared.offsets.back();
  if (size >= profiles::kMaximumElementCount) return std::unexpected(error_of(Kind::CompositionOverflow));
  const std::size_t room = size / 16;
  profiles::LocalList& early = start.early;
  if (early.size() >= size && early.size() - size <= 2 * room) {
    early.resize(size);
    prepared.local = std::move(early);
  } else {
    early = profiles::LocalList();
    prepared.local.resize(size);
  }
  {
    const std::lock_guard lock(local_size_hint_->mutex);
    LocalSizeHint& last = *local_size_hint_;
    last.samples = input.x_deg.size();
    last.support_fwhm = input.conditions.support_fwhm;
    last.tail_area_tolerance = input.conditions.accuracy.tail_area_tolerance;
    last.size = size + room;
  }
  return prepared;
}

template <class Work, class Prepare>
std::expected<PreparedStructuralSpectrum::ComponentWorks<Work>, StructuralSpectrumError>
PreparedStructuralSpectrum::prepare_components(const StructuralSpectrumInput& input, Prepare&& prepare) const {
  if (input.contributions.size() != components_.size()) {
    return std::unexpected(error_of(Kind::ContributionCountMismatch));
  }
  const std::size_t count = components_.size();
  CallStart start(*this, input);
  std::vector<std::function<void()>>& extras = start.extras;
  auto works = policy_.context().map_ordered(
      count + extras.size(), policy_.minimum_parallel_tasks(),
      [&](std::size_t k) -> std::optional<std::expected<Work, StructuralSpectrumError>> {
        if (k < count) return prepare(k, components_[k], start.requests[k]);
        extras[k - count]();
        return std::nullopt;
      });
  std::vector<std::expected<Work, StructuralSpectrumError>> prepared;
  prepared.reserve(count);
  for (std::size_t k = 0; k < count; ++k) prepared.push_back(std::move(*works[k]));
  return finish_components(input, start, prepared);
}

template <class Work, class Tables, class Share, class Assemble>
std::expected<PreparedStructuralSpectrum::ComponentWorks<Work>, StructuralSpectrumError>
PreparedStructuralSpectrum::prepare_sharing(const StructuralSpectrumInput& input, Tables&& tables, Share&& share,
                                            Assemble&& assemble, const std::function<void()>& side) const {
  if (input.contributions.size() != components_.size()) {
    return std::unexpected(error_of(Kind::ContributionCountMismatch));
  }
  const std::size_t count = components_.size();
  const execution::ExecutionContext& context = policy_.context();
  const std::size_t minimum = policy_.minimum_parallel_tasks();
  CallStart start(*this, input);
  // Each component's failure is the first of its own steps, as if it were
  // prepared alone; the shared step only serves the components that reach it.
  auto numerics = context.map_ordered(count, minimum, [&](std::size_t k) {
    return guard_allocation([&] { return tables(k, components_[k], start.requests[k]); });
  });
  std::vector<crystallography::StructureFactorBatch> batches;
  std::vector<std::size_t> factor_of(count);
  for (std::size_t k = 0; k < count; ++k) {
    if (!numerics[k]) continue;
    factor_of[k] = batches.size();
    batches.push_back(structure_factor_batch(start.requests[k], *numerics[k]));
  }
  // With a pool, the components' peak windows, which need no intensities,
  // and the extra tasks run beside the structure factors, whose serial start
  // (validation, sized results) leaves the other workers free. (On one
  // worker the windows are prepared with the works, their kernel terms in
  // the same pass.)
  const std::span<const crystallography::StructureFactorBatch> shared(batches);
  std::optional<std::invoke_result_t<Share&, decltype(shared)>> factors;
  std::vector<profiles::cw_contributions::PreparedWindows> windows(count);
  std::vector<std::function<void()>>& extras = start.extras;
  context.map_ordered(1 + count + extras.size(), minimum, [&](std::size_t task) {
    if (task == 0) {
      factors.emplace(share(shared));
    } else if (task <= count) {
      const std::size_t k = task - 1;
      if (numerics[k] && context.workers() > 1) {
        windows[k] = PatternWork::prepare_windows(start.requests[k], *numerics[k], context);
      }
    } else {
      extras[task - 1 - count]();
    }
    return 0;
  });
  if (factors->size() != batches.size()) return std::unexpected(error_of(Kind::CompositionOverflow));
  using Factors = typename std::invoke_result_t<Share&, decltype(shared)>::value_type::value_type;
  // The side task runs beside the assembly, which leaves most workers free
  // and, unlike the step before, allocates little.
  using Outcome = std::expected<Work, StructuralSpectrumError>;
  auto outcomes = context.map_ordered(count + (side ? 1 : 0), minimum, [&](std::size_t k) -> std::optional<Outcome> {
    if (k == count) {
      side();
      return std::nullopt;
    }
    if (!numerics[k]) return component_work<Work>(std::unexpected(std::move(numerics[k].error())));
    std::expected<Factors, crystallography::StructureFactorBatchError>& factor = (*factors)[factor_of[k]];
    if (!factor) return component_work<Work>(std::unexpected(StructuralPatternError::structure_factor(factor.error())));
    return component_work(assemble(start.requests[k], std::move(*numerics[k]), std::move(*factor), &windows[k]));
  });
  std::vector<Outcome> works;
  works.reserve(count);
  for (std::size_t k = 0; k < count; ++k) works.push_back(std::move(*outcomes[k]));
  return finish_components(input, start, works);
}

template <class Works>
void PreparedStructuralSpectrum::retire(Works&& works) const {
  using Work = typename decltype(works.works)::value_type;
  std::vector<std::shared_ptr<void>> previous;
  // Works retired after an error may still hold the local list; it is not
  // kept with them.
  works.local = profiles::LocalList();
  try {
    std::vector<std::shared_ptr<void>> held;
    held.reserve(works.works.size());
    for (Work& work : works.works) held.push_back(std::make_shared<Work>(std::move(work)));
    const std::lock_guard lock(retired_->mutex);
    previous = std::exchange(retired_->works, std::move(held));
  } catch (const std::bad_alloc&) {
    // Freed by the caller instead.
  }
}

template <class Result, class Prepare>
std::expected<std::pair<std::vector<Result>, profiles::LocalList>, StructuralSpectrumError>
PreparedStructuralSpectrum::run_components(const StructuralSpectrumInput& input, Prepare&& prepare) const {
  using Work = typename std::invoke_result_t<Prepare&, std::size_t, const PreparedStructuralPhase&,
                                             const StructuralPatternRequest&>::value_type;
  auto prepared = prepare_components<Work>(input, prepare);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  using Outcome = std::expected<Result, StructuralSpectrumError>;
  auto outcomes = policy_.context().map_ordered(
      prepared->works.size(), policy_.minimum_parallel_tasks(), [&](std::size_t k) -> Outcome {
        auto result = std::move(prepared->works[k]).finish(prepared->block(k));
        if (!result) return std::unexpected(StructuralSpectrumError::structural_pattern(result.error()));
        return std::move(*result);
      });
  std::vector<Result> results;
  results.reserve(outcomes.size());
  for (auto& outcome : outcomes) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    results.push_back(std::move(*outcome));
  }
  profiles::LocalList local = std::move(prepared->local);
  retire(std::move(*prepared));
  return std::pair{std::move(results), std::move(local)};
}

namespace {

// Samples a range should hold at least: a range costs the kernel a few
// microseconds in every window it meets (measured, 8 µs per range over the
// ~90 windows a sample of the PbSO4 neutron pattern lies in), which short
// ranges of cheap peaks do not repay.
constexpr std::size_t kMinimumRangeSamples = 160;

// The samples [first, last) of a grid.
struct SampleRange {
  std::size_t first;
  std::size_t last;
};

// Sample ranges for the peaks of every component and what is formed from
// them per range (each window sample costs what the kernel weighs it at,
// plus `row_cost` times the mean peak cost), in the order they are to be
// claimed: in tiers of one range per worker, each tier's ranges half as long
// as the last's (up to four tiers while the ranges hold kMinimumRangeSamples
// samples on average, at least two), so that the ranges left when workers
// start running out are short.
//
// On the grid the ranges lie in slots, one per worker, each holding one range
// of every tier, the longest first. Ranges claimed together are then never
// neighbours in the first tier and seldom later. Neighbours that run at the
// same time write the same cache line at their common bound in every row and
// pass it to and fro: with each tier's ranges side by side, eight workers
// spent about a fifth more processor time on the PbSO4 X-ray `linearize`.
template <class Work>
std::vector<SampleRange> sample_ranges(const std::vector<Work>& works, double row_cost, std::size_t samples,
                                       std::size_t workers) {
  std::vector<profiles::WindowWork> sets;
  sets.reserve(works.size());
  for (const Work& work : works) {
    const std::span<const double> costs = work.reflection_costs();
    const double mean =
        costs.empty() ? 1.0 : std::accumulate(costs.begin(), costs.end(), 0.0) / static_cast<double>(costs.size());
    sets.push_back({work.window_starts(), work.window_offsets(), costs, mean * row_cost});
  }
  workers = std::max<std::size_t>(workers, 1);
  const std::size_t tiers = std::clamp<std::size_t>(samples / (kMinimumRangeSamples * workers), 2, 4);
  // Equal parts, 2^(tiers − 1) to a range of the first tier, one to a range
  // of the last, 2^tiers − 1 to a slot.
  const std::size_t slot = (std::size_t{1} << tiers) - 1;
  const std::vector<std::size_t> parts = profiles::split_windows_by_work(sets, samples, slot * workers);
  std::vector<SampleRange> ranges;
  ranges.reserve(tiers * workers);
  std::size_t offset = 0;  // of the tier's range in its slot
  for (std::size_t tier = 0; tier < tiers; ++tier) {
    const std::size_t length = std::size_t{1} << (tiers - 1 - tier);
    for (std::size_t w = 0; w < workers; ++w) {
      const std::size_t part = w * slot + offset;
      ranges.push_back({parts[part], parts[part + length]});
    }
    offset += length;
  }
  return ranges;
}

// Global row r of a merged pattern is row r of each component, the
// wavelength row left out.
std::size_t source_row(std::size_t r) { return r < 5 ? r : r + 1; }

// Appends the windows, the structure factors and the positions of `result`
// to `merged`, and its local rows unless the list is placed.
void append_component(StructuralPatternResult& merged, const StructuralPatternResult& result, bool placed) {
  profiles::Accumulation& total = merged.accumulation;
  const profiles::Accumulation& accumulation = result.accumulation;
  total.support_starts.insert(total.support_starts.end(), accumulation.support_starts.begin(),
                              accumulation.support_starts.end());
  const std::size_t offset_shift = total.support_offsets.back();
  for (std::size_t j = 1; j < accumulation.support_offsets.size(); ++j) {
    total.support_offsets.push_back(accumulation.support_offsets[j] + offset_shift);
  }
  if (!placed) {
    total.local_jacobian.insert(total.local_jacobian.end(), accumulation.local_jacobian.begin(),
                                accumulation.local_jacobian.end());
  }
  const auto append = [](std::vector<double>& to, const std::vector<double>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  auto& factors = merged.structure_factors;
  const auto& part = result.structure_factors;
  append(factors.real, part.real);
  append(factors.imag, part.imag);
  append(factors.squared_modulus, part.squared_modulus);
  append(factors.intensity, part.intensity);
  append(factors.q_squared_inverse_angstrom2, part.q_squared_inverse_angstrom2);
  append(factors.s_inverse_angstrom, part.s_inverse_angstrom);
  append(merged.d_spacing_angstrom, result.d_spacing_angstrom);
  append(merged.two_theta_deg, result.two_theta_deg);
}

}  // namespace

std::expected<StructuralPatternResult, StructuralSpectrumError> combine_pattern_results(
    std::vector<StructuralPatternResult>&& results, profiles::LocalList&& local,
    const execution::ExecutionContext& context) {
  if (results.empty()) return std::unexpected(error_of(Kind::NoComponents));
  const auto& first = results.front().accumulation;
  if (!first.global_jacobian || first.global_jacobian->parameter_count < 6) {
    return std::unexpected(error_of(Kind::ComponentLayoutMismatch));
  }
  const std::size_t n = first.sample_count;
  const std::size_t rows = first.global_jacobian->parameter_count;
  const std::size_t local_columns = first.local_parameter_count;
  if (!multiply_fits(n, rows - 1)) return std::unexpected(error_of(Kind::CompositionOverflow));
  std::size_t shift = 0;
  for (const auto& result : results) {
    const profiles::Accumulation& accumulation = result.accumulation;
    const auto& global = accumulation.global_jacobian;
    if (!global || accumulation.sample_count != n || accumulation.values.size() != n || global->sample_count != n ||
        accumulation.local_parameter_count != local_columns || global->parameter_count != rows ||
        global->values.size() != rows * n) {
      return std::unexpected(error_of(Kind::ComponentLayoutMismatch));
    }
    // The offsets increase, so the last one bounds the shifted list.
    if (accumulation.support_offsets.size() > 1) {
      const std::size_t last = accumulation.support_offsets.back();
      if (last > std::numeric_limits<std::size_t>::max() - shift) {
        return std::unexpected(error_of(Kind::CompositionOverflow));
      }
      shift += last;
    }
  }

  StructuralPatternResult merged;
  profiles::Accumulation& total = merged.accumulation;
  total.values.assign(n, 0.0);
  total.support_offsets.push_back(0);
  total.sample_count = n;
  total.local_parameter_count = local_columns;
  total.global_jacobian = profiles::GlobalJacobian{std::vector<double>((rows - 1) * n, 0.0), rows - 1, n};
  // Task 0 sums the values, task r > 0 global row r − 1. Every element adds
  // the components in their order.
  context.map_ordered(rows, 2, [&](std::size_t task) {
    double* target = task == 0 ? total.values.data() : total.global_jacobian->values.data() + (task - 1) * n;
    for (const auto& result : results) {
      const profiles::Accumulation& accumulation = result.accumulation;
      const double* source = task == 0 ? accumulation.values.data()
                                       : accumulation.global_jacobian->values.data() + source_row(task - 1) * n;
      for (std::size_t i = 0; i < n; ++i) target[i] += source[i];
    }
    return 0;
  });

  std::size_t reflections = 0;
  std::size_t local_values = 0;
  for (const auto& result : results) {
    reflections += result.d_spacing_angstrom.size();
    local_values += result.accumulation.local_jacobian.size();
  }
  auto& factors = merged.structure_factors;
  for (auto* list : {&factors.real, &factors.imag, &factors.squared_modulus, &factors.intensity,
                     &factors.q_squared_inverse_angstrom2, &factors.s_inverse_angstrom, &merged.d_spacing_angstrom,
                     &merged.two_theta_deg}) {
    list->reserve(reflections);
  }
  total.support_starts.reserve(reflections);
  total.support_offsets.reserve(reflections + 1);
  const bool placed = !local.empty() || local_values == 0;
  if (placed) {
    total.local_jacobian = std::move(local);
  } else {
    total.local_jacobian.reserve(local_values);
  }
  for (const auto& result : results) append_component(merged, result, placed);
  return merged;
}

template <class Work, class Rows>
std::expected<StructuralPatternResult, StructuralSpectrumError> PreparedStructuralSpectrum::evaluate_together(
    ComponentWorks<Work>& prepared, std::size_t samples, double row_cost, Rows&& rows) const {
  std::vector<Work>& works = prepared.works;
  const std::size_t count = works.size();
  const execution::ExecutionContext& context = policy_.context();
  if (samples == 0) {
    // Nothing to evaluate: the works' empty lists merge as any results do.
    std::vector<StructuralPatternResult> patterns;
    for (Work& work : works) patterns.push_back(std::move(work).take());
    return combine_pattern_results(std::move(patterns), std::move(prepared.local), context);
  }
  // The values and global rows of every component, which the first one's
  // lists take in merged form.
  const std::size_t global_rows = works.front().global_values().size() / samples;
  std::vector<std::span<double>> values(count);
  std::vector<std::span<double>> globals(count);
  for (std::size_t k = 0; k < count; ++k) {
    values[k] = works[k].values();
    globals[k] = works[k].global_values();
    if (values[k].size() != samples || globals[k].size() != global_rows * samples) {
      return std::unexpected(error_of(Kind::ComponentLayoutMismatch));
    }
  }
  if (global_rows < 6) return std::unexpected(error_of(Kind::ComponentLayoutMismatch));

  // Per range: each component's peaks, what the caller forms from them, then
  // the merged values and global rows, each element the components added in
  // their order onto +0 (merged global row r from each component's row
  // source_row(r) ≥ r, read before the first component's is overwritten).
  const std::vector<SampleRange> ranges = sample_ranges(works, row_cost, samples, context.workers());
  context.map_ordered(ranges.size(), 2, [&](std::size_t range) {
    const auto [first, last] = ranges[range];
    for (std::size_t k = 0; k < count; ++k) works[k].run_samples(prepared.block(k), first, last);
    rows(first, last);
    for (std::size_t row = 0; row < global_rows; ++row) {
      // Row 0 of this loop is the values, row r > 0 merged global row r − 1.
      const std::vector<std::span<double>>& lists = row == 0 ? values : globals;
      const std::size_t from = row == 0 ? 0 : source_row(row - 1) * samples;
      double* target = lists[0].data() + (row == 0 ? 0 : (row - 1) * samples);
      for (std::size_t i = first; i < last; ++i) {
        double sum = 0.0;
        for (std::size_t k = 0; k < count; ++k) sum += lists[k][from + i];
        target[i] = sum;
      }
    }
    return 0;
  });

  std::vector<StructuralPatternResult> patterns;
  patterns.reserve(count);
  for (Work& work : works) patterns.push_back(std::move(work).take());
  StructuralPatternResult merged = std::move(patterns.front());
  profiles::GlobalJacobian& global = *merged.accumulation.global_jacobian;
  global.values.resize((global_rows - 1) * samples);
  global.parameter_count = global_rows - 1;
  merged.accumulation.local_jacobian = std::move(prepared.local);
  for (std::size_t k = 1; k < count; ++k) append_component(merged, patterns[k], true);
  return merged;
}

std::expected<StructuralPatternResult, StructuralSpectrumError> PreparedStructuralSpectrum::calculate(
    const StructuralSpectrumInput& input) const {
  try {
    return policy_.context().run_in_pool([&] { return calculate_in_place(input); });
  } catch (const std::bad_alloc&) {
    return std::unexpected(StructuralSpectrumError::out_of_memory());
  }
}

std::expected<StructuralPatternResult, StructuralSpectrumError> PreparedStructuralSpectrum::calculate_in_place(
    const StructuralSpectrumInput& input) const {
  const StructuralPhaseDefinition& definition = components_.front().definition();
  auto prepared = prepare_sharing<PatternWork>(
      input,
      [](std::size_t, const PreparedStructuralPhase& phase, const StructuralPatternRequest& request) {
        return prepare_cached(phase.definition().cell, request, nullptr, phase.context());
      },
      [&](std::span<const crystallography::StructureFactorBatch> batches) {
        return crystallography::calculate_powder_structure_factor_values_shared(
            definition.cell, definition.space_group, batches, policy_.context());
      },
      [&](const StructuralPatternRequest& request, PreparedNumerics&& numerics,
          crystallography::StructureFactorValues&& values, profiles::cw_contributions::PreparedWindows* windows) {
        return guard_allocation([&] {
          return PatternWork::prepare(request, std::move(numerics), std::move(values), policy_.context(),
                                      windows);
        });
      });
  if (!prepared) return std::unexpected(prepared.error());
  auto pattern = evaluate_together(*prepared, input.x_deg.size(), 0.0, [](std::size_t, std::size_t) {});
  retire(std::move(*prepared));
  return pattern;
}

std::expected<StructuralPatternDenseResult, StructuralSpectrumError> PreparedStructuralSpectrum::linearize_selected(
    const StructuralSpectrumInput& input, std::optional<std::span<const bool>> selection,
    StructuralPreparationCache* cache) const {
  try {
    return policy_.context().run_in_pool([&] { return linearize_in_place(input, selection, cache); });
  } catch (const std::bad_alloc&) {
    return std::unexpected(StructuralSpectrumError::out_of_memory());
  }
}

std::expected<StructuralPatternDenseResult, StructuralSpectrumError> PreparedStructuralSpectrum::linearize_in_place(
    const StructuralSpectrumInput& input, std::optional<std::span<const bool>> selection,
    StructuralPreparationCache* cache) const {
  const std::size_t n = input.x_deg.size();
  // The merged rows are allocated while the components' works are assembled.
  const std::size_t expected_parameters = structural_parameter_count();
  std::optional<std::expected<std::vector<double>, StructuralPatternError>> rows;
  // A failure to allocate them is held in `rows` and reported below.
  const std::function<void()> allocate_rows = [&] {
    if (multiply_fits(expected_parameters, n)) rows.emplace(zeroed_values(expected_parameters * n));
  };
  const StructuralPhaseDefinition& definition = components_.front().definition();
  auto prepared = prepare_sharing<DenseWork>(
      input,
      [&](std::size_t, const PreparedStructuralPhase& phase, const StructuralPatternRequest& request) {
        return DenseWork::prepare_numerics(phase.definition().cell, request, phase.context(), selection, cache);
      },
      [&](std::span<const crystallography::StructureFactorBatch> batches) {
        return crystallography::calculate_powder_structure_factor_selected_shared(
            definition.cell, definition.space_group, batches, policy_.context(), selection);
      },
      [&](const StructuralPatternRequest& request, PreparedNumerics&& numerics,
          crystallography::StructureFactorDenseResult&& factors, profiles::cw_contributions::PreparedWindows* windows) {
        return DenseWork::assemble(request, std::move(numerics), std::move(factors), policy_.context(),
                                   selection, windows);
      },
      allocate_rows);
  if (!prepared) return std::unexpected(prepared.error());
  std::vector<DenseWork>& works = prepared->works;
  const std::size_t count = works.size();
  const std::size_t p = works.front().parameter_count();
  for (const DenseWork& work : works) {
    if (work.parameter_count() != p) return std::unexpected(error_of(Kind::ComponentLayoutMismatch));
  }
  if (p == 0 || weights_.size() != count) return std::unexpected(error_of(Kind::ComponentLayoutMismatch));
  if (!multiply_fits(p, n)) return std::unexpected(error_of(Kind::CompositionOverflow));
  if (p != expected_parameters || !rows) rows.emplace(zeroed_values(p * n));
  if (!*rows) return std::unexpected(StructuralSpectrumError::structural_pattern(std::move(rows->error())));
  std::vector<double>& jacobian = **rows;

  // Row r of the Jacobian is Σ_k f_k(r)·J_k[r] from +0 in component order
  // (f_k = 1 but on the scale row, the component's weight), formed right
  // after each range's peaks: each component's rows summed apart, as its
  // own rows would be, and merged from the registers that hold them (the
  // rows left out stay at the +0 they were allocated with). The rows cost
  // about p/96 of a peak per window sample (32 rows take about a third of
  // the time of an FCJ peak).
  auto merged = evaluate_together(
      *prepared, n, static_cast<double>(p) / 96.0, [&](std::size_t first, std::size_t last) {
        for (std::size_t k = 0; k < count; ++k) {
          works[k].merge_rows(prepared->block(k), first, last, jacobian.data(), n, weights_[k], k == 0);
        }
      });
  retire(std::move(*prepared));
  if (!merged) return std::unexpected(merged.error());
  StructuralPatternDenseResult result;
  result.pattern = std::move(*merged);
  result.jacobian = std::move(jacobian);
  result.parameter_count = p;
  return result;
}

std::expected<StructuralPatternDenseResult, StructuralSpectrumError> PreparedStructuralSpectrum::linearize(
    const StructuralSpectrumInput& input) const {
  return linearize_selected(input, std::nullopt, nullptr);
}

std::expected<StructuralPatternJvpResult, StructuralSpectrumError> PreparedStructuralSpectrum::jvp(
    const StructuralSpectrumInput& input, std::span<const double> tangent) const {
  try {
    // Component k moves along the tangent with its scale entry times its weight.
    std::vector<std::vector<double>> weighted(components_.size());
    auto results = run_components<StructuralPatternJvpResult>(
        input, [&](std::size_t k, const PreparedStructuralPhase& phase,
                   const StructuralPatternRequest& request) -> std::expected<JvpWork, StructuralSpectrumError> {
          if (tangent.empty()) return std::unexpected(error_of(Kind::ComponentLayoutMismatch));
          weighted[k].assign(tangent.begin(), tangent.end());
          weighted[k].back() *= weights_[k];
          return component_work(JvpWork::prepare(phase.definition().cell, phase.definition().space_group, request,
                                                 weighted[k], phase.context()));
        });
    if (!results) return std::unexpected(results.error());
    auto& parts = results->first;
    if (parts.empty()) return std::unexpected(error_of(Kind::NoComponents));
    const std::size_t m = parts.front().pattern_tangent.size();
    StructuralPatternJvpResult merged;
    merged.pattern_tangent.assign(m, 0.0);
    std::vector<StructuralPatternResult> patterns;
    patterns.reserve(parts.size());
    for (auto& result : parts) {
      if (result.pattern_tangent.size() != m) return std::unexpected(error_of(Kind::ComponentLayoutMismatch));
      for (std::size_t i = 0; i < m; ++i) merged.pattern_tangent[i] += result.pattern_tangent[i];
      merged.intensity_tangent.insert(merged.intensity_tangent.end(), result.intensity_tangent.begin(),
                                      result.intensity_tangent.end());
      merged.two_theta_tangent.insert(merged.two_theta_tangent.end(), result.two_theta_tangent.begin(),
                                      result.two_theta_tangent.end());
      patterns.push_back(std::move(result.pattern));
    }
    auto pattern = combine_pattern_results(std::move(patterns), std::move(results->second), policy_.context());
    if (!pattern) return std::unexpected(pattern.error());
    merged.pattern = std::move(*pattern);
    return merged;
  } catch (const std::bad_alloc&) {
    return std::unexpected(StructuralSpectrumError::out_of_memory());
  }
}

std::expected<StructuralPatternVjpResult, StructuralSpectrumError> PreparedStructuralSpectrum::vjp(
    const StructuralSpectrumInput& input, std::span<const double> sample_weights) const {
  try {
    auto results = run_components<StructuralPatternVjpResult>(
        input, [&](std::size_t, const PreparedStructuralPhase& phase, const StructuralPatternRequest& request) {
          return component_work(VjpWork::prepare(phase.definition().cell, phase.definition().space_group, request,
                                                 sample_weights, phase.context()));
        });
    if (!results) return std::unexpected(results.error());
    auto& parts = results->first;
    if (parts.empty()) return std::unexpected(error_of(Kind::NoComponents));
    const std::size_t g = parts.front().gradient.size();
    if (g == 0 || parts.size() != weights_.size()) return std::unexpected(error_of(Kind::ComponentLayoutMismatch));
    StructuralPatternVjpResult merged;
    merged.gradient.assign(g, 0.0);
    std::vector<StructuralPatternResult> patterns;
    patterns.reserve(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
      auto& result = parts[k];
      if (result.gradient.size() != g) return std::unexpected(error_of(Kind::ComponentLayoutMismatch));
      for (std::size_t j = 0; j < g; ++j) {
        merged.gradient[j] += (j + 1 == g ? weights_[k] : 1.0) * result.gradient[j];
      }
      patterns.push_back(std::move(result.pattern));
    }
    auto pattern = combine_pattern_results(std::move(patterns), std::move(results->second), policy_.context());
    if (!pattern) return std::unexpected(pattern.error());
    merged.pattern = std::move(*pattern);
    return merged;
  } catch (const std::bad_alloc&) {
    return std::unexpected(StructuralSpectrumError::out_of_memory());
  }
}

namespace {

// What the blocked calls return when the components cannot be merged: any
// failure but a failed allocation, so that the whole-list call reports its
// own.
StructuralPatternError unsplittable() {
  return StructuralPatternError::of(StructuralPatternError::Kind::ReflectionCountMismatch);
}

// The patterns of components evaluated apart, merged as evaluate_together
// and combine_pattern_results merge them: the values and the global rows
// (wavelength row left out) the components added in their order onto +0,
// the reflections' lists of the first component followed by the others'.
// Nothing when their layouts differ.
std::optional<StructuralPatternResult> merge_component_blocks(std::vector<StructuralPatternResult>& parts,
                                                              std::size_t n) {
  const auto& first = parts.front().accumulation;
  if (!first.global_jacobian || first.global_jacobian->parameter_count < 6) return std::nullopt;
  const std::size_t rows = first.global_jacobian->parameter_count;
  for (const StructuralPatternResult& part : parts) {
    const auto& accumulation = part.accumulation;
    if (accumulation.values.size() != n || !accumulation.global_jacobian ||
        accumulation.global_jacobian->values.size() != rows * n) {
      return std::nullopt;
    }
  }
  std::vector<double> values(n);
  std::vector<double> global((rows - 1) * n);
  for (std::size_t row = 0; row < rows; ++row) {
    // Row 0 is the values, row r > 0 merged global row r − 1.
    const std::size_t from = row == 0 ? 0 : source_row(row - 1) * n;
    double* target = row == 0 ? values.data() : global.data() + (row - 1) * n;
    for (std::size_t i = 0; i < n; ++i) {
      double sum = 0.0;
      for (const StructuralPatternResult& part : parts) {
        const auto& accumulation = part.accumulation;
        sum += (row == 0 ? accumulation.values : accumulation.global_jacobian->values)[from + i];
      }
      target[i] = sum;
    }
  }
  StructuralPatternResult merged = std::move(parts.front());
  merged.accumulation.values = std::move(values);
  merged.accumulation.global_jacobian = profiles::GlobalJacobian{std::move(global), rows - 1, n};
  for (std::size_t k = 1; k < parts.size(); ++k) append_component(merged, parts[k], true);
  return merged;
}

}  // namespace

template <class Result, class Blocked, class Whole>
std::expected<Result, StructuralSpectrumError> PreparedStructuralSpectrum::blocked_or_whole(
    const StructuralSpectrumInput& input, Blocked&& blocked, Whole&& whole) const {
  const std::size_t count = components_.size();
  if (!input.x_deg.empty() && input.contributions.size() == count && weights_.size() == count) {
    try {
      auto result = policy_.context().run_in_pool(std::forward<Blocked>(blocked));
      if (result) return std::move(*result);
      if (result.error() == StructuralPatternError::allocation_overflow() || result.error().is_resource_failure() ||
          result.error().is_stop()) {
        return std::unexpected(StructuralSpectrumError::structural_pattern(std::move(result.error())));
      }
    } catch (const std::bad_alloc&) {
      return std::unexpected(StructuralSpectrumError::out_of_memory());
    }
  }
  // Any other failure is the whole-list call's, in its order.
  auto fallback = whole();
  if (!fallback) return fallback;
  if constexpr (std::is_same_v<Result, StructuralPatternResult>) {
    fallback->accumulation.local_jacobian = profiles::LocalList();
  } else {
    fallback->pattern.accumulation.local_jacobian = profiles::LocalList();
  }
  return fallback;
}

std::expected<std::vector<PatternBlocks>, StructuralPatternError>
PreparedStructuralSpectrum::evaluate_components_in_blocks(const StructuralSpectrumInput& input,
                                                          const std::optional<std::span<const bool>>* selection,
                                                          StructuralPreparationCache* cache,
                                                          std::size_t block_local_values) const {
  std::vector<StructuralPatternRequest> requests;
  requests.reserve(components_.size());
  for (std::size_t k = 0; k < components_.size(); ++k) {
    requests.push_back(components_[k].request(component_input(input, k)));
  }
  // The components share the base phase's cell and space group.
  const StructuralPhaseDefinition& definition = components_.front().definition();
  return evaluate_pattern_blocks_together(definition.cell, definition.space_group, requests, policy_.context(),
                                          selection, cache, block_local_values);
}

std::expected<StructuralPatternResult, StructuralSpectrumError> PreparedStructuralSpectrum::calculate_in_blocks(
    const StructuralSpectrumInput& input, std::size_t block_local_values) const {
  using Result = std::expected<StructuralPatternResult, StructuralPatternError>;
  return blocked_or_whole<StructuralPatternResult>(
      input,
      [&]() -> Result {
        auto blocks = evaluate_components_in_blocks(input, nullptr, nullptr, block_local_values);
        if (!blocks) return std::unexpected(blocks.error());
        std::vector<StructuralPatternResult> parts;
        for (PatternBlocks& part : *blocks) parts.push_back(std::move(part.pattern));
        auto merged = merge_component_blocks(parts, input.x_deg.size());
        if (!merged) return std::unexpected(unsplittable());
        return std::move(*merged);
      },
      [&] { return calculate(input); });
}

std::expected<StructuralPatternDenseResult, StructuralSpectrumError>
PreparedStructuralSpectrum::linearize_selected_in_blocks(const StructuralSpectrumInput& input,
                                                         std::optional<std::span<const bool>> selection,
                                                         StructuralPreparationCache* cache,
                                                         std::size_t block_local_values) const {
  using Result = std::expected<StructuralPatternDenseResult, StructuralPatternError>;
  return blocked_or_whole<StructuralPatternDenseResult>(
      input,
      [&]() -> Result {
        // The merged rows are sized before any component.
        const std::size_t n = input.x_deg.size();
        const std::size_t p = structural_parameter_count();
        if (!multiply_fits(p, n)) return std::unexpected(StructuralPatternError::allocation_overflow());
        auto jacobian = zeroed_values(p * n);
        if (!jacobian) return std::unexpected(jacobian.error());
        auto blocks = evaluate_components_in_blocks(input, &selection, cache, block_local_values);
        if (!blocks) return std::unexpected(blocks.error());
        std::vector<PatternBlocks>& parts = *blocks;
        for (const PatternBlocks& part : parts) {
          if (part.parameter_count != p) return std::unexpected(unsplittable());
        }
        // Row r is Σ_k f_k(r)·J_k[r] from +0 in component order (f_k = 1 but
        // on the scale row, the component's weight), as linearize_selected
        // merges it.
        std::vector<StructuralPatternResult> patterns;
        for (std::size_t k = 0; k < parts.size(); ++k) {
          place_row_sums(parts[k], *jacobian, weights_[k], k == 0);
          patterns.push_back(std::move(parts[k].pattern));
        }
        auto merged = merge_component_blocks(patterns, n);
        if (!merged) return std::unexpected(unsplittable());
        return StructuralPatternDenseResult{std::move(*merged), std::move(*jacobian), p};
      },
      [&] { return linearize_selected(input, selection, cache); });
}

std::expected<StructuralPatternJvpResult, StructuralSpectrumError> PreparedStructuralSpectrum::jvp_in_blocks(
    const StructuralSpectrumInput& input, std::span<const double> tangent, std::size_t block_local_values) const {
  using Result = std::expected<StructuralPatternJvpResult, StructuralPatternError>;
  return blocked_or_whole<StructuralPatternJvpResult>(
      input,
      [&]() -> Result {
        if (tangent.empty()) return std::unexpected(unsplittable());
        // The merged lists are sized before any component.
        const std::size_t n = input.x_deg.size();
        const std::size_t count = components_.size();
        const std::size_t reflections = reflection_count();
        if (!multiply_fits(count, reflections)) return std::unexpected(StructuralPatternError::allocation_overflow());
        StructuralPatternJvpResult merged;
        for (auto [list, size] : {std::pair{&merged.pattern_tangent, n},
                                  std::pair{&merged.intensity_tangent, count * reflections},
                                  std::pair{&merged.two_theta_tangent, count * reflections}}) {
          auto zeros = zeroed_values(size);
          if (!zeros) return std::unexpected(zeros.error());
          *list = std::move(*zeros);
        }
        std::vector<double> weighted(tangent.begin(), tangent.end());
        std::vector<StructuralPatternResult> parts;
        for (std::size_t k = 0; k < count; ++k) {
          const PreparedStructuralPhase& phase = components_[k];
          const StructuralPatternRequest request = phase.request(component_input(input, k));
          // Component k moves along the tangent with its scale entry times its
          // weight, as in jvp.
          weighted.back() = tangent.back() * weights_[k];
          auto part = evaluate_jvp_blocks(phase.definition().cell, phase.definition().space_group, request, weighted,
                                          policy_.context(), block_local_values);
          if (!part) return std::unexpected(part.error());
          if (part->pattern_tangent.size() != n || part->intensity_tangent.size() != reflections ||
              part->two_theta_tangent.size() != reflections) {
            return std::unexpected(unsplittable());
          }
          // The tangent from +0, the components added in their order; the
          // reflections' lists one component after another.
          for (std::size_t i = 0; i < n; ++i) merged.pattern_tangent[i] += part->pattern_tangent[i];
          std::ranges::copy(part->intensity_tangent, merged.intensity_tangent.begin() + k * reflections);
          std::ranges::copy(part->two_theta_tangent, merged.two_theta_tangent.begin() + k * reflections);
          parts.push_back(std::move(part->pattern));
        }
        auto pattern = merge_component_blocks(parts, n);
        if (!pattern) return std::unexpected(unsplittable());
        merged.pattern = std::move(*pattern);
        return merged;
      },
      [&] { return jvp(input, tangent); });
}

std::expected<StructuralPatternVjpResult, StructuralSpectrumError> PreparedStructuralSpectrum::vjp_in_blocks(
    const StructuralSpectrumInput& input, std::span<const double> sample_weights,
    std::size_t block_local_values) const {
  using Result = std::expected<StructuralPatternVjpResult, StructuralPatternError>;
  return blocked_or_whole<StructuralPatternVjpResult>(
      input,
      [&]() -> Result {
        // The merged gradient is sized before any component.
        const std::size_t p = structural_parameter_count();
        StructuralPatternVjpResult merged;
        auto gradient = zeroed_values(p);
        if (!gradient) return std::unexpected(gradient.error());
        merged.gradient = std::move(*gradient);
        std::vector<StructuralPatternResult> parts;
        for (std::size_t k = 0; k < components_.size(); ++k) {
          const PreparedStructuralPhase& phase = components_[k];
          const StructuralPatternRequest request = phase.request(component_input(input, k));
          auto part = evaluate_vjp_blocks(phase.definition().cell, phase.definition().space_group, request,
                                          sample_weights, policy_.context(), block_local_values);
          if (!part) return std::unexpected(part.error());
          if (part->gradient.size() != p) return std::unexpected(unsplittable());
          // From +0, the components added in their order, the scale entry
          // weighted, as vjp merges them.
          for (std::size_t j = 0; j < p; ++j) {
            merged.gradient[j] += (j + 1 == p ? weights_[k] : 1.0) * part->gradient[j];
          }
          parts.push_back(std::move(part->pattern));
        }
        auto pattern = merge_component_blocks(parts, input.x_deg.size());
        if (!pattern) return std::unexpected(unsplittable());
        merged.pattern = std::move(*pattern);
        return merged;
      },
      [&] { return vjp(input, sample_weights); });
}

}  // namespace velkarinth::engine
