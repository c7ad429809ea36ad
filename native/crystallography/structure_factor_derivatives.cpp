/*
 * Computes each reflection's structure factor and powder intensity with their derivatives by the
 * cell, coordinates, occupancies, U_iso and scale, in three forms. The dense form keeps every
 * selected derivative, the tangent form one directional derivative per reflection, and the reverse
 * form one gradient of the weighted intensity sum. All three validate the batch first, get a
 * site's sums over its images from symmetry_terms_of, and multiply them by the scattering factor
 * through site_share. Occupancy enters after that, and multiplicity, scale and correction only in
 * the intensity. Reflections run in chunks on the context, and each call writes only its own
 * reflection's slots.
 */
#include "crystallography/structure_factor_derivatives.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <stdexcept>

namespace velkarinth::crystallography {
namespace {

using Error = StructureFactorBatchError;
using Kind = StructureFactorBatchError::Kind;

// Positive twin of kMinusTwoPiSquared: the reverse form builds its U_iso addends with a plus sign
// and subtracts them when summing.
constexpr double kTwoPiSquared = 19.739208802178716;

// No selection means every parameter is selected. The index is not checked against the list, so
// the calculators compare the selection's length with the parameter count before any reflection is
// evaluated.
bool is_selected(const std::optional<std::span<const bool>>& selection, std::size_t p) {
  return !selection || (*selection)[p];
}

// One site's share of F and of its derivatives at one reflection.
struct SiteShare {
  // f is the complex scattering factor, g its derivative by s, and re + i·im the product of f with
  // the site's image sum. Occupancy is left out, because re and im are then directly the
  // derivatives of F by that occupancy.
  double f_real, f_imag, g_real, g_imag, re, im;
};

// Complex product f·(c + i·s). With f = 3 + 1i, c = 2 and s = −1, re = 3·2 − 1·(−1) = 7 and im =
// 3·(−1) + 1·2 = −1.
SiteShare site_share(const ValidatedStructure& v, std::size_t reflection, std::size_t i, const SymmetryTerms& t) {
  const std::size_t at = reflection * v.site_count + i;
  const StructureFactorBatch& b = v.batch;
  const double f1 = b.scattering_real[at];
  const double f2 = b.scattering_imag[at];
  return {f1, f2, b.d_scattering_real_d_s[at], b.d_scattering_imag_d_s[at], f1 * t.c - f2 * t.s, f1 * t.s + f2 * t.c};
}

// ∂Re_i/∂p and ∂Im_i/∂p for cell parameter p.
std::array<double, 2> cell_share(const SiteShare& x, const SymmetryTerms& t, std::size_t p, double ds) {
  // Product rule in complex form: f times the derivative of the image sum, plus the image sum
  // times g·ds. The second part is there because s, and with it the scattering factor, moves with
  // the cell.
  return {x.f_real * t.d_c_d_cell[p] - x.f_imag * t.d_s_d_cell[p] + (t.c * x.g_real - t.s * x.g_imag) * ds,
          x.f_real * t.d_s_d_cell[p] + x.f_imag * t.d_c_d_cell[p] + (t.s * x.g_real + t.c * x.g_imag) * ds};
}

// Moving a site changes neither q² nor s, so the scattering factor is constant here and no g term
// appears, unlike in cell_share.
std::array<double, 2> coordinate_share(const SiteShare& x, const SymmetryTerms& t, std::size_t c) {
  return {x.f_real * t.d_c_d_xyz[c] - x.f_imag * t.d_s_d_xyz[c],
          x.f_real * t.d_s_d_xyz[c] + x.f_imag * t.d_c_d_xyz[c]};
}

// The derivative lists must start at zero: evaluate_dense_reflection adds site after site onto
// them, and entries of unselected parameters are never written by it.
StructureFactorDenseResult empty_dense(std::size_t count, std::size_t total, std::size_t sites) {
  return {empty_values(count), std::vector<double>(total, 0.0), std::vector<double>(total, 0.0),
          std::vector<double>(total, 0.0), sites};
}

// Allocation failures become error values here, so that a batch can fail alone while others in a
// shared calculation go on.
std::expected<StructureFactorDenseResult, Error> allocate_dense(std::size_t count, std::size_t params,
                                                                std::size_t sites) {
  std::size_t total = 0;
  // An unchecked product could wrap to a small size, and the later writes at p·R + r would then
  // run past the lists.
  if (__builtin_mul_overflow(count, params, &total)) return std::unexpected(Error::of(Kind::AllocationOverflow));
  try {
    return empty_dense(count, total, sites);
  } catch (const std::bad_alloc&) {
    // A count that fits std::size_t can still exceed what a vector may hold: 2^61 doubles would
    // need 2^64 bytes. The vector then throws std::length_error rather than std::bad_alloc, hence
    // the second handler.
    return std::unexpected(Error::out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(Error::of(Kind::AllocationOverflow));
  }
}

// Reflection r's values and intensity derivatives for `b` from F = re + i·im
// and the derivatives of F already in `result`.
void set_dense_intensity(const StructureFactorBatch& b, std::size_t reflection, const ValueAndCellDerivatives& q2,
                         double re, double im, StructureFactorDenseResult& result,
                         const std::optional<std::span<const bool>>& selection) {
  const std::size_t params = structure_parameter_count(b.fractional_xyz.size());
  const std::size_t stride = b.hkl.size();
  // Derivatives are stored parameter by parameter, R entries each, while the scattering lists run
  // reflection by reflection. With R = 4, parameter 2 at reflection 1 is entry 2·4 + 1 = 9.
  auto at = [stride, reflection](std::size_t p) { return p * stride + reflection; };
  set_values(result.values, b, reflection, q2.value, std::sqrt(q2.value) * 0.5, re, im);
  const double m = static_cast<double>(b.multiplicity[reflection]);
  const double k = b.scale;
  const double c = b.correction[reflection];
  const double c_prime = b.d_correction_d_q_squared[reflection];
  const double squared = im * im + re * re;
  // The scale is last and left out of this loop, since F does not depend on it. For the others,
  // |F|² changes by 2·(re·∂re + im·∂im); cell parameters also move q² and so the correction, which
  // adds the c_prime term.
  for (std::size_t p = 0; p + 1 < params; ++p) {
    if (!is_selected(selection, p)) continue;
    const double product = re * result.d_real[at(p)] + im * result.d_imag[at(p)];
    result.d_intensity[at(p)] = p < 6 ? k * m * (q2.derivatives[p] * c_prime * squared + 2.0 * c * product)
                                      : k * m * 2.0 * c * product;
  }
  // The intensity is linear in the scale, so its derivative is the intensity without that factor.
  // With |F|² = 4, c = 0.5 and m = 3 it is 6, and a scale of 2 gives the intensity 12.
  if (is_selected(selection, params - 1)) result.d_intensity[at(params - 1)] = squared * c * m;
}

// One derivative per reflection and quantity, however many parameters there are, because the
// tangent is already summed in.
StructureFactorJvpResult empty_jvp(std::size_t count) {
  return {empty_values(count), std::vector<double>(count, 0.0), std::vector<double>(count, 0.0),
          std::vector<double>(count, 0.0)};
}

}  // namespace

// Fixes the parameter order used by selections, tangents and gradients: 6 cell parameters, 3
// coordinates per site, all occupancies, all U_iso, then the scale. Two sites give 17: cell 0–5,
// coordinates 6–11, occupancies 12–13, U_iso 14–15, scale 16. Anisotropic sites keep their U_iso
// slot, so positions do not depend on the mask.
std::size_t structure_parameter_count(std::size_t site_count) { return 5 * site_count + 7; }

namespace {

// symmetry_terms; without `Coordinates`, an isotropic site's coordinate
// derivatives are left at zero (the sums over its images that only they
// read are skipped), the rest the same bits.
template <bool Coordinates>
SymmetryTerms symmetry_terms_of(const ValidatedStructure& v, std::size_t site, const Hkl& hkl,
                                const CellTerms& cell_terms, double q_squared) {
  const StructureFactorBatch& b = v.batch;
  const double h = hkl[0], k = hkl[1], l = hkl[2];
  SymmetryTerms out;
  std::array<double, 3> sin_sum{};  // Σ T_j·sin φ_j·w_j (T left out for isotropic sites)
  std::array<double, 3> cos_sum{};
  // An isotropic displacement factor depends only on q², so it is the same for every image and is
  // applied once after the sum. The anisotropic branch has to apply it image by image.
  if (!b.anisotropic_mask[site]) {
    for (std::size_t j = v.site_offsets[site]; j < v.site_offsets[site + 1]; ++j) {
      const auto& x = v.expanded.positions[j];
      // The images' fractional positions do not depend on the cell, so neither does the phase.
      // Cell derivatives of the sums therefore come only from the displacement factor.
      const double phi = (h * x[0] + k * x[1] + l * x[2]) * kTwoPi;
      const double cos_phi = std::cos(phi);
      const double sin_phi = std::sin(phi);
      out.c += cos_phi;
      out.s += sin_phi;
      if constexpr (Coordinates) {
        // An image lies at R·x plus a translation, so the phase changes with x by 2π·Rᵀ·h. The
        // rotated indices carry the derivative back to the coordinates of the asymmetric site.
        const auto rotated = rotate_indices(v.expanded.rotations[j], hkl);
        for (std::size_t c = 0; c < 3; ++c) {
          const double w = kTwoPi * rotated[c];
          sin_sum[c] += sin_phi * w;
          cos_sum[c] += cos_phi * w;
        }
      }
    }
    const double u = b.u_iso_angstrom2[site];
    const double t = std::exp(kMinusTwoPiSquared * u * q_squared);
    // The sums must be scaled before the cell derivatives below, which multiply the already damped
    // c and s. The coordinate sums are still undamped and take the factor t in their own loop.
    out.c *= t;
    out.s *= t;
    for (std::size_t c = 0; c < 3; ++c) {
      // The cosine's derivative is minus the sine, hence the sign on c only. When the coordinate
      // sums were skipped, both lists come out as zero.
      out.d_c_d_xyz[c] = -(sin_sum[c] * t);
      out.d_s_d_xyz[c] = cos_sum[c] * t;
    }
    if (cell_terms.with_cell_derivatives) {
      for (std::size_t p = 0; p < 6; ++p) {
        // Derivative of the exponent −2π²·u·q² by cell parameter p. As the exponential reproduces
        // itself, this factor times the damped sums is the whole derivative.
        const double factor = kMinusTwoPiSquared * u * cell_terms.d_q_squared[p];
        out.d_c_d_cell[p] = factor * out.c;
        out.d_s_d_cell[p] = factor * out.s;
      }
    }
    return out;
  }
  const Matrix3 tensor = displacement_tensor(b.u_aniso_cif_angstrom2[site]);
  const auto& axis_derivatives = v.reciprocal_axis_length_derivatives;
  // The coordinate sums are formed here whatever `Coordinates` says; only the isotropic branch
  // skips them.
  for (std::size_t j = v.site_offsets[site]; j < v.site_offsets[site + 1]; ++j) {
    const auto& x = v.expanded.positions[j];
    const double phi = (h * x[0] + k * x[1] + l * x[2]) * kTwoPi;
    // The factor differs between images, because each one meets the same tensor with its own
    // rotated indices.
    const auto [rotated, ua, t] = anisotropic_image(tensor, v.expanded.rotations[j], hkl, v.reciprocal_axis_lengths);
    const double cos_phi = std::cos(phi);
    const double sin_phi = std::sin(phi);
    out.c += t * cos_phi;
    out.s += t * sin_phi;
    for (std::size_t c = 0; c < 3; ++c) {
      const double w = kTwoPi * rotated[c];
      sin_sum[c] += t * sin_phi * w;
      cos_sum[c] += t * cos_phi * w;
    }
    if (cell_terms.with_cell_derivatives) {
      for (std::size_t p = 0; p < 6; ++p) {
        // Half the change of aᵀ·U·a with cell parameter p: a_m is h′_m times the reciprocal axis
        // length, so only that length is differentiated. U is symmetric, so both sides of the form
        // contribute equally, which gives the 2.0 in the next step.
        const double inner = rotated[0] * axis_derivatives[0][p] * ua[0] +
                             rotated[1] * axis_derivatives[1][p] * ua[1] +
                             rotated[2] * axis_derivatives[2][p] * ua[2];
        const double dt = kMinusTwoPiSquared * 2.0 * inner * t;
        out.d_c_d_cell[p] += dt * cos_phi;
        out.d_s_d_cell[p] += dt * sin_phi;
      }
    }
  }
  // No damping is applied here, unlike in the isotropic branch, since each addend already carried
  // its image's factor.
  for (std::size_t c = 0; c < 3; ++c) {
    out.d_c_d_xyz[c] = -sin_sum[c];
    out.d_s_d_xyz[c] = cos_sum[c];
  }
  return out;
}

}  // namespace

// The form with all coordinate derivatives, which the tangent and reverse calculations need for
// every site.
SymmetryTerms symmetry_terms(const ValidatedStructure& v, std::size_t site, const Hkl& hkl,
                             const CellTerms& cell_terms, double q_squared) {
  return symmetry_terms_of<true>(v, site, hkl, cell_terms, q_squared);
}

// Adds every site's share to the derivatives of F at this reflection, then lets
// set_dense_intensity turn the finished F into intensities. It must run once per reflection on
// zeroed lists, since a second run would add the derivatives again. Different reflections may run
// at the same time, as their slots never coincide.
void evaluate_dense_reflection(const ValidatedStructure& v, std::size_t reflection,
                               StructureFactorDenseResult& result,
                               std::optional<std::span<const bool>> selection) {
  const StructureFactorBatch& b = v.batch;
  const Hkl& hkl = b.hkl[reflection];
  const std::size_t n = v.site_count;
  const auto q2 = v.geometry.q_squared_and_derivatives(hkl);
  const double root = std::sqrt(q2.value);
  CellVector ds{};
  // From s = √q²/2 follows ds = dq²/(4·√q²), which needs q² above zero. At q² = 0.25 the root is
  // 0.5, so ds is half of dq².
  for (std::size_t p = 0; p < 6; ++p) ds[p] = q2.derivatives[p] / (4.0 * root);
  // One selected cell parameter is enough to have all six computed per site; the loop below then
  // stores only the selected ones. With none selected, the per-image cell work is skipped.
  bool any_cell = !selection;
  for (std::size_t p = 0; p < 6 && !any_cell; ++p) any_cell = (*selection)[p];
  const CellTerms cell_terms{any_cell, q2.derivatives};
  const std::size_t stride = b.hkl.size();
  auto at = [stride, reflection](std::size_t p) { return p * stride + reflection; };
  double re = 0.0;
  double im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // A selection without the site's coordinates (a scale row) reads none of
    // their derivatives.
    const bool coordinates =
        !selection || (*selection)[6 + 3 * i] || (*selection)[6 + 3 * i + 1] || (*selection)[6 + 3 * i + 2];
    const SymmetryTerms t = coordinates ? symmetry_terms_of<true>(v, i, hkl, cell_terms, q2.value)
                                        : symmetry_terms_of<false>(v, i, hkl, cell_terms, q2.value);
    const SiteShare x = site_share(v, reflection, i, t);
    const double o = b.occupancy[i];
    if (any_cell) {
      for (std::size_t p = 0; p < 6; ++p) {
        if (!is_selected(selection, p)) continue;
        const auto d = cell_share(x, t, p, ds[p]);
        result.d_real[at(p)] += o * d[0];
        result.d_imag[at(p)] += o * d[1];
      }
    }
    for (std::size_t c = 0; c < 3; ++c) {
      const std::size_t p = 6 + 3 * i + c;
      if (!is_selected(selection, p)) continue;
      const auto d = coordinate_share(x, t, c);
      result.d_real[at(p)] += o * d[0];
      result.d_imag[at(p)] += o * d[1];
    }
    // F is linear in the occupancy, so the derivative is the site's share without it. This also
    // gives the right slope for a site whose occupancy is zero.
    if (is_selected(selection, 6 + 3 * n + i)) {
      result.d_real[at(6 + 3 * n + i)] += x.re;
      result.d_imag[at(6 + 3 * n + i)] += x.im;
    }
    // An anisotropic site ignores its U_iso, so its slot keeps the zero it was allocated with.
    if (!b.anisotropic_mask[i] && is_selected(selection, 6 + 4 * n + i)) {
      const double factor = kMinusTwoPiSquared * q2.value * o;
      result.d_real[at(6 + 4 * n + i)] += factor * x.re;
      result.d_imag[at(6 + 4 * n + i)] += factor * x.im;
    }
    re += o * x.re;
    im += o * x.im;
  }
  // Has to come after the site loop: the intensity derivatives multiply the complete re and im by
  // the complete derivatives of F.
  set_dense_intensity(b, reflection, q2, re, im, result, selection);
}

// Sums the tangent into each site's terms as it goes, so no list of derivatives per parameter is
// stored. The result slots are assigned rather than added to, so their earlier content does not
// matter.
void evaluate_jvp_reflection(const ValidatedStructure& v, std::size_t reflection,
                             std::span<const double> tangent, StructureFactorJvpResult& result) {
  const StructureFactorBatch& b = v.batch;
  const Hkl& hkl = b.hkl[reflection];
  const std::size_t n = v.site_count;
  const auto q2 = v.geometry.q_squared_and_derivatives(hkl);
  const double root = std::sqrt(q2.value);
  double dq2 = 0.0;
  // The change of q² along the tangent stands in for six separate cell derivatives, both in ds and
  // in the correction's term of the intensity.
  for (std::size_t p = 0; p < 6; ++p) dq2 += q2.derivatives[p] * tangent[p];
  const double ds = dq2 / (4.0 * root);
  const CellTerms cell_terms{true, q2.derivatives};
  double re = 0.0;
  double im = 0.0;
  double d_re = 0.0;
  double d_im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const SymmetryTerms t = symmetry_terms(v, i, hkl, cell_terms, q2.value);
    const SiteShare x = site_share(v, reflection, i, t);
    const double o = b.occupancy[i];
    double dc = 0.0;
    double dsn = 0.0;
    for (std::size_t p = 0; p < 6; ++p) {
      dc += tangent[p] * t.d_c_d_cell[p];
      dsn += tangent[p] * t.d_s_d_cell[p];
    }
    double dcx = 0.0;
    double dsx = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
      dcx += tangent[6 + 3 * i + c] * t.d_c_d_xyz[c];
      dsx += tangent[6 + 3 * i + c] * t.d_s_d_xyz[c];
    }
    // The same product rule as in cell_share, with the six cell directions already summed. The
    // scattering factor's change by s is added once, through the total ds.
    const double cell_re = x.f_real * dc - x.f_imag * dsn + (t.c * x.g_real - t.s * x.g_imag) * ds;
    const double cell_im = x.f_real * dsn + x.f_imag * dc + (t.s * x.g_real + t.c * x.g_imag) * ds;
    const double xyz_re = x.f_real * dcx - x.f_imag * dsx;
    const double xyz_im = x.f_real * dsx + x.f_imag * dcx;
    // The change of occupancy acts on the share without occupancy, while cell and coordinate
    // changes are multiplied by it, as the product rule for o·(re + i·im) requires.
    const double t_o = tangent[6 + 3 * n + i];
    double share_re = o * (cell_re + xyz_re) + t_o * x.re;
    double share_im = o * (cell_im + xyz_im) + t_o * x.im;
    // The U_iso entry of an anisotropic site's tangent has no effect, whatever its value.
    if (!b.anisotropic_mask[i]) {
      const double factor = kMinusTwoPiSquared * q2.value * tangent[6 + 4 * n + i] * o;
      share_re += factor * x.re;
      share_im += factor * x.im;
    }
    d_re += share_re;
    d_im += share_im;
    re += o * x.re;
    im += o * x.im;
  }
  set_values(result.values, b, reflection, q2.value, root * 0.5, re, im);
  const double m = static_cast<double>(b.multiplicity[reflection]);
  const double c = b.correction[reflection];
  const double squared = im * im + re * re;
  result.d_real[reflection] = d_re;
  result.d_imag[reflection] = d_im;
  // Differentiates m·k·c·|F|² in one step: F and the correction change under the scale, and the
  // last tangent entry, the scale's own change, multiplies c·|F|² instead.
  result.d_intensity[reflection] =
      m * (b.scale * (2.0 * c * (re * d_re + im * d_im) + dq2 * b.d_correction_d_q_squared[reflection] * squared) +
           tangent.back() * c * squared);
}

// The handlers cover the whole body, so running out of memory while validating or on the context
// also comes back as an error value.
std::expected<StructureFactorDenseResult, Error> calculate_structure_factor_selected_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    const execution::ExecutionContext& context, std::optional<std::span<const bool>> selection) try {
  auto validated = validate(cell, space_group, batch);
  if (!validated) return std::unexpected(validated.error());
  const ValidatedStructure& v = *validated;
  const std::size_t n = v.site_count;
  const std::size_t params = structure_parameter_count(n);
  // Checked only after validation, so an invalid batch reports its own error first. Without this
  // check is_selected would read past a selection that is too short.
  if (selection && selection->size() != params) return std::unexpected(Error::of(Kind::TangentLengthMismatch));
  const std::size_t count = batch.hkl.size();
  auto result = allocate_dense(count, params, n);
  if (!result) return result;
  for_each_reflection(context, count, [&](std::size_t r) { evaluate_dense_reflection(v, r, *result, selection); });
  return result;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::out_of_memory());
} catch (const std::length_error&) {
  return std::unexpected(Error::of(Kind::AllocationOverflow));
}

std::vector<std::expected<StructureFactorDenseResult, Error>> calculate_structure_factor_selected_shared(
    const UnitCell& cell, const SpaceGroup& space_group, std::span<const StructureFactorBatch> batches,
    const execution::ExecutionContext& context, std::optional<std::span<const bool>> selection) {
  const auto separate = [&](const StructureFactorBatch& batch) {
    return calculate_structure_factor_selected_with_context(cell, space_group, batch, context, selection);
  };
  // The count of the first batch serves every batch that takes F from it, because sharing requires
  // equal site lists. Batches with other lists go through `separate`, which works out its own
  // count.
  const std::size_t params = structure_parameter_count(batches.empty() ? 0 : batches.front().fractional_xyz.size());
  // A selection that does not fit the first batch may still fit another. With 12 entries, a first
  // batch of two sites (17 parameters) fails, while a later one of a single site (12) is
  // calculated normally.
  if (selection && selection->size() != params) {
    std::vector<std::expected<StructureFactorDenseResult, Error>> results;
    for (const StructureFactorBatch& batch : batches) results.push_back(separate(batch));
    return results;
  }
  return calculate_sharing_amplitudes<StructureFactorDenseResult>(
      cell, space_group, batches, context, separate,
      [&](const StructureFactorBatch& batch) {
        return allocate_dense(batch.hkl.size(), params, batch.fractional_xyz.size());
      },
      [&](const ValidatedStructure& v, std::size_t r, StructureFactorDenseResult& result) {
        evaluate_dense_reflection(v, r, result, selection);
      },
      [&](const ValidatedStructure& v, const StructureFactorBatch& batch, std::size_t r,
          const StructureFactorDenseResult& first, StructureFactorDenseResult& result) {
        const std::size_t stride = batch.hkl.size();
        // The derivatives of F are the same in both batches, so they are copied, unselected zeros
        // included. They must be in place before set_dense_intensity, which reads them from this
        // batch's own result.
        for (std::size_t p = 0; p < params; ++p) {
          result.d_real[p * stride + r] = first.d_real[p * stride + r];
          result.d_imag[p * stride + r] = first.d_imag[p * stride + r];
        }
        set_dense_intensity(batch, r, v.geometry.q_squared_and_derivatives(batch.hkl[r]), first.values.real[r],
                            first.values.imag[r], result, selection);
      });
}

std::expected<StructureFactorDenseResult, Error> calculate_structure_factor_dense(const UnitCell& cell,
                                                                                  const SpaceGroup& space_group,
                                                                                  const StructureFactorBatch& batch) {
  return calculate_structure_factor_selected_with_context(cell, space_group, batch, execution::ExecutionContext{},
                                                          std::nullopt);
}

std::expected<StructureFactorJvpResult, Error> calculate_structure_factor_jvp_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    std::span<const double> tangent, const execution::ExecutionContext& context) try {
  auto validated = validate(cell, space_group, batch);
  if (!validated) return std::unexpected(validated.error());
  const ValidatedStructure& v = *validated;
  // The length is checked before any reflection, because the evaluation indexes the tangent up to
  // the scale's entry without further checks.
  if (tangent.size() != structure_parameter_count(v.site_count)) {
    return std::unexpected(Error::of(Kind::TangentLengthMismatch));
  }
  if (!all_finite(tangent)) return std::unexpected(Error::of(Kind::NonFinite));
  const std::size_t count = batch.hkl.size();
  StructureFactorJvpResult result = empty_jvp(count);
  for_each_reflection(context, count, [&](std::size_t r) { evaluate_jvp_reflection(v, r, tangent, result); });
  return result;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::out_of_memory());
}

namespace {

// Where a reflection's addends to the intensity gradient lie in its row of
// the addend block, in the order the gradient takes them: cell parameter p
// the share of each site in site order, then the correction's (n + 1 from
// p·(n + 1)); every later gradient element e one addend, at e + 6n.
struct VjpRow {
  // With two sites, each cell parameter takes 3 slots, so the six fill 0–17. Element 6, the first
  // coordinate, follows at 6 + 12 = 18, and the scale, element 16, at 28. The width is then 29, in
  // general 11n + 7.
  std::size_t sites = 0;
  std::size_t cell(std::size_t p) const { return p * (sites + 1); }
  std::size_t single(std::size_t element) const { return element + 6 * sites; }
  std::size_t width() const { return single(structure_parameter_count(sites) - 1) + 1; }
};

// Addends a block of reflections holds at most (4 MiB), unless one
// reflection alone has more.
constexpr std::size_t kVjpBlockAddends = std::size_t{1} << 19;

// Addends from which a block's sums are shared out over the context: below
// it they take less time than handing them out.
constexpr std::size_t kParallelSumAddends = std::size_t{1} << 16;

// Reflection r's values, and its addends to the gradient in `row`, each
// formed as a sum onto the gradient would form it. `scratch` has room for
// every site.
void evaluate_vjp_reflection(const ValidatedStructure& v, std::span<const double> weights, std::size_t r,
                             std::vector<SiteVjpEvaluation>& scratch, StructureFactorValues& values, double* row) {
  const StructureFactorBatch& batch = v.batch;
  const std::size_t n = v.site_count;
  const VjpRow at{n};
  const Hkl& hkl = batch.hkl[r];
  const auto q2 = v.geometry.q_squared_and_derivatives(hkl);
  const double root = std::sqrt(q2.value);
  CellVector ds{};
  for (std::size_t p = 0; p < 6; ++p) ds[p] = q2.derivatives[p] / (4.0 * root);
  const CellTerms cell_terms{true, q2.derivatives};
  // Clearing keeps the capacity reserved by the caller, so filling the list for up to n sites
  // allocates nothing.
  scratch.clear();
  double re = 0.0;
  double im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const SymmetryTerms t = symmetry_terms(v, i, hkl, cell_terms, q2.value);
    const SiteShare x = site_share(v, r, i, t);
    const double o = batch.occupancy[i];
    // Sites are kept for a second pass, because every gradient addend is multiplied by the
    // complete re and im, known only after the last site.
    scratch.push_back({t, x.f_real, x.f_imag, x.g_real, x.g_imag, x.re, x.im, o * x.re, o * x.im});
    re += o * x.re;
    im += o * x.im;
  }
  set_values(values, batch, r, q2.value, root * 0.5, re, im);
  const double w = weights[r];
  const double m = static_cast<double>(batch.multiplicity[r]);
  const double k = batch.scale;
  const double c = batch.correction[r];
  // The factor shared by all addends that come through F: the weight times 2·m·k·c, the part of
  // the intensity's derivative that stands before re·∂re + im·∂im.
  const double big_d = w * 2.0 * m * k * c;
  for (std::size_t i = 0; i < n; ++i) {
    const SiteVjpEvaluation& e = scratch[i];
    const SiteShare x{e.f_real, e.f_imag, e.g_real, e.g_imag, e.re, e.im};
    const double o = batch.occupancy[i];
    for (std::size_t p = 0; p < 6; ++p) {
      const auto d = cell_share(x, e.terms, p, ds[p]);
      row[at.cell(p) + i] = big_d * o * (re * d[0] + im * d[1]);
    }
    for (std::size_t cc = 0; cc < 3; ++cc) {
      const auto d = coordinate_share(x, e.terms, cc);
      row[at.single(6 + 3 * i + cc)] = big_d * o * (re * d[0] + im * d[1]);
    }
    const double overlap = re * e.re + im * e.im;
    row[at.single(6 + 3 * n + i)] = big_d * overlap;
    // Taken away from the gradient; anisotropic sites take nothing.
    row[at.single(6 + 4 * n + i)] = batch.anisotropic_mask[i] ? 0.0 : big_d * kTwoPiSquared * q2.value * o * overlap;
  }
  const double squared = im * im + re * re;
  for (std::size_t p = 0; p < 6; ++p) {
    // The correction's own change with q² belongs to no site, so it takes the extra slot after the
    // n site shares.
    row[at.cell(p) + n] = q2.derivatives[p] * (k * w * m * batch.d_correction_d_q_squared[r] * squared);
  }
  row[at.single(6 + 5 * n)] = squared * w * m * c;
}

}  // namespace

std::expected<StructureFactorVjpResult, Error> calculate_structure_factor_intensity_vjp_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    std::span<const double> weights, const execution::ExecutionContext& context) try {
  auto validated = validate(cell, space_group, batch);
  if (!validated) return std::unexpected(validated.error());
  const ValidatedStructure& v = *validated;
  const std::size_t count = batch.hkl.size();
  // Each reflection reads one weight without a bounds check, so the lengths must agree before
  // evaluation starts.
  if (weights.size() != count) return std::unexpected(Error::of(Kind::ReverseWeightLengthMismatch));
  if (!all_finite(weights)) return std::unexpected(Error::of(Kind::NonFinite));
  const std::size_t n = v.site_count;
  const std::size_t params = structure_parameter_count(n);
  const VjpRow at{n};
  // The gradient is summed in reflection order: the reflections of a block
  // are evaluated apart (by chunks on the context), then every element adds
  // the block's addends in the order one pass would, so that each element is
  // the same sum, bit for bit, for every worker count.
  if (n > (std::numeric_limits<std::size_t>::max() - 7) / 11) {
    return std::unexpected(Error::of(Kind::AllocationOverflow));
  }
  const std::size_t width = at.width();
  // As many rows as fit the addend limit, at least one and no more than there are reflections.
  // With two sites, 524288 / 29 gives 18078 rows. The upper bound is raised to 1 for an empty
  // list, since std::clamp needs it not below the lower one.
  const std::size_t block = std::clamp<std::size_t>(kVjpBlockAddends / width, 1, std::max<std::size_t>(count, 1));
  StructureFactorVjpResult result{empty_values(count), std::vector<double>(params, 0.0), n};
  // The buffer is reused by every block without clearing, which works because each reflection
  // writes all slots of its row, including a zero for the U_iso of anisotropic sites.
  std::vector<double> addends(block * width);
  auto& g = result.gradient;
  for (std::size_t first = 0; first < count; first += block) {
    // The last block may be shorter: 20000 reflections in blocks of 18078 leave 1922 rows for the
    // second.
    const std::size_t rows = std::min(block, count - first);
    // Reflections [begin, end) of the block; false when the scratch list
    // cannot be allocated.
    const bool evaluated = for_each_reflection_chunk(context, rows, [&](std::size_t begin, std::size_t end) {
      // Each chunk has its own scratch list, as chunks may run at the same time. Rows are indexed
      // within the block, but weights and values by the global index first + r.
      std::vector<SiteVjpEvaluation> scratch;
      try {
        scratch.reserve(n);
      } catch (const std::bad_alloc&) {
        return false;
      }
      for (std::size_t r = begin; r < end; ++r) {
        evaluate_vjp_reflection(v, weights, first + r, scratch, result.values, addends.data() + r * width);
      }
      return true;
    });
    if (!evaluated) return std::unexpected(Error::out_of_memory());
    const auto add = [&](std::size_t element) {
      // Starting from the stored sum carries the addition on from the previous block, so the block
      // size does not change the order of the addends. Rounding depends on that order.
      double sum = g[element];
      if (element < 6) {
        for (std::size_t r = 0; r < rows; ++r) {
          const double* row = addends.data() + r * width + at.cell(element);
          // Runs to j = n inclusive, so the correction's addend follows the n site shares of its
          // reflection.
          for (std::size_t j = 0; j <= n; ++j) sum += row[j];
        }
      } else if (element >= 6 + 4 * n && element < 6 + 5 * n) {
        if (batch.anisotropic_mask[element - 6 - 4 * n]) return;
        // The addends were formed without the minus sign of the displacement exponent, so they are
        // subtracted here.
        for (std::size_t r = 0; r < rows; ++r) sum -= addends[r * width + at.single(element)];
      } else {
        for (std::size_t r = 0; r < rows; ++r) sum += addends[r * width + at.single(element)];
      }
      g[element] = sum;
    };
    if (context.workers() > 1 && rows * width >= kParallelSumAddends) {
      // Work is divided by gradient element, not by reflection: each task writes one entry of g
      // and only reads the addends, so no partial sums have to be merged in a varying order.
      context.map_ordered(params, 2, [&](std::size_t element) {
        add(element);
        return 0;
      });
    } else {
      for (std::size_t element = 0; element < params; ++element) add(element);
    }
  }
  return result;
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::out_of_memory());
}

}  // namespace velkarinth::crystallography
