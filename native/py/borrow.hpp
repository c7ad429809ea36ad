// Borrow checks of native objects held by Python. Every method holds shared
// access to its object for the whole call, also while the interpreter lock
// is released; a method that changes the object takes exclusive access. A
// conflicting use raises RuntimeError "Already borrowed" at once, without
// waiting. The state is read and changed only with the interpreter lock
// held, so plain counters suffice.
#pragma once

#include <optional>
#include <utility>

#include "py/errors.hpp"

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

}  // namespace velkarinth::py
