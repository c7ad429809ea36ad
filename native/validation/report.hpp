// The report of one reference validation: the dataset, a status summarising
// named gated checks, sample and reflection counts, the elapsed time and
// free-text notes, with the twelve rules every report obeys and its compact
// JSON form.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkarinth::validation {

enum class ValidationStatus : std::uint8_t { Passed, Failed, Blocked };

// "passed", "failed", "blocked".
std::string_view status_name(ValidationStatus status);

class ValidationContractError {
 public:
  enum class Kind : std::uint8_t {
    EmptyCheck,           // check id or detail empty
    CheckIdNotSnakeCase,  // a character outside a-z, 0-9, '_'
    MissingCriterion,     // criterion absent or empty
    NonFiniteMeasurement,
    EmptyDatasetId,
    NoSamples,
    ZeroReflectionCount,
    InvalidElapsedSeconds,  // NaN, infinite or below zero
    NoChecks,
    DuplicateCheckId,
    EmptyNote,
    StatusMismatch,  // the status is not the summary of the checks
    JsonWriter,      // the writer's own message
  };

  ValidationContractError(Kind kind) : kind_(kind) {}  // NOLINT: every rule converts
  static ValidationContractError json_writer(std::string message);

  Kind kind() const { return kind_; }
  std::string message() const;

  friend bool operator==(const ValidationContractError&, const ValidationContractError&) = default;

 private:
  Kind kind_;
  std::string writer_message_;
};

struct ValidationCheck {
  std::string check_id;  // lowercase snake case
  ValidationStatus status = ValidationStatus::Failed;
  std::string detail;  // a full sentence on what the check tests
  std::optional<double> measured;
  std::optional<std::string> criterion;  // the pass rule in words or symbols

  // The first broken rule: id or detail empty, id characters, criterion,
  // measurement.
  static std::expected<ValidationCheck, ValidationContractError> create(std::string_view check_id,
                                                                        ValidationStatus status,
                                                                        std::string_view detail,
                                                                        std::optional<double> measured,
                                                                        std::optional<std::string> criterion);
  std::expected<void, ValidationContractError> validate() const;
};

// A value record: its fields may be changed after construction, and
// to_json checks the whole contract again before writing.
struct RealDataValidationReport {
  std::string dataset_id;
  ValidationStatus status = ValidationStatus::Passed;
  std::uint64_t sample_count = 0;
  std::optional<std::uint64_t> reflection_count;
  double elapsed_seconds = 0.0;
  std::vector<ValidationCheck> checks;
  std::vector<std::string> notes;

  // The status is the summary of the checks.
  static std::expected<RealDataValidationReport, ValidationContractError> create(
      std::string dataset_id, std::uint64_t sample_count, std::optional<std::uint64_t> reflection_count,
      double elapsed_seconds, std::vector<ValidationCheck> checks, std::vector<std::string> notes);

  // The first broken rule, in the order of the fields, the checks' rules in
  // list order, unique check ids, notes, then the status.
  std::expected<void, ValidationContractError> validate() const;

  // Compact JSON, keys in field order; an absent count or measurement is
  // null.
  std::expected<std::string, ValidationContractError> to_json() const;
};

// "failed" if any check failed, else "blocked" if any is blocked, else
// "passed" (also for no checks).
ValidationStatus summary_status(const std::vector<ValidationCheck>& checks);

}  // namespace velkarinth::validation
