// The classes _PreparedXrayScattering and _PreparedNeutronScattering:
// per-site species resolved once, evaluated on vectors of s = sin θ/λ.
#pragma once

#include "py/reference.hpp"

namespace velkarinth::py {

PyObject* create_xray_scattering_type(PyObject* module);
PyObject* create_neutron_scattering_type(PyObject* module);

}  // namespace velkarinth::py
