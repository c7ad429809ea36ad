// TofMultiBankGeometryError: the one error of the joint TOF geometry
// refinement (its options and input, normal system, step, diagnostics, run,
// checkpoint and project state). Wrapped lattice, instrument, multi-bank and
// runtime errors show their own message.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "execution/resource_failure.hpp"
#include "workflows/refinement/runtime_error.hpp"
#include "workflows/tof_multibank/tof_multibank_error.hpp"
#include "workflows/tof_multibank/tof_multibank_instrument_error.hpp"
#include "workflows/tof_multibank/tof_multibank_lattice_error.hpp"

namespace velkarinth::workflows {

class TofMultiBankGeometryError {
 public:
  enum class Kind {
    Lattice,     // TofMultiBankLatticeError
    Instrument,  // TofMultiBankInstrumentError
    MultiBank,   // TofMultiBankError
    InvalidOptions,
    LinearSolveFailed,
    Checkpoint,  // the checkpoint rule's fixed text
    AllocationOverflow,
    Runtime,     // RuntimeError
    InternalArrayInvariant,
  };

  static TofMultiBankGeometryError lattice(TofMultiBankLatticeError error) {
    return wrap(Kind::Lattice, std::move(error));
  }
  static TofMultiBankGeometryError instrument(TofMultiBankInstrumentError error) {
    return wrap(Kind::Instrument, std::move(error));
  }
  static TofMultiBankGeometryError multi_bank(TofMultiBankError error) {
    return wrap(Kind::MultiBank, std::move(error));
  }
  static TofMultiBankGeometryError checkpoint(std::string_view text) {
    return TofMultiBankGeometryError(Kind::Checkpoint, text);
  }
  static TofMultiBankGeometryError runtime(RuntimeError error) { return wrap(Kind::Runtime, std::move(error)); }
  // The payload-free kinds.
  static TofMultiBankGeometryError of_kind(Kind kind) { return TofMultiBankGeometryError(kind); }
  // AllocationOverflow, its message too, when the allocation itself failed.
  static TofMultiBankGeometryError out_of_memory() {
    TofMultiBankGeometryError error(Kind::AllocationOverflow);
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  // The fixed text of Checkpoint, else empty.
  std::string_view text() const { return text_; }
  const TofMultiBankLatticeError* lattice_error() const { return std::get_if<TofMultiBankLatticeError>(&inner_); }
  const TofMultiBankInstrumentError* instrument_error() const {
    return std::get_if<TofMultiBankInstrumentError>(&inner_);
  }
  const TofMultiBankError* multi_bank_error() const { return std::get_if<TofMultiBankError>(&inner_); }
  const RuntimeError* runtime_error() const { return std::get_if<RuntimeError>(&inner_); }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_ || execution::is_resource_failure(inner_); }

  friend bool operator==(const TofMultiBankGeometryError&, const TofMultiBankGeometryError&) = default;

 private:
  explicit TofMultiBankGeometryError(Kind kind, std::string_view text = {}) : kind_(kind), text_(text) {}
  template <typename Inner>
  static TofMultiBankGeometryError wrap(Kind kind, Inner inner) {
    TofMultiBankGeometryError out(kind);
    out.inner_ = std::move(inner);
    return out;
  }

  Kind kind_;
  std::string_view text_;  // always a string literal
  std::variant<std::monostate, TofMultiBankLatticeError, TofMultiBankInstrumentError, TofMultiBankError, RuntimeError>
      inner_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::workflows
