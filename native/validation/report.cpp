/*
 * Builds validation reports, checks them against a fixed set of rules and writes them as JSON. The
 * overall status is derived from the checks and not accepted from the caller, and validation
 * derives it again to compare. Creation and serialization both go through the same validation, so
 * a report altered after creation is tested once more before any text is produced. Validation
 * stops at the first broken rule, which makes the order of the tests decide the error reported.
 */
#include "validation/report.hpp"

#include <algorithm>
#include <cmath>

#include "persistence/json/json_writer.hpp"

namespace velkarinth::validation {
namespace {

using Kind = ValidationContractError::Kind;

// An empty string passes, since all_of holds for an empty range; the caller rejects empty IDs
// beforehand. Digits and underscores may stand anywhere, so "9_a" passes, while "Rwp" fails on its
// capital.
bool is_snake_case(std::string_view id) {
  return std::ranges::all_of(id, [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

}  // namespace

std::string_view status_name(ValidationStatus status) {
  switch (status) {
    case ValidationStatus::Passed: return "passed";
    case ValidationStatus::Failed: return "failed";
    case ValidationStatus::Blocked: return "blocked";
  }
  // Reached only by a value outside the enumerators. With no default case, compilers can warn when
  // a new status lacks a name.
  return {};
}

// This is the one kind that carries its own text; the others have fixed sentences in message().
ValidationContractError ValidationContractError::json_writer(std::string message) {
  ValidationContractError error(Kind::JsonWriter);
  error.writer_message_ = std::move(message);
  return error;
}

std::string ValidationContractError::message() const {
  switch (kind_) {
    case Kind::EmptyCheck: return "validation check ID and detail must not be empty";
    case Kind::CheckIdNotSnakeCase: return "validation check ID must be lowercase snake case";
    case Kind::MissingCriterion: return "validation criterion must be present and non-empty";
    case Kind::NonFiniteMeasurement: return "validation measurement must be finite";
    case Kind::EmptyDatasetId: return "validation dataset ID must not be empty";
    case Kind::NoSamples: return "validation requires observed samples";
    case Kind::ZeroReflectionCount: return "reflection count must be positive";
    case Kind::InvalidElapsedSeconds: return "elapsed seconds must be finite and nonnegative";
    case Kind::NoChecks: return "validation report requires at least one check";
    case Kind::DuplicateCheckId: return "validation report check IDs must be unique";
    case Kind::EmptyNote: return "validation notes must not be empty";
    case Kind::StatusMismatch: return "report status does not summarize its checks";
    case Kind::JsonWriter: return writer_message_;
  }
  return {};
}

// The measurement is optional but the criterion is not, although both are held as optionals: an
// absent criterion and an empty one give the same error.
std::expected<void, ValidationContractError> ValidationCheck::validate() const {
  if (check_id.empty() || detail.empty()) return std::unexpected(Kind::EmptyCheck);
  if (!is_snake_case(check_id)) return std::unexpected(Kind::CheckIdNotSnakeCase);
  if (!criterion || criterion->empty()) return std::unexpected(Kind::MissingCriterion);
  // JSON numbers cannot express NaN or infinity, so such a measurement is refused here.
  if (measured && !std::isfinite(*measured)) return std::unexpected(Kind::NonFiniteMeasurement);
  return {};
}

std::expected<ValidationCheck, ValidationContractError> ValidationCheck::create(std::string_view check_id,
                                                                               ValidationStatus status,
                                                                               std::string_view detail,
                                                                               std::optional<double> measured,
                                                                               std::optional<std::string> criterion) {
  ValidationCheck check{std::string(check_id), status, std::string(detail), measured, std::move(criterion)};
  if (auto valid = check.validate(); !valid) return std::unexpected(valid.error());
  return check;
}

// Failed outranks Blocked, and Blocked outranks Passed: {Passed, Blocked, Failed} gives Failed,
// {Passed, Blocked} gives Blocked. An empty list gives Passed, which report validation does not
// let through because it demands at least one check.
ValidationStatus summary_status(const std::vector<ValidationCheck>& checks) {
  const auto any = [&](ValidationStatus status) {
    return std::ranges::any_of(checks, [&](const ValidationCheck& check) { return check.status == status; });
  };
  if (any(ValidationStatus::Failed)) return ValidationStatus::Failed;
  if (any(ValidationStatus::Blocked)) return ValidationStatus::Blocked;
  return ValidationStatus::Passed;
}

std::expected<RealDataValidationReport, ValidationContractError> RealDataValidationReport::create(
    std::string dataset_id, std::uint64_t sample_count, std::optional<std::uint64_t> reflection_count,
    double elapsed_seconds, std::vector<ValidationCheck> checks, std::vector<std::string> notes) {
  RealDataValidationReport report;
  report.dataset_id = std::move(dataset_id);
  // Must run before the checks are moved into the report below, or it would summarize a moved-from
  // list.
  report.status = summary_status(checks);
  report.sample_count = sample_count;
  report.reflection_count = reflection_count;
  report.elapsed_seconds = elapsed_seconds;
  report.checks = std::move(checks);
  report.notes = std::move(notes);
  if (auto valid = report.validate(); !valid) return std::unexpected(valid.error());
  return report;
}

std::expected<void, ValidationContractError> RealDataValidationReport::validate() const {
  if (dataset_id.empty()) return std::unexpected(Kind::EmptyDatasetId);
  if (sample_count == 0) return std::unexpected(Kind::NoSamples);
  // An absent count is accepted, but a count that is present must be positive.
  if (reflection_count && *reflection_count == 0) return std::unexpected(Kind::ZeroReflectionCount);
  // −0.0 passes: it is not below zero.
  if (!std::isfinite(elapsed_seconds) || elapsed_seconds < 0.0) return std::unexpected(Kind::InvalidElapsedSeconds);
  if (checks.empty()) return std::unexpected(Kind::NoChecks);
  for (const ValidationCheck& check : checks) {
    // The check's own error is passed on unchanged, without saying which check it came from.
    if (auto valid = check.validate(); !valid) return valid;
  }
  // Each ID is compared with all earlier ones, n(n-1)/2 comparisons in total: eight checks need at
  // most 28.
  for (std::size_t i = 1; i < checks.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (checks[i].check_id == checks[j].check_id) return std::unexpected(Kind::DuplicateCheckId);
    }
  }
  // A report without notes is valid; only an empty string among the notes is refused.
  if (std::ranges::any_of(notes, [](const std::string& note) { return note.empty(); })) {
    return std::unexpected(Kind::EmptyNote);
  }
  // Catches a status or check list edited after creation, for example a check set to Failed while
  // the report still says Passed.
  if (status != summary_status(checks)) return std::unexpected(Kind::StatusMismatch);
  return {};
}

std::expected<std::string, ValidationContractError> RealDataValidationReport::to_json() const {
  // Nothing is written until the whole report has passed, so a broken rule yields an error and no
  // partial text.
  if (auto valid = validate(); !valid) return std::unexpected(valid.error());
  using persistence::json::write_member;
  persistence::json::Writer out(persistence::json::Layout::Compact);
  out.begin_object();
  write_member(out, "dataset_id", dataset_id);
  write_member(out, "status", status_name(status));
  write_member(out, "sample_count", sample_count);
  write_member(out, "reflection_count", reflection_count);
  write_member(out, "elapsed_seconds", elapsed_seconds);
  out.key("checks");
  out.begin_array();
  for (const ValidationCheck& check : checks) {
    out.begin_object();
    write_member(out, "check_id", check.check_id);
    write_member(out, "status", status_name(check.status));
    write_member(out, "detail", check.detail);
    write_member(out, "measured", check.measured);
    write_member(out, "criterion", check.criterion);
    out.end_object();
  }
  out.end_array();
  write_member(out, "notes", notes);
  out.end_object();
  // The member calls above are not tested one by one; a writer failure is picked up here and
  // wrapped with the writer's own message.
  auto text = out.finish();
  if (!text) return std::unexpected(ValidationContractError::json_writer(text.error().message()));
  // The two expected types differ in their error, so the string is moved out to build the returned
  // one without a copy.
  return std::move(*text);
}

}  // namespace velkarinth::validation
