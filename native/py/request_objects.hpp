// Request objects of the TOF refinements: Python objects that hold one
// validated native record, never change after construction and are copied
// by every call that takes them in a list, so one object serves many calls
// and threads.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "py/borrow.hpp"
#include "py/class_support.hpp"
#include "py/converters.hpp"
#include "py/native_class.hpp"

namespace velkarinth::py {

template <class Record>
struct RequestObject {
  Record record;
  BorrowState borrow;
};

// One list element: the object, held for the call. Each record type has its
// own converter, which checks the class.
template <class Record>
struct RequestArgument {
  Ref object;
};

template <class Record>
const Record& record_of(PyObject* self) {
  return native_of<RequestObject<Record>>(self).record;
}

template <class Record>
PyObject* new_request_object(PyTypeObject* type, Record&& record) {
  return create_instance(type, RequestObject<Record>{std::move(record), {}});
}

// An element of `type`, else the argument TypeError naming `type_name`.
template <class Record>
bool convert_request(PyObject* argument, const char* parameter, PyTypeObject* type, const char* type_name,
                     RequestArgument<Record>& out) {
  if (!is_instance_argument(argument, parameter, type, type_name)) return false;
  out.object = Ref::borrow(argument);
  return true;
}

// The record of the object, copied under a shared borrow; empty with the
// exception set when the borrow conflicts.
template <class Record>
std::optional<Record> copy_record(const RequestArgument<Record>& argument) {
  auto& held = native_of<RequestObject<Record>>(argument.object.get());
  const auto borrow = SharedBorrow::take(held.borrow);
  if (!borrow) return std::nullopt;
  return held.record;
}

// The records of the objects in list order.
template <class Record>
std::optional<std::vector<Record>> copy_records(const Sequence<RequestArgument<Record>>& objects) {
  std::vector<Record> records;
  records.reserve(objects.values.size());
  for (const RequestArgument<Record>& argument : objects.values) {
    auto record = copy_record(argument);
    if (!record) return std::nullopt;
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace velkarinth::py
