// Request objects of the TOF refinements: Python objects that hold one
// validated native record, never change after construction and are copied
// by every call that takes them in a list, so one object serves many calls
// and threads.
#pragma once

#include <optional>
#include <vector>

#include "py/borrow.hpp"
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

// The records of the objects in list order, each copied under a shared
// borrow; empty with the exception set when a borrow conflicts.
template <class Record>
std::optional<std::vector<Record>> copy_records(const Sequence<RequestArgument<Record>>& objects) {
  std::vector<Record> records;
  records.reserve(objects.values.size());
  for (const RequestArgument<Record>& argument : objects.values) {
    auto& held = native_of<RequestObject<Record>>(argument.object.get());
    const auto borrow = SharedBorrow::take(held.borrow);
    if (!borrow) return std::nullopt;
    records.push_back(held.record);
  }
  return records;
}

}  // namespace velkarinth::py
