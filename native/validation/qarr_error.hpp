// QarrValidationError: every failure of a QARR validation run, as one line
// of text.
#pragma once

#include <string>
#include <utility>

namespace velkarinth::validation {

// Every failure of a QARR run: one line of text, shown unchanged, and
// whether it is memory running out.
class QarrValidationError {
 public:
  explicit QarrValidationError(std::string message, bool out_of_memory = false)
      : message_(std::move(message)), out_of_memory_(out_of_memory) {}

  const std::string& message() const { return message_; }
  bool is_resource_failure() const { return out_of_memory_; }

  friend bool operator==(const QarrValidationError&, const QarrValidationError&) = default;

 private:
  std::string message_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::validation
