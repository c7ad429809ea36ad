#include "crystallography/space_group.hpp"

#include <algorithm>
#include <new>
#include <numeric>
#include <utility>

namespace velkarinth::crystallography {

std::string_view name(CrystalSystem system) {
  switch (system) {
    case CrystalSystem::Triclinic:
      return "Triclinic";
    case CrystalSystem::Monoclinic:
      return "Monoclinic";
    case CrystalSystem::Orthorhombic:
      return "Orthorhombic";
    case CrystalSystem::Tetragonal:
      return "Tetragonal";
    case CrystalSystem::Trigonal:
      return "Trigonal";
    case CrystalSystem::Hexagonal:
      return "Hexagonal";
    case CrystalSystem::Cubic:
      return "Cubic";
  }
  return {};
}

namespace {

constexpr int kLargestRotationOrder = 12;

IntegerRotation negated(const IntegerRotation& r) {
  IntegerRotation out{};
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) out[i][j] = -r[i][j];  // only applied to unit matrices
  return out;
}

// The smallest k in 1..12 with R^k = 1, or InvalidRotationOrder.
std::expected<int, SymmetryError> rotation_order(const IntegerRotation& r) {
  IntegerRotation power = r;
  for (int k = 1; k <= kLargestRotationOrder; ++k) {
    if (power == kUnitRotation) return k;
    if (k == kLargestRotationOrder) break;
    auto next = multiply_rotation(power, r);
    if (!next) return std::unexpected(next.error());
    power = *next;
  }
  return std::unexpected(SymmetryError::InvalidRotationOrder);
}

// A rotoinversion of order 6 whose cube is −1: the 3-bar axis. Overflow while
// forming the powers counts as no such axis.
bool is_three_bar(const IntegerRotation& r, RotationDeterminant determinant, int order) {
  if (determinant != -1 || order != 6) return false;
  const auto square = multiply_rotation(r, r);
  if (!square) return false;
  const auto cube = multiply_rotation(*square, r);
  return cube && *cube == negated(kUnitRotation);
}

// Rhombohedral axes: two free parameters, each basis vector with equal
// diagonal and equal off-diagonal components, some off-diagonal non-zero.
bool has_rhombohedral_metric(const MetricConstraints& constraints) {
  if (constraints.free_parameter_count() != 2) return false;
  bool off_diagonal = false;
  for (const MetricVector& v : constraints.basis()) {
    if (v[0] != v[1] || v[1] != v[2] || v[3] != v[4] || v[4] != v[5]) return false;
    off_diagonal = off_diagonal || v[3] != 0;
  }
  return off_diagonal;
}

// Membership of the products in the closure test: an open-addressing hash
// index over the sorted operations. It answers exactly what a binary search of
// the sorted list answers, in constant time, which matters for the n²
// products of a large group.
class OperationIndex {
 public:
  explicit OperationIndex(const std::vector<SymmetryOperation>& operations) : operations_(operations) {
    std::size_t capacity = 16;
    while (capacity < 2 * operations.size()) capacity *= 2;
    slots_.assign(capacity, kEmpty);
    for (std::size_t i = 0; i < operations.size(); ++i) {
      std::size_t slot = hash(operations[i]) & (capacity - 1);
      while (slots_[slot] != kEmpty) slot = (slot + 1) & (capacity - 1);
      slots_[slot] = static_cast<std::uint32_t>(i);
    }
  }

  bool contains(const SymmetryOperation& op) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash(op) & mask; slots_[slot] != kEmpty; slot = (slot + 1) & mask)
      if (operations_[slots_[slot]] == op) return true;
    return false;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffffu;

  static std::size_t hash(const SymmetryOperation& op) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL;
    const auto mix = [&h](std::uint64_t v) {
      h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    };
    for (const auto& row : op.rotation())
      for (std::int32_t entry : row) mix(static_cast<std::uint32_t>(entry));
    for (const Rational& t : op.translation()) {
      mix(static_cast<std::uint64_t>(t.numerator()));
      mix(static_cast<std::uint64_t>(t.denominator()));
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h);
  }

  const std::vector<SymmetryOperation>& operations_;
  std::vector<std::uint32_t> slots_;
};

// L = lcm of every translation denominator and each translation as integer
// numerators over L; L = 0 and no numerators when L leaves 64 bits.
void scale_translations(const std::vector<SymmetryOperation>& ops, std::int64_t& denominator,
                        std::vector<std::array<std::int64_t, 3>>& numerators) {
  std::int64_t lcm = 1;
  for (const SymmetryOperation& op : ops) {
    for (const Rational& t : op.translation()) {
      if (__builtin_mul_overflow(lcm / std::gcd(lcm, t.denominator()), t.denominator(), &lcm)) {
        denominator = 0;
        numerators.clear();
        return;
      }
    }
  }
  // n/d < 1, so n·(L/d) < L fits.
  numerators.reserve(ops.size());
  for (const SymmetryOperation& op : ops) {
    std::array<std::int64_t, 3> scaled{};
    for (int i = 0; i < 3; ++i) scaled[i] = op.translation()[i].numerator() * (lcm / op.translation()[i].denominator());
    numerators.push_back(scaled);
  }
  denominator = lcm;
}

struct RotationSummary {
  bool proper_order_3 = false;
  bool proper_order_6 = false;
  bool any_order_3 = false;
  bool any_order_4 = false;
  bool any_order_6 = false;
  bool three_bar = false;
  std::size_t proper_count = 0;
};

CrystalSystem classify(const MetricConstraints& constraints, const RotationSummary& s) {
  if (has_rhombohedral_metric(constraints)) return CrystalSystem::Trigonal;
  if (s.proper_order_6) return CrystalSystem::Hexagonal;
  if (s.proper_order_3 && s.proper_count >= 12) return CrystalSystem::Cubic;
  if (s.proper_order_3 && s.three_bar) return CrystalSystem::Trigonal;
  if (s.any_order_6) return CrystalSystem::Hexagonal;
  if (s.any_order_4) return CrystalSystem::Tetragonal;
  if (s.any_order_3) return CrystalSystem::Trigonal;
  switch (constraints.free_parameter_count()) {
    case 3:
      return CrystalSystem::Orthorhombic;
    case 4:
    case 5:
      return CrystalSystem::Monoclinic;
    default:
      // Six free parameters; fewer than three without a 3-, 4- or 6-fold
      // rotation cannot come from a group of integer rotations.
      return CrystalSystem::Triclinic;
  }
}


}  // namespace

std::expected<SpaceGroup, SymmetryError> SpaceGroup::create(std::vector<SymmetryOperation> operations) try {
  std::vector<SymmetryOperation> ops = std::move(operations);
  if (ops.empty()) return std::unexpected(SymmetryError::EmptyGroup);
  std::sort(ops.begin(), ops.end());
  if (std::adjacent_find(ops.begin(), ops.end()) != ops.end())
    return std::unexpected(SymmetryError::DuplicateOperation);
  if (!contains_operation(ops, SymmetryOperation::identity())) return std::unexpected(SymmetryError::MissingIdentity);
  // The full n² closure test, A after B for every pair in sorted order.
  const OperationIndex index(ops);
  for (const SymmetryOperation& a : ops) {
    for (const SymmetryOperation& b : ops) {
      auto product = a.compose(b);
      if (!product) return std::unexpected(product.error());
      if (!index.contains(*product)) return std::unexpected(SymmetryError::NotClosed);
    }
  }

  std::vector<IntegerRotation> rotations;
  rotations.reserve(ops.size());
  for (const SymmetryOperation& op : ops) rotations.push_back(op.rotation());
  // Operations sort by rotation first, so equal rotations are neighbours and
  // already ascending.
  rotations.erase(std::unique(rotations.begin(), rotations.end()), rotations.end());

  auto constraints = MetricConstraints::from_rotations(rotations);
  if (!constraints) return std::unexpected(constraints.error());

  RotationSummary summary;
  for (const IntegerRotation& r : rotations) {
    auto order = rotation_order(r);
    if (!order) return std::unexpected(order.error());
    const RotationDeterminant determinant = rotation_determinant(r);
    if (determinant == 1) {
      ++summary.proper_count;
      summary.proper_order_3 = summary.proper_order_3 || *order == 3;
      summary.proper_order_6 = summary.proper_order_6 || *order == 6;
    }
    summary.any_order_3 = summary.any_order_3 || *order == 3;
    summary.any_order_4 = summary.any_order_4 || *order == 4;
    summary.any_order_6 = summary.any_order_6 || *order == 6;
    summary.three_bar = summary.three_bar || is_three_bar(r, determinant, *order);
  }

  SpaceGroup group;
  group.crystal_system_ = classify(*constraints, summary);
  group.operations_ = std::move(ops);
  group.rotations_ = std::move(rotations);
  group.metric_constraints_ = std::move(*constraints);
  scale_translations(group.operations_, group.translation_denominator_, group.scaled_translations_);
  return group;
} catch (const std::bad_alloc&) {
  return std::unexpected(SymmetryError::AllocationFailed);
}

}  // namespace velkarinth::crystallography
