#include "crystallography/reflection_generation.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>
#include <new>

namespace velkarinth::crystallography {

ReflectionGenerationError ReflectionGenerationError::cell(CellError error) {
  ReflectionGenerationError out(Kind::Cell);
  out.cell_error_ = error;
  return out;
}

ReflectionGenerationError ReflectionGenerationError::symmetry(SymmetryError error) {
  ReflectionGenerationError out(Kind::Symmetry);
  out.symmetry_error_ = error;
  return out;
}

ReflectionGenerationError ReflectionGenerationError::of_kind(Kind kind) { return ReflectionGenerationError(kind); }

std::string_view ReflectionGenerationError::message() const {
  switch (kind_) {
    case Kind::Cell:
      return crystallography::message(cell_error_);
    case Kind::Symmetry:
      return crystallography::message(symmetry_error_);
    case Kind::InvalidRange:
      return "reflection range is invalid";
    case Kind::InvalidCandidateLimit:
      return "reflection candidate limit must be positive";
    case Kind::CandidateBoxTooLarge:
      return "safe reflection candidate box exceeds the configured limit";
    case Kind::IncompatibleMetric:
      return "unit-cell metric is incompatible with the symmetry rotations";
    case Kind::InvalidReciprocalMetric:
      return "reciprocal metric must be finite and positive definite";
    case Kind::Stopped:
      return "reflection generation stopped";
  }
  return {};
}

namespace {

using Kind = ReflectionGenerationError::Kind;

constexpr double kTwoPi = 6.283185307179586;
constexpr double kDegreesPerRadian = 57.29577951308232;
// 2^-46: the relative slack of the candidate box and of the range windows, a
// few hundred ulps, so that a reflection exactly on a bound is kept.
constexpr double kSlack = 1.4210854715202004e-14;
constexpr double kLargestBound = 2147483646.0;

std::unexpected<ReflectionGenerationError> fail(Kind kind) {
  return std::unexpected(ReflectionGenerationError::of_kind(kind));
}

// Relative tolerance of the metric test below.
constexpr double kMetricTolerance = 1e-10;

// The metric G against the group's invariance equations, each row of six
// integers over G11, G22, G33, G23, G13, G12, with a tolerance relative to the
// largest metric component and the equation's weight.
bool is_metric_compatible(const Matrix3& g, const MetricConstraints& constraints, double tolerance) {
  const std::array<double, 6> components{g[0][0], g[1][1], g[2][2], g[1][2], g[0][2], g[0][1]};
  double largest = 1.0;
  for (const double c : components) largest = std::max(largest, std::abs(c));
  const double scale = tolerance * largest;
  for (const auto& equation : constraints.equations()) {
    double residual = 0.0;
    std::uint64_t weight = 0;
    for (int i = 0; i < 6; ++i) {
      residual += static_cast<double>(equation[i]) * components[i];
      const std::int64_t c = equation[i];
      weight += c < 0 ? 0 - static_cast<std::uint64_t>(c) : static_cast<std::uint64_t>(c);
    }
    if (std::abs(residual) > static_cast<double>(std::max<std::uint64_t>(weight, 1)) * scale) return false;
  }
  return true;
}

bool is_valid(const DSpacingRange& r) {
  return std::isfinite(r.d_min_angstrom) && r.d_min_angstrom > 0 && std::isfinite(r.d_max_angstrom) &&
         r.d_min_angstrom <= r.d_max_angstrom;
}
bool is_valid(const QRange& r) {
  return std::isfinite(r.q_min_inverse_angstrom) && r.q_min_inverse_angstrom >= 0 &&
         std::isfinite(r.q_max_inverse_angstrom) && r.q_max_inverse_angstrom > 0 &&
         r.q_min_inverse_angstrom <= r.q_max_inverse_angstrom;
}
bool is_valid(const ConstantWavelengthRange& r) {
  return std::isfinite(r.two_theta_min_deg) && std::isfinite(r.two_theta_max_deg) &&
         std::isfinite(r.wavelength_angstrom) && r.wavelength_angstrom > 0 && r.two_theta_min_deg >= 0 &&
         r.two_theta_max_deg < 180 && r.two_theta_min_deg <= r.two_theta_max_deg;
}
bool is_valid(const TofRange& r) {
  for (const double v : {r.tof_min_us, r.tof_max_us, r.d_min_angstrom, r.d_max_angstrom, r.zero_us,
                         r.difc_us_per_angstrom, r.difa_us_per_angstrom2, r.difb_us_angstrom})
    if (!std::isfinite(v)) return false;
  return r.tof_min_us <= r.tof_max_us && r.d_min_angstrom > 0 && r.d_min_angstrom <= r.d_max_angstrom;
}

// The inverse-d bounds r_max, r_min.
struct InverseDBounds {
  double r_max;
  double r_min;
};
double inverse_d_of_two_theta(double two_theta_deg, double wavelength) {
  const double theta = two_theta_deg * kRadiansPerDegree * 0.5;
  return 2.0 * std::sin(theta) / wavelength;
}
InverseDBounds bounds_of(const DSpacingRange& r) { return {1.0 / r.d_min_angstrom, 1.0 / r.d_max_angstrom}; }
InverseDBounds bounds_of(const QRange& r) {
  return {r.q_max_inverse_angstrom / kTwoPi, r.q_min_inverse_angstrom / kTwoPi};
}
InverseDBounds bounds_of(const ConstantWavelengthRange& r) {
  return {inverse_d_of_two_theta(r.two_theta_max_deg, r.wavelength_angstrom),
          inverse_d_of_two_theta(r.two_theta_min_deg, r.wavelength_angstrom)};
}
InverseDBounds bounds_of(const TofRange& r) { return {1.0 / r.d_min_angstrom, 1.0 / r.d_max_angstrom}; }

// The position window [lower, upper] of a range.
std::array<double, 2> window_of(const DSpacingRange& r) { return {r.d_min_angstrom, r.d_max_angstrom}; }
std::array<double, 2> window_of(const QRange& r) { return {r.q_min_inverse_angstrom, r.q_max_inverse_angstrom}; }
std::array<double, 2> window_of(const ConstantWavelengthRange& r) { return {r.two_theta_min_deg, r.two_theta_max_deg}; }
std::array<double, 2> window_of(const TofRange& r) { return {r.tof_min_us, r.tof_max_us}; }

// The position of a reflection; nothing when it has none (2θ beyond 180°).
std::optional<double> position_of(const DSpacingRange&, double d, double) { return d; }
std::optional<double> position_of(const QRange&, double, double d_star) { return kTwoPi * d_star; }
std::optional<double> position_of(const ConstantWavelengthRange& r, double, double d_star) {
  const double sin_theta = r.wavelength_angstrom * d_star / 2.0;
  if (sin_theta > 1.0) return std::nullopt;
  return 2.0 * std::asin(sin_theta) * kDegreesPerRadian;
}
std::optional<double> position_of(const TofRange& r, double d, double) {
  return ((r.difc_us_per_angstrom * d + r.zero_us) + r.difa_us_per_angstrom2 * d * d) + r.difb_us_angstrom / d;
}

// One axis of the candidate box: ceil(|a_i|·r_max·(1 + 2^-46)) + 1.
std::optional<std::int64_t> axis_bound(double g_ii, double r_max) {
  const double bound = std::ceil(std::sqrt(g_ii) * r_max * (1.0 + kSlack)) + 1.0;
  if (!std::isfinite(bound) || bound > kLargestBound) return std::nullopt;
  return static_cast<std::int64_t>(bound);
}

// q² = hᵀ·G*·h, summed term by term over the full matrix in row order. The
// small off-diagonal terms of a right-angled cell (cos 90° is not exactly 0)
// are absorbed by the running sum, so that symmetry-equal d-spacings such as those
// of (3, 0, 0) and (2, 2, 1) in a cube come out identical and sort by hkl.
double q_squared_of(const Hkl& hkl, const Matrix3& reciprocal_metric) {
  const std::array<double, 3> h{static_cast<double>(hkl[0]), static_cast<double>(hkl[1]), static_cast<double>(hkl[2])};
  double sum = 0.0;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) sum += h[i] * reciprocal_metric[i][j] * h[j];
  return sum;
}

// The Friedel mapping of the families: negate a triple whose first non-zero
// index is negative.
Hkl friedel_mapped(const Hkl& h) {
  const int first = h[0] != 0 ? 0 : h[1] != 0 ? 1 : 2;
  if (h[first] >= 0) return h;
  return {-h[0], -h[1], -h[2]};
}

// The largest |h'_j| / (|h| + |k| + |l|) over the images h' = h·R: the
// largest entry magnitude of the rotations.
std::int64_t largest_entry(const std::vector<IntegerRotation>& rotations) {
  std::int64_t largest = 0;
  for (const auto& r : rotations)
    for (const auto& row : r)
      for (const std::int32_t v : row) largest = std::max(largest, std::abs(std::int64_t{v}));
  return largest;
}

// Whether no image h·R of the group's rotations (after the Friedel mapping
// when merged) sorts before h, i.e. h represents its family; nothing when an
// image might leave 32 bits (the family computation then decides, and reports
// the overflow). Distinct rotations give the same images as all operations,
// and with Friedel merging -h·R maps to the same triple as h·R.
std::optional<bool> is_smallest_image(const Hkl& h, const std::vector<IntegerRotation>& rotations,
                                      std::int64_t largest_rotation_entry, bool merge_friedel) {
  const std::int64_t norm = std::abs(std::int64_t{h[0]}) + std::abs(std::int64_t{h[1]}) + std::abs(std::int64_t{h[2]});
  // Images and their negatives stay strictly inside the 32-bit range.
  if (norm * largest_rotation_entry >= std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  if (merge_friedel && friedel_mapped(h) != h) return false;
  for (const auto& r : rotations) {
    Hkl image{};
    for (int j = 0; j < 3; ++j) image[j] = h[0] * r[0][j] + h[1] * r[1][j] + h[2] * r[2][j];
    if ((merge_friedel ? friedel_mapped(image) : image) < h) return false;
  }
  return true;
}

}  // namespace

std::expected<PreparedReflectionGenerator, ReflectionGenerationError> PreparedReflectionGenerator::create(
    SpaceGroup space_group, bool merge_friedel, std::uint64_t max_candidates) {
  if (max_candidates == 0) return fail(Kind::InvalidCandidateLimit);
  return PreparedReflectionGenerator(std::move(space_group), merge_friedel, max_candidates);
}

std::expected<std::vector<GeneratedReflection>, ReflectionGenerationError> PreparedReflectionGenerator::generate(
    const UnitCell& cell, const ReflectionRange& range, const execution::ExecutionContext& context) const {
  try {
    return enumerate(cell, range, std::nullopt, context);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ReflectionGenerationError::symmetry(SymmetryError::AllocationFailed));
  }
}

std::expected<std::vector<GeneratedReflection>, ReflectionGenerationError>
PreparedReflectionGenerator::generate_reachable(const UnitCell& cell, const ReflectionRange& range,
                                                double wavelength_angstrom,
                                                const execution::ExecutionContext& context) const {
  try {
    return enumerate(cell, range, wavelength_angstrom, context);
  } catch (const std::bad_alloc&) {
    return std::unexpected(ReflectionGenerationError::symmetry(SymmetryError::AllocationFailed));
  }
}

std::expected<PreparedReflectionGenerator::CandidateBox, ReflectionGenerationError>
PreparedReflectionGenerator::candidate_box(const UnitCell& cell, const ReflectionRange& range,
                                           std::optional<double> wavelength) const {
  auto geometry = cell.geometry();
  if (!geometry) return std::unexpected(ReflectionGenerationError::cell(geometry.error()));
  const Matrix3& g = geometry->direct_metric();

  if (!is_metric_compatible(g, space_group_.metric_constraints(), kMetricTolerance))
    return fail(Kind::IncompatibleMetric);
  if (!std::visit([](const auto& r) { return is_valid(r); }, range)) return fail(Kind::InvalidRange);
  if (wavelength && !(std::isfinite(*wavelength) && *wavelength > 0)) return fail(Kind::InvalidRange);
  const auto [r_max, r_min] = std::visit([](const auto& r) { return bounds_of(r); }, range);

  const double inverse_trace = 1.0 / (g[0][0] + g[1][1] + g[2][2]);
  if (!(std::isfinite(inverse_trace) && inverse_trace > 0)) return fail(Kind::InvalidReciprocalMetric);

  std::array<std::int64_t, 3> bound{};
  for (int i = 0; i < 3; ++i) {
    const auto b = axis_bound(g[i][i], r_max);
    if (!b) return fail(Kind::CandidateBoxTooLarge);
    bound[i] = *b;
  }
  std::uint64_t box = 1;
  for (const std::int64_t b : bound) {
    if (__builtin_mul_overflow(box, static_cast<std::uint64_t>(2 * b + 1), &box)) return fail(Kind::CandidateBoxTooLarge);
  }
  if (box > max_candidates_) return fail(Kind::CandidateBoxTooLarge);
  return CandidateBox{std::move(*geometry), bound, box, r_max, r_min};
}

std::expected<std::uint64_t, ReflectionGenerationError> PreparedReflectionGenerator::candidate_count(
    const UnitCell& cell, const ReflectionRange& range) const {
  auto box = candidate_box(cell, range, std::nullopt);
  if (!box) return std::unexpected(box.error());
  return box->count;
}

std::expected<std::vector<GeneratedReflection>, ReflectionGenerationError> PreparedReflectionGenerator::enumerate(
    const UnitCell& cell, const ReflectionRange& range, std::optional<double> wavelength,
    const execution::ExecutionContext& context) const {
  const auto box = candidate_box(cell, range, wavelength);
  if (!box) return std::unexpected(box.error());
  const CellGeometry* geometry = &box->geometry;
  const Matrix3& g = geometry->direct_metric();
  const double r_max = box->r_max;
  const double r_min = box->r_min;
  const std::array<std::int64_t, 3>& bound = box->bound;
  const auto [lower, upper] = std::visit([](const auto& r) { return window_of(r); }, range);

  // With a wavelength, candidates with q² beyond (2/λ)² by more than the
  // rounding of q² and of d can have no λ < 2d: they are passed over before
  // any classification, and the loops stop at the box of that radius.
  double reachable_squared = std::numeric_limits<double>::infinity();
  std::array<std::int64_t, 3> loop_bound = bound;
  if (wavelength) {
    const double reachable = 2.0 / *wavelength;
    reachable_squared = reachable * reachable * (1.0 + 0x1p-30);
    if (reachable < r_max) {
      for (int i = 0; i < 3; ++i) {
        loop_bound[i] = std::min(bound[i], axis_bound(g[i][i], reachable * (1.0 + 0x1p-30)).value_or(bound[i]));
      }
    }
  }

  const double window_slack = kSlack * std::max(1.0, r_max * r_max);
  const double r_min_squared = r_min * r_min;
  const double r_max_squared = r_max * r_max;
  const auto& rotations = space_group_.rotations();
  const std::int64_t largest_rotation_entry = largest_entry(rotations);
  const Matrix3& reciprocal_metric = geometry->reciprocal_metric();

  std::vector<GeneratedReflection> reflections;
  Hkl hkl{};
  std::uint64_t until_stop_check = 0;
  for (std::int64_t h = -loop_bound[0]; h <= loop_bound[0]; ++h) {
    for (std::int64_t k = -loop_bound[1]; k <= loop_bound[1]; ++k) {
      for (std::int64_t l = -loop_bound[2]; l <= loop_bound[2]; ++l) {
        if (until_stop_check-- == 0) {
          if (context.stop_requested()) return fail(Kind::Stopped);
          until_stop_check = kStopCheckCandidates - 1;
        }
        if (h == 0 && k == 0 && l == 0) continue;
        hkl = {static_cast<std::int32_t>(h), static_cast<std::int32_t>(k), static_cast<std::int32_t>(l)};
        const double q_squared = q_squared_of(hkl, reciprocal_metric);
        if (r_min_squared > q_squared + window_slack || q_squared - window_slack > r_max_squared) continue;
        if (q_squared > reachable_squared) continue;

        // Each family once, at its representative: a cheap test on the images
        // first, the family itself only for representatives.
        const auto smallest = is_smallest_image(hkl, rotations, largest_rotation_entry, merge_friedel_);
        if (smallest && !*smallest) continue;
        auto family = space_group_.reflection_family(hkl, merge_friedel_);
        if (!family) return std::unexpected(ReflectionGenerationError::symmetry(family.error()));
        if (family->representative != hkl) continue;

        const auto absent = space_group_.is_systematically_absent(hkl);
        if (!absent) return std::unexpected(ReflectionGenerationError::symmetry(absent.error()));
        if (*absent) continue;

        const auto d = geometry->d_spacing_and_derivatives(hkl);
        if (!d) return std::unexpected(ReflectionGenerationError::cell(d.error()));
        if (wavelength && !(*wavelength < 2.0 * d->value)) continue;
        const double d_star = std::sqrt(q_squared);
        const auto x = std::visit([&](const auto& r) { return position_of(r, d->value, d_star); }, range);
        if (!x) continue;
        const double t = kSlack * std::max({1.0, std::abs(*x), std::abs(lower), std::abs(upper)});
        if (!(lower <= *x + t && *x - t <= upper)) continue;

        reflections.push_back(GeneratedReflection{std::move(family->key), hkl, family->largest_member,
                                                  static_cast<std::uint64_t>(family->multiplicity), d->value, d_star,
                                                  d->derivatives});
      }
    }
  }

  // Ascending d* in the IEEE total order, ties by hkl. Each hkl occurs once,
  // so the order is total; small keys are sorted and the records moved once.
  struct SortKey {
    double d_star;
    Hkl hkl;
    std::size_t index;
  };
  std::vector<SortKey> keys;
  keys.reserve(reflections.size());
  for (std::size_t i = 0; i < reflections.size(); ++i)
    keys.push_back({reflections[i].d_star_inverse_angstrom, reflections[i].hkl, i});
  std::sort(keys.begin(), keys.end(), [](const SortKey& a, const SortKey& b) {
    const auto order = std::strong_order(a.d_star, b.d_star);
    if (order != 0) return order < 0;
    return a.hkl < b.hkl;
  });
  std::vector<GeneratedReflection> sorted;
  sorted.reserve(reflections.size());
  for (const auto& key : keys) sorted.push_back(std::move(reflections[key.index]));
  return sorted;
}

}  // namespace velkarinth::crystallography
