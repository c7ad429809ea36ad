// Python tuples of the structural engine's results: the pattern pair
// (accumulation tuple, eight per-reflection arrays) and the dense, forward
// and reverse results built on it. Each consumes the result (its buffers are
// adopted, not copied) and returns the whole tuple or null with ValueError.
#pragma once

#include "engine/structural_pattern.hpp"
#include "engine/structural_pattern_derivatives.hpp"
#include "py/reference.hpp"

namespace velkarinth::py {

// (A, R): A the accumulation tuple; R real F, imaginary F, |F|², integrated
// intensity, q², s, d and 2θ per reflection.
PyObject* structural_pattern_to_numpy(engine::StructuralPatternResult&& result);
// ((A, R), J) with J of shape (rows, samples).
PyObject* structural_pattern_dense_to_numpy(engine::StructuralPatternDenseResult&& result);
// ((A, R), pattern tangent, intensity tangent, position tangent).
PyObject* structural_pattern_jvp_to_numpy(engine::StructuralPatternJvpResult&& result);
// ((A, R), gradient).
PyObject* structural_pattern_vjp_to_numpy(engine::StructuralPatternVjpResult&& result);

}  // namespace velkarinth::py
