/*
 * Sums atomic contributions into a complex structure factor F per reflection and scales |F|² to an
 * intensity, with derivatives in three forms. Each calculation first passes validate, whose length
 * checks make the later unchecked indexing valid, then loops over reflections and, inside, over
 * atoms through atom_term. The dense version stores a derivative for each parameter and
 * reflection, the forward version follows one direction through the parameters, and the reverse
 * version accumulates one weighted gradient. All three share one parameter layout, so a change to
 * the index arithmetic in one has to be made in the others.
 */
#include "crystallography/p1.hpp"

#include <cmath>
#include <new>
#include <stdexcept>

namespace velkarinth::crystallography {
namespace {

constexpr double kTwoPi = 6.283185307179586;
// The isotropic displacement factor is exp(−2π²·U·q²), so this constant also appears in its
// derivatives by U and by the cell.
constexpr double kMinusTwoPiSquared = -19.739208802178716;
constexpr double kTwoPiSquared = 19.739208802178716;

bool all_finite(std::span<const double> values) {
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// NaN compares false and would pass, so validate runs the finiteness check first. -0.0 counts as
// non-negative.
bool any_negative(std::span<const double> values) {
  for (const double v : values) {
    if (v < 0.0) return true;
  }
  return false;
}

// One atom at one reflection: its unit-occupancy contribution and phase.
struct AtomTerm {
  double re;  // T·(f′·cos φ − f″·sin φ)
  double im;  // T·(f′·sin φ + f″·cos φ)
};

// Leaves the occupancy out, so the returned pair is also the derivative of F by this atom's
// occupancy. r and i must lie within the validated batch.
AtomTerm atom_term(const ValidatedP1Batch& v, std::size_t r, std::size_t i, const std::array<double, 3>& h,
                   double q2) {
  const auto& xyz = v.batch.fractional_xyz[i];
  const double phi = (h[0] * xyz[0] + h[1] * xyz[1] + h[2] * xyz[2]) * kTwoPi;
  const double t = std::exp(v.batch.u_iso_angstrom2[i] * kMinusTwoPiSquared * q2);
  const double f1 = v.batch.scattering_real[r * v.site_count + i];
  const double f2 = v.batch.scattering_imag[r * v.site_count + i];
  const double c = std::cos(phi);
  const double s = std::sin(phi);
  return {t * (f1 * c - f2 * s), t * (f1 * s + f2 * c)};
}

std::array<double, 3> as_doubles(const Hkl& hkl) {
  return {static_cast<double>(hkl[0]), static_cast<double>(hkl[1]), static_cast<double>(hkl[2])};
}

void set_p1_values(P1Values& values, std::size_t r, double re, double im, double scale) {
  values.real[r] = re;
  values.imag[r] = im;
  values.intensity[r] = scale * (re * re + im * im);
}

// Six cell parameters, three coordinates, an occupancy and a U per site, and the scale. Two sites
// give 17: cell at 0–5, coordinates at 6–11, occupancies at 12–13, U at 14–15, scale at 16.
std::size_t parameter_count(std::size_t sites) { return 5 * sites + 7; }

}  // namespace

std::string P1BatchError::message() const {
  switch (kind_) {
    // The dereference relies on errors of this kind being built by P1BatchError::cell, which
    // stores the cell error.
    case Kind::Cell: return std::string(crystallography::message(*cell_error_));
    case Kind::SiteLengthMismatch: return "P1 site arrays must have equal length";
    case Kind::ScatteringLengthMismatch: return "P1 scattering arrays must have reflection_count * site_count elements";
    case Kind::NonFinite: return "P1 inputs must contain only finite values";
    case Kind::Negative: return "P1 occupancy, U_iso, and scale must be non-negative";
    case Kind::TangentLengthMismatch: return "P1 tangent length must equal the parameter count";
    case Kind::ReverseWeightLengthMismatch: return "P1 reverse weights must match the reflection count";
    case Kind::AllocationOverflow: return "P1 derivative allocation overflow";
  }
  return {};
}

P1Values empty_p1_values(std::size_t count) {
  return {std::vector<double>(count, 0.0), std::vector<double>(count, 0.0), std::vector<double>(count, 0.0)};
}

// The order of the checks decides which error a batch with several problems reports: cell,
// lengths, finiteness, then sign.
std::expected<ValidatedP1Batch, P1BatchError> validate(const UnitCell& cell, const P1Batch& batch) {
  auto geometry = cell.geometry();
  if (!geometry) return std::unexpected(P1BatchError::cell(geometry.error()));
  const std::size_t n = batch.fractional_xyz.size();
  if (batch.occupancy.size() != n || batch.u_iso_angstrom2.size() != n) {
    return std::unexpected(P1BatchError::site_length_mismatch());
  }
  std::size_t rn = 0;
  // Checked before the comparison, since a wrapped product could happen to equal the array length.
  if (__builtin_mul_overflow(batch.hkl.size(), n, &rn)) return std::unexpected(P1BatchError::allocation_overflow());
  if (batch.scattering_real.size() != rn || batch.scattering_imag.size() != rn) {
    return std::unexpected(P1BatchError::scattering_length_mismatch());
  }
  bool finite = std::isfinite(batch.scale);
  for (const auto& xyz : batch.fractional_xyz) finite = finite && all_finite(xyz);
  finite = finite && all_finite(batch.occupancy) && all_finite(batch.u_iso_angstrom2) &&
           all_finite(batch.scattering_real) && all_finite(batch.scattering_imag);
  if (!finite) return std::unexpected(P1BatchError::non_finite());
  if (batch.scale < 0.0 || any_negative(batch.occupancy) || any_negative(batch.u_iso_angstrom2)) {
    return std::unexpected(P1BatchError::negative());
  }
  // Copies the spans but not the numbers behind them, so the result is valid only while the
  // caller's arrays live.
  return ValidatedP1Batch{batch, *geometry, n};
}

std::expected<P1DenseResult, P1BatchError> calculate_p1_dense(const UnitCell& cell, const P1Batch& batch) {
  const auto validated = validate(cell, batch);
  if (!validated) return std::unexpected(validated.error());
  const ValidatedP1Batch& v = *validated;
  const std::size_t n = v.site_count;
  const std::size_t count = batch.hkl.size();
  const std::size_t params = parameter_count(n);
  std::size_t total = 0;
  // The derivative arrays hold params · count entries each, a product validate has not checked.
  if (__builtin_mul_overflow(params, count, &total)) return std::unexpected(P1BatchError::allocation_overflow());
  try {
    P1DenseResult result{empty_p1_values(count), std::vector<double>(total, 0.0), std::vector<double>(total, 0.0),
                         std::vector<double>(total, 0.0), n};
    // Parameter-major: with 10 reflections, parameter 2 at reflection 3 is entry 23.
    auto column = [count](std::size_t p, std::size_t r) { return p * count + r; };
    for (std::size_t r = 0; r < count; ++r) {
      const auto h = as_doubles(batch.hkl[r]);
      const auto q2 = v.geometry.q_squared_and_derivatives(batch.hkl[r]);
      double re = 0.0;
      double im = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const AtomTerm a = atom_term(v, r, i, h, q2.value);
        const double o = batch.occupancy[i];
        const double u = batch.u_iso_angstrom2[i];
        re += o * a.re;
        im += o * a.im;
        for (std::size_t p = 0; p < 6; ++p) {
          // Coordinates are fractional and the scattering values constant, so the cell acts on F
          // solely through q² in the displacement factor. The derivative is therefore the atom's
          // contribution times −2π²·U·∂q²/∂p.
          const double factor = u * kMinusTwoPiSquared * q2.derivatives[p];
          result.d_real[column(p, r)] += factor * o * a.re;
          result.d_imag[column(p, r)] += factor * o * a.im;
        }
        for (std::size_t c = 0; c < 3; ++c) {
          // Moving a coordinate turns the phase at rate 2π·h. Differentiating the rotation maps
          // (re, im) to (−im, re), hence the swapped parts and the minus sign below.
          const double w = kTwoPi * h[c];
          result.d_real[column(6 + 3 * i + c, r)] += -w * o * a.im;
          result.d_imag[column(6 + 3 * i + c, r)] += w * o * a.re;
        }
        // No factor o here, so an atom with zero occupancy still gets its occupancy derivative.
        result.d_real[column(6 + 3 * n + i, r)] += a.re;
        result.d_imag[column(6 + 3 * n + i, r)] += a.im;
        const double du = kMinusTwoPiSquared * q2.value;
        result.d_real[column(6 + 4 * n + i, r)] += du * o * a.re;
        result.d_imag[column(6 + 4 * n + i, r)] += du * o * a.im;
      }
      set_p1_values(result.values, r, re, im, batch.scale);
      // Runs after the atom loop because it needs the complete F and finished columns. The last
      // parameter, the scale, is left out: F does not depend on it, so its d_real and d_imag stay
      // zero.
      for (std::size_t p = 0; p + 1 < params; ++p) {
        result.d_intensity[column(p, r)] =
            batch.scale * 2.0 * (im * result.d_imag[column(p, r)] + re * result.d_real[column(p, r)]);
      }
      // The intensity is linear in the scale, so this derivative is |F|² and stays meaningful at
      // scale 0.
      result.d_intensity[column(params - 1, r)] = re * re + im * im;
    }
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(P1BatchError::out_of_memory());
  } catch (const std::length_error&) {
    // The total can fit size_t and still exceed what a vector may hold. That depends on the
    // request and not on free memory, so it is not marked as a resource failure.
    return std::unexpected(P1BatchError::allocation_overflow());
  }
}

std::expected<P1JvpResult, P1BatchError> calculate_p1_jvp(const UnitCell& cell, const P1Batch& batch,
                                                          std::span<const double> tangent) {
  const auto validated = validate(cell, batch);
  if (!validated) return std::unexpected(validated.error());
  const ValidatedP1Batch& v = *validated;
  const std::size_t n = v.site_count;
  const std::size_t count = batch.hkl.size();
  // Makes the tangent indices below valid, and tangent.back() too, as there are at least 7 entries
  // even without sites.
  if (tangent.size() != parameter_count(n)) return std::unexpected(P1BatchError::tangent_length_mismatch());
  if (!all_finite(tangent)) return std::unexpected(P1BatchError::non_finite());
  try {
    P1JvpResult result{empty_p1_values(count), std::vector<double>(count, 0.0), std::vector<double>(count, 0.0),
                       std::vector<double>(count, 0.0)};
    for (std::size_t r = 0; r < count; ++r) {
      const auto h = as_doubles(batch.hkl[r]);
      const auto q2 = v.geometry.q_squared_and_derivatives(batch.hkl[r]);
      double dq2 = 0.0;
      // The change of q² along the tangent is the same for all atoms of a reflection, so it is
      // formed once, outside the atom loop.
      for (std::size_t p = 0; p < 6; ++p) dq2 += q2.derivatives[p] * tangent[p];
      double re = 0.0;
      double im = 0.0;
      double d_re = 0.0;
      double d_im = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const AtomTerm a = atom_term(v, r, i, h, q2.value);
        const double o = batch.occupancy[i];
        const double u = batch.u_iso_angstrom2[i];
        re += o * a.re;
        im += o * a.im;
        const double t_o = tangent[6 + 3 * n + i];
        const double t_u = tangent[6 + 4 * n + i];
        const double dphi =
            kTwoPi * (h[0] * tangent[6 + 3 * i] + h[1] * tangent[7 + 3 * i] + h[2] * tangent[8 + 3 * i]);
        // The relative change of the displacement factor: a.re and a.im already contain that
        // factor, so multiplying them by dt gives their change.
        const double dt = (t_u * q2.value + u * dq2) * kMinusTwoPiSquared;
        // Product rule over displacement, occupancy and phase; the phase part uses the same (−im,
        // re) turn as the dense version.
        d_re += dt * o * a.re + t_o * a.re + dphi * o * (-a.im);
        d_im += dt * o * a.im + t_o * a.im + dphi * o * a.re;
      }
      set_p1_values(result.values, r, re, im, batch.scale);
      result.d_real[r] = d_re;
      result.d_imag[r] = d_im;
      // The first part comes from the change of F, the second from the change of the scale.
      result.d_intensity[r] = (re * d_re + im * d_im) * (2.0 * batch.scale) + (re * re + im * im) * tangent.back();
    }
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(P1BatchError::out_of_memory());
  }
}

std::expected<P1VjpResult, P1BatchError> calculate_p1_intensity_vjp(const UnitCell& cell, const P1Batch& batch,
                                                                    std::span<const double> weights) {
  const auto validated = validate(cell, batch);
  if (!validated) return std::unexpected(validated.error());
  const ValidatedP1Batch& v = *validated;
  const std::size_t n = v.site_count;
  const std::size_t count = batch.hkl.size();
  if (weights.size() != count) return std::unexpected(P1BatchError::reverse_weight_length_mismatch());
  if (!all_finite(weights)) return std::unexpected(P1BatchError::non_finite());
  try {
    // Each atom's gradient share needs the complete F, so atoms are visited twice per reflection;
    // keeping the terms saves computing exp, cos and sin again.
    std::vector<AtomTerm> scratch;
    scratch.reserve(n);
    const std::size_t params = parameter_count(n);
    P1VjpResult result{empty_p1_values(count), std::vector<double>(params, 0.0), n};
    auto& g = result.gradient;
    for (std::size_t r = 0; r < count; ++r) {
      const auto h = as_doubles(batch.hkl[r]);
      const auto q2 = v.geometry.q_squared_and_derivatives(batch.hkl[r]);
      // Keeps the reserved capacity, so later reflections do not allocate.
      scratch.clear();
      double re = 0.0;
      double im = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const AtomTerm a = atom_term(v, r, i, h, q2.value);
        scratch.push_back(a);
        re += batch.occupancy[i] * a.re;
        im += batch.occupancy[i] * a.im;
      }
      set_p1_values(result.values, r, re, im, batch.scale);
      const double w = weights[r];
      const double m = batch.scale * 2.0 * w;
      for (std::size_t i = 0; i < n; ++i) {
        const AtomTerm& a = scratch[i];
        const double o = batch.occupancy[i];
        const double u = batch.u_iso_angstrom2[i];
        // The atom's part of re² + im², shared by the cell and U derivatives. With F = 3 + 4i and
        // an occupied term of 1 + 2i it is 3 + 8 = 11.
        const double n_i = re * o * a.re + im * o * a.im;
        for (std::size_t p = 0; p < 6; ++p) g[p] += u * kMinusTwoPiSquared * q2.derivatives[p] * m * n_i;
        for (std::size_t c = 0; c < 3; ++c) {
          // Combines re·(−a.im) and im·a.re from the phase derivative; an atom exactly in phase
          // with F gets zero.
          g[6 + 3 * i + c] += m * o * (kTwoPi * h[c]) * (im * a.re - re * a.im);
        }
        g[6 + 3 * n + i] += m * (re * a.re + im * a.im);
        // Subtracting with +2π² equals adding the −2π² term of the dense version.
        g[6 + 4 * n + i] -= q2.value * kTwoPiSquared * m * n_i;
      }
      // Index 6 + 5N is the last entry, the scale. It takes the plain weight w, because m already
      // includes the scale.
      g[6 + 5 * n] += w * (re * re + im * im);
    }
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(P1BatchError::out_of_memory());
  }
}

}  // namespace velkarinth::crystallography
