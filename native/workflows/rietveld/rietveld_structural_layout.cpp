/*
 * Turns a list of phases into one ordered set of refinable structural parameters plus a sparse
 * linear map to each phase's native parameters, and applies that map both ways. A local builder
 * appends one spec and one mapping per refined quantity: parameter positions run on across the
 * phases, while native indices start again at 0 in each phase. Directions pass through the map
 * forwards, gradients and Jacobians through its transpose, all reading the same stored
 * coefficients. Inputs to those calls must therefore keep the phase order, parameter order and
 * native counts fixed at creation.
 */
#include "workflows/rietveld/rietveld_structural_layout.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "crystallography/structure_factor_derivatives.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"

namespace velkarinth::workflows {
namespace {

using Kind = RietveldParameterError::Kind;

std::unexpected<RietveldParameterError> fail(Kind kind) { return std::unexpected(RietveldParameterError::of(kind)); }

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The specs of all phases and the mappings of the phase being built.
struct LayoutBuilder {
  std::vector<ParameterSpec> specs;

  // Adds one refined parameter and its native effect. Both creation steps can fail, and they run
  // before either list is touched, so a rejected key or spec leaves no mapping without its spec.
  std::expected<void, RietveldParameterError> push_mapping(std::vector<ParameterMapping>& mappings,
                                                           std::string module, std::string owner_id,
                                                           std::string name, std::string unit, double value,
                                                           double lower, double upper, double scale,
                                                           std::vector<NativeCoefficient> native) {
    auto key = ParameterKey::create(std::move(module), std::move(owner_id), std::move(name));
    if (!key) return std::unexpected(RietveldParameterError::parameter(std::move(key.error())));
    auto spec = ParameterSpec::create(std::move(*key), std::move(unit), value, lower, upper, scale, true);
    if (!spec) return std::unexpected(RietveldParameterError::parameter(std::move(spec.error())));
    // The position is read before the spec is appended, so it is the index the new spec is about
    // to take: with four specs already present the mapping gets 4. Swapping these two pushes would
    // shift every mapping by one.
    mappings.push_back(ParameterMapping{std::move(native), specs.size()});
    specs.push_back(std::move(*spec));
    return {};
  }

  // Adds the phase's lattice variables, each mapped to the cell entries 0 to 5 through one column
  // of the cell Jacobian. That Jacobian is evaluated once, at the values read from the phase's
  // present cell, and its entries are stored as constants.
  std::expected<void, RietveldParameterError> push_lattice(std::vector<ParameterMapping>& mappings,
                                                           const RietveldPhase& phase, const LatticeBounds& bounds) {
    const auto& definition = phase.definition();
    const auto parameterization = LatticeParameterization::create(definition.space_group, definition.cell);
    if (!parameterization) return std::unexpected(RietveldParameterError::lattice(parameterization.error()));
    // The bounds are read below by position, so their names must agree with the parameterization's
    // in order as well as in content.
    if (bounds.names() != parameterization->names()) {
      return std::unexpected(RietveldParameterError::lattice(LatticeError::invalid_bounds()));
    }
    const auto values = parameterization->values_from_cell(definition.cell);
    if (!values) return std::unexpected(RietveldParameterError::lattice(values.error()));
    const auto jacobian = parameterization->cell_jacobian(*values);
    if (!jacobian) return std::unexpected(RietveldParameterError::lattice(jacobian.error()));
    const auto& names = parameterization->names();
    for (std::size_t l = 0; l < names.size(); ++l) {
      const double lower = bounds.lower()[l];
      const double upper = bounds.upper()[l];
      // Written as a negated comparison so that a NaN bound is rejected too.
      if (!(lower <= upper)) return std::unexpected(RietveldParameterError::parameter(ParameterError::invalid_bounds()));
      std::vector<NativeCoefficient> native;
      for (std::size_t r = 0; r < 6; ++r) {
        const double coefficient = (*jacobian)(r, l);
        // Exact zeros are dropped to keep the map sparse, while a NaN passes this test and is
        // kept. A column (1, 1, 1, 0, 0, 0), for example, leaves three entries at indices 0, 1 and
        // 2.
        if (coefficient != 0.0) native.push_back({r, coefficient});
      }
      const double value = (*values)[l];
      const char* unit = names[l].ends_with("_angstrom") ? "angstrom" : "degree";
      // The scale is the value's magnitude but at least 1, so a value near zero does not give a
      // vanishing scale: 5.4 gives 5.4 and 0.3 gives 1.
      auto pushed = push_mapping(mappings, "lattice", phase.phase_id().text(), names[l], unit, value, lower, upper,
                                 std::max(1.0, std::abs(value)), std::move(native));
      if (!pushed) return pushed;
    }
    return {};
  }

  // Adds the selected parameters of site i. The native indices depend on the phase's site count n:
  // with n = 2 and i = 1 the coordinates are 9 to 11, the occupancy 13 and U_iso 15, followed by
  // the phase scale at 16, which makes 17 native values.
  std::expected<void, RietveldParameterError> push_site(std::vector<ParameterMapping>& mappings,
                                                        const RietveldPhase& phase, std::size_t i,
                                                        const SiteCoordinateModel& model,
                                                        const RietveldStructuralSelection& selection) {
    const auto& definition = phase.definition();
    const std::size_t n = definition.fractional_xyz.size();
    const std::string owner = site_owner(phase.phase_id(), phase.site_ids()[i]);
    if (selection.coordinates) {
      // A site whose model has no free direction adds no coordinate parameter, so the number of
      // parameters per site varies and positions cannot be computed from the site index alone.
      const std::size_t k = model.free_count();
      for (std::size_t c = 0; c < k; ++c) {
        std::vector<NativeCoefficient> native;
        for (std::size_t a = 0; a < 3; ++a) {
          const double coefficient = model.component(a, c);
          if (coefficient != 0.0) native.push_back({6 + 3 * i + a, coefficient});
        }
        // For a constrained site the parameter is a displacement along direction c, starting at 0
        // and limited to half a unit either way. Otherwise it is the coordinate c itself, without
        // bounds, so the two kinds of value must not be read alike.
        const bool special = model.constrained();
        const double value = special ? 0.0 : definition.fractional_xyz[i][c];
        auto pushed = push_mapping(mappings, "site", owner, model.names()[c], "fractional", value,
                                   special ? -0.5 : -kInfinity, special ? 0.5 : kInfinity, 1.0, std::move(native));
        if (!pushed) return pushed;
      }
    }
    if (selection.occupancy) {
      const double v = definition.occupancy[i];
      // The upper bound leaves room above the starting value: an occupancy of 1 may rise to 2.1,
      // while 0.4 gives 0.9 and is lifted to 1.
      auto pushed = push_mapping(mappings, "site", owner, "occupancy", "fraction", v, 0.0,
                                 std::max(1.0, 2.0 * v + 0.1), std::max(1.0, v), {{6 + 3 * n + i, 1.0}});
      if (!pushed) return pushed;
    }
    // An anisotropic site gets no U_iso parameter even when the family is selected, so its native
    // U_iso entry has no mapping and stays inactive.
    if (selection.u_iso && !definition.anisotropic_mask[i]) {
      const double v = definition.u_iso_angstrom2[i];
      // The floors matter for small values: 0.01 gets the upper bound 0.5 instead of 0.07, and a
      // value of 0 still gets the scale 0.01. A value of 0.3 gets the bound 0.65.
      auto pushed = push_mapping(mappings, "site", owner, "u_iso_angstrom2", "angstrom^2", v, 0.0,
                                 std::max(0.5, 2.0 * v + 0.05), std::max(0.01, v), {{6 + 4 * n + i, 1.0}});
      if (!pushed) return pushed;
    }
    return {};
  }
};

}  // namespace

std::string site_owner(const model::RecordId& phase_id, const model::RecordId& site_id) {
  return fmt::format("{}/{}", phase_id.text(), site_id.text());
}

// The order of the pushes below fixes the parameter positions, so moving a block changes the
// meaning of every value vector used with the layout. An allocation failure anywhere in the body
// becomes an error result through the function-level handler.
std::expected<RietveldStructuralLayout, RietveldParameterError> RietveldStructuralLayout::create(
    std::span<const RietveldPhase> phases, const RietveldStructuralSelection& selection,
    std::span<const std::optional<LatticeBounds>> lattice_bounds) try {
  // One entry per phase is required even when the lattice is not selected; the entries themselves
  // may then be empty.
  if (lattice_bounds.size() != phases.size()) return fail(Kind::PhaseCountMismatch);
  LayoutBuilder builder;
  std::vector<PhaseDerivativeLayout> derivatives;
  std::vector<std::vector<SiteCoordinateModel>> site_models;
  derivatives.reserve(phases.size());
  site_models.reserve(phases.size());
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const RietveldPhase& phase = phases[p];
    const auto& definition = phase.definition();
    const std::size_t n = definition.fractional_xyz.size();
    PhaseDerivativeLayout layout{{}, crystallography::structure_parameter_count(n)};

    if (selection.lattice) {
      if (!lattice_bounds[p]) return fail(Kind::LatticeBoundsRequired);
      if (auto pushed = builder.push_lattice(layout.mappings, phase, *lattice_bounds[p]); !pushed) {
        return std::unexpected(std::move(pushed.error()));
      }
    }

    // All site models of the phase are built before its first site parameter is pushed, so a
    // failing model of a later site is reported ahead of a rejected parameter of an earlier one.
    std::vector<SiteCoordinateModel> models;
    models.reserve(n);
    for (const auto& position : definition.fractional_xyz) {
      auto model = SiteCoordinateModel::create(definition.space_group.operations(), position,
                                               definition.coordinate_tolerance);
      if (!model) return std::unexpected(std::move(model.error()));
      models.push_back(std::move(*model));
    }
    for (std::size_t i = 0; i < n; ++i) {
      if (auto pushed = builder.push_site(layout.mappings, phase, i, models[i], selection); !pushed) {
        return std::unexpected(std::move(pushed.error()));
      }
    }

    if (selection.phase_scale) {
      const double s = definition.scale;
      // A phase scale of exactly 0 gets the parameter scale 1, since its own magnitude would give
      // 0.
      auto pushed = builder.push_mapping(layout.mappings, "phase", phase.phase_id().text(), "scale", "relative", s,
                                         0.0, kInfinity, s == 0.0 ? 1.0 : std::abs(s), {{6 + 5 * n, 1.0}});
      if (!pushed) return std::unexpected(std::move(pushed.error()));
    }
    derivatives.push_back(std::move(layout));
    site_models.push_back(std::move(models));
  }

  // The specs are handed over once, after the last phase, because the mappings' positions refer to
  // the complete list.
  auto parameters = ParameterSet::create(std::move(builder.specs));
  if (!parameters) return std::unexpected(RietveldParameterError::parameter(std::move(parameters.error())));
  RietveldStructuralLayout layout(std::move(*parameters));
  layout.derivatives_ = std::move(derivatives);
  layout.site_models_ = std::move(site_models);
  // Copies what identifies each phase, so the layout does not depend on the lifetime of the phases
  // passed in.
  for (const RietveldPhase& phase : phases) {
    layout.phase_ids_.push_back(phase.phase_id());
    layout.site_ids_.push_back(phase.site_ids());
    layout.space_groups_.push_back(phase.definition().space_group);
    layout.anisotropic_masks_.push_back(phase.definition().anisotropic_mask);
  }
  return layout;
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldParameterError::allocation_failure());
}

std::expected<std::vector<std::vector<double>>, RietveldParameterError> RietveldStructuralLayout::native_tangents(
    std::span<const double> direction) const try {
  if (direction.size() != parameters_.size()) return fail(Kind::DirectionLengthMismatch);
  std::vector<std::vector<double>> tangents;
  tangents.reserve(derivatives_.size());
  for (const PhaseDerivativeLayout& phase : derivatives_) {
    // Each phase gets a full-length vector, all zeros when it has no mappings.
    std::vector<double>& tangent = tangents.emplace_back(phase.native_count, 0.0);
    for (const ParameterMapping& mapping : phase.mappings) {
      const double step = direction[mapping.parameter];
      // Contributions add up because several parameters may move the same native value, as two
      // lattice variables can for one cell entry.
      for (const NativeCoefficient& entry : mapping.native) tangent[entry.index] += entry.coefficient * step;
    }
  }
  return tangents;
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldParameterError::allocation_failure());
}

// Marks the native values that a direction can change. An allocation failure leaves this method as
// an exception, since its return type carries no error.
NativeActiveRows RietveldStructuralLayout::native_active_rows() const {
  NativeActiveRows rows;
  rows.offsets_.reserve(derivatives_.size() + 1);
  std::size_t total = 0;
  // The leading 0 gives one offset more than there are phases, so each phase's range ends where
  // the next begins: native counts 17 and 12 give 0, 17, 29.
  rows.offsets_.push_back(0);
  for (const PhaseDerivativeLayout& phase : derivatives_) {
    total += phase.native_count;
    rows.offsets_.push_back(total);
  }
  rows.flags_ = std::make_unique<bool[]>(total);  // value-initialised: false
  for (std::size_t p = 0; p < derivatives_.size(); ++p) {
    bool* flags = rows.flags_.get() + rows.offsets_[p];
    for (const ParameterMapping& mapping : derivatives_[p].mappings) {
      for (const NativeCoefficient& entry : mapping.native) {
        if (entry.coefficient != 0.0) flags[entry.index] = true;
      }
    }
  }
  return rows;
}

// Applies the transpose of the map used by native_tangents: coefficients 1, 1, 1 on native
// gradients 2, 3, 4 give 9 for that parameter. Lengths are checked phase by phase, and a mismatch
// in a later phase discards the sums already formed.
std::expected<std::vector<double>, RietveldParameterError> RietveldStructuralLayout::project_native_gradients(
    std::span<const std::span<const double>> native_gradients) const try {
  if (native_gradients.size() != derivatives_.size()) return fail(Kind::PhaseCountMismatch);
  std::vector<double> gradient(parameters_.size(), 0.0);
  for (std::size_t p = 0; p < derivatives_.size(); ++p) {
    const std::span<const double> native = native_gradients[p];
    if (native.size() != derivatives_[p].native_count) return fail(Kind::NativeGradientLengthMismatch);
    for (const ParameterMapping& mapping : derivatives_[p].mappings) {
      double sum = 0.0;
      for (const NativeCoefficient& entry : mapping.native) sum += entry.coefficient * native[entry.index];
      gradient[mapping.parameter] += sum;
    }
  }
  return gradient;
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldParameterError::allocation_failure());
}

std::expected<std::vector<double>, RietveldParameterError> RietveldStructuralLayout::project_native_jacobians(
    std::span<const NativeJacobianView> native_jacobians, std::size_t sample_count) const try {
  const std::size_t s = sample_count;
  if (native_jacobians.size() != derivatives_.size()) return fail(Kind::PhaseCountMismatch);
  std::size_t total = 0;
  // The builtin returns true when the product does not fit, so a wrapped size cannot reach the
  // allocation.
  if (__builtin_mul_overflow(s, parameters_.size(), &total)) return fail(Kind::DerivativeAllocationOverflow);
  // Every phase is checked before the buffer is allocated.
  for (std::size_t p = 0; p < derivatives_.size(); ++p) {
    const NativeJacobianView& native = native_jacobians[p];
    std::size_t native_total = 0;
    if (__builtin_mul_overflow(native.parameter_count, s, &native_total)) {
      return fail(Kind::DerivativeAllocationOverflow);
    }
    // Matching both the parameter count and the number of values keeps each row read below within
    // the view, as stored indices are less than the native count.
    if (native.parameter_count != derivatives_[p].native_count || native.values.size() != native_total) {
      return fail(Kind::NativeGradientLengthMismatch);
    }
  }
  std::vector<double> jacobian(total, 0.0);
  for (std::size_t p = 0; p < derivatives_.size(); ++p) {
    const NativeJacobianView& native = native_jacobians[p];
    // parameter < P and index < native count: both offsets fit, as s·P and
    // the native sizes did.
    for (const ParameterMapping& mapping : derivatives_[p].mappings) {
      // Rows are contiguous runs of s samples: with s = 3, parameter 2 fills entries 6 to 8, and
      // native index 1 is read from entries 3 to 5.
      double* out = jacobian.data() + s * mapping.parameter;
      for (const NativeCoefficient& entry : mapping.native) {
        const double* row = native.values.data() + s * entry.index;
        const double coefficient = entry.coefficient;
        for (std::size_t t = 0; t < s; ++t) out[t] += row[t] * coefficient;
      }
    }
  }
  return jacobian;
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldParameterError::allocation_failure());
}

}  // namespace velkarinth::workflows
