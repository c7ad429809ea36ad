// QarrValidationError: every failure of a QARR validation run, as one line
// of text.
#pragma once

#include <string>
#include <utility>

namespace velkarinth::validation {

// Every failure of a QARR run: one line of text, shown unchanged.
class QarrValidationError {
 public:
  explicit QarrValidationError(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

  friend bool operator==(const QarrValidationError&, const QarrValidationError&) = default;

 private:
  std::string message_;
};

}  // namespace velkarinth::validation
