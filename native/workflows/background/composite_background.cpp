/*
 * Combines several backgrounds into one whose value is the sum of its components. The component
 * order fixes the layout everywhere: coefficients, names, bounds and basis columns are
 * concatenated in that order, and a replacement vector is cut up the same way, so these functions
 * must change together. Components do their own evaluation and validation, and the first component
 * error ends the operation. Building, replacing and evaluating turn a failed allocation in their
 * bodies into an error value.
 */
#include "workflows/background/composite_background.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>
#include <set>
#include <string_view>

#include "workflows/background/background_model.hpp"
#include "workflows/background/background_validation.hpp"

namespace velkarinth::workflows {

// The constructor and the special members are defined here, where background_model.hpp has made
// BackgroundModel a complete type. The two types contain each other: a model can hold a composite,
// which holds a vector of models.
CompositeBackground::CompositeBackground(std::string background_id, std::vector<BackgroundModel> components)
    : background_id_(std::move(background_id)), components_(std::move(components)) {}
CompositeBackground::CompositeBackground(const CompositeBackground&) = default;
CompositeBackground::CompositeBackground(CompositeBackground&&) noexcept = default;
CompositeBackground& CompositeBackground::operator=(const CompositeBackground&) = default;
CompositeBackground& CompositeBackground::operator=(CompositeBackground&&) noexcept = default;
CompositeBackground::~CompositeBackground() = default;

bool operator==(const CompositeBackground& x, const CompositeBackground& y) {
  return x.background_id_ == y.background_id_ && x.components_ == y.components_;
}

std::expected<CompositeBackground, BackgroundError> CompositeBackground::create(
    std::string background_id, std::vector<BackgroundModel> components) try {
  auto id = backgrounds::validate_id(std::move(background_id));
  if (!id) return std::unexpected(id.error());
  if (components.empty()) return std::unexpected(BackgroundError::empty_components());
  // The views point into the identifiers owned by components, so that vector must stay untouched
  // while the set is in use. Only direct components are compared; identifiers inside a nested
  // composite are checked when that composite is created.
  std::set<std::string_view> seen;
  for (const BackgroundModel& component : components) {
    if (!seen.insert(component.background_id()).second) {
      return std::unexpected(BackgroundError::duplicate_component_id(component.background_id()));
    }
  }
  return CompositeBackground(std::move(*id), std::move(components));
} catch (const std::bad_alloc&) {
  return std::unexpected(BackgroundError::out_of_memory());
}

std::size_t CompositeBackground::coefficient_count() const {
  std::size_t count = 0;
  for (const BackgroundModel& component : components_) count += component.coefficient_count();
  return count;
}

std::vector<double> CompositeBackground::coefficients() const {
  std::vector<double> values;
  for (const BackgroundModel& component : components_) {
    const auto part = component.coefficients();
    values.insert(values.end(), part.begin(), part.end());
  }
  return values;
}

// Nesting adds one prefix per level: a component "b" inside a composite component "a" yields names
// such as "a.b.coefficient_0".
std::vector<std::string> CompositeBackground::parameter_names() const {
  std::vector<std::string> names;
  for (const BackgroundModel& component : components_) {
    for (const std::string& name : component.parameter_names()) {
      names.push_back(fmt::format("{}.{}", component.background_id(), name));
    }
  }
  return names;
}

std::vector<ParameterBounds> CompositeBackground::parameter_bounds() const {
  std::vector<ParameterBounds> bounds;
  for (const BackgroundModel& component : components_) {
    const auto part = component.parameter_bounds();
    bounds.insert(bounds.end(), part.begin(), part.end());
  }
  return bounds;
}

bool CompositeBackground::basis_is_invariant() const {
  // One amorphous component is enough to make the answer false, since its derivatives depend on
  // its current coefficients.
  return std::ranges::all_of(components_, [](const BackgroundModel& c) { return c.basis_is_invariant(); });
}

std::expected<CompositeBackground, BackgroundError> CompositeBackground::replace_coefficients(
    std::vector<double> values) const try {
  // Checks the total length and finiteness before slicing; rules of a single kind, such as a
  // positive peak width, are left to the components.
  if (auto valid = backgrounds::validate_replacement(values, coefficient_count()); !valid) {
    return std::unexpected(valid.error());
  }
  std::vector<BackgroundModel> components;
  components.reserve(components_.size());
  std::size_t start = 0;
  for (const BackgroundModel& component : components_) {
    const std::size_t count = component.coefficient_count();
    // start never exceeds values.size(), so the subtraction cannot wrap, and the test keeps the
    // slice below inside the vector. With components of 2 and 3 coefficients the slices are values
    // 0 to 1 and 2 to 4.
    if (count > values.size() - start) return std::unexpected(BackgroundError::inconsistent_state());
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(start);
    auto replaced =
        component.replace_coefficients(std::vector<double>(first, first + static_cast<std::ptrdiff_t>(count)));
    if (!replaced) return std::unexpected(replaced.error());
    components.push_back(std::move(*replaced));
    start += count;
  }
  // Nothing in this object has changed up to here, so a failure at any component leaves the
  // original composite intact.
  return create(background_id_, std::move(components));
} catch (const std::bad_alloc&) {
  return std::unexpected(BackgroundError::out_of_memory());
}

std::expected<BackgroundBasis, BackgroundError> CompositeBackground::basis(std::span<const double> grid) const try {
  if (auto valid = backgrounds::validate_grid(grid); !valid) return std::unexpected(valid.error());
  // All component matrices are kept until the total column count is known, so for a while both
  // they and the combined matrix are in memory.
  std::vector<BackgroundBasis> parts;
  parts.reserve(components_.size());
  std::size_t total = 0;
  for (const BackgroundModel& component : components_) {
    auto part = component.basis(grid);
    if (!part) return std::unexpected(part.error());
    // Compares against the remaining room, because the sum itself could wrap and pass for a small
    // count.
    if (part->columns > std::numeric_limits<std::size_t>::max() - total) {
      return std::unexpected(BackgroundError::matrix_size_overflow());
    }
    total += part->columns;
    parts.push_back(std::move(*part));
  }
  const std::size_t n = grid.size();
  auto basis = backgrounds::zeroed_basis(n, total);
  if (!basis) return basis;
  std::size_t offset = 0;
  for (const BackgroundBasis& part : parts) {
    // The copy below trusts these sizes; a part with extra columns or rows would overwrite its
    // neighbours' entries.
    if (part.rows != n || part.values.size() != n * part.columns) {
      return std::unexpected(BackgroundError::inconsistent_state());
    }
    for (std::size_t i = 0; i < n; ++i) {
      const auto row = part.row(i);
      // Each part row lands at its column offset within the wider row. With parts of 2 and 3
      // columns, total is 5, and row 1 of the second part starts at entry 1 · 5 + 2 = 7.
      std::ranges::copy(row, basis->values.begin() + static_cast<std::ptrdiff_t>(i * total + offset));
    }
    offset += part.columns;
  }
  return basis;
} catch (const std::bad_alloc&) {
  return std::unexpected(BackgroundError::out_of_memory());
}

// Sums the components' own values instead of multiplying basis by coefficients, because that
// product is not the background once an amorphous component takes part.
std::expected<std::vector<double>, BackgroundError> CompositeBackground::calculate(
    std::span<const double> grid) const try {
  if (auto valid = backgrounds::validate_grid(grid); !valid) return std::unexpected(valid.error());
  std::vector<double> values(grid.size(), 0.0);
  for (const BackgroundModel& component : components_) {
    const auto part = component.calculate(grid);
    if (!part) return std::unexpected(part.error());
    // Guards the indexed sum below, which reads one entry of part for each grid point.
    if (part->size() != values.size()) return std::unexpected(BackgroundError::inconsistent_state());
    for (std::size_t i = 0; i < values.size(); ++i) values[i] += (*part)[i];
  }
  return values;
} catch (const std::bad_alloc&) {
  return std::unexpected(BackgroundError::out_of_memory());
}

}  // namespace velkarinth::workflows
