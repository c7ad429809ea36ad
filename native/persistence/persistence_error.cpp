/*
 * Builds the message of a PersistenceError from the payload that belongs to its kind. Kind and
 * payload must agree, as the factories ensure, or std::get throws.
 */
#include "persistence/persistence_error.hpp"

#include <fmt/format.h>

namespace velkarinth::persistence {

std::string PersistenceError::message() const {
  switch (kind_) {
    case Kind::Domain:
      return std::get<model::DomainError>(inner_).message();
    case Kind::InvalidLimits:
      return "all project read limits must be positive";
    case Kind::Io:
      // With a path, the text is the system's message, a colon and the path; without an OsError,
      // the payload is the fixed text.
      if (const auto* os = os_error()) return path_.empty() ? os->message() : fmt::format("{}: {}", os->message(), path_);
      return std::get<std::string>(inner_);
    case Kind::Json:
      return std::get<json::JsonError>(inner_).message();
    case Kind::UnsupportedFormat:
      return fmt::format("unsupported native project format {}", std::get<std::uint32_t>(inner_));
    case Kind::LimitExceeded:
    case Kind::Destination:
    case Kind::InvalidArray:
    case Kind::InvalidArchive:
    case Kind::InvalidProject:
      break;
  }
  return std::get<std::string>(inner_);
}

}  // namespace velkarinth::persistence
