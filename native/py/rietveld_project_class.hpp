// _StoredRietveldProject: a validated CW Rietveld project read from a
// project directory, answering its identity, its CW histograms and the
// checkpoint stored for a histogram. _RietveldRequest.save_project writes
// such a directory.
#pragma once

#include "py/reference.hpp"

namespace velkarinth::py {

PyObject* create_stored_rietveld_project_type(PyObject* module);

}  // namespace velkarinth::py
