// The class _ExecutionPolicy: an immutable execution policy with its worker
// pool, passed as `execution` to the computations that run on the pool.
#pragma once

#include "execution/execution_policy.hpp"
#include "py/reference.hpp"

namespace velkarinth::py {

PyObject* create_execution_policy_type(PyObject* module);

// An `execution` argument: the policy of an _ExecutionPolicy object, valid
// while the call runs (the caller holds the object).
struct ExecutionPolicyArgument {
  const execution::ExecutionPolicy* policy = nullptr;
};
bool convert(PyObject* argument, const char* parameter, ExecutionPolicyArgument& out);

}  // namespace velkarinth::py
