// TofMultiBankInstrumentError: the one error of bank-local TOF instrument
// selections (their checks, packing, least-squares block and unpacking).
// Wrapped multi-bank, TOF and runtime errors show their own message.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "execution/resource_failure.hpp"
#include "profiles/tof_error.hpp"
#include "workflows/refinement/runtime_error.hpp"
#include "workflows/tof_multibank/tof_multibank_error.hpp"

namespace velkarinth::workflows {

class TofMultiBankInstrumentError {
 public:
  enum class Kind {
    MultiBank,     // TofMultiBankError
    Tof,           // profiles::TofError
    InvalidInput,  // the rule's fixed text
    InvalidOptions,
    LinearSolveFailed,
    Message,       // a text shown as it is
    AllocationOverflow,
    Runtime,       // RuntimeError
    InternalArrayInvariant,
  };

  static TofMultiBankInstrumentError multi_bank(TofMultiBankError error) {
    return wrap(Kind::MultiBank, std::move(error));
  }
  static TofMultiBankInstrumentError tof(profiles::TofError error) { return wrap(Kind::Tof, std::move(error)); }
  static TofMultiBankInstrumentError invalid_input(std::string_view text) {
    return TofMultiBankInstrumentError(Kind::InvalidInput, text);
  }
  static TofMultiBankInstrumentError text(std::string message) { return wrap(Kind::Message, std::move(message)); }
  static TofMultiBankInstrumentError runtime(RuntimeError error) { return wrap(Kind::Runtime, std::move(error)); }
  // The payload-free kinds.
  static TofMultiBankInstrumentError of_kind(Kind kind) { return TofMultiBankInstrumentError(kind); }
  // AllocationOverflow, its message too, when the allocation itself failed.
  static TofMultiBankInstrumentError out_of_memory() {
    TofMultiBankInstrumentError error(Kind::AllocationOverflow);
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  // The fixed text of InvalidInput, else empty.
  std::string_view text() const { return text_; }
  const TofMultiBankError* multi_bank_error() const { return std::get_if<TofMultiBankError>(&inner_); }
  const profiles::TofError* tof_error() const { return std::get_if<profiles::TofError>(&inner_); }
  const RuntimeError* runtime_error() const { return std::get_if<RuntimeError>(&inner_); }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_ || execution::is_resource_failure(inner_); }

  friend bool operator==(const TofMultiBankInstrumentError&, const TofMultiBankInstrumentError&) = default;

 private:
  explicit TofMultiBankInstrumentError(Kind kind, std::string_view text = {}) : kind_(kind), text_(text) {}
  template <typename Inner>
  static TofMultiBankInstrumentError wrap(Kind kind, Inner inner) {
    TofMultiBankInstrumentError out(kind);
    out.inner_ = std::move(inner);
    return out;
  }

  Kind kind_;
  std::string_view text_;  // always a string literal
  std::variant<std::monostate, TofMultiBankError, profiles::TofError, std::string, RuntimeError> inner_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::workflows
