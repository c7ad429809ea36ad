/*
 * Forwards each operation to whichever concrete background the variant holds, and decides whether
 * two models have the same structure. A visitor is compiled for all five kinds, so a new kind must
 * offer every operation forwarded here and also needs a same_shape overload. Composites hold
 * BackgroundModel components, so calls on them come back through these functions until they reach
 * a simple kind.
 */
#include "workflows/background/background_model.hpp"

#include <bit>
#include <cstdint>

namespace velkarinth::workflows {
namespace {

// Checked at compile time: changing a signature in one kind, or in the wrapper itself, stops the
// build here instead of deep inside a visitor.
static_assert(DifferentiableBackground<PolynomialBackground>);
static_assert(DifferentiableBackground<ChebyshevBackground>);
static_assert(DifferentiableBackground<PointBackground>);
static_assert(DifferentiableBackground<AmorphousBackground>);
static_assert(DifferentiableBackground<CompositeBackground>);
static_assert(DifferentiableBackground<BackgroundModel>);

// Stricter than ==: 0.0 and -0.0 compare equal but have different bits, so they do not match here.
bool same_bits(double x, double y) { return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y); }

bool same_shape(const PolynomialBackground& x, const PolynomialBackground& y) {
  return x.coefficient_count() == y.coefficient_count();
}
bool same_shape(const ChebyshevBackground& x, const ChebyshevBackground& y) {
  return x.coefficient_count() == y.coefficient_count() && same_bits(x.domain_deg()[0], y.domain_deg()[0]) &&
         same_bits(x.domain_deg()[1], y.domain_deg()[1]);
}
bool same_shape(const PointBackground& x, const PointBackground& y) { return x.knot_x() == y.knot_x(); }
bool same_shape(const AmorphousBackground& x, const AmorphousBackground& y) {
  // Each peak has three coefficients, so equal peak counts also mean equal coefficient counts.
  return x.peaks().size() == y.peaks().size();
}
// Components are paired by position, so the same components in another order do not match. Nested
// composites recurse through restart_compatible.
bool same_shape(const CompositeBackground& x, const CompositeBackground& y) {
  const auto& a = x.components();
  const auto& b = y.components();
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (!a[k].restart_compatible(b[k])) return false;
  }
  return true;
}

}  // namespace

const std::string& BackgroundModel::background_id() const {
  // The explicit return type matters: a plain auto would copy the string and leave the caller with
  // a reference to a destroyed temporary.
  return std::visit([](const auto& record) -> const std::string& { return record.background_id(); }, record_);
}

std::size_t BackgroundModel::coefficient_count() const {
  return std::visit([](const auto& record) { return record.coefficient_count(); }, record_);
}

std::vector<double> BackgroundModel::coefficients() const {
  return std::visit([](const auto& record) -> std::vector<double> { return record.coefficients(); }, record_);
}

std::vector<std::string> BackgroundModel::parameter_names() const {
  return std::visit([](const auto& record) { return record.parameter_names(); }, record_);
}

std::vector<ParameterBounds> BackgroundModel::parameter_bounds() const {
  return std::visit([](const auto& record) { return record.parameter_bounds(); }, record_);
}

bool BackgroundModel::basis_is_invariant() const {
  return std::visit([](const auto& record) { return record.basis_is_invariant(); }, record_);
}

std::expected<BackgroundModel, BackgroundError> BackgroundModel::replace_coefficients(
    std::vector<double> values) const {
  return std::visit(
      [&](const auto& record) -> std::expected<BackgroundModel, BackgroundError> {
        // Moving the captured values is fine because visit calls the visitor once. Each kind
        // returns its own expected type, so success is rewrapped as a BackgroundModel and the
        // error is passed on unchanged.
        auto replaced = record.replace_coefficients(std::move(values));
        if (!replaced) return std::unexpected(replaced.error());
        return BackgroundModel(std::move(*replaced));
      },
      record_);
}

std::expected<BackgroundBasis, BackgroundError> BackgroundModel::basis(std::span<const double> grid) const {
  return std::visit([&](const auto& record) { return record.basis(grid); }, record_);
}

std::expected<std::vector<double>, BackgroundError> BackgroundModel::calculate(std::span<const double> grid) const {
  return std::visit([&](const auto& record) { return record.calculate(grid); }, record_);
}

bool BackgroundModel::restart_compatible(const BackgroundModel& other) const {
  return std::visit(
      [](const auto& x, const auto& y) {
        // The branch must be resolved at compile time, since no same_shape overload takes two
        // different kinds.
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, std::decay_t<decltype(y)>>) {
          return x.background_id() == y.background_id() && same_shape(x, y);
        } else {
          return false;
        }
      },
      record_, other.record_);
}

}  // namespace velkarinth::workflows
