// The CW Rietveld area of the module: its classes in their order.
#include "py/cancellation_class.hpp"
#include "py/refinement_bindings.hpp"
#include "py/registry.hpp"
#include "py/rietveld_model_classes.hpp"
#include "py/rietveld_project_class.hpp"
#include "py/rietveld_request_class.hpp"
#include "py/rietveld_result_class.hpp"

namespace velkarinth::py {

// The chain stops at the first class that fails, leaving its exception set and the classes before
// it in the module. add_class appends each name as it goes, so this order is also their order in
// __all__.
bool register_rietveld(PyObject* module) {
  return add_class(module, create_rietveld_phase_type) && add_class(module, create_rietveld_background_type) &&
         add_class(module, create_rietveld_constraint_type) && add_class(module, create_rietveld_request_type) &&
         add_class(module, create_rietveld_cancellation_type) && add_class(module, create_rietveld_checkpoint_type) &&
         add_class(module, create_stored_rietveld_project_type) && add_class(module, create_rietveld_result_type);
}

}  // namespace velkarinth::py
