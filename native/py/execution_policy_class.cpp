/*
 * Exposes the native ExecutionPolicy as a Python class and lets other bindings accept its
 * instances as arguments. Creating the type stores the class in policy_type, and convert checks
 * arguments against it, so until then convert refuses every object. The native policy lives inside
 * the Python instance, and methods and converted arguments refer to it there.
 */
#include "py/execution_policy_class.hpp"

#include <cstdint>
#include <optional>

#include "py/binding.hpp"
#include "py/native_class.hpp"

namespace velkarinth::py {

namespace {

using execution::ExecutionPolicy;

// The class object, kept for argument checks once the module has created it.
PyTypeObject* policy_type = nullptr;

constexpr Parameter kConstructorParameters[] = {{"threads"}, {"minimum_parallel_tasks"}};
constexpr Signature kConstructor{"_ExecutionPolicy", kConstructorParameters};

// An absent thread count is passed on as an empty optional, leaving its meaning to
// ExecutionPolicy::create. The Python object is made only after that succeeds, so no instance
// exists around a refused policy.
PyObject* create_policy(PyTypeObject* type, std::optional<std::uint64_t> threads, std::uint64_t minimum) {
  auto policy = ExecutionPolicy::create(threads, minimum);
  if (!policy) return raise_error(policy.error());
  return create_instance(type, std::move(*policy));
}

constexpr Parameter kWorkerCountParameters[] = {{"task_count"}};
constexpr Signature kWorkerCount{"worker_count", kWorkerCountParameters, "_ExecutionPolicy"};

PyObject* worker_count(Instance<ExecutionPolicy>& self, std::uint64_t task_count) {
  return PyLong_FromSize_t(self.native.worker_count(task_count));
}

PyObject* resolved_budget(PyObject* self, void*) {
  return PyLong_FromSize_t(native_of<ExecutionPolicy>(self).workers());
}

}  // namespace

PyObject* create_execution_policy_type(PyObject*) {
  static const FunctionRow worker_count_row =
      method_row<kWorkerCount, Instance<ExecutionPolicy>, worker_count>("");
  // The type keeps pointers to the method and property tables, so they are static and outlive this
  // call. The slots and the spec are read only while the type is being created and can be local.
  static PyMethodDef methods[] = {method_definition(worker_count_row), {nullptr, nullptr, 0, nullptr}};
  static PyGetSetDef properties[] = {
      {"resolved_budget", resolved_budget, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(&constructor_entry<kConstructor, create_policy>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(&destroy_instance<ExecutionPolicy>)},
      {Py_tp_doc, const_cast<char*>(docstring(
                      kConstructor, "Persistent native execution policy shared by prepared Python operations."))},
      {Py_tp_methods, methods},
      {Py_tp_getset, properties},
      {0, nullptr},
  };
  PyType_Spec spec = {"velkarinth._core._ExecutionPolicy", sizeof(Instance<ExecutionPolicy>), 0,
                      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
  PyObject* type = PyType_FromSpec(&spec);
  if (type != nullptr) {
    // Creating the type again releases the class kept before. The stored pointer holds its own
    // reference beside the one returned, so the class stays alive for convert even if the module
    // lets go of it.
    Py_XDECREF(reinterpret_cast<PyObject*>(policy_type));
    policy_type = reinterpret_cast<PyTypeObject*>(Py_NewRef(type));
  }
  return type;
}

bool convert(PyObject* argument, const char* parameter, ExecutionPolicyArgument& out) {
  // The null test comes first because PyObject_TypeCheck needs a real type. Instances of subtypes
  // would pass as well.
  if (policy_type == nullptr || !PyObject_TypeCheck(argument, policy_type)) {
    raise_cannot_cast(parameter, argument, "_ExecutionPolicy");
    return false;
  }
  // Borrows the policy inside the argument without adding a reference, so the pointer is valid
  // only while the Python object is alive.
  out.policy = &native_of<ExecutionPolicy>(argument);
  return true;
}

}  // namespace velkarinth::py
