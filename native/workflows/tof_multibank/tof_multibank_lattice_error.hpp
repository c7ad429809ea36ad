// TofMultiBankLatticeError: the one error of unit cells shared by several
// TOF banks (their checks, packing, least-squares block and application).
// Wrapped multi-bank, lattice and runtime errors show their own message.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "execution/resource_failure.hpp"
#include "workflows/lattice/lattice_error.hpp"
#include "workflows/refinement/runtime_error.hpp"
#include "workflows/tof_multibank/tof_multibank_error.hpp"

namespace velkarinth::workflows {

class TofMultiBankLatticeError {
 public:
  enum class Kind {
    MultiBank,     // TofMultiBankError
    Lattice,       // LatticeError
    InvalidInput,  // the rule's fixed text
    InvalidOptions,
    LinearSolveFailed,
    Message,       // a text shown as it is
    AllocationOverflow,
    Runtime,       // RuntimeError
    InternalArrayInvariant,
  };

  static TofMultiBankLatticeError multi_bank(TofMultiBankError error) {
    return wrap(Kind::MultiBank, std::move(error));
  }
  static TofMultiBankLatticeError lattice(LatticeError error) { return wrap(Kind::Lattice, std::move(error)); }
  static TofMultiBankLatticeError invalid_input(std::string_view text) {
    return TofMultiBankLatticeError(Kind::InvalidInput, text);
  }
  static TofMultiBankLatticeError text(std::string message) { return wrap(Kind::Message, std::move(message)); }
  static TofMultiBankLatticeError runtime(RuntimeError error) { return wrap(Kind::Runtime, std::move(error)); }
  // The payload-free kinds.
  static TofMultiBankLatticeError of_kind(Kind kind) { return TofMultiBankLatticeError(kind); }
  // AllocationOverflow, its message too, when the allocation itself failed.
  static TofMultiBankLatticeError out_of_memory() {
    TofMultiBankLatticeError error(Kind::AllocationOverflow);
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  // The fixed text of InvalidInput, else empty.
  std::string_view text() const { return text_; }
  const TofMultiBankError* multi_bank_error() const { return std::get_if<TofMultiBankError>(&inner_); }
  const LatticeError* lattice_error() const { return std::get_if<LatticeError>(&inner_); }
  const RuntimeError* runtime_error() const { return std::get_if<RuntimeError>(&inner_); }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_ || execution::is_resource_failure(inner_); }

  friend bool operator==(const TofMultiBankLatticeError&, const TofMultiBankLatticeError&) = default;

 private:
  explicit TofMultiBankLatticeError(Kind kind, std::string_view text = {}) : kind_(kind), text_(text) {}
  template <typename Inner>
  static TofMultiBankLatticeError wrap(Kind kind, Inner inner) {
    TofMultiBankLatticeError out(kind);
    out.inner_ = std::move(inner);
    return out;
  }

  Kind kind_;
  std::string_view text_;  // always a string literal
  std::variant<std::monostate, TofMultiBankError, LatticeError, std::string, RuntimeError> inner_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::workflows
