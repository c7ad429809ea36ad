// TofMultiBankError: the one error of several TOF banks checked, calculated
// and summarised together. Wrapped TOF Le Bail and runtime errors show their
// own message.
#pragma once

#include <string>
#include <utility>
#include <variant>

#include "execution/resource_failure.hpp"
#include "model/record_id.hpp"
#include "workflows/refinement/runtime_error.hpp"
#include "workflows/tof_lebail/tof_lebail_error.hpp"

namespace velkarinth::workflows {

class TofMultiBankError {
 public:
  enum class Kind {
    TooFewBanks,
    DuplicateBank,     // the repeated bank ID
    TopologyMismatch,  // the bank that differs
    LeBail,            // TofLeBailError
    Message,           // a text shown as it is
    Runtime,           // RuntimeError
  };

  static TofMultiBankError too_few_banks() { return TofMultiBankError(Kind::TooFewBanks); }
  static TofMultiBankError duplicate_bank(model::RecordId bank_id) {
    return wrap(Kind::DuplicateBank, std::move(bank_id));
  }
  static TofMultiBankError topology_mismatch(model::RecordId bank_id) {
    return wrap(Kind::TopologyMismatch, std::move(bank_id));
  }
  static TofMultiBankError lebail(TofLeBailError error) { return wrap(Kind::LeBail, std::move(error)); }
  static TofMultiBankError text(std::string message) { return wrap(Kind::Message, std::move(message)); }
  static TofMultiBankError runtime(RuntimeError error) { return wrap(Kind::Runtime, std::move(error)); }
  // The text of a broken per-point array invariant.
  static TofMultiBankError internal_array_invariant() {
    return text("multi-bank TOF internal array invariant failed");
  }

  Kind kind() const { return kind_; }
  // The bank of DuplicateBank and TopologyMismatch, else nullptr.
  const model::RecordId* bank_id() const { return std::get_if<model::RecordId>(&inner_); }
  const TofLeBailError* lebail_error() const { return std::get_if<TofLeBailError>(&inner_); }
  const RuntimeError* runtime_error() const { return std::get_if<RuntimeError>(&inner_); }
  std::string message() const;
  bool is_resource_failure() const { return execution::is_resource_failure(inner_); }

  friend bool operator==(const TofMultiBankError&, const TofMultiBankError&) = default;

 private:
  explicit TofMultiBankError(Kind kind) : kind_(kind) {}
  template <typename Inner>
  static TofMultiBankError wrap(Kind kind, Inner inner) {
    TofMultiBankError out(kind);
    out.inner_ = std::move(inner);
    return out;
  }

  Kind kind_;
  std::variant<std::monostate, model::RecordId, TofLeBailError, std::string, RuntimeError> inner_;
};

}  // namespace velkarinth::workflows
