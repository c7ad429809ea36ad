// Borrow checks of native objects held by Python. Every method holds shared
// access to its object for the whole call, also while the interpreter lock
// is released; a method that changes the object takes exclusive access. A
// conflicting use raises RuntimeError "Already borrowed" at once, without
// waiting. The state is read and changed only with the interpreter lock
// held, so plain counters suffice.
#pragma once

#include <array>
#include <optional>
#include <tuple>
#include <utility>

#include "py/binding.hpp"
#include "py/errors.hpp"
#include "py/native_class.hpp"

namespace velkarinth::py {

class BorrowState {
 public:
  bool is_shared() const { return shared_ > 0; }
  bool is_exclusive() const { return exclusive_; }

 private:
  friend class SharedBorrow;
  friend class ExclusiveBorrow;
  long shared_ = 0;
  bool exclusive_ = false;
};

class SharedBorrow {
 public:
  // Empty with RuntimeError set while the object is borrowed exclusively.
  static std::optional<SharedBorrow> take(BorrowState& state) {
    if (state.exclusive_) {
      raise_runtime_error("Already borrowed");
      return std::nullopt;
    }
    ++state.shared_;
    return SharedBorrow(state);
  }
  SharedBorrow(SharedBorrow&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  SharedBorrow& operator=(SharedBorrow&&) = delete;
  ~SharedBorrow() {
    if (state_ != nullptr) --state_->shared_;
  }

 private:
  explicit SharedBorrow(BorrowState& state) : state_(&state) {}
  BorrowState* state_;
};

class ExclusiveBorrow {
 public:
  // Empty with RuntimeError set while any other borrow is held.
  static std::optional<ExclusiveBorrow> take(BorrowState& state) {
    if (state.exclusive_ || state.shared_ > 0) {
      raise_runtime_error("Already borrowed");
      return std::nullopt;
    }
    state.exclusive_ = true;
    return ExclusiveBorrow(state);
  }
  ExclusiveBorrow(ExclusiveBorrow&& other) noexcept : state_(std::exchange(other.state_, nullptr)) {}
  ExclusiveBorrow(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(const ExclusiveBorrow&) = delete;
  ExclusiveBorrow& operator=(ExclusiveBorrow&&) = delete;
  ~ExclusiveBorrow() {
    if (state_ != nullptr) state_->exclusive_ = false;
  }

 private:
  explicit ExclusiveBorrow(BorrowState& state) : state_(&state) {}
  BorrowState* state_;
};

// Methods that change their object: Impl(Native&, arguments...), where
// Native holds a BorrowState `borrow`. The exclusive borrow is taken after
// the argument count is checked and before the arguments are converted, so
// that a conflicting use is reported whatever the arguments.
template <const Signature& S, class Native, auto Impl>
PyObject* exclusive_method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  using Traits = detail::BoundImplementation<decltype(Impl)>;
  try {
    std::array<PyObject*, Traits::arity> slots{};
    if (!bind_arguments(S, args, nargs, kwnames, slots.data())) return nullptr;
    Native& native = native_of<Native>(self);
    const auto borrow = ExclusiveBorrow::take(native.borrow);
    if (!borrow) return nullptr;
    typename Traits::Arguments values{};
    if (!detail::convert_all<S>(slots.data(), values, std::make_index_sequence<Traits::arity>{})) return nullptr;
    return std::apply([&native](auto&... a) { return Impl(native, a...); }, values);
  } catch (abi::__forced_unwind&) {
    throw;
  } catch (...) {
    return raise_from_native_exception();
  }
}

template <const Signature& S, class Native, auto Impl>
FunctionRow exclusive_method_row(const char* description) {
  return {&S, description, detail::as_method_pointer(&exclusive_method_entry<S, Native, Impl>),
          METH_FASTCALL | METH_KEYWORDS};
}

}  // namespace velkarinth::py
