/*
 * Turns a CW Pawley request into wire records, the records into compact JSON text, and the input
 * and options into the SHA-256 digest that ties a checkpoint to them. The project and record
 * encoders share one path, which validates options and input, copies their fields, and then checks
 * and attaches the checkpoint. On that path the pattern arrays are not copied: a view of pointers
 * lends them to the JSON writer, so the request must stay alive until writing ends. Document and
 * digest both write the input through write_input, which keeps the hashed form and the stored form
 * alike.
 */
#include "persistence/pawley/pawley_document_writer.hpp"

#include <cmath>
#include <new>
#include <type_traits>
#include <variant>

#include "persistence/arrays/sha256.hpp"
#include "persistence/pawley/pawley_allocation.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace velkarinth::persistence::pawley {
namespace {

using workflows::BackgroundModel;
using workflows::CwPawleyCheckpoint;
using workflows::PawleyInput;
using workflows::PawleyOptions;

// The result converts to an expected of any value type with a PawleyError, so functions with
// different results can share it.
std::unexpected<PawleyError> fail(const char* message) { return std::unexpected(PawleyError(message)); }

// JSON has no number for infinity, so an unbounded side is stored as an absent value, which the
// reader turns back into infinity. Bounds of 0.0 and +infinity become 0.0 and nullopt.
std::optional<double> finite_bound(double bound) {
  if (!std::isfinite(bound)) return std::nullopt;
  return bound;
}

// The input record without its pattern arrays.
std::expected<WireInput, PawleyError> encode_input_parts(const PawleyInput& input) {
  WireInput wire;
  const profiles::ConstantWavelengthInstrument& i = input.instrument;
  wire.instrument = {i.wavelength_angstrom, i.u_deg2, i.v_deg2, i.w_deg2, i.x_width_deg, i.y_width_deg};
  if (input.axial) wire.axial = std::array{input.axial->sample_over_radius, input.axial->detector_over_radius};
  if (input.fixed_spectrum) {
    // Only the position tells the two lists apart: wavelengths at index 0, relative intensities at
    // index 1.
    wire.fixed_spectrum = std::array{input.fixed_spectrum->wavelengths_angstrom(),
                                     input.fixed_spectrum->relative_intensities()};
  }
  wire.phases.reserve(input.phases.size());
  for (const workflows::PawleyPhase& phase : input.phases) {
    WirePhase& out = wire.phases.emplace_back();
    out.id = phase.id;
    out.reflection_ids = phase.reflection_ids;
    out.two_theta_deg = phase.two_theta_deg;
    out.intensities = phase.intensities;
    out.hkl = phase.hkl;
    // The domain is stored beside the reflection lists, not instead of them. The reader generates
    // reflections from a domain only when the phase brings none, so lists present here are kept as
    // they are.
    if (phase.lattice) out.lattice = encode_domain(*phase.lattice);
  }
  if (input.background) {
    // The background is the one part of the input whose encoding can fail; its error ends the
    // whole record.
    auto background = encode_background(*input.background);
    if (!background) return std::unexpected(std::move(background.error()));
    wire.background = std::move(*background);
  }
  wire.signed_intensities = input.signed_intensities;
  wire.parameters = encode_parameters(input.parameters);
  wire.constraints = encode_constraints(input.constraints);
  return wire;
}

std::expected<WireProject, PawleyError> encode_records(const PawleyInput& input, const PawleyOptions& options,
                                                      const std::optional<CwPawleyCheckpoint>& checkpoint_state) {
  // Options are validated before the input, so a request with both wrong reports the options'
  // message. Nothing is encoded until both have passed.
  if (auto valid = options.validate(); !valid) return std::unexpected(std::move(valid.error()));
  if (auto valid = input.validate(); !valid) return std::unexpected(std::move(valid.error()));
  WireProject wire;
  wire.format = std::string(kDocumentFormat);
  wire.version = kDocumentVersion;
  auto input_record = encode_input_parts(input);
  if (!input_record) return std::unexpected(std::move(input_record.error()));
  wire.input = std::move(*input_record);
  wire.options = encode_options(options);
  if (checkpoint_state) {
    const CwPawleyCheckpoint& checkpoint = *checkpoint_state;
    // The checkpoint is checked before the digest is computed, so an inconsistent one fails with
    // its own message and costs no hashing.
    if (auto valid = check_checkpoint(input, options, checkpoint); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    // The arrays must come from input.pattern, because those in wire.input are still empty here.
    // The overload without a view would hash an empty pattern, and the digest would not match one
    // computed from a document that holds the points.
    auto request = digest(wire.input, PatternArraysView::of(input.pattern), wire.options);
    if (!request) return std::unexpected(std::move(request.error()));
    // The checkpoint's own input and options are not stored: they have just been found equal to
    // the request's, and the digest stands for them. The values are given by position, so their
    // order must follow the fields of WireCheckpoint.
    wire.checkpoint = WireCheckpoint{checkpoint.support_local, std::move(*request), checkpoint.linear_initialized,
                                     checkpoint.free, checkpoint.chi_square_history, checkpoint.damping};
  }
  return wire;
}

std::expected<void, PawleyError> check_checkpoint_rules(const PawleyInput& input, const PawleyOptions& options,
                                                        const CwPawleyCheckpoint& checkpoint) {
  constexpr const char* kInvalid = "invalid Pawley checkpoint";
  // A checkpoint carries its own copy of input and options. Once both are known to be equal to the
  // request's, the later steps can use the request's parameters and constraints in their place.
  if (!(checkpoint.input == input) || !(checkpoint.options == options)) return fail(kInvalid);
  for (const double value : checkpoint.free) {
    if (!std::isfinite(value)) return fail(kInvalid);
  }
  const std::vector<double>& history = checkpoint.chi_square_history;
  if (history.empty()) return fail(kInvalid);
  for (const double value : history) {
    // Zero is allowed in the history. NaN has to be caught by isfinite, since the comparison with
    // 0.0 is false for it.
    if (!std::isfinite(value) || value < 0.0) return fail(kInvalid);
  }
  if (!std::isfinite(checkpoint.damping) || !(checkpoint.damping > 0.0)) return fail(kInvalid);
  auto transform = workflows::ConstraintTransform::create(input.parameters, input.constraints);
  if (!transform) return std::unexpected(PawleyError::from(transform.error()));
  // The unpacked values are dropped; only success matters here. Passing false keeps clamping off,
  // so the free values are judged as stored and not after being moved to a bound.
  if (auto values = transform->unpack(checkpoint.free, false); !values) {
    return std::unexpected(PawleyError::from(values.error()));
  }
  // Equal neighbours fail too: 12.0, 9.5, 9.5 stops at k = 2. A history of one entry skips the
  // loop and passes. This rule comes last, so a constraint error is reported before it.
  for (std::size_t k = 1; k < history.size(); ++k) {
    if (!(history[k] < history[k - 1])) return fail("Pawley accepted history must decrease");
  }
  return {};
}

}  // namespace

std::expected<WireProject, PawleyError> encode_pawley_records(const PawleyInput& input, const PawleyOptions& options,
                                                             const std::optional<CwPawleyCheckpoint>& checkpoint) {
  return guard_pawley_allocation([&] { return encode_records(input, options, checkpoint); });
}

std::expected<std::string, PawleyError> encode_pawley_project(const PawleyProject& project) {
  return guard_pawley_allocation([&]() -> std::expected<std::string, PawleyError> {
    auto records = encode_records(project.input, project.options, project.checkpoint);
    if (!records) return std::unexpected(std::move(records.error()));
    json::Writer writer(json::Layout::Compact);
    // The arrays are lent straight from the project, so a long pattern is not copied into the
    // records first.
    write_document(writer, *records, PatternArraysView::of(project.input.pattern));
    auto text = writer.finish();
    // write_document returns nothing, so a failure while writing only shows when the writer is
    // finished; the text must not be used before this test.
    if (!text) return std::unexpected(PawleyError::from(text.error()));
    return std::move(*text);
  });
}

// The members are written by hand because the input needs the pattern view. Their names and order
// repeat the description of WireProject, so a member added there has to be added here as well.
void write_document(json::Writer& out, const WireProject& project, const PatternArraysView& pattern) {
  out.begin_object();
  json::write_member(out, "format", project.format);
  json::write_member(out, "version", project.version);
  out.key("input");
  write_input(out, project.input, pattern);
  json::write_member(out, "options", project.options);
  json::write_member(out, "checkpoint", project.checkpoint);
  out.end_object();
}

std::expected<void, PawleyError> check_checkpoint(const PawleyInput& input, const PawleyOptions& options,
                                                  const CwPawleyCheckpoint& checkpoint) {
  return guard_pawley_allocation([&] { return check_checkpoint_rules(input, options, checkpoint); });
}

// For records that hold their own arrays, such as those from encode_input or the parser. A record
// from encode_pawley_records has empty arrays and needs the overload that takes a view.
std::expected<std::string, PawleyError> digest(const WireInput& input, const WireOptions& options) {
  return digest(input, PatternArraysView::of(input), options);
}

std::expected<std::string, PawleyError> digest(const WireInput& input, const PatternArraysView& pattern,
                                               const WireOptions& options) {
  // Both values become elements of the array that request_digest opens and closes, input first.
  // Swapping them would change every digest.
  return request_digest([&](json::Writer& writer) {
    write_input(writer, input, pattern);
    write_value(writer, options);
  });
}

std::expected<std::string, PawleyError> request_digest(json::FunctionRef<void(json::Writer&)> write_request) {
  return guard_pawley_allocation([&]() -> std::expected<std::string, PawleyError> {
    Sha256 sha;
    // The sink refers to sha, so sha is declared first and outlives the writer. Each piece is
    // hashed as it arrives, and the whole text is never held for the digest.
    json::Writer writer(json::Layout::Compact, [&sha](std::string_view piece) { sha.update(piece); });
    writer.begin_array();
    write_request(writer);
    writer.end_array();
    // The writer is finished before the hash is closed, so a failed write gives an error and not
    // the digest of a partial text.
    if (auto rest = writer.finish(); !rest) return std::unexpected(PawleyError::from(rest.error()));
    return sha.finish_hex();
  });
}

// Adds the five pattern arrays to the shared record, which then stands alone and can be hashed or
// written without the original input.
std::expected<WireInput, PawleyError> encode_input(const PawleyInput& input) {
  return guard_pawley_allocation([&]() -> std::expected<WireInput, PawleyError> {
    auto wire = encode_input_parts(input);
    if (!wire) return wire;
    wire->x_deg = input.pattern.x_deg();
    wire->observed_y = input.pattern.observed_y();
    wire->uncertainty = input.pattern.uncertainty();
    wire->mask = input.pattern.mask();
    wire->background_y = input.pattern.background_y();
    return wire;
  });
}

WireDomain encode_domain(const workflows::LatticeReflectionDomain& domain) {
  const workflows::LatticeParameterization& lattice = domain.parameterization();
  WireDomain wire;
  // The space group is stored as its list of operations and the lattice as six cell values. The
  // reader builds the parameterization again from these two, so neither can be left out.
  wire.cell = workflows::cell_parameters(lattice.reference_cell());
  wire.operations.reserve(lattice.space_group().operations().size());
  for (const crystallography::SymmetryOperation& operation : lattice.space_group().operations()) {
    wire.operations.push_back(WireOperation{wire::encode_operation(operation)});
  }
  wire.lower = domain.bounds().lower();
  wire.upper = domain.bounds().upper();
  wire.wavelength_angstrom = domain.wavelength_angstrom();
  wire.visible_two_theta_deg = domain.visible_two_theta_deg();
  wire.initial_intensity = domain.initial_intensity();
  wire.merge_friedel = domain.merge_friedel();
  wire.max_candidates = domain.max_candidates();
  wire.guard_scale = domain.guard_scale();
  return wire;
}

// Picks the record by the model's type and calls itself for the parts of a composite, so nesting
// may go to any depth.
std::expected<WireBackground, PawleyError> encode_background(const BackgroundModel& background) {
  using Record = BackgroundModel::Record;
  return std::visit(
      [](const auto& model) -> std::expected<WireBackground, PawleyError> {
        using T = std::decay_t<decltype(model)>;
        if constexpr (std::is_same_v<T, workflows::PolynomialBackground>) {
          return WireBackground{WireBackground::Polynomial{model.background_id(), model.coefficients()}};
        } else if constexpr (std::is_same_v<T, workflows::ChebyshevBackground>) {
          return WireBackground{
              WireBackground::Chebyshev{model.background_id(), model.coefficients(), model.domain_deg()}};
        } else if constexpr (std::is_same_v<T, workflows::PointBackground>) {
          return WireBackground{WireBackground::Point{model.background_id(), model.knot_x(), model.coefficients()}};
        } else if constexpr (std::is_same_v<T, workflows::CompositeBackground>) {
          WireBackground::Composite composite{model.background_id(), {}};
          composite.components.reserve(model.components().size());
          for (const BackgroundModel& component : model.components()) {
            auto encoded = encode_background(component);
            // The first component that fails ends the composite. With a polynomial followed by an
            // amorphous model, the encoded polynomial is dropped and the error is returned.
            if (!encoded) return encoded;
            composite.components.push_back(std::move(*encoded));
          }
          return WireBackground{std::move(composite)};
        } else {
          // A further model type added to the variant stops the build here, instead of being
          // reported at run time as unsupported.
          static_assert(std::is_same_v<T, workflows::AmorphousBackground>);
          return fail("nonlinear Pawley background is unsupported");
        }
      },
      static_cast<const Record&>(background.record()));
}

// Keeps the order of the table and includes parameters that are not refined; infinite bounds
// become absent ones.
std::vector<WireSpec> encode_parameters(const workflows::ParameterSet& parameters) {
  std::vector<WireSpec> out;
  out.reserve(parameters.size());
  for (const workflows::ParameterSpec& spec : parameters.specs()) {
    out.push_back(WireSpec{key(spec.key()), spec.value(), spec.unit(), finite_bound(spec.lower()),
                           finite_bound(spec.upper()), spec.scale(), spec.refine()});
  }
  return out;
}

std::vector<WireConstraint> encode_constraints(const std::vector<workflows::Constraint>& constraints) {
  std::vector<WireConstraint> out;
  out.reserve(constraints.size());
  for (const workflows::Constraint& constraint : constraints) {
    out.push_back(std::visit(
        [](const auto& c) -> WireConstraint {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, workflows::FixedConstraint>) {
            return {WireConstraint::Fixed{key(c.target()), c.value()}};
          } else if constexpr (std::is_same_v<T, workflows::AffineConstraint>) {
            return {WireConstraint::Affine{key(c.target()), key(c.source()), c.multiplier(), c.offset()}};
          } else {
            // This branch takes whatever is neither fixed nor affine without testing the type, so
            // a new kind of constraint needs a branch of its own above. Terms keep their order.
            WireConstraint::Linear linear{key(c.target()), {}, c.offset()};
            linear.terms.reserve(c.terms().size());
            for (const workflows::LinearTerm& term : c.terms()) {
              linear.terms.emplace_back(key(term.source()), term.coefficient());
            }
            return {std::move(linear)};
          }
        },
        constraint));
  }
  return out;
}

WireOptions encode_options(const PawleyOptions& options) {
  WireOptions wire;
  // The solver is stored by name, and the reader accepts only "dense" and "matrix_free". Every
  // control is copied here, even at its default; leaving defaults out is decided by the record's
  // description when it is written.
  wire.solver = std::string(workflows::name(options.solver));
  wire.linear_tolerance = options.linear_tolerance;
  wire.max_linear_iterations = options.max_linear_iterations;
  wire.support_fwhm = options.support_fwhm;
  wire.use_uncertainty = options.use_uncertainty;
  wire.max_elements = options.max_elements;
  wire.rank_tolerance = options.rank_tolerance;
  wire.tolerance = options.tolerance;
  wire.damping = options.damping;
  wire.max_active_iterations = options.max_active_iterations;
  return wire;
}

// The segments have no labels, so their order of module, owner and name is what identifies a
// parameter.
KeySegments key(const workflows::ParameterKey& parameter_key) {
  return {parameter_key.module(), parameter_key.owner_id(), parameter_key.name()};
}

}  // namespace velkarinth::persistence::pawley
