// ScatteringError: an unknown or energy-dependent species key, an invalid
// scattering vector or a batch too large to allocate.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace velkarinth::crystallography {

class ScatteringError {
 public:
  enum class Kind {
    UnknownXraySpecies,
    UnknownNeutronSpecies,
    EnergyDependentNeutronSpecies,
    InvalidScatteringVector,
    BatchAllocationOverflow,
  };

  static ScatteringError unknown_xray_species(std::string_view key) {
    return {Kind::UnknownXraySpecies, std::string(key)};
  }
  static ScatteringError unknown_neutron_species(std::string_view key) {
    return {Kind::UnknownNeutronSpecies, std::string(key)};
  }
  static ScatteringError energy_dependent_neutron_species(std::string_view key) {
    return {Kind::EnergyDependentNeutronSpecies, std::string(key)};
  }
  static ScatteringError invalid_scattering_vector() { return {Kind::InvalidScatteringVector, {}}; }
  static ScatteringError batch_allocation_overflow() { return {Kind::BatchAllocationOverflow, {}}; }
  // The same kind and message when the allocation itself failed.
  static ScatteringError out_of_memory() {
    ScatteringError error = batch_allocation_overflow();
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  // The species key as given (empty for the payload-free kinds).
  const std::string& key() const { return key_; }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_; }
  friend bool operator==(const ScatteringError&, const ScatteringError&) = default;

 private:
  ScatteringError(Kind kind, std::string key) : kind_(kind), key_(std::move(key)) {}
  Kind kind_;
  std::string key_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::crystallography
