// The cancellation classes Python shares with a refinement that runs with the
// interpreter lock released: each object holds one CancellationToken, whose
// first reason wins; `request` and `reason` work from any thread, also while
// the refinement checks the token.
#pragma once

#include "py/reference.hpp"
#include "workflows/refinement/cancellation.hpp"

namespace velkarinth::py {

// The classes differ only in name, documentation and the refinements that
// accept them.
enum class CancellationClass { TofLeBail, Rietveld };

PyObject* create_tof_lebail_cancellation_type(PyObject* module);
// _RietveldCancellation: CW Rietveld and Pawley refinements.
PyObject* create_rietveld_cancellation_type(PyObject* module);

// A `cancellation` argument of one class: a handle to the object's token
// (shared, not copied), valid beyond the call.
template <CancellationClass Class>
struct CancellationArgument {
  workflows::CancellationToken token;
};
bool convert(PyObject* argument, const char* parameter, CancellationArgument<CancellationClass::TofLeBail>& out);
bool convert(PyObject* argument, const char* parameter, CancellationArgument<CancellationClass::Rietveld>& out);

using TofLeBailCancellationArgument = CancellationArgument<CancellationClass::TofLeBail>;
using RietveldCancellationArgument = CancellationArgument<CancellationClass::Rietveld>;

}  // namespace velkarinth::py
