/*
 * Evaluates a sample-physics model for a list of reflections: it checks the inputs, derives the
 * cell geometry once and dispatches on the model's kind through std::visit. A plain kind is
 * written by itself through evaluate_alone. A composite sizes one record for the columns of all
 * its components and, for each in order, adds names, takes slots, writes, checks and appends; a
 * nested composite is evaluated recursively and its result appended. Column counts, names and
 * writers are chosen in separate places, so a new kind has to be added to each of them.
 */
#include "workflows/sample_physics/sample_physics_evaluation.hpp"

#include <cmath>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "workflows/sample_physics/contribution_slots.hpp"
#include "workflows/sample_physics/isotropic_broadening.hpp"
#include "workflows/sample_physics/march_dollase.hpp"
#include "workflows/sample_physics/stephens_strain.hpp"

namespace velkarinth::workflows {

namespace {

using sample_physics::ContributionComposer;
using sample_physics::ContributionSlots;

// Borrows its spans, cell and geometry. evaluate builds it on its own stack, so it must not be
// kept beyond that call.
struct Reflections {
  std::span<const crystallography::Hkl> hkl;
  std::span<const double> two_theta_deg;
  double wavelength_angstrom;
  const crystallography::UnitCell& cell;
  const crystallography::CellGeometry& geometry;
  std::span<const crystallography::IntegerRotation> rotations;
};

template <class Kind>
constexpr bool kIsComposite = std::is_same_v<Kind, SamplePhysicsComposite>;

// Counts columns recursively so that the composer can be created at its final size. A composite of
// a size, a March-Dollase and a nested composite holding one microstrain gives 1 + 7 + 1 = 9.
std::size_t column_count(const RietveldSamplePhysicsModel& model) {
  return std::visit(
      [](const auto& kind) -> std::size_t {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, StephensOrthorhombic>) {
          return sample_physics::kStephensColumnNames.size();
        } else if constexpr (std::is_same_v<Kind, MarchDollase>) {
          return sample_physics::kMarchDollaseColumnNames.size();
        } else if constexpr (kIsComposite<Kind>) {
          std::size_t total = 0;
          for (const auto& component : kind.components) total += column_count(component);
          return total;
        } else {
          // The isotropic kinds have one parameter each. A new kind without a branch of its own
          // would also land here.
          return 1;
        }
      },
      model.kind);
}

// The column names of a kind other than a composite.
template <class Kind>
void append_column_names(const Kind&, std::vector<std::string>& names) {
  const auto append = [&](const auto& list) { names.insert(names.end(), list.begin(), list.end()); };
  if constexpr (std::is_same_v<Kind, IsotropicSize>) {
    names.emplace_back(kSizeParameterName);
  } else if constexpr (std::is_same_v<Kind, IsotropicMicrostrain>) {
    names.emplace_back(kMicrostrainParameterName);
  } else if constexpr (std::is_same_v<Kind, IsotropicLorentzianMicrostrain>) {
    names.emplace_back(kLorentzianMicrostrainParameterName);
  } else if constexpr (std::is_same_v<Kind, StephensOrthorhombic>) {
    append(sample_physics::kStephensColumnNames);
  } else {
    // Left for MarchDollase, the one kind not tested above; a new kind without a branch would get
    // these seven names too. The lists must stay in step with column_count.
    append(sample_physics::kMarchDollaseColumnNames);
  }
}

std::expected<void, SamplePhysicsError> write_kind(const IsotropicSize& model, const Reflections& at,
                                                   const ContributionSlots& out) {
  return sample_physics::write_size(model, at.two_theta_deg, at.wavelength_angstrom, out);
}

std::expected<void, SamplePhysicsError> write_kind(const IsotropicMicrostrain& model, const Reflections& at,
                                                   const ContributionSlots& out) {
  return sample_physics::write_microstrain(model, at.two_theta_deg, out);
}

std::expected<void, SamplePhysicsError> write_kind(const IsotropicLorentzianMicrostrain& model,
                                                   const Reflections& at, const ContributionSlots& out) {
  return sample_physics::write_lorentzian_microstrain(model, at.two_theta_deg, out);
}

std::expected<void, SamplePhysicsError> write_kind(const StephensOrthorhombic& model, const Reflections& at,
                                                   const ContributionSlots& out) {
  // This check needs the cell as well as the model, and comes first so that a rejected model
  // leaves the slots unwritten.
  if (auto checked = sample_physics::check_stephens(model, at.cell); !checked) return checked;
  return sample_physics::write_stephens(model, at.geometry, at.hkl, at.two_theta_deg, out);
}

std::expected<void, SamplePhysicsError> write_kind(const MarchDollase& model, const Reflections& at,
                                                   const ContributionSlots& out) {
  if (auto checked = sample_physics::check_march(model); !checked) return checked;
  return sample_physics::write_march(model, at.geometry, at.hkl, at.rotations, out);
}

// Components in order, each written straight into its columns of the one
// record (a nested composite first composed on its own), then the names.
std::expected<EvaluatedSamplePhysics, SamplePhysicsError> evaluate_composite(const SamplePhysicsComposite& composite,
                                                                             const Reflections& at) {
  // Nested composites pass through here as well. column_count alone would count an empty one as 0
  // columns and let it go unnoticed.
  if (composite.components.empty()) return std::unexpected(SamplePhysicsError::empty_composite());
  const std::size_t n = at.hkl.size();
  std::size_t columns = 0;
  for (const auto& component : composite.components) columns += column_count(component);
  auto composer = ContributionComposer::create(n, columns);
  if (!composer) return std::unexpected(composer.error());
  std::vector<std::string> names;
  names.reserve(columns);
  for (const auto& component : composite.components) {
    const auto folded = std::visit(
        [&](const auto& kind) -> std::expected<void, SamplePhysicsError> {
          using Kind = std::decay_t<decltype(kind)>;
          if constexpr (kIsComposite<Kind>) {
            // The nested result has passed its own duplicate check; its names join the outer list
            // so that clashes with its siblings are still found below.
            auto inner = evaluate_composite(kind, at);
            if (!inner) return std::unexpected(inner.error());
            composer->append(sample_physics::values_of(inner->contributions));
            names.insert(names.end(), inner->parameter_names.begin(), inner->parameter_names.end());
          } else {
            const std::size_t first = names.size();
            append_column_names(kind, names);
            // Measured from the names just added, so that names and slots agree for this
            // component.
            const std::size_t own = names.size() - first;
            const auto slots = composer->next_slots(own);
            if (auto wrote = write_kind(kind, at, slots); !wrote) return wrote;
            // The kind decides at compile time which blocks check_written is told about: intensity
            // for March-Dollase, which sets its widths to zero, and widths for the others.
            constexpr auto written = std::is_same_v<Kind, MarchDollase> ? sample_physics::WrittenBlocks::Intensity
                                                                        : sample_physics::WrittenBlocks::Widths;
            // Checked before the append, so a rejected component ends the evaluation without being
            // added.
            if (auto checked = sample_physics::check_written(slots, own, written); !checked) return checked;
            composer->append(sample_physics::values_of(slots, own));
          }
          return {};
        },
        component.kind);
    if (!folded) return std::unexpected(folded.error());
  }
  // Two components of the same kind, say two IsotropicSize, carry the same name and are refused
  // here. The test runs after all components, so an error within one of them is reported first.
  if (has_duplicate_names(names)) {
    return std::unexpected(SamplePhysicsError::duplicate_parameter_names());
  }
  return sample_physics::make_evaluation(n, std::move(names), composer->take_arrays());
}

bool inputs_are_valid(std::span<const crystallography::Hkl> hkl, std::span<const double> two_theta_deg,
                      double wavelength_angstrom) {
  // The record length comes from hkl while the isotropic writers loop over two_theta_deg, so
  // unequal lengths would run past the slots or leave entries unwritten.
  if (hkl.size() != two_theta_deg.size() || hkl.empty()) return false;
  for (double position : two_theta_deg) {
    // 180 is excluded because θ would be 90°, where cosθ is 0. Zero is allowed, since tanθ is 0
    // there and the isotropic widths stay finite.
    if (!(std::isfinite(position) && position >= 0.0 && position < 180.0)) return false;
  }
  return std::isfinite(wavelength_angstrom) && wavelength_angstrom > 0.0;
}

}  // namespace

std::expected<EvaluatedSamplePhysics, SamplePhysicsError> evaluate(
    const RietveldSamplePhysicsModel& model, std::span<const crystallography::Hkl> hkl,
    std::span<const double> two_theta_deg, double wavelength_angstrom, const crystallography::UnitCell& cell,
    std::span<const crystallography::IntegerRotation> rotations) try {
  if (!inputs_are_valid(hkl, two_theta_deg, wavelength_angstrom)) {
    return std::unexpected(SamplePhysicsError::invalid_input());
  }
  const auto geometry = cell.geometry();
  if (!geometry) return std::unexpected(SamplePhysicsError::invalid_input());
  const Reflections at{hkl, two_theta_deg, wavelength_angstrom, cell, *geometry, rotations};
  return std::visit(
      [&](const auto& kind) -> std::expected<EvaluatedSamplePhysics, SamplePhysicsError> {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (kIsComposite<Kind>) {
          return evaluate_composite(kind, at);
        } else {
          std::vector<std::string> names;
          // The names come from the same function as in a composite, so a parameter keeps its name
          // whether its model stands alone or not.
          append_column_names(kind, names);
          return sample_physics::evaluate_alone(hkl.size(), std::move(names), [&](const ContributionSlots& out) {
            return write_kind(kind, at, out);
          });
        }
      },
      model.kind);
} catch (const std::bad_alloc&) {
  // Also covers the vectors allocated on the way down, such as the name lists of nested composites
  // and the image buffers of write_march.
  return std::unexpected(SamplePhysicsError::allocation_failure());
}

}  // namespace velkarinth::workflows
