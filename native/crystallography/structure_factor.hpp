// Structure factors of a crystal structure in a space group: the batch of
// per-call inputs, its validation, and F, |F|² and the powder intensity of
// every reflection, computed in chunks of reflections on the execution
// context's pool. Every site is expanded to its full orbit (no centring or
// inversion shortcut), so special positions contribute each image once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "crystallography/cell.hpp"
#include "crystallography/space_group.hpp"
#include "crystallography/structure_factor_error.hpp"
#include "crystallography/symmetry_error.hpp"
#include "execution/execution_policy.hpp"

namespace velkarinth::crystallography {

// A read-only view of the caller's lists for one call. R reflections, N
// asymmetric sites; scattering lists are reflection-major (site i of
// reflection r at r·N + i).
struct StructureFactorBatch {
  std::span<const Hkl> hkl;
  std::span<const std::size_t> multiplicity;
  std::span<const std::array<double, 3>> fractional_xyz;
  std::span<const double> occupancy;
  std::span<const double> u_iso_angstrom2;
  // True: the site uses its tensor and its U_iso is ignored (but must be finite).
  std::span<const bool> anisotropic_mask;
  // (U11, U22, U33, U23, U13, U12) in Å², CIF convention.
  std::span<const std::array<double, 6>> u_aniso_cif_angstrom2;
  std::span<const double> scattering_real;
  std::span<const double> scattering_imag;
  std::span<const double> d_scattering_real_d_s;  // s = sin θ/λ in Å⁻¹
  std::span<const double> d_scattering_imag_d_s;
  std::span<const double> correction;
  std::span<const double> d_correction_d_q_squared;  // q² in Å⁻²
  double scale = 1.0;
  double coordinate_tolerance = 1e-4;
};

struct ValidatedStructure {
  ExpandedSites expanded;
  // Images of site i are those from site_offsets[i] up to site_offsets[i + 1].
  std::vector<std::size_t> site_offsets;
  StructureFactorBatch batch;
  CellGeometry geometry;
  Matrix3 reciprocal_metric;
  double volume;
  std::size_t site_count;
  std::array<double, 3> reciprocal_axis_lengths;
  // Row m: the six cell derivatives of |a*_m|; zeros without anisotropic sites.
  std::array<CellVector, 3> reciprocal_axis_length_derivatives;
};

// Six lists of R doubles; entry r belongs to reflection r.
struct StructureFactorValues {
  std::vector<double> real;
  std::vector<double> imag;
  std::vector<double> squared_modulus;
  std::vector<double> intensity;  // |F|²·(multiplicity·scale·correction)
  std::vector<double> q_squared_inverse_angstrom2;
  std::vector<double> s_inverse_angstrom;
};

// The batch checked against the cell and group, its sites expanded. Running
// out of memory throws std::bad_alloc, which each calculation maps to
// AllocationOverflow.
std::expected<ValidatedStructure, StructureFactorBatchError> validate(const UnitCell& cell,
                                                                      const SpaceGroup& space_group,
                                                                      const StructureFactorBatch& batch);

std::expected<StructureFactorValues, StructureFactorBatchError> calculate_structure_factor_values_with_context(
    const UnitCell& cell, const SpaceGroup& space_group, const StructureFactorBatch& batch,
    const execution::ExecutionContext& context);

// The values of several batches, each exactly what
// calculate_structure_factor_values_with_context gives it. Batches whose F
// is the first batch's (see shares_amplitudes) take F from its evaluation and
// form only their intensities, in the same reflection chunks.
std::vector<std::expected<StructureFactorValues, StructureFactorBatchError>>
calculate_structure_factor_values_shared(const UnitCell& cell, const SpaceGroup& space_group,
                                         std::span<const StructureFactorBatch> batches,
                                         const execution::ExecutionContext& context);

// Whether `b` gives the F of `a` (and its parameter derivatives) at every
// reflection: every list equal bit for bit but the multiplicities, the
// corrections and the scale, which enter only the intensity.
bool shares_amplitudes(const StructureFactorBatch& a, const StructureFactorBatch& b);

// The checks of `validate` on the batch's own lists (lengths, finiteness,
// physical values) after the cell and metric and before the site expansion:
// for a batch that shares the amplitudes of a valid one, its whole
// validation.
std::expected<void, StructureFactorBatchError> check_batch(const StructureFactorBatch& batch);

void evaluate_value_reflection(const ValidatedStructure& validated, std::size_t reflection,
                               StructureFactorValues& values);
void set_values(StructureFactorValues& values, const StructureFactorBatch& batch, std::size_t reflection,
                double q_squared, double s, double real, double imag);
StructureFactorValues empty_values(std::size_t count);
// True when no value is infinite or NaN.
bool all_finite(std::span<const double> values);

// Reflection chunks shared by the value, selected and forward calculators:
// max(16, ⌈R/64⌉) reflections each, never more than 64 chunks.
struct ReflectionChunks {
  std::size_t length;
  std::size_t count;
};
ReflectionChunks reflection_chunks(std::size_t reflection_count);

// evaluate(begin, end) for the reflection chunks [begin, end) of `count`
// reflections on the context, or once over all of them on one worker or
// with a single chunk; false when any call returned false. Each call writes
// only its reflections' slots of the caller's result, so the chunks share it
// without copies.
template <class Evaluate>
bool for_each_reflection_chunk(const execution::ExecutionContext& context, std::size_t count, Evaluate&& evaluate) {
  const ReflectionChunks chunks = reflection_chunks(count);
  if (context.workers() == 1 || chunks.count < 2) return evaluate(std::size_t{0}, count);
  const auto done = context.map_ordered(chunks.count, 2, [&](std::size_t m) -> bool {
    return evaluate(m * chunks.length, std::min(count, (m + 1) * chunks.length));
  });
  return std::find(done.begin(), done.end(), false) == done.end();
}

// evaluate(r) for every reflection r, by chunks on the context.
template <class Evaluate>
void for_each_reflection(const execution::ExecutionContext& context, std::size_t count, Evaluate&& evaluate) {
  for_each_reflection_chunk(context, count, [&](std::size_t begin, std::size_t end) {
    for (std::size_t r = begin; r < end; ++r) evaluate(r);
    return true;
  });
}

// The calculation of `batches` where those sharing the first one's amplitudes
// take them from it: separate(b) is one batch's own calculation, allocate(b)
// its sized result, evaluate(v, r, result) reflection r of the first batch
// and form(v, b, r, first, result) reflection r of another from the first's
// (v being the first's validated structure).
// Batch k's result is what separate(batches[k]) returns; the list is empty
// only when it cannot be allocated.
template <class Result, class Separate, class Allocate, class Evaluate, class Form>
std::vector<std::expected<Result, StructureFactorBatchError>> calculate_sharing_amplitudes(
    const UnitCell& cell, const SpaceGroup& space_group, std::span<const StructureFactorBatch> batches,
    const execution::ExecutionContext& context, Separate&& separate, Allocate&& allocate, Evaluate&& evaluate,
    Form&& form) {
  using Outcome = std::expected<Result, StructureFactorBatchError>;
  const auto out_of_memory = StructureFactorBatchError::out_of_memory();
  std::vector<Outcome> results;
  try {
    results.reserve(batches.size());
  } catch (const std::bad_alloc&) {
    return results;  // no room for the results: none is returned
  }
  if (batches.empty()) return results;
  // Each batch starts in a task of its own: the first is validated and its
  // result sized, one sharing its amplitudes checked and its result sized
  // (a batch sharing the amplitudes of a valid one fails only its own
  // checks), any other calculated whole. Sizing a result writes all of it
  // once, which takes longer than the checks; on a pool the batches' starts
  // then run side by side.
  const std::size_t count = batches.size();
  std::optional<std::expected<ValidatedStructure, StructureFactorBatchError>> first;
  std::vector<std::optional<Outcome>> started;
  std::vector<char> shares;
  try {
    started.resize(count);
    shares.assign(count, 0);
    context.map_ordered(count, 2, [&](std::size_t k) {
      const StructureFactorBatch& batch = batches[k];
      try {
        if (k == 0) {
          first.emplace(validate(cell, space_group, batch));
          started[0].emplace(*first ? allocate(batch) : Outcome(std::unexpected(first->error())));
        } else if (shares_amplitudes(batches.front(), batch)) {
          shares[k] = 1;
          auto checked = check_batch(batch);
          started[k].emplace(checked ? allocate(batch) : Outcome(std::unexpected(checked.error())));
        } else {
          started[k].emplace(separate(batch));
        }
      } catch (const std::bad_alloc&) {
        started[k].emplace(std::unexpected(out_of_memory));
      }
      return 0;
    });
  } catch (const std::bad_alloc&) {
    while (results.size() < count) results.push_back(std::unexpected(out_of_memory));
    return results;
  }
  if (!*started.front()) {
    // No shared result: every batch is calculated alone.
    for (std::size_t k = 0; k < count; ++k) {
      results.push_back(k == 0 || shares[k] ? separate(batches[k]) : std::move(*started[k]));
    }
    return results;
  }
  std::vector<std::size_t> sharing;
  try {
    sharing.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      results.push_back(std::move(*started[k]));
      if (k > 0 && shares[k] && results.back()) sharing.push_back(k);
    }
    Result& shared = *results.front();
    const ValidatedStructure& v = **first;
    for_each_reflection(context, batches.front().hkl.size(), [&](std::size_t r) {
      evaluate(v, r, shared);
      for (const std::size_t k : sharing) form(v, batches[k], r, std::as_const(shared), *results[k]);
    });
  } catch (const std::bad_alloc&) {
    // The shared results are incomplete: each batch fails as it would alone.
    // The list is completed first (within its reserved room), since the
    // failure may come before the first result is in it.
    while (results.size() < count) results.push_back(std::unexpected(out_of_memory));
    results.front() = std::unexpected(out_of_memory);
    for (const std::size_t k : sharing) results[k] = std::unexpected(out_of_memory);
  }
  return results;
}

// h′ = Rᵀ·h, exactly, as doubles: the indices that meet an image's tensor.
std::array<double, 3> rotate_indices(const IntegerRotation& rotation, const Hkl& hkl);
std::array<double, 3> matrix_times_vector(const Matrix3& m, const std::array<double, 3>& v);

// The symmetric displacement tensor U of CIF components (U11, U22, U33, U23,
// U13, U12).
Matrix3 displacement_tensor(const std::array<double, 6>& u);

// One image of an anisotropic site at a reflection: h′ = Rᵀ·h, a = h′ scaled
// by the reciprocal axis lengths, U·a, and the displacement factor
// exp(−2π²·aᵀ·U·a).
struct AnisotropicImage {
  std::array<double, 3> rotated;
  std::array<double, 3> ua;
  double factor;
};
AnisotropicImage anisotropic_image(const Matrix3& tensor, const IntegerRotation& rotation, const Hkl& hkl,
                                   const std::array<double, 3>& reciprocal_axis_lengths);

// 2π and −2π² as the doubles every structure-factor formula uses.
inline constexpr double kTwoPi = 6.283185307179586;
inline constexpr double kMinusTwoPiSquared = -19.739208802178716;

}  // namespace velkarinth::crystallography
