// The validation report: its JSON text byte for byte, the twelve contract
// rules in the order they are tested, and the status summary.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "validation/report.hpp"

namespace velkarinth::validation {
namespace {

using Status = ValidationStatus;

// The fixed detail and criterion satisfy the contract, so a caller can break a rule only through
// the id or the measurement. Aggregate initialization runs no checks, which lets tests build an
// invalid check and hand it to create.
ValidationCheck make_check(std::string id, Status status, std::optional<double> measured = 1.0) {
  return ValidationCheck{std::move(id), status, "The gate holds.", measured, "x <= 1"};
}

// The values are picked for what is hard to write as JSON: an absent count and an absent
// measurement, a negative zero, and text with quotes, a tab and a newline. No status is passed in;
// create derives Failed from the second check.
RealDataValidationReport two_check_report() {
  auto report = RealDataValidationReport::create(
      "demo-set", 5697, std::nullopt, -0.0,
      {ValidationCheck{"first_gate", Status::Passed, "The first gate holds.", 5697.0, "n >= 1"},
       ValidationCheck{"second_gate", Status::Failed, "A \"quoted\"\tdetail.", std::nullopt, "r <= 1.25e-7"}},
      {"Note one.", "Line\nbreak."});
  // ASSERT macros need a function returning void, so this helper throws instead, and the message
  // of the refused report still reaches the test output.
  if (!report) throw std::runtime_error(report.error().message());
  return std::move(*report);
}

TEST(ValidationReport, JsonMatchesTheGoldenText) {
  const RealDataValidationReport report = two_check_report();
  EXPECT_EQ(report.status, Status::Failed);
  const auto json = report.to_json();
  ASSERT_TRUE(json) << json.error().message();
  // In these raw strings a backslash is a literal character, so \" and \t are the two-character
  // JSON escapes. Doubles keep their fraction and sign (5697.0, -0.0), while the sample count
  // prints as a plain integer.
  EXPECT_EQ(*json,
            R"({"dataset_id":"demo-set","status":"failed","sample_count":5697,"reflection_count":null,)"
            R"("elapsed_seconds":-0.0,"checks":[{"check_id":"first_gate","status":"passed",)"
            R"("detail":"The first gate holds.","measured":5697.0,"criterion":"n >= 1"},)"
            R"({"check_id":"second_gate","status":"failed","detail":"A \"quoted\"\tdetail.","measured":null,)"
            R"("criterion":"r <= 1.25e-7"}],"notes":["Note one.","Line\nbreak."]})");

  // Fields are edited directly on a copy, and to_json validates again, so the new values must also
  // obey the contract. The status can stay Failed because a measurement has no part in the
  // summary.
  RealDataValidationReport counted = report;
  counted.reflection_count = 24;
  counted.elapsed_seconds = 0.065;
  counted.checks[1].measured = 1.25e-7;
  const auto with_counts = counted.to_json();
  ASSERT_TRUE(with_counts);
  // The comma closing the search text pins where the number ends: 0.0650 would not match. In the
  // same way the next search accepts 1.25e-7 but not 1.25e-07.
  EXPECT_NE(with_counts->find(R"("reflection_count":24,"elapsed_seconds":0.065,)"), std::string::npos);
  EXPECT_NE(with_counts->find(R"("measured":1.25e-7,)"), std::string::npos);
}

// Each step breaks one more rule of a report that was valid; walking from
// the last rule tested to the first, the newly broken rule is always the one
// reported, by validate and by to_json alike, which proves the order.
TEST(ValidationReport, ContractRulesInTheirOrder) {
  using Kind = ValidationContractError::Kind;
  struct Step {
    const char* message;
    Kind kind;
    std::function<void(RealDataValidationReport&)> breaks;
  };
  // The damage accumulates in one report, so the order of the entries matters. Entries that index
  // checks must come before the one that clears the list, or they would reach past its end. A new
  // rule belongs at the place that mirrors its position in validate.
  const std::vector<Step> steps = {
      {"report status does not summarize its checks", Kind::StatusMismatch,
       [](auto& r) { r.status = Status::Passed; }},
      {"validation notes must not be empty", Kind::EmptyNote, [](auto& r) { r.notes.push_back(""); }},
      {"validation report check IDs must be unique", Kind::DuplicateCheckId,
       [](auto& r) { r.checks[2].check_id = r.checks[1].check_id; }},
      {"validation measurement must be finite", Kind::NonFiniteMeasurement,
       [](auto& r) { r.checks[1].measured = std::numeric_limits<double>::infinity(); }},
      {"validation criterion must be present and non-empty", Kind::MissingCriterion,
       [](auto& r) { r.checks[1].criterion = ""; }},
      {"validation check ID must be lowercase snake case", Kind::CheckIdNotSnakeCase,
       [](auto& r) { r.checks[1].check_id = "Gate-2"; }},
      // An empty id is trivially of the allowed characters; emptiness is
      // reported first anyway.
      {"validation check ID and detail must not be empty", Kind::EmptyCheck,
       [](auto& r) {
         // One rule covers both fields, so both are emptied here; ValidationCheck.RulesInOrder
         // empties each of them alone.
         r.checks[0].check_id = "";
         r.checks[0].detail = "";
       }},
      {"validation report requires at least one check", Kind::NoChecks, [](auto& r) { r.checks.clear(); }},
      {"elapsed seconds must be finite and nonnegative", Kind::InvalidElapsedSeconds,
       [](auto& r) { r.elapsed_seconds = std::numeric_limits<double>::quiet_NaN(); }},
      {"reflection count must be positive", Kind::ZeroReflectionCount, [](auto& r) { r.reflection_count = 0; }},
      {"validation requires observed samples", Kind::NoSamples, [](auto& r) { r.sample_count = 0; }},
      {"validation dataset ID must not be empty", Kind::EmptyDatasetId, [](auto& r) { r.dataset_id = ""; }},
  };
  // Three checks are needed because the steps index 0 to 2. The failed gate_2 makes the derived
  // status Failed, so that the first step, setting Passed, contradicts it; with passing checks
  // only, that step would break nothing.
  auto created = RealDataValidationReport::create(
      "demo-set", 10, 3, 1.5,
      {make_check("gate_1", Status::Passed), make_check("gate_2", Status::Failed), make_check("gate_3", Status::Passed)},
      {"A note."});
  ASSERT_TRUE(created);
  RealDataValidationReport report = *created;
  // The untouched report must serialize first, so that a later refusal can be put down to the
  // steps.
  ASSERT_TRUE(report.to_json());
  for (const Step& step : steps) {
    SCOPED_TRACE(step.message);
    step.breaks(report);
    const auto valid = report.validate();
    // A fatal assertion fits here: the error may be read only when there is no value, and later
    // steps build on this one.
    ASSERT_FALSE(valid);
    EXPECT_EQ(valid.error().kind(), step.kind);
    EXPECT_EQ(valid.error().message(), step.message);
    const auto json = report.to_json();
    ASSERT_FALSE(json);
    EXPECT_EQ(json.error().message(), step.message);
  }
}

// Four rules stand in for the whole list, from the first one tested to the notes near its end. The
// status rule cannot be provoked this way, since create takes no status from its caller.
TEST(ValidationReport, CreateRefusesWhatValidateRefuses) {
  EXPECT_EQ(RealDataValidationReport::create("", 1, std::nullopt, 0.0, {make_check("a", Status::Passed)}, {})
                .error()
                .message(),
            "validation dataset ID must not be empty");
  EXPECT_EQ(RealDataValidationReport::create("d", 1, std::nullopt, 0.0,
                                             {make_check("a", Status::Passed), make_check("a", Status::Passed)}, {})
                .error()
                .message(),
            "validation report check IDs must be unique");
  // An earlier check with an empty detail is reported before the duplicate.
  ValidationCheck empty_detail = make_check("a", Status::Passed);
  // The helper has no parameter for the detail, so it is cleared afterwards. Both checks share the
  // id "a", so two rules are broken at once.
  empty_detail.detail.clear();
  EXPECT_EQ(RealDataValidationReport::create("d", 1, std::nullopt, 0.0,
                                             {empty_detail, make_check("a", Status::Passed)}, {})
                .error()
                .message(),
            "validation check ID and detail must not be empty");
  // An empty note is refused, but an empty list of notes is fine, as the accepted reports in the
  // next test show.
  EXPECT_EQ(RealDataValidationReport::create("d", 1, std::nullopt, 0.0, {make_check("a", Status::Passed)}, {""})
                .error()
                .message(),
            "validation notes must not be empty");
}

TEST(ValidationReport, ElapsedSecondsBoundary) {
  // Negative zero passes because it compares equal to zero, and 1e300 shows that finiteness is the
  // only upper limit.
  for (const double seconds : {0.0, -0.0, 1e300}) {
    EXPECT_TRUE(RealDataValidationReport::create("d", 1, std::nullopt, seconds, {make_check("a", Status::Passed)}, {}))
        << seconds;
  }
  // The negated denorm_min is the closest double below zero, so rejecting it shows that the limit
  // has no tolerance.
  for (const double seconds : {-std::numeric_limits<double>::denorm_min(), -1.0,
                               std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(RealDataValidationReport::create("d", 1, std::nullopt, seconds, {make_check("a", Status::Passed)}, {})
                  .error()
                  .kind(),
              ValidationContractError::Kind::InvalidElapsedSeconds)
        << seconds;
  }
}

TEST(ValidationReport, StatusSummaryRanksFailedOverBlockedOverPassed) {
  struct Case {
    std::vector<Status> statuses;
    Status summary;
  };
  // Failed wins from the last position in the third row and from the first in the fourth, so the
  // summary depends on rank and not on the order of the checks.
  const std::vector<Case> cases = {
      {{Status::Passed, Status::Passed}, Status::Passed},
      {{Status::Passed, Status::Blocked}, Status::Blocked},
      {{Status::Blocked, Status::Failed}, Status::Failed},
      {{Status::Failed, Status::Blocked, Status::Passed}, Status::Failed},
  };
  for (const Case& c : cases) {
    std::vector<ValidationCheck> checks;
    // The size is read before the new check is appended, giving gate_0, gate_1 and so on. The ids
    // must differ, or create would refuse the report as having duplicates.
    for (const Status status : c.statuses) checks.push_back(make_check("gate_" + std::to_string(checks.size()), status));
    const auto report = RealDataValidationReport::create("d", 1, std::nullopt, 0.0, checks, {});
    ASSERT_TRUE(report);
    EXPECT_EQ(report->status, c.summary);
    EXPECT_NE(report->to_json()->find(R"("status":")" + std::string(status_name(c.summary)) + '"'),
              std::string::npos);
  }
}

TEST(ValidationCheck, RulesInOrder) {
  struct Case {
    const char* id;
    const char* detail;
    std::optional<double> measured;
    // An absent criterion and an empty one are refused with the same message, whereas an absent
    // measurement is accepted.
    std::optional<std::string> criterion;
    const char* message;  // empty: accepted
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Rows that break several rules fix the order: emptiness, then the characters of the id, then
  // the criterion, then the measurement. For example, "Gate" with a NaN and no criterion breaks
  // three rules and reports the id. The last two rows show that a leading digit and a lone
  // underscore are allowed.
  const std::vector<Case> cases = {
      {"", "", 1.0, "c", "validation check ID and detail must not be empty"},
      {"", "Detail.", nan, std::nullopt, "validation check ID and detail must not be empty"},
      {"gate", "", 1.0, "c", "validation check ID and detail must not be empty"},
      {"Gate", "Detail.", nan, std::nullopt, "validation check ID must be lowercase snake case"},
      {"a-b", "Detail.", 1.0, "c", "validation check ID must be lowercase snake case"},
      {"a b", "Detail.", 1.0, "c", "validation check ID must be lowercase snake case"},
      {"gate", "Detail.", nan, std::nullopt, "validation criterion must be present and non-empty"},
      {"gate", "Detail.", 1.0, "", "validation criterion must be present and non-empty"},
      {"gate", "Detail.", nan, "c", "validation measurement must be finite"},
      {"gate", "Detail.", -inf, "c", "validation measurement must be finite"},
      {"1st_gate", "Detail.", 1.0, "c", ""},
      {"_", "Detail.", std::nullopt, "c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    // The status is the same in each row because none of these rules depends on it.
    const auto check = ValidationCheck::create(c.id, Status::Passed, c.detail, c.measured, c.criterion);
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(check);
    } else {
      ASSERT_FALSE(check);
      EXPECT_EQ(check.error().message(), c.message);
    }
  }
}

}  // namespace
}  // namespace velkarinth::validation
