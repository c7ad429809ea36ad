// CwComponentsBatchError: why a batch of reflections seen through several
// wavelength components could not be accumulated.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "profiles/cw_instrument_error.hpp"
#include "profiles/fcj_error.hpp"
#include "profiles/profile_error.hpp"
#include "profiles/radiation.hpp"

namespace velkarinth::profiles {

// Records why a multi-component batch failed, as a kind with the indices and the nested error that
// belong to it. The factories are the way to build one: each sets its kind and the matching fields
// and leaves the rest at zero or empty. message() dereferences the nested error by kind, so it
// relies on that pairing.
class CwComponentsBatchError {
 public:
  enum class Kind {
    Instrument,                   // CwError
    Components,                   // WavelengthComponentsError
    ReferenceWavelengthMismatch,
    OutsideBraggDomain,           // component and reflection index
    Component,                    // component and reflection index, CwError
    FcjComponent,                 // component and reflection index, FcjError
    Profile,                      // ProfileError
  };

  static CwComponentsBatchError instrument(CwError error);
  static CwComponentsBatchError components(WavelengthComponentsError error);
  static CwComponentsBatchError reference_wavelength_mismatch();
  static CwComponentsBatchError outside_bragg_domain(std::size_t component, std::size_t reflection);
  static CwComponentsBatchError component(std::size_t component, std::size_t reflection, CwError error);
  static CwComponentsBatchError fcj_component(std::size_t component, std::size_t reflection, FcjError error);
  static CwComponentsBatchError profile(ProfileError error);

  Kind kind() const { return kind_; }
  // Zero is both the reference component and the default, so check the kind before using either
  // index.
  std::size_t component_index() const { return component_; }
  std::size_t reflection_index() const { return reflection_; }
  const std::optional<CwError>& cw_error() const { return cw_; }
  const std::optional<WavelengthComponentsError>& components_error() const { return components_; }
  const std::optional<FcjError>& fcj_error() const { return fcj_; }
  const std::optional<ProfileError>& profile_error() const { return profile_; }
  // Only a Profile error can count as a resource failure; for the other kinds profile_ is empty
  // and the result is false.
  bool is_resource_failure() const { return profile_ && profile_->is_resource_failure(); }
  std::string message() const;

  // Compares the unused fields too, which works because the factories leave them at the same
  // defaults.
  friend bool operator==(const CwComponentsBatchError&, const CwComponentsBatchError&) = default;

 private:
  explicit CwComponentsBatchError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t component_ = 0;
  std::size_t reflection_ = 0;
  // Shared by Instrument and Component, so a filled value alone does not tell which of them
  // failed.
  std::optional<CwError> cw_;
  std::optional<WavelengthComponentsError> components_;
  std::optional<FcjError> fcj_;
  std::optional<ProfileError> profile_;
};

}  // namespace velkarinth::profiles
