/*
 * Parsed Python arguments become workflow records in two ways: option sets are assembled and then
 * put through the workflow types' own checks, while names and record labels are looked up one by
 * one. Each function stops at the first failure, sets a Python exception and returns an empty
 * optional, so a caller only has to test the result and return. Nothing is shared between calls.
 */
#include "py/rietveld_conversions.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string_view>

#include "crystallography/quoted_text.hpp"
#include "py/errors.hpp"

namespace velkarinth::py {

using workflows::RietveldSamplePhysicsModel;

std::optional<workflows::RietveldRefinementOptions> refinement_options(const execution::ExecutionPolicy& policy,
                                                                       const RietveldSolverArguments& arguments) {
  auto limits = workflows::RefinementLimits::create(arguments.max_runtime_seconds, arguments.max_iterations,
                                                    arguments.max_evaluations, arguments.max_consecutive_rejections);
  // The comma operator drops raise_error's result and returns the empty optional, so the exception
  // and the empty result always go together. The other checks below use the same form.
  if (!limits) return raise_error(limits.error()), std::nullopt;
  // As RietveldCalculationOptions::create builds them: the default accuracy.
  workflows::RietveldCalculationOptions calculation{.accuracy = {},
                                                    .execution = policy,
                                                    .support_fwhm = arguments.support_fwhm,
                                                    .use_uncertainty = arguments.use_uncertainty};
  // broken_rule is read from the same object that failed, so this check has to come before
  // calculation is moved into the options.
  if (auto valid = calculation.validate(); !valid) {
    return raise_options_error(valid.error(), calculation.broken_rule()), std::nullopt;
  }
  // The values are matched by position. Neighbours such as objective_tolerance and
  // parameter_tolerance are both double, so swapping two of them would still compile and silently
  // change the solver's settings.
  workflows::RietveldRefinementOptions options{std::move(calculation),
                                               std::move(*limits),
                                               arguments.min_iterations,
                                               arguments.objective_tolerance,
                                               arguments.parameter_tolerance,
                                               arguments.initial_damping,
                                               arguments.damping_increase,
                                               arguments.damping_decrease,
                                               arguments.cg_tolerance,
                                               arguments.max_cg_iterations,
                                               arguments.max_scaled_parameter_step,
                                               arguments.max_backtracks};
  // Rules that span several fields can be checked only on the finished record: min_iterations
  // comes from the arguments directly, max_iterations through the limits.
  if (auto valid = options.validate(); !valid) {
    return raise_options_error(valid.error(), options.broken_rule()), std::nullopt;
  }
  return options;
}

std::optional<workflows::RietveldCovarianceOptions> covariance_options(bool estimate_covariance,
                                                                       std::uint64_t max_covariance_parameters,
                                                                       double unresolved_correlation) {
  const workflows::RietveldCovarianceOptions options{estimate_covariance, max_covariance_parameters,
                                                     unresolved_correlation};
  if (auto valid = options.validate(); !valid) {
    return raise_options_error(valid.error(), options.broken_rule()), std::nullopt;
  }
  return options;
}

std::optional<std::vector<workflows::RietveldInstrumentParameter>> instrument_parameters(
    const std::vector<std::string>& names) {
  std::vector<workflows::RietveldInstrumentParameter> parameters;
  parameters.reserve(names.size());
  for (const std::string& name : names) {
    const auto parameter = workflows::find_instrument_parameter(name);
    // One unknown name discards the parameters found so far; there is no partial result.
    if (!parameter) {
      raise_value_error(
          fmt::format("unsupported native Rietveld instrument parameter {}", crystallography::quoted(name)));
      // The note is attached to the exception raised just above, so the two calls cannot change
      // places.
      add_exception_note(
          fmt::format("refinable instrument parameters: {}", fmt::join(workflows::instrument_parameter_names(), ", ")));
      return std::nullopt;
    }
    parameters.push_back(*parameter);
  }
  return parameters;
}

namespace {

// Name and value count must both match. An unknown name and a wrong count give the same empty
// result, for example "march_dollase" with three values, and no exception is set here:
// physics_model raises it. The size test also guards the indexing that follows it.
std::optional<RietveldSamplePhysicsModel> physics_record_model(std::string_view name,
                                                               const std::vector<double>& v) {
  if (name == "isotropic_size" && v.size() == 2) return RietveldSamplePhysicsModel{workflows::IsotropicSize{v[0], v[1]}};
  if (name == "isotropic_microstrain" && v.size() == 1) {
    return RietveldSamplePhysicsModel{workflows::IsotropicMicrostrain{v[0]}};
  }
  if (name == "isotropic_lorentzian_microstrain" && v.size() == 1) {
    return RietveldSamplePhysicsModel{workflows::IsotropicLorentzianMicrostrain{v[0]}};
  }
  if (name == "stephens_orthorhombic" && v.size() == 7) {
    // The first six values form the inner group and the seventh stands alone, so {1, 2, 3, 4, 5,
    // 6, 0.5} becomes {1, 2, 3, 4, 5, 6} and 0.5.
    return RietveldSamplePhysicsModel{
        workflows::StephensOrthorhombic{{v[0], v[1], v[2], v[3], v[4], v[5]}, v[6]}};
  }
  if (name == "march_dollase" && v.size() == 4) {
    // The first value stands alone and the next three form a group: {0.8, 0, 0, 1} becomes 0.8 and
    // {0, 0, 1}.
    return RietveldSamplePhysicsModel{workflows::MarchDollase{v[0], {v[1], v[2], v[3]}}};
  }
  return std::nullopt;
}

}  // namespace

// The two optionals mean different things. An empty outer one is a failure with the exception set;
// a filled outer one holding an empty inner one is success without a model. Callers must test the
// outer one first.
std::optional<std::optional<RietveldSamplePhysicsModel>> physics_model(const std::vector<PhysicsRecord>& records) {
  std::vector<RietveldSamplePhysicsModel> models;
  models.reserve(records.size());
  for (const PhysicsRecord& record : records) {
    const auto& [name, values] = record.values;
    auto model = physics_record_model(name, values.values);
    if (!model) {
      raise_value_error(fmt::format("unsupported native sample-physics record {}", crystallography::quoted(name)));
      return std::nullopt;
    }
    models.push_back(std::move(*model));
  }
  // The inner optional is spelled out so that the outer one is filled; returning std::nullopt here
  // would report a failure without an exception.
  if (models.empty()) return std::optional<RietveldSamplePhysicsModel>{};
  // A single model is returned as it is, so only two or more records are wrapped in a composite.
  if (models.size() == 1) return std::optional<RietveldSamplePhysicsModel>{std::move(models.front())};
  return std::optional<RietveldSamplePhysicsModel>{
      RietveldSamplePhysicsModel{workflows::SamplePhysicsComposite{std::move(models)}}};
}

std::optional<workflows::ParameterKey> parameter_key(const KeyTriple& triple) {
  const auto& [module, owner_id, name] = triple.values;
  auto key = workflows::ParameterKey::create(module, owner_id, name);
  if (!key) return raise_error(key.error()), std::nullopt;
  return std::move(*key);
}

}  // namespace velkarinth::py
