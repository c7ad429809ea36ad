// _RietveldRequest: one complete, validated CW Rietveld problem on one
// histogram, built from 49 arguments checked once in a fixed order. Only a
// fixed spectrum and the profile accuracy change afterwards, each under an
// exclusive borrow; refinements and saves read it under a shared one.
#pragma once

#include "py/borrow.hpp"
#include "py/reference.hpp"
#include "workflows/rietveld/rietveld_request.hpp"

namespace velkarinth::py {

struct NativeRietveldRequest {
  // Its calculation options share the execution policy's pool.
  workflows::RietveldRequest request;
  BorrowState borrow;
};

PyObject* create_rietveld_request_type(PyObject* module);

// The request's methods defined beside their work: refine, save_project.
const FunctionRow& rietveld_refine_row();
const FunctionRow& rietveld_save_project_row();

}  // namespace velkarinth::py
