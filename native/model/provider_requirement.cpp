/*
 * Turns two texts into a requirement, or into one shared error when either is blank, so an
 * existing object has a non-blank ID and version.
 */
#include "model/provider_requirement.hpp"

#include "model/blank_text.hpp"

namespace velkarinth::model {

std::expected<ProviderRequirement, DomainError> ProviderRequirement::create(std::string provider_id,
                                                                            std::string provider_version) {
  if (is_blank(provider_id) || is_blank(provider_version)) {
    return std::unexpected(DomainError::empty_provider_requirement());
  }
  return ProviderRequirement(std::move(provider_id), std::move(provider_version));
}

}  // namespace velkarinth::model
