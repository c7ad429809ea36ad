// The class _PreparedReflectionGenerator: one exact space group with the
// settings of bounded reflection generation. Also the `generator` argument
// of the structural classes, which copy its space group.
#pragma once

#include "crystallography/reflection_generation.hpp"
#include "py/binding.hpp"
#include "py/native_class.hpp"

namespace velkarinth::py {

PyObject* create_reflection_generator_type(PyObject* module);

using GeneratorInstance = Instance<crystallography::PreparedReflectionGenerator>;

// A `generator` argument, valid while the call runs (the caller holds it).
struct GeneratorArgument {
  const crystallography::PreparedReflectionGenerator* generator = nullptr;
};
bool convert(PyObject* argument, const char* parameter, GeneratorArgument& out);

// The structure-factor methods of the class (reflection_generator_structure_factors.cpp).
extern const FunctionRow structure_factor_values_row;
extern const FunctionRow structure_factor_dense_row;

}  // namespace velkarinth::py
