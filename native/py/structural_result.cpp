/*
 * Turns the engine's structural results into Python tuples, moving their buffers into arrays
 * rather than copying them. The dense, forward and reverse builders each get the pattern pair from
 * the same pattern builder and put their own arrays after it. Ownership stays in Ref holders until
 * tuple_of, so an early return releases whatever was already built.
 */
#include "py/structural_result.hpp"

#include <vector>

#include "py/accumulation_result.hpp"
#include "py/arrays.hpp"
#include "py/class_support.hpp"

namespace velkarinth::py {

PyObject* structural_pattern_to_numpy(engine::StructuralPatternResult&& result) {
  auto& factors = result.structure_factors;
  std::vector<Ref> reflections;
  reflections.emplace_back(adopt_array(std::move(factors.real)));
  reflections.emplace_back(adopt_array(std::move(factors.imag)));
  reflections.emplace_back(adopt_array(std::move(factors.squared_modulus)));
  reflections.emplace_back(adopt_array(std::move(factors.intensity)));
  reflections.emplace_back(adopt_array(std::move(factors.q_squared_inverse_angstrom2)));
  reflections.emplace_back(adopt_array(std::move(factors.s_inverse_angstrom)));
  reflections.emplace_back(adopt_array(std::move(result.d_spacing_angstrom)));
  reflections.emplace_back(adopt_array(std::move(result.two_theta_deg)));
  std::vector<Ref> pair;
  pair.emplace_back(accumulation_to_numpy(std::move(result.accumulation)));
  // Stops before the second tuple is made, so the error of the failed accumulation is the one that
  // stands.
  if (!pair.back()) return nullptr;
  pair.emplace_back(tuple_of(reflections));
  return tuple_of(pair);
}

PyObject* structural_pattern_dense_to_numpy(engine::StructuralPatternDenseResult&& result) {
  // Read while result.pattern is still whole, since it is moved away below.
  const std::size_t samples = result.pattern.accumulation.sample_count;
  std::vector<Ref> items;
  // Built first but placed last in the tuple. With 3 parameters and 100 samples the flat buffer
  // becomes 3 rows of 100.
  Ref jacobian(derivative_matrix(result.parameter_count, samples, std::move(result.jacobian)));
  if (!jacobian) return nullptr;
  items.emplace_back(structural_pattern_to_numpy(std::move(result.pattern)));
  if (!items.back()) return nullptr;
  items.push_back(std::move(jacobian));
  return tuple_of(items);
}

PyObject* structural_pattern_jvp_to_numpy(engine::StructuralPatternJvpResult&& result) {
  std::vector<Ref> items;
  items.emplace_back(structural_pattern_to_numpy(std::move(result.pattern)));
  if (!items.back()) return nullptr;
  items.emplace_back(adopt_array(std::move(result.pattern_tangent)));
  items.emplace_back(adopt_array(std::move(result.intensity_tangent)));
  items.emplace_back(adopt_array(std::move(result.two_theta_tangent)));
  return tuple_of(items);
}

PyObject* structural_pattern_vjp_to_numpy(engine::StructuralPatternVjpResult&& result) {
  std::vector<Ref> items;
  items.emplace_back(structural_pattern_to_numpy(std::move(result.pattern)));
  if (!items.back()) return nullptr;
  items.emplace_back(adopt_array(std::move(result.gradient)));
  return tuple_of(items);
}

}  // namespace velkarinth::py
