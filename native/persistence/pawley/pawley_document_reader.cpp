/*
 * Builds a checked PawleyProject or PawleyInput from wire records, starting either from document
 * text or from records already in memory. The three entry points run their work inside
 * guard_pawley_allocation and share decode_project_records and decode_input_records, so text and
 * records obey the same rules. A project passes its version rules and checkpoint digest first,
 * then its input, its options and finally the checkpoint are decoded. Parts are built through the
 * factories of their own types, and the first failure ends the work as a PawleyError.
 */
#include "persistence/pawley/pawley_document_reader.hpp"

#include <limits>
#include <type_traits>
#include <variant>

#include "crystallography/space_group.hpp"
#include "model/experiment_record.hpp"
#include "model/pattern_record.hpp"
#include "persistence/pawley/pawley_allocation.hpp"
#include "persistence/wire/map_each.hpp"
#include "persistence/wire/phase_codec.hpp"
#include "workflows/background/chebyshev_background.hpp"
#include "workflows/background/composite_background.hpp"
#include "workflows/background/point_background.hpp"
#include "workflows/background/polynomial_background.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/pawley/pawley_parameters.hpp"

namespace velkarinth::persistence::pawley {
namespace {

using workflows::LatticeReflectionDomain;
using workflows::PawleyPhase;

// For rules stated here, which have no underlying error to carry; the fail_with overloads wrap
// errors that come from elsewhere.
std::unexpected<PawleyError> fail(const char* message) { return std::unexpected(PawleyError(message)); }

template <class Error>
std::unexpected<PawleyError> fail_with(const Error& error) {
  return std::unexpected(PawleyError::from(error));
}

// A SymmetryError gets its text from a free function, so it needs this overload. Overload
// resolution prefers it to the template above for an exact match.
std::unexpected<PawleyError> fail_with(crystallography::SymmetryError error) {
  return std::unexpected(PawleyError::from(std::string(crystallography::message(error)), error));
}

// The three segments are passed in their stored order; the key type decides whether they form a
// valid key.
std::expected<workflows::ParameterKey, PawleyError> decode_key(const KeySegments& key) {
  auto decoded = workflows::ParameterKey::create(key[0], key[1], key[2]);
  if (!decoded) return fail_with(decoded.error());
  return std::move(*decoded);
}

// Gives the different background types one result type, which lets every branch of the visitor in
// decode_background return the same thing.
template <class Model>
std::expected<workflows::BackgroundModel, PawleyError> as_model(
    std::expected<Model, workflows::BackgroundError> model) {
  if (!model) return fail_with(model.error());
  return workflows::BackgroundModel(std::move(*model));
}

// The phase's domain with another candidate limit, for generating its list.
std::expected<LatticeReflectionDomain, PawleyError> with_candidate_limit(const LatticeReflectionDomain& domain,
                                                                         std::uint64_t limit) {
  // The domain is created again with everything but the limit taken over, so the factory's checks
  // also apply to the new limit. The original is not changed.
  auto bounded = LatticeReflectionDomain::create(domain.parameterization(), domain.bounds(),
                                                 domain.wavelength_angstrom(), domain.visible_two_theta_deg(),
                                                 domain.initial_intensity(), domain.merge_friedel(), limit,
                                                 domain.guard_scale());
  if (!bounded) return fail_with(bounded.error());
  return std::move(*bounded);
}

// A phase comes out in one of two ways: with the lists it was stored with, or with lists generated
// from its domain. The spectrum, when there is one, decides which generator is used.
std::expected<PawleyPhase, PawleyError> decode_phase(WirePhase wire,
                                                     const std::optional<model::FixedWavelengthSpectrum>& spectrum,
                                                     const std::optional<std::uint64_t>& candidate_limit) {
  std::optional<LatticeReflectionDomain> domain;
  if (wire.lattice) {
    auto decoded = decode_domain(*wire.lattice);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    domain = std::move(*decoded);
  }
  // One non-empty list is enough to count as listed. A phase with IDs but no intensities is
  // therefore passed on as stored and not filled in from its domain; the checks on the finished
  // input see it that way.
  const bool listed = !wire.reflection_ids.empty() || !wire.two_theta_deg.empty() || !wire.intensities.empty() ||
                      !wire.hkl.empty();
  // Without a domain there is nothing to generate from, so a phase with four empty lists also
  // takes this path.
  if (!domain || listed) {
    return PawleyPhase{std::move(wire.id),          std::move(wire.reflection_ids), std::move(wire.two_theta_deg),
                       std::move(wire.intensities), std::move(wire.hkl),            std::move(domain)};
  }
  std::optional<LatticeReflectionDomain> bounded;
  // The caller's limit can only tighten the domain's own. With max_candidates 1000 and a limit of
  // 200 the list is generated under 200; with a limit of 5000, or none, the domain is used as it
  // is.
  if (candidate_limit && *candidate_limit < domain->max_candidates()) {
    auto limited = with_candidate_limit(*domain, *candidate_limit);
    if (!limited) return std::unexpected(std::move(limited.error()));
    bounded = std::move(*limited);
  }
  const LatticeReflectionDomain& generating = bounded ? *bounded : *domain;
  auto phase = spectrum ? PawleyPhase::from_spectrum_domain(std::move(wire.id), generating, *spectrum)
                        : PawleyPhase::from_domain(std::move(wire.id), generating);
  if (!phase) return phase;
  // The phase keeps the domain as stored, not the tightened copy. In the example above its
  // max_candidates is still 1000, so a reading limit does not become part of the project.
  phase->lattice = std::move(domain);
  return phase;
}

// The order of the steps matters: the spectrum is needed to generate phases, and the phases and
// background are needed for the default parameter table. The wire arrays are moved out on the way,
// so anything computed from the complete wire input has to be done before the call.
std::expected<workflows::PawleyInput, PawleyError> decode_input_records(
    WireInput wire, const std::optional<std::uint64_t>& candidate_limit) {
  std::optional<model::FixedWavelengthSpectrum> spectrum;
  if (wire.fixed_spectrum) {
    // Bound by reference, so the moves below empty the wire record's own arrays instead of copying
    // them.
    auto& [wavelengths, weights] = *wire.fixed_spectrum;
    auto decoded = model::FixedWavelengthSpectrum::create(std::move(wavelengths), std::move(weights));
    if (!decoded) return fail_with(decoded.error());
    spectrum = std::move(*decoded);
  }
  // The lambda borrows `spectrum`, which must stay in place until every phase is decoded; it is
  // moved into the input only at the end.
  auto phases = wire::map_each(
      wire.phases, [&](WirePhase phase) { return decode_phase(std::move(phase), spectrum, candidate_limit); });
  if (!phases) return std::unexpected(std::move(phases.error()));
  std::optional<workflows::BackgroundModel> background;
  if (wire.background) {
    auto decoded = decode_background(*wire.background);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    background = std::move(*decoded);
  }
  const auto& i = wire.instrument;
  // Positions follow the order in which the instrument is written: wavelength, U, V, W, X, Y.
  const profiles::ConstantWavelengthInstrument instrument{i[0], i[1], i[2], i[3], i[4], i[5]};
  // An absent table and an empty one are different. Absent means the table is derived from the
  // decoded phases, generated reflections included; an empty list is decoded as a set with no
  // parameters.
  auto parameters = wire.parameters ? decode_parameters(*wire.parameters)
                                    : workflows::pawley_parameters(*phases, instrument, background,
                                                                   wire.signed_intensities);
  if (!parameters) return std::unexpected(std::move(parameters.error()));
  auto constraints = decode_constraints(wire.constraints);
  if (!constraints) return std::unexpected(std::move(constraints.error()));
  auto pattern = model::PatternRecord::create(std::move(wire.x_deg), std::move(wire.observed_y),
                                              std::move(wire.uncertainty), std::move(wire.mask),
                                              std::move(wire.background_y));
  if (!pattern) return fail_with(pattern.error());
  std::optional<profiles::AxialGeometry> axial;
  if (wire.axial) axial = profiles::AxialGeometry{(*wire.axial)[0], (*wire.axial)[1]};
  workflows::PawleyInput input{std::move(*pattern),        instrument,           axial,
                               std::move(spectrum),        std::move(*phases),   std::move(background),
                               wire.signed_intensities,    std::move(*parameters), std::move(*constraints)};
  // The factories above saw one part at a time. The assembled input is validated as a whole before
  // it is returned, so callers receive either a valid input or an error.
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return input;
}

// Checks that need the untouched wire records come first, because decoding the input moves its
// arrays away.
std::expected<PawleyProject, PawleyError> decode_project_records(
    WireProject wire, const std::optional<std::uint64_t>& candidate_limit) {
  // Versions 1 and 2 are both read; any other number, or another format name, is rejected before
  // the rest is looked at.
  if (wire.format != kDocumentFormat || (wire.version != 1 && wire.version != 2)) {
    return fail("unsupported Pawley project format/version");
  }
  const bool first_version = wire.version == 1;
  if (first_version && wire.input.fixed_spectrum) return fail("version-1 projects cannot contain a fixed spectrum");
  // Version 1 may carry the solver fields only at their original values. A version-1 document that
  // names the dense solver but changes the iteration limit is still rejected.
  if (first_version &&
      (wire.options.solver != kDenseSolver || !is_default_linear_tolerance(wire.options.linear_tolerance) ||
       wire.options.max_linear_iterations != kDefaultMaxLinearIterations)) {
    return fail("version-1 Pawley projects require the original dense controls");
  }
  if (wire.checkpoint) {
    if (first_version && wire.checkpoint->support_local) {
      return fail("version-1 checkpoints cannot select support-local optimization");
    }
    // The digest is taken over the records as they were stored, before decoding fills in generated
    // reflections or default parameters. It must stay above the move of wire.input, or it would
    // cover emptied arrays and no longer match.
    auto request = digest(wire.input, wire.options);
    if (!request) return std::unexpected(std::move(request.error()));
    if (*request != wire.checkpoint->request_sha256) return fail("Pawley checkpoint request digest mismatch");
  }
  // Only the input is moved out; wire.options and wire.checkpoint are still read below.
  auto input = decode_input_records(std::move(wire.input), candidate_limit);
  if (!input) return std::unexpected(std::move(input.error()));
  auto options = decode_options(wire.options);
  if (!options) return std::unexpected(std::move(options.error()));
  PawleyProject project{std::move(*input), *options, std::nullopt};
  // The checkpoint comes last because its check compares it with the decoded input and options. If
  // it fails, the whole project is rejected and not returned without its checkpoint.
  auto attached = attach_checkpoint<workflows::CwPawleyCheckpoint>(
      project, wire.checkpoint,
      [](const auto& checked_input, const auto& checked_options, const auto& checkpoint) {
        return check_checkpoint(checked_input, checked_options, checkpoint);
      });
  if (!attached) return std::unexpected(std::move(attached.error()));
  return project;
}

}  // namespace

std::expected<PawleyProject, PawleyError> decode_pawley_project(std::string_view text, std::uint64_t max_bytes) {
  // The size is tested before parsing, so an oversized text costs no parsing work. A text of
  // exactly max_bytes is accepted.
  if (text.size() > max_bytes) return fail("Pawley project byte limit exceeded");
  // The return type is spelled out because the body returns both an unexpected and an expected,
  // from which none could be deduced.
  return guard_pawley_allocation([&]() -> std::expected<PawleyProject, PawleyError> {
    auto parsed = parse_document(text);
    if (!parsed) return std::unexpected(PawleyError::from(parsed.error()));
    // No outside candidate limit applies to document text; each domain is generated under its own
    // max_candidates.
    return decode_project_records(std::move(*parsed), std::nullopt);
  });
}

std::expected<PawleyProject, PawleyError> decode_pawley_records(WireProject project,
                                                                std::optional<std::uint64_t> candidate_limit) {
  // The lambda borrows the parameters and runs before this function returns, so the references
  // stay valid.
  return guard_pawley_allocation([&] { return decode_project_records(std::move(project), candidate_limit); });
}

std::expected<workflows::PawleyInput, PawleyError> decode_input(WireInput input,
                                                               std::optional<std::uint64_t> candidate_limit) {
  return guard_pawley_allocation([&] { return decode_input_records(std::move(input), candidate_limit); });
}

// Operations are decoded in order up to the first bad one. The group is formed before the cell is
// considered, so a fault in the group is reported ahead of one in the cell.
std::expected<workflows::LatticeParameterization, PawleyError> decode_lattice(
    const std::vector<WireOperation>& operations, const std::array<double, 6>& cell) {
  std::vector<crystallography::SymmetryOperation> decoded;
  decoded.reserve(operations.size());
  for (const WireOperation& record : operations) {
    auto operation = wire::decode_operation(record);
    if (!operation) return fail_with(operation.error());
    decoded.push_back(*operation);
  }
  auto group = crystallography::SpaceGroup::create(std::move(decoded));
  if (!group) return fail_with(group.error());
  auto lattice = workflows::LatticeParameterization::create(std::move(*group), workflows::cell_from_parameters(cell));
  if (!lattice) return fail_with(lattice.error());
  return std::move(*lattice);
}

std::expected<LatticeReflectionDomain, PawleyError> decode_domain(const WireDomain& wire) {
  auto lattice = decode_lattice(wire.operations, wire.cell);
  if (!lattice) return std::unexpected(std::move(lattice.error()));
  // The bounds are made against the lattice while it is still here; the next step moves both into
  // the domain, so the two steps cannot be swapped.
  auto bounds = workflows::LatticeBounds::create(*lattice, wire.lower, wire.upper);
  if (!bounds) return fail_with(bounds.error());
  auto domain = LatticeReflectionDomain::create(std::move(*lattice), std::move(*bounds), wire.wavelength_angstrom,
                                                wire.visible_two_theta_deg, wire.initial_intensity, wire.merge_friedel,
                                                wire.max_candidates, wire.guard_scale);
  if (!domain) return fail_with(domain.error());
  return std::move(*domain);
}

// Recurses for composites: each component is decoded by this same function, so a composite may
// hold further composites. The first component that fails becomes the result of the whole
// background.
std::expected<workflows::BackgroundModel, PawleyError> decode_background(const WireBackground& wire) {
  return std::visit(
      [](const auto& record) -> std::expected<workflows::BackgroundModel, PawleyError> {
        using T = std::decay_t<decltype(record)>;
        if constexpr (std::is_same_v<T, WireBackground::Polynomial>) {
          return as_model(workflows::PolynomialBackground::create(record.id, record.coefficients));
        } else if constexpr (std::is_same_v<T, WireBackground::Chebyshev>) {
          return as_model(workflows::ChebyshevBackground::create(record.id, record.coefficients, record.domain_deg));
        } else if constexpr (std::is_same_v<T, WireBackground::Point>) {
          return as_model(workflows::PointBackground::create(record.id, record.knot_x, record.values));
        } else {
          // The remaining alternative is the composite. Its components keep their stored order.
          std::vector<workflows::BackgroundModel> components;
          components.reserve(record.components.size());
          for (const WireBackground& component : record.components) {
            auto decoded = decode_background(component);
            if (!decoded) return decoded;
            components.push_back(std::move(*decoded));
          }
          return as_model(workflows::CompositeBackground::create(record.id, std::move(components)));
        }
      },
      wire.value);
}

std::expected<workflows::ParameterSet, PawleyError> decode_parameters(const std::vector<WireSpec>& specs) {
  // A missing bound means unbounded on that side: a lower bound of 0 with no upper one becomes the
  // range from 0 to infinity.
  constexpr double kInfinity = std::numeric_limits<double>::infinity();
  std::vector<workflows::ParameterSpec> decoded;
  decoded.reserve(specs.size());
  for (const WireSpec& spec : specs) {
    auto key = decode_key(spec.key);
    if (!key) return std::unexpected(std::move(key.error()));
    const double lower = spec.lower.value_or(-kInfinity);
    const double upper = spec.upper.value_or(kInfinity);
    // Written as a negation so that a NaN bound fails as well, since comparisons with NaN are
    // false. Bounds of 2 and 1 fail; equal bounds such as 1 and 1 pass this test.
    if (!(lower <= upper)) return fail_with(workflows::ParameterError::invalid_bounds());
    auto parameter =
        workflows::ParameterSpec::create(std::move(*key), spec.unit, spec.value, lower, upper, spec.scale, spec.refine);
    if (!parameter) return fail_with(parameter.error());
    decoded.push_back(std::move(*parameter));
  }
  // Individual specs are complete by now; the set's factory applies the rules for the table as a
  // whole.
  auto set = workflows::ParameterSet::create(std::move(decoded));
  if (!set) return fail_with(set.error());
  return std::move(*set);
}

// Keeps the stored order and stops at the first constraint that fails. Keys are only checked for
// their form here; whether they name parameters of the input is not looked at in this function.
std::expected<std::vector<workflows::Constraint>, PawleyError> decode_constraints(
    const std::vector<WireConstraint>& constraints) {
  using Decoded = std::expected<workflows::Constraint, PawleyError>;
  std::vector<workflows::Constraint> out;
  out.reserve(constraints.size());
  for (const WireConstraint& constraint : constraints) {
    auto decoded = std::visit(
        [](const auto& record) -> Decoded {
          using T = std::decay_t<decltype(record)>;
          // All kinds of constraint have a target, and it is decoded first, so a bad target is
          // reported before a bad source or coefficient.
          auto target = decode_key(record.target);
          if (!target) return std::unexpected(std::move(target.error()));
          if constexpr (std::is_same_v<T, WireConstraint::Fixed>) {
            auto fixed = workflows::FixedConstraint::create(std::move(*target), record.value);
            if (!fixed) return fail_with(fixed.error());
            return std::move(*fixed);
          } else if constexpr (std::is_same_v<T, WireConstraint::Affine>) {
            auto source = decode_key(record.source);
            if (!source) return std::unexpected(std::move(source.error()));
            auto affine = workflows::AffineConstraint::create(std::move(*target), std::move(*source),
                                                              record.multiplier, record.offset);
            if (!affine) return fail_with(affine.error());
            return std::move(*affine);
          } else {
            // The remaining alternative is the linear constraint. Its terms are decoded one by one
            // in stored order, and an error in a term ends the constraint before the linear
            // factory is called.
            std::vector<workflows::LinearTerm> terms;
            terms.reserve(record.terms.size());
            for (const auto& [segments, coefficient] : record.terms) {
              auto source = decode_key(segments);
              if (!source) return std::unexpected(std::move(source.error()));
              auto term = workflows::LinearTerm::create(std::move(*source), coefficient);
              if (!term) return fail_with(term.error());
              terms.push_back(std::move(*term));
            }
            auto linear = workflows::LinearConstraint::create(std::move(*target), std::move(terms), record.offset);
            if (!linear) return fail_with(linear.error());
            return std::move(*linear);
          }
        },
        constraint.value);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

// Only the solver name is interpreted here, since it has to be mapped to a kind. The numbers are
// copied unchanged and judged together by validate(), so a new option must be copied here as well
// or its default would silently replace the stored value.
std::expected<workflows::PawleyOptions, PawleyError> decode_options(const WireOptions& wire) {
  const auto solver = workflows::find_pawley_solver_kind(wire.solver);
  if (!solver) return fail("unknown Pawley solver");
  workflows::PawleyOptions options;
  options.solver = *solver;
  options.linear_tolerance = wire.linear_tolerance;
  options.max_linear_iterations = wire.max_linear_iterations;
  options.support_fwhm = wire.support_fwhm;
  options.use_uncertainty = wire.use_uncertainty;
  options.max_elements = wire.max_elements;
  options.rank_tolerance = wire.rank_tolerance;
  options.tolerance = wire.tolerance;
  options.damping = wire.damping;
  options.max_active_iterations = wire.max_active_iterations;
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return options;
}

}  // namespace velkarinth::persistence::pawley
