// The accumulation tuple: (values, support starts, support offsets, local
// derivatives, global Jacobian) as NumPy arrays adopting the native buffers.
#pragma once

#include "profiles/accumulation.hpp"
#include "py/reference.hpp"

namespace velkarinth::py {

// Consumes the accumulation; null with ValueError set when its parts do not
// fit together (every native buffer is freed then).
PyObject* accumulation_to_numpy(profiles::Accumulation&& accumulation);

}  // namespace velkarinth::py
