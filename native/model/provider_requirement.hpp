// ProviderRequirement: a sample-physics provider (by ID and version) that a
// structural phase needs.
#pragma once

#include <compare>
#include <expected>
#include <string>

#include "model/domain_error.hpp"

namespace velkarinth::model {

class ProviderRequirement {
 public:
  // EmptyProviderRequirement when either text is blank.
  static std::expected<ProviderRequirement, DomainError> create(std::string provider_id,
                                                                std::string provider_version);

  const std::string& provider_id() const { return provider_id_; }
  const std::string& provider_version() const { return provider_version_; }

  // By provider ID, then version, bytewise.
  friend auto operator<=>(const ProviderRequirement&, const ProviderRequirement&) = default;
  friend bool operator==(const ProviderRequirement&, const ProviderRequirement&) = default;

 private:
  ProviderRequirement(std::string id, std::string version)
      : provider_id_(std::move(id)), provider_version_(std::move(version)) {}
  std::string provider_id_;
  std::string provider_version_;
};

}  // namespace velkarinth::model
