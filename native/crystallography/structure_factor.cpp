/*
 * Turns a unit cell, a space group and a batch of sites and reflections into complex structure
 * factors, squared moduli and intensities. validate runs first: it checks the cell, the metric and
 * the arrays, expands the sites by symmetry and packs the result into a ValidatedStructure, which
 * the numeric code reads without checking again. evaluate_value_reflection then sums over the
 * expanded positions for one reflection and hands the totals to set_values, which fills that
 * reflection's slot in arrays sized beforehand. Batches that differ only in scale, multiplicity or
 * correction terms can reuse one set of amplitudes. Allocation failures are returned as error
 * values too.
 */
#include "crystallography/structure_factor.hpp"

#include <algorithm>
#include <cmath>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace velkarinth::crystallography {
namespace {

// Rotated indices are formed exactly: a sum of three products of 32-bit values.
__extension__ typedef __int128 WideIndex;

using Error = StructureFactorBatchError;
using Kind = StructureFactorBatchError::Kind;

// Positive semi-definite within a tolerance scaled by the largest component.
bool is_positive_semidefinite(const std::array<double, 6>& u) {
  // The components come in the order 11, 22, 33, 23, 13, 12, the order displacement_tensor also
  // expects.
  const double u11 = u[0], u22 = u[1], u33 = u[2], u23 = u[3], u13 = u[4], u12 = u[5];
  double largest = 1.0;
  for (const double v : u) largest = std::max(largest, std::fabs(v));
  // Starting largest at 1 keeps the tolerance at 1e-12 or more for small tensors. A minor of
  // degree two is compared with t * largest and the determinant with t * largest squared, so each
  // bound scales like the quantity it limits.
  const double t = -1e-12 * largest;
  // The principal minors of each size are tested, not just the leading ones: diag(0, 0, -1) has
  // leading minors 0, 0, 0 and is still not semi-definite. Written as !(x >= t), the tests also
  // reject NaN.
  if (!(u33 >= t && u11 >= t && u22 >= t)) return false;
  if (!(u22 * u33 - u23 * u23 >= t * largest)) return false;
  if (!(u11 * u33 - u13 * u13 >= t * largest)) return false;
  if (!(u11 * u22 - u12 * u12 >= t * largest)) return false;
  const double det =
      u11 * u22 * u33 + 2.0 * u23 * u13 * u12 - u11 * u23 * u23 - u22 * u13 * u13 - u33 * u12 * u12;
  return det >= largest * (t * largest);
}

// Each constraint is a linear equation over g11, g22, g33, g23, g13, g12 that must sum to zero
// within a relative tolerance. For coefficients 1, -1, 0, 0, 0, 0 and a largest metric entry of
// 100, scale_c is 2 and g11 and g22 may differ by 2e-8.
bool metric_compatible(const MetricConstraints& constraints, const Matrix3& g) {
  const std::array<double, 6> metric = {g[0][0], g[1][1], g[2][2], g[1][2], g[0][2], g[0][1]};
  double scale_g = 1.0;
  for (const double v : metric) scale_g = std::max(scale_g, std::fabs(v));
  for (const auto& equation : constraints.equations()) {
    double sum = 0.0;
    double scale_c = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
      sum += static_cast<double>(equation[i]) * metric[i];
      scale_c += std::fabs(static_cast<double>(equation[i]));
    }
    scale_c = std::max(1.0, scale_c);
    if (std::fabs(sum) > scale_c * (scale_g * 1e-10)) return false;
  }
  return true;
}

}  // namespace

// The first failing check decides the error. Lengths are compared before anything is indexed,
// because the later loops use n for several arrays at once.
std::expected<void, Error> check_batch(const StructureFactorBatch& b) {
  const std::size_t n = b.fractional_xyz.size();
  if (b.occupancy.size() != n || b.u_iso_angstrom2.size() != n || b.anisotropic_mask.size() != n ||
      b.u_aniso_cif_angstrom2.size() != n) {
    return std::unexpected(Error::of(Kind::SiteLengthMismatch));
  }
  const std::size_t r = b.hkl.size();
  if (b.multiplicity.size() != r || b.correction.size() != r || b.d_correction_d_q_squared.size() != r) {
    return std::unexpected(Error::of(Kind::ReflectionLengthMismatch));
  }
  for (const Hkl& hkl : b.hkl) {
    if (hkl[0] == 0 && hkl[1] == 0 && hkl[2] == 0) return std::unexpected(Error::of(Kind::ZeroReflection));
  }
  std::size_t rn = 0;
  // The product is checked for overflow before its use as a length, so a wrapped value cannot
  // match by accident. Scattering arrays hold one row of n sites per reflection: 2 reflections and
  // 3 sites need 6 elements.
  if (__builtin_mul_overflow(r, n, &rn) || b.scattering_real.size() != rn || b.scattering_imag.size() != rn ||
      b.d_scattering_real_d_s.size() != rn || b.d_scattering_imag_d_s.size() != rn) {
    return std::unexpected(Error::of(Kind::ScatteringLengthMismatch));
  }
  bool finite = std::isfinite(b.scale);
  for (const auto& xyz : b.fractional_xyz) finite = finite && all_finite(xyz);
  for (const auto& u : b.u_aniso_cif_angstrom2) finite = finite && all_finite(u);
  finite = finite && all_finite(b.occupancy) && all_finite(b.u_iso_angstrom2) && all_finite(b.scattering_real) &&
           all_finite(b.scattering_imag) && all_finite(b.d_scattering_real_d_s) &&
           all_finite(b.d_scattering_imag_d_s) && all_finite(b.correction) && all_finite(b.d_correction_d_q_squared);
  // This has to precede the sign tests below, since a comparison such as o < 0.0 is false for NaN
  // and would let it through.
  if (!finite) return std::unexpected(Error::of(Kind::NonFinite));
  const auto not_physical = std::unexpected(Error::of(Kind::NotPhysical));
  if (b.scale < 0.0) return not_physical;
  for (const double o : b.occupancy) {
    if (o < 0.0) return not_physical;
  }
  for (std::size_t i = 0; i < n; ++i) {
    // The sign of U_iso matters only for sites that use it; an anisotropic site may carry any
    // finite value here, and an isotropic one any finite tensor.
    if (!b.anisotropic_mask[i] && b.u_iso_angstrom2[i] < 0.0) return not_physical;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (b.anisotropic_mask[i] && !is_positive_semidefinite(b.u_aniso_cif_angstrom2[i])) return not_physical;
  }
  for (const double c : b.correction) {
    if (c < 0.0) return not_physical;
  }
  for (const std::size_t m : b.multiplicity) {
    if (m == 0) return not_physical;
  }
  return {};
}

std::expected<ValidatedStructure, Error> validate(const UnitCell& cell, const SpaceGroup& space_group,
                                                  const StructureFactorBatch& batch) {
  auto geometry = cell.geometry();
  if (!geometry) return std::unexpected(Error::cell(geometry.error()));
  if (!metric_compatible(space_group.metric_constraints(), geometry->direct_metric())) {
    return std::unexpected(Error::of(Kind::IncompatibleMetric));
  }
  if (auto checked = check_batch(batch); !checked) return std::unexpected(checked.error());
  // Runs after check_batch, so the coordinates are known to be finite when they are expanded.
  auto expanded = space_group.expand_sites(batch.fractional_xyz, batch.coordinate_tolerance);
  if (!expanded) return std::unexpected(Error::symmetry(expanded.error()));
  const std::size_t n = batch.fractional_xyz.size();
  // Counts the images of each site one slot late, then sums them, so that site i owns positions
  // offsets[i] up to but not including offsets[i + 1]. Site indices 0, 0, 1, 1, 1 give counts 0,
  // 2, 3 and offsets 0, 2, 5. This relies on the expansion listing its images grouped by site in
  // ascending order.
  std::vector<std::size_t> offsets(n + 1, 0);
  for (const std::size_t site : expanded->site_indices) ++offsets[site + 1];
  for (std::size_t i = 0; i < n; ++i) offsets[i + 1] += offsets[i];
  const Matrix3& g = geometry->reciprocal_metric();
  // The square roots of the reciprocal metric's diagonal are the reciprocal axis lengths that
  // anisotropic_image scales the indices by.
  ValidatedStructure v{std::move(*expanded), std::move(offsets), batch, *geometry, g, geometry->volume(), n,
                       {std::sqrt(g[0][0]), std::sqrt(g[1][1]), std::sqrt(g[2][2])}, {}};
  // The derivatives are computed only if some site is anisotropic; otherwise the member stays as
  // the empty braces above left it.
  if (std::any_of(batch.anisotropic_mask.begin(), batch.anisotropic_mask.end(), [](bool m) { return m; })) {
    v.reciprocal_axis_length_derivatives = geometry->reciprocal_axis_lengths_and_derivatives().derivatives;
  }
  return v;
}

std::string StructureFactorBatchError::message() const {
  switch (kind_) {
    case Kind::Cell: return std::string(crystallography::message(*cell_error_));
    case Kind::Symmetry: return std::string(crystallography::message(*symmetry_error_));
    case Kind::IncompatibleMetric: return "unit-cell metric is incompatible with the space group";
    case Kind::SiteLengthMismatch: return "structure-factor site arrays must have equal length";
    case Kind::ReflectionLengthMismatch: return "structure-factor reflection arrays must have equal length";
    case Kind::ScatteringLengthMismatch:
      return "structure-factor scattering arrays must have reflection_count * site_count elements";
    case Kind::NonFinite: return "structure-factor inputs must contain only finite values";
    case Kind::NotPhysical: return "scale, occupancy, U_iso, correction, and multiplicity must be physically valid";
    case Kind::ZeroReflection: return "hkl = (0, 0, 0) is not a reflection";
    case Kind::AllocationOverflow: return "structure-factor output allocation overflow";
    case Kind::TangentLengthMismatch: return "structure-factor tangent length must equal the parameter count";
    case Kind::ReverseWeightLengthMismatch: return "structure-factor reverse weights must match the reflection count";
  }
  // Reached only for a kind without a case above, which then gives an empty text.
  return {};
}

namespace {

template <class T>
bool same_bits(std::span<const T> a, std::span<const T> b) {
  // Compares bytes, not values: 0.0 and -0.0 differ, while NaNs with the same bits match. Views of
  // the same memory need no comparison, and empty ones never reach memcmp, whose pointers must not
  // be null.
  return a.size() == b.size() && (a.data() == b.data() || a.empty() || std::memcmp(a.data(), b.data(), a.size_bytes()) == 0);
}

}  // namespace

// Scale, multiplicity, correction and its derivative are left out because they do not enter the
// real and imaginary parts. The cell and space group are not compared either, so the answer holds
// only for batches evaluated with the same ones.
bool shares_amplitudes(const StructureFactorBatch& a, const StructureFactorBatch& b) {
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
  return same_bits(a.hkl, b.hkl) && same_bits(a.fractional_xyz, b.fractional_xyz) &&
         same_bits(a.occupancy, b.occupancy) && same_bits(a.u_iso_angstrom2, b.u_iso_angstrom2) &&
         std::ranges::equal(a.anisotropic_mask, b.anisotropic_mask) &&
         same_bits(a.u_aniso_cif_angstrom2, b.u_aniso_cif_angstrom2) &&
         same_bits(a.scattering_real, b.scattering_real) && same_bits(a.scattering_imag, b.scattering_imag) &&
         same_bits(a.d_scattering_real_d_s, b.d_scattering_real_d_s) &&
         same_bits(a.d_scattering_imag_d_s, b.d_scattering_imag_d_s) &&
         bits(a.coordinate_tolerance) == bits(b.coordinate_tolerance);
}

StructureFactorValues empty_values(std::size_t count) {
  return {std::vector<double>(count, 0.0), std::vector<double>(count, 0.0), std::vector<double>(count, 0.0),
          std::vector<double>(count, 0.0), std::vector<double>(count, 0.0), std::vector<double>(count, 0.0)};
}

void set_values(StructureFactorValues& values, const StructureFactorBatch& batch, std::size_t reflection,
                double q_squared, double s, double real, double imag) {
  const double squared = imag * imag + real * real;
  values.real[reflection] = real;
  values.imag[reflection] = imag;
  values.squared_modulus[reflection] = squared;
  // With real 3 and imag 4 the squared modulus is 25; multiplicity 6, scale 0.5 and correction 2
  // then give an intensity of 150.
  values.intensity[reflection] =
      squared * (static_cast<double>(batch.multiplicity[reflection]) * batch.scale * batch.correction[reflection]);
  values.q_squared_inverse_angstrom2[reflection] = q_squared;
  values.s_inverse_angstrom[reflection] = s;
}

// v − v is +0 exactly for a finite v and NaN otherwise; OR-ing the bits
// instead of stopping at the first failure lets the loop run in vectors.
bool all_finite(std::span<const double> values) {
  // An empty span counts as finite. The test needs IEEE semantics: a build that assumes finite
  // math may fold v - v to zero and accept everything.
  std::uint64_t bits = 0;
  for (const double v : values) bits |= std::bit_cast<std::uint64_t>(v - v);
  return bits == 0;
}

// Chunks hold at least 16 reflections and number at most 64, and the split depends on the count
// alone. 1000 reflections give length 16 and 63 chunks, 10000 give length 157 and 64 chunks, and 0
// gives no chunk.
ReflectionChunks reflection_chunks(std::size_t reflection_count) {
  const std::size_t length = std::max<std::size_t>(16, (reflection_count + 63) / 64);
  return {length, (reflection_count + length - 1) / length};
}

void evaluate_value_reflection(const ValidatedStructure& v, std::size_t reflection,
                               StructureFactorValues& values) {
  const StructureFactorBatch& b = v.batch;
  const Hkl& hkl = b.hkl[reflection];
  const double h = hkl[0], k = hkl[1], l = hkl[2];
  const Matrix3& g = v.reciprocal_metric;
  // The quadratic form of the indices in the reciprocal metric: for a diagonal metric of 0.01 and
  // hkl (2, 0, 0), q2 is 0.04 and s, half its root, is 0.1.
  const double q2 = h * (g[0][0] * h + g[0][1] * k + g[0][2] * l) + k * (g[1][0] * h + g[1][1] * k + g[1][2] * l) +
                    l * (g[2][0] * h + g[2][1] * k + g[2][2] * l);
  const std::size_t n = v.site_count;
  double re = 0.0;
  double im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    double c = 0.0;
    double s = 0.0;
    if (!b.anisotropic_mask[i]) {
      for (std::size_t j = v.site_offsets[i]; j < v.site_offsets[i + 1]; ++j) {
        const auto& x = v.expanded.positions[j];
        const double phi = (h * x[0] + k * x[1] + l * x[2]) * kTwoPi;
        c += std::cos(phi);
        s += std::sin(phi);
      }
      // The isotropic factor depends on q2 alone, so it is the same for each image of the site and
      // is applied once to the sums.
      const double t = std::exp(kMinusTwoPiSquared * b.u_iso_angstrom2[i] * q2);
      c *= t;
      s *= t;
    } else {
      const Matrix3 tensor = displacement_tensor(b.u_aniso_cif_angstrom2[i]);
      for (std::size_t j = v.site_offsets[i]; j < v.site_offsets[i + 1]; ++j) {
        const auto& x = v.expanded.positions[j];
        // The phase uses the original indices with the already transformed position, while the
        // displacement factor uses the rotation, so positions[j] and rotations[j] must belong to
        // the same image.
        const double phi = (h * x[0] + k * x[1] + l * x[2]) * kTwoPi;
        const double t =
            anisotropic_image(tensor, v.expanded.rotations[j], hkl, v.reciprocal_axis_lengths).factor;
        c += t * std::cos(phi);
        s += t * std::sin(phi);
      }
    }
    const double f1 = b.scattering_real[reflection * n + i];
    const double f2 = b.scattering_imag[reflection * n + i];
    const double o = b.occupancy[i];
    // Complex product of f1 + i f2 and c + i s, weighted by occupancy. For f1 = 2, f2 = 1, c = 3,
    // s = 4 and full occupancy it adds 2 to re and 11 to im.
    re += o * (f1 * c - f2 * s);
    im += o * (f1 * s + f2 * c);
  }
  set_values(values, b, reflection, q2, std::sqrt(q2) * 0.5, re, im);
}

// Multiplies the indices as a row vector from the left, so it sums down the columns of r. Rows (0,
// -1, 0), (1, -1, 0), (0, 0, 1) take (1, 2, 3) to (2, -3, 3).
std::array<double, 3> rotate_indices(const IntegerRotation& r, const Hkl& hkl) {
  std::array<double, 3> out{};
  for (std::size_t c = 0; c < 3; ++c) {
    // Each product of two 32-bit values is exact in 64 bits; only their sum
    // may need more. Both conversions round the same integer to nearest.
    const std::int64_t a = std::int64_t{r[0][c]} * hkl[0];
    const std::int64_t b = std::int64_t{r[1][c]} * hkl[1];
    const std::int64_t d = std::int64_t{r[2][c]} * hkl[2];
    std::int64_t sum = 0;
    // A product can reach 2^62 in magnitude, so two of them may already exceed the 64-bit range.
    // After an overflow sum holds a wrapped value and is not read.
    if (!__builtin_add_overflow(a, b, &sum) && !__builtin_add_overflow(sum, d, &sum)) {
      out[c] = static_cast<double>(sum);
    } else {
      // Widening the first operand makes both additions run in 128 bits.
      out[c] = static_cast<double>(static_cast<WideIndex>(a) + b + d);
    }
  }
  return out;
}

std::array<double, 3> matrix_times_vector(const Matrix3& m, const std::array<double, 3>& v) {
  return {m[0][0] * v[0] + m[0][1] * v[1] + m[0][2] * v[2], m[1][0] * v[0] + m[1][1] * v[1] + m[1][2] * v[2],
          m[2][0] * v[0] + m[2][1] * v[1] + m[2][2] * v[2]};
}

Matrix3 displacement_tensor(const std::array<double, 6>& u) {
  return {{{u[0], u[5], u[4]}, {u[5], u[1], u[3]}, {u[4], u[3], u[2]}}};
}

// Rotates the indices instead of the tensor, which gives the same quadratic form and lets one
// tensor serve all images of a site. The rotated indices and the product ua are returned along
// with the factor.
AnisotropicImage anisotropic_image(const Matrix3& tensor, const IntegerRotation& rotation, const Hkl& hkl,
                                   const std::array<double, 3>& reciprocal_axis_lengths) {
  AnisotropicImage image;
  image.rotated = rotate_indices(rotation, hkl);
  // The CIF components of U refer to axes scaled by the reciprocal lengths, so the indices are
  // scaled before they meet the tensor.
  const std::array<double, 3> a = {image.rotated[0] * reciprocal_axis_lengths[0],
                                   image.rotated[1] * reciprocal_axis_lengths[1],
                                   image.rotated[2] * reciprocal_axis_lengths[2]};
  image.ua = matrix_times_vector(tensor, a);
  image.factor = std::exp(kMinusTwoPiSquared * (a[0] * image.ua[0] + a[1] * image.ua[1] + a[2] * image.ua[2]));
  return image;
}

namespace {

// Separates running out of memory from a count beyond what a vector can ever hold, which the
// library reports as length_error.
std::expected<StructureFactorValues, Error> allocate_values(std::size_t count) {
  try {
    return empty_values(count);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(Error::of(Kind::AllocationOverflow));
  }
}

}  // namespace

// The handlers on the function body cover allocations outside allocate_values, such as the site
// offsets built in validate.
std::expected<StructureFactorValues, Error> calculate_structure_factor_values_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    const execution::ExecutionContext& context) try {
  auto validated = validate(cell, space_group, batch);
  if (!validated) return std::unexpected(validated.error());
  const ValidatedStructure& v = *validated;
  const std::size_t count = batch.hkl.size();
  auto result = allocate_values(count);
  if (!result) return result;
  // Each call reads the shared structure and writes only slot r of the presized arrays, so the
  // result does not depend on the order of the calls.
  for_each_reflection(context, count, [&](std::size_t r) { evaluate_value_reflection(v, r, *result); });
  return result;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::out_of_memory());
} catch (const std::length_error&) {
  return std::unexpected(Error::of(Kind::AllocationOverflow));
}

std::vector<std::expected<StructureFactorValues, Error>> calculate_structure_factor_values_shared(
    const UnitCell& cell, const SpaceGroup& space_group, std::span<const StructureFactorBatch> batches,
    const execution::ExecutionContext& context) {
  // The sharing logic is generic; the callables supply a full calculation for one batch, the
  // output allocation, the evaluation of one reflection and the derivation of a reflection from
  // another batch's values.
  return calculate_sharing_amplitudes<StructureFactorValues>(
      cell, space_group, batches, context,
      [&](const StructureFactorBatch& batch) {
        return calculate_structure_factor_values_with_context(cell, space_group, batch, context);
      },
      [](const StructureFactorBatch& batch) { return allocate_values(batch.hkl.size()); },
      evaluate_value_reflection,
      [](const ValidatedStructure&, const StructureFactorBatch& batch, std::size_t r,
         const StructureFactorValues& first, StructureFactorValues& values) {
        // Takes q squared, s and the amplitudes from the first batch and recomputes only the
        // squared modulus and the intensity, the latter with this batch's own scale, multiplicity
        // and correction.
        set_values(values, batch, r, first.q_squared_inverse_angstrom2[r], first.s_inverse_angstrom[r],
                   first.real[r], first.imag[r]);
      });
}

}  // namespace velkarinth::crystallography
