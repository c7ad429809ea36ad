#include "engine/structural_spectrum.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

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
                                      std::move(weights), std::make_shared<LocalSizeHint>());
  } catch (const std::bad_alloc&) {
    return std::unexpected(error_of(Kind::CompositionOverflow));
  }
}

StructuralPhaseInput PreparedStructuralSpectrum::component_input(const StructuralSpectrumInput& input,
                                                                 std::size_t k) const {
  StructuralPhaseInput component;
  component.x_deg = input.x_deg;
  component.instrument = input.instrument;
  component.instrument.wavelength_angstrom = wavelengths_[k];
  component.position_correction = input.position_correction;
  component.axial_geometry = input.axial_geometry;
  component.contributions = input.contributions[k];
  component.support_fwhm = input.support_fwhm;
  component.accuracy = input.accuracy;
  component.axial_derivatives = input.axial_derivatives;
  return component;
}

template <class Work, class Prepare>
std::expected<PreparedStructuralSpectrum::ComponentWorks<Work>, StructuralSpectrumError>
PreparedStructuralSpectrum::prepare_components(const StructuralSpectrumInput& input, Prepare&& prepare) const {
  if (input.contributions.size() != components_.size()) {
    return std::unexpected(error_of(Kind::ContributionCountMismatch));
  }
  const std::size_t count = components_.size();
  ComponentWorks<Work> prepared;
  // Reserved once: the works keep references to their requests.
  prepared.requests.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    prepared.requests.push_back(components_[k].request(component_input(input, k)));
  }
  // With a pool, one more task allocates the local list (left unset: the
  // kernel writes every element) while the components are prepared, at the
  // size of the previous call with a little room; it is kept when the size
  // found fits it closely.
  const execution::ExecutionContext& context = policy_.context();
  const std::size_t minimum = policy_.minimum_parallel_tasks();
  std::size_t hint = 0;
  if (context.workers() > 1 && count + 1 >= minimum) {
    const std::lock_guard lock(local_size_hint_->mutex);
    const LocalSizeHint& last = *local_size_hint_;
    if (last.samples == input.x_deg.size() && last.support_fwhm == input.support_fwhm &&
        last.tail_area_tolerance == input.accuracy.tail_area_tolerance) {
      hint = last.size;
    }
  }
  profiles::LocalList early;
  using Prepared = std::invoke_result_t<Prepare&, std::size_t, const PreparedStructuralPhase&,
                                        const StructuralPatternRequest&>;
  auto works = context.map_ordered(count + (hint > 0 ? 1 : 0), minimum, [&](std::size_t k) -> std::optional<Prepared> {
    if (k < count) return prepare(k, components_[k], prepared.requests[k]);
    try {
      early.resize(hint);
    } catch (const std::bad_alloc&) {
      // Only a head start: the list is allocated after the preparation.
    }
    return std::nullopt;
  });
  prepared.offsets.push_back(0);
  prepared.works.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    if (!*works[k]) return std::unexpected(std::move(works[k]->error()));
    std::size_t next = 0;
    if (__builtin_add_overflow(prepared.offsets.back(), (*works[k])->local_count(), &next)) {
      return std::unexpected(error_of(Kind::CompositionOverflow));
    }
    prepared.offsets.push_back(next);
    prepared.works.push_back(std::move(**works[k]));
  }
  const std::size_t size = prepared.offsets.back();
  if (size >= profiles::kMaximumElementCount) return std::unexpected(error_of(Kind::CompositionOverflow));
  const std::size_t room = size / 16;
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
    last.support_fwhm = input.support_fwhm;
    last.tail_area_tolerance = input.accuracy.tail_area_tolerance;
    last.size = size + room;
  }
  return prepared;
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
  return std::pair{std::move(results), std::move(prepared->local)};
}

namespace {

// A component's work, with its error as the spectrum's.
template <class Work>
std::expected<Work, StructuralSpectrumError> component_work(std::expected<Work, StructuralPatternError>&& work) {
  if (!work) return std::unexpected(StructuralSpectrumError::structural_pattern(std::move(work.error())));
  return std::move(*work);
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
  // Task 0 sums the values, task r > 0 global row r − 1; row 5 of a
  // component, its wavelength, is left out. Every element adds the components
  // in their order.
  context.map_ordered(rows, 2, [&](std::size_t task) {
    double* target = task == 0 ? total.values.data() : total.global_jacobian->values.data() + (task - 1) * n;
    const std::size_t source_row = task == 0 ? 0 : (task - 1 < 5 ? task - 1 : task);
    for (const auto& result : results) {
      const profiles::Accumulation& accumulation = result.accumulation;
      const double* source =
          task == 0 ? accumulation.values.data() : accumulation.global_jacobian->values.data() + source_row * n;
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

  for (auto& result : results) {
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
  return merged;
}

std::expected<StructuralPatternResult, StructuralSpectrumError> PreparedStructuralSpectrum::calculate(
    const StructuralSpectrumInput& input) const {
  try {
    auto results = run_components<StructuralPatternResult>(
        input, [](std::size_t, const PreparedStructuralPhase& phase, const StructuralPatternRequest& request) {
          return component_work(prepare_structural_pattern(phase.definition().cell, phase.definition().space_group,
                                                           request, phase.context()));
        });
    if (!results) return std::unexpected(results.error());
    return combine_pattern_results(std::move(results->first), std::move(results->second), policy_.context());
  } catch (const std::bad_alloc&) {
    return std::unexpected(error_of(Kind::CompositionOverflow));
  }
}

std::expected<StructuralPatternDenseResult, StructuralSpectrumError> PreparedStructuralSpectrum::linearize_selected(
    const StructuralSpectrumInput& input, std::optional<std::span<const bool>> selection,
    StructuralPreparationCache* cache) const {
  try {
    auto prepared = prepare_components<DenseWork>(
        input, [&](std::size_t, const PreparedStructuralPhase& phase, const StructuralPatternRequest& request) {
          return component_work(DenseWork::prepare(phase.definition().cell, phase.definition().space_group,
                                                   request, phase.context(), selection, cache));
        });
    if (!prepared) return std::unexpected(prepared.error());
    std::vector<DenseWork>& works = prepared->works;
    const std::size_t count = works.size();
    const std::size_t p = works.front().parameter_count();
    const std::size_t n = input.x_deg.size();
    for (const DenseWork& work : works) {
      if (work.parameter_count() != p) return std::unexpected(error_of(Kind::ComponentLayoutMismatch));
    }
    if (p == 0 || weights_.size() != count) return std::unexpected(error_of(Kind::ComponentLayoutMismatch));
    if (!multiply_fits(p, n)) return std::unexpected(error_of(Kind::CompositionOverflow));
    const execution::ExecutionContext& context = policy_.context();

    // Tasks below `count` evaluate each component's peaks; the last allocates
    // the merged rows meanwhile.
    std::vector<double> jacobian;
    using Peaks = std::expected<std::optional<StructuralPatternResult>, StructuralPatternError>;
    auto peaks = context.map_ordered(count + 1, policy_.minimum_parallel_tasks(), [&](std::size_t t) {
      return guard_allocation([&]() -> Peaks {
        if (t < count) return works[t].run_pattern(prepared->block(t));
        auto rows = zeroed_values(p * n);
        if (!rows) return std::unexpected(rows.error());
        jacobian = std::move(*rows);
        return std::nullopt;
      });
    });
    std::vector<StructuralPatternResult> patterns;
    patterns.reserve(count);
    for (std::size_t t = 0; t <= count; ++t) {
      if (!peaks[t]) return std::unexpected(StructuralSpectrumError::structural_pattern(std::move(peaks[t].error())));
      if (t < count) patterns.push_back(std::move(**peaks[t]));
    }

    // Row r is Σ_k f_k(r)·J_k[r] from +0 in component order (f_k = 1 but on
    // the scale row, the component's weight), merged block by block over
    // sample ranges: each component's block is formed apart, as its own rows
    // would be, and added while it is in the cache.
    constexpr std::size_t kBlockSamples = 128;
    const std::vector<std::size_t>& bounds = works.front().sample_bounds();
    context.map_ordered(bounds.size() - 1, 2, [&](std::size_t range) {
      std::vector<double> block(p * kBlockSamples);
      for (std::size_t first = bounds[range]; first < bounds[range + 1]; first += kBlockSamples) {
        const std::size_t width = std::min(kBlockSamples, bounds[range + 1] - first);
        for (std::size_t k = 0; k < count; ++k) {
          std::fill_n(block.begin(), p * width, 0.0);
          works[k].add_rows(patterns[k], prepared->block(k), first, first + width, block.data(), width, first);
          for (std::size_t row = 0; row < p; ++row) {
            const double factor = row + 1 == p ? weights_[k] : 1.0;
            double* target = jacobian.data() + row * n + first;
            const double* source = block.data() + row * width;
            for (std::size_t i = 0; i < width; ++i) target[i] = (k == 0 ? 0.0 : target[i]) + factor * source[i];
          }
        }
      }
      return 0;
    });

    auto pattern = combine_pattern_results(std::move(patterns), std::move(prepared->local), context);
    if (!pattern) return std::unexpected(pattern.error());
    StructuralPatternDenseResult merged;
    merged.pattern = std::move(*pattern);
    merged.jacobian = std::move(jacobian);
    merged.parameter_count = p;
    return merged;
  } catch (const std::bad_alloc&) {
    return std::unexpected(error_of(Kind::CompositionOverflow));
  }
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
    return std::unexpected(error_of(Kind::CompositionOverflow));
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
    return std::unexpected(error_of(Kind::CompositionOverflow));
  }
}

}  // namespace velkarinth::engine
