// The records of stored Rietveld analyses one by one: keys and constraints,
// selection, options and covariance options, backgrounds, sample physics and
// history entries; their JSON forms, round trips and the order of their
// failures.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "rietveld_wire_test_support.hpp"
#include "persistence/rietveld_wire/background_records.hpp"
#include "persistence/rietveld_wire/constraint_records.hpp"
#include "persistence/rietveld_wire/history_records.hpp"
#include "persistence/rietveld_wire/option_records.hpp"
#include "persistence/rietveld_wire/sample_physics_records.hpp"

namespace velkarinth::persistence::rietveld_wire {
namespace {

using pawley::test::error_of;
using pawley::test::expect_cases;
using pawley::test::replaced;
using pawley::test::value_of_text;
using pawley::test::written;
using test::message_of;
using test::reread;
namespace wf = workflows;

// JSON has no literal for infinity or NaN, so cases with these values give their records directly
// to the decoder and do not go through text.
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Taking the value of a refused key throws, so this helper serves only for valid segments.
wf::ParameterKey key(const char* module, const char* owner, const char* name) {
  return wf::ParameterKey::create(module, owner, name).value();
}

// Builds the record without any check, which lets malformed segments reach the decoder.
WireKey wire_key(std::string module, std::string owner, std::string name) {
  return WireKey{std::move(module), std::move(owner), std::move(name)};
}

TEST(RietveldKeyRecords, KeysRoundTripAndFailWithTheSegment) {
  // A space inside the owner and a dot inside the name are allowed; the cases below show that
  // whitespace at the edges is not.
  const wf::ParameterKey original = key("phase", "pb so4", "a.angstrom");
  const WireKey record = encode_key(original);
  EXPECT_EQ(written(record), R"({"module":"phase","owner_id":"pb so4","name":"a.angstrom"})");
  EXPECT_EQ(decode_key(reread(record)).value(), original);

  // Segments are checked in the order module, owner, name: with " phase" and two empty segments
  // the module is reported. A trailing no-break space counts as whitespace. Brackets are refused
  // because they are delimiters in the printed form of a key, as in m[o].t.
  const std::vector<std::pair<WireKey, std::string>> cases = {
      {wire_key("phase", "salt", "scale\u00a0"),
       "invalid parameter key: parameter name must be trimmed, non-empty, and delimiter-safe"},
      {wire_key("phase", "", "scale"),
       "invalid parameter key: parameter owner_id must be trimmed, non-empty, and delimiter-safe"},
      {wire_key(" phase", "", ""),
       "invalid parameter key: parameter module must be trimmed, non-empty, and delimiter-safe"},
      {wire_key("phase", "salt", "u[0]"),
       "invalid parameter key: parameter name must be trimmed, non-empty, and delimiter-safe"},
      {wire_key("phase", "a b", "c.d"), "ok"},
  };
  for (const auto& [record_case, message] : cases) {
    EXPECT_EQ(message_of(decode_key(record_case)), message) << record_case.name;
  }
}

TEST(RietveldKeyRecords, ConstraintsRoundTripInTermOrder) {
  const wf::Constraint fixed = wf::FixedConstraint::create(key("phase", "salt", "scale"), 0.25).value();
  const wf::Constraint affine =
      wf::AffineConstraint::create(key("phase", "salt", "b"), key("phase", "salt", "a"), -1.5, 1e-11).value();
  // The terms run z before a, so a store that sorted them by name would fail both the comparison
  // and the expected text below.
  std::vector<wf::LinearTerm> terms{wf::LinearTerm::create(key("m", "o", "z"), 2.0).value(),
                                    wf::LinearTerm::create(key("m", "o", "a"), 0.1).value()};
  const wf::Constraint linear = wf::LinearConstraint::create(key("m", "o", "t"), terms, 3.0).value();
  for (const wf::Constraint& constraint : {fixed, affine, linear}) {
    const WireConstraint record = encode_constraint(constraint);
    // Exact equality also covers the numbers: 0.1, -1.5 and 1e-11 must come back as the same
    // doubles.
    EXPECT_EQ(decode_constraint(reread(record)).value(), constraint);
  }
  // Fixes the stored form: the type tag comes first, then the fields in order, and a whole double
  // keeps its decimal, as in 2.0.
  EXPECT_EQ(written(encode_constraint(linear)),
            R"({"type":"linear","target":{"module":"m","owner_id":"o","name":"t"},"terms":[)"
            R"({"source":{"module":"m","owner_id":"o","name":"z"},"coefficient":2.0},)"
            R"({"source":{"module":"m","owner_id":"o","name":"a"},"coefficient":0.1}],"offset":3.0})");
}

TEST(RietveldKeyRecords, ConstraintReadingRules) {
  // One valid key, reused so that each case differs from an accepted constraint in a single place.
  // The value is written as the integer 1, which must be read as a double.
  const std::string k = R"({"module":"m","owner_id":"o","name":"n"})";
  const std::string fixed = R"({"type":"fixed","target":)" + k + R"(,"value":1})";
  // The tag may stand anywhere in an object, and unknown fields are judged against the fields of
  // the tagged variant. In the array form the tag comes first and is not counted: ["fixed", key,
  // 1, 2] has three elements after it where two are expected. 1e400 is refused because it lies
  // beyond the largest double, about 1.8e308.
  expect_cases<WireConstraint>({
      {fixed, "ok"},
      {R"({"target":)" + k + R"(,"value":1,"type":"fixed"})", "ok"},
      {replaced(fixed, "\"fixed\"", "\"Fixed\""), "unknown variant `Fixed`, expected one of `fixed`, `affine`, `linear`"},
      {R"({"target":)" + k + R"(,"value":1})", "missing field `type`"},
      {R"({"type":"fixed","type":"fixed","target":)" + k + R"(,"value":1})", "duplicate field `type`"},
      {replaced(fixed, "\"value\":1", "\"value\":1,\"source\":" + k),
       "unknown field `source`, expected `target` or `value`"},
      {replaced(fixed, R"("name":"n")", R"("name":"n","unit":"x")"),
       "unknown field `unit`, expected one of `module`, `owner_id`, `name`"},
      {R"(["fixed",["m","o","n"],1])", "ok"},
      {R"(["fixed",["m","o","n"],1,2])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["affine",["m","o","n"]])", "invalid length 1, expected struct variant WireConstraint::Affine with 4 elements"},
      {R"([])", "missing field `type`"},
      {R"(null)", "invalid type: null, expected internally tagged enum WireConstraint"},
      {replaced(fixed, "\"value\":1", "\"value\":1e400"), "number out of range"},
  });
  EXPECT_EQ(error_of<WireKey>(R"(["m","o"])"), "invalid length 2, expected struct WireKey with 3 elements");
  EXPECT_EQ(error_of<WireLinearTerm>(R"([["m","o","n"]])"),
            "invalid length 1, expected struct WireLinearTerm with 2 elements");
}

// Many of these records hold two faults, so the table fixes which check comes first, not only that
// the record is refused.
TEST(RietveldKeyRecords, ConstraintFailuresInOrder) {
  const WireKey t = wire_key("m", "o", "t");
  const WireKey s = wire_key("m", "o", "s");
  const WireKey bad = wire_key("m", "o", "");
  const std::string bad_key = "invalid parameter key: parameter name must be trimmed, non-empty, and delimiter-safe";
  // For an affine constraint the keys are decoded first, then the target is compared with the
  // source, and only then are the numbers checked. So an infinite coefficient is not reported
  // while a key is bad or the target is its own source. Linear terms are decoded one by one: the
  // infinite coefficient of the first term is reported before the bad key of the second. Sources
  // are then checked in term order, so s, s, t reports the repeat and s, t, s the target.
  const std::vector<std::pair<WireConstraint, std::string>> cases = {
      {{WireConstraint::Fixed{t, kNaN}}, "invalid fixed constraint: constraint values and coefficients must be finite"},
      {{WireConstraint::Affine{t, t, kInf, 0.0}},
       "invalid affine constraint: constraint target m[o].t cannot be its own source"},
      {{WireConstraint::Affine{t, bad, kInf, 0.0}}, bad_key},
      {{WireConstraint::Affine{t, s, 1.0, kNaN}},
       "invalid affine constraint: constraint values and coefficients must be finite"},
      {{WireConstraint::Linear{t, {}, 0.0}}, "invalid linear constraint: linear constraints require at least one source"},
      {{WireConstraint::Linear{bad, {}, 0.0}}, bad_key},
      {{WireConstraint::Linear{t, {{s, kInf}, {bad, 1.0}}, 0.0}},
       "invalid linear term: constraint values and coefficients must be finite"},
      {{WireConstraint::Linear{t, {{s, 1.0}, {s, 2.0}, {t, 1.0}}, 0.0}},
       "invalid linear constraint: linear constraint repeats source m[o].s"},
      {{WireConstraint::Linear{t, {{s, 1.0}, {t, 2.0}, {s, 1.0}}, 0.0}},
       "invalid linear constraint: constraint target m[o].t cannot be its own source"},
      {{WireConstraint::Linear{t, {{s, 1.0}}, kInf}},
       "invalid linear constraint: constraint values and coefficients must be finite"},
  };
  for (const auto& [record, message] : cases) {
    const auto decoded = decode_constraint(record);
    EXPECT_EQ(message_of(decoded), message);
    // The table holds failures only, but an unexpected success would have no error to read, so the
    // kind is checked behind this condition.
    if (!decoded) {
      EXPECT_EQ(decoded.error().kind(), PersistenceError::Kind::InvalidProject);
    }
  }
}

// Options as a test builds them: valid, then one value changed.
WireOptions valid_options() {
  // The two profile fields, the thread count and the run time are left at their defaults here; the
  // tests below set them when they need them.
  WireOptions o;
  o.support_fwhm = 8.0;
  o.use_uncertainty = true;
  o.minimum_parallel_tasks = 2;
  o.max_iterations = 20;
  o.max_evaluations = 200;
  o.max_consecutive_rejections = 5;
  o.min_iterations = 1;
  o.objective_tolerance = 1e-10;
  o.parameter_tolerance = 1e-8;
  o.initial_damping = 1e-3;
  o.damping_increase = 10.0;
  o.damping_decrease = 0.1;
  o.cg_tolerance = 1e-10;
  o.max_cg_iterations = 100;
  o.max_scaled_parameter_step = 1.0;
  // Zero backtracks is a valid setting, unlike zero iterations or zero evaluations.
  o.max_backtracks = 0;
  return o;
}

// Uses fresh contexts for every record, so one case cannot leave a worker pool behind for the
// next.
std::string options_failure(WireOptions record) {
  LoadExecutionContexts contexts;
  return message_of(decode_options(record, contexts));
}

// First the defaults, then a record with every optional field set. Both must come back from
// decoding and encoding as they went in.
TEST(RietveldOptionRecords, DefaultsAreWrittenAsTheStoreReadsThem) {
  LoadExecutionContexts contexts;
  const auto options = decode_options(valid_options(), contexts).value();
  // An empty thread count means that the number is chosen automatically, and an empty run time
  // means that there is no time limit.
  EXPECT_FALSE(options.calculation.execution.threads());
  EXPECT_EQ(options.calculation.accuracy, profiles::ProfileAccuracy{});
  EXPECT_FALSE(options.limits.max_runtime_seconds());
  const WireOptions again = encode_options(options);
  EXPECT_EQ(again, valid_options());
  const std::string text = written(again);
  // Two ways of storing an unset option: the thread count and the run time are written as null,
  // while the two profile fields are left out altogether.
  EXPECT_NE(text.find(R"("requested_threads":null)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("max_runtime_seconds":null)"), std::string::npos) << text;
  EXPECT_EQ(text.find("fast_fcj"), std::string::npos) << text;
  EXPECT_EQ(text.find("tail_area_tolerance"), std::string::npos) << text;
  EXPECT_EQ(reread(again), again);

  WireOptions tuned = valid_options();
  tuned.fast_fcj = true;
  tuned.tail_area_tolerance = 1e-8;
  // Far more threads than most machines have. The request must survive as 1000 when encoded again,
  // even though the number of workers is held to the processors at hand; otherwise opening an
  // analysis on a smaller machine would change it.
  tuned.requested_threads = 1000;
  tuned.max_runtime_seconds = 2.5;
  const auto loaded = decode_options(tuned, contexts).value();
  EXPECT_LE(loaded.calculation.execution.workers(), execution::available_processors());
  EXPECT_EQ(encode_options(loaded), tuned);
  EXPECT_EQ(reread(tuned), tuned);
}

TEST(RietveldOptionRecords, OptionReadingRules) {
  // Edits to this text rely on its exact spelling, including the order of the fields and the
  // numbers as written.
  const std::string text = written(valid_options());
  // The profile flag may be absent but not null, while the tail tolerance may be null, as the
  // array form shows. That form has to give all twenty values in order, nulls included; with
  // nineteen it is refused.
  expect_cases<WireOptions>({
      {text, "ok"},
      {replaced(text, R"("use_uncertainty")", R"("fast_fcj":false,"use_uncertainty")"), "ok"},
      {replaced(text, R"("use_uncertainty")", R"("fast_fcj":null,"use_uncertainty")"),
       "invalid type: null, expected a boolean"},
      {replaced(text, R"("max_backtracks":0)", R"("max_backtracks":0,"max_backtracks":0)"),
       "duplicate field `max_backtracks`"},
      {replaced(text, R"("max_backtracks":0)", R"("max_backtracks":0,"threads":1)"),
       "unknown field `threads`, expected one of `support_fwhm`, `fast_fcj`, `tail_area_tolerance`, `use_uncertainty`, "
       "`requested_threads`, `minimum_parallel_tasks`, `max_iterations`, `max_evaluations`, `max_runtime_seconds`, "
       "`max_consecutive_rejections`, `min_iterations`, `objective_tolerance`, `parameter_tolerance`, "
       "`initial_damping`, `damping_increase`, `damping_decrease`, `cg_tolerance`, `max_cg_iterations`, "
       "`max_scaled_parameter_step`, `max_backtracks`"},
      {replaced(text, R"("max_iterations":20)", R"("max_iterations":-1)"),
       "invalid value: integer `-1`, expected usize"},
      {R"([8.0,true,null,true,null,2,20,200,null,5,1,1e-10,1e-8,1e-3,10.0,0.1,1e-10,100,1.0,0])", "ok"},
      {R"([8.0,true,null,true,null,2,20,200,null,5,1,1e-10,1e-8,1e-3,10.0,0.1,1e-10,100,1.0])",
       "invalid length 19, expected struct WireOptions with 20 elements"},
  });
  expect_cases<WireSelection>({
      {R"([true,false,false,false,false,[],false,false])", "ok"},
      {R"([true,false,false,false,false,[],false])", "invalid length 7, expected struct WireSelection with 8 elements"},
  });
  // The integer 1 is read as a double here, and no field of the covariance options may be left
  // out.
  expect_cases<WireCovarianceOptions>({
      {R"({"enabled":true,"max_parameters":3,"unresolved_correlation":1})", "ok"},
      {R"({"enabled":true,"max_parameters":3})", "missing field `unresolved_correlation`"},
  });
}

TEST(RietveldOptionRecords, OptionFailuresInOrder) {
  struct OptionCase {
    const char* what;
    void (*change)(WireOptions&);
    std::string message;
  };
  // Several rules share each of these two messages, so the case name is what tells them apart when
  // a check fails.
  const std::string limits = "invalid refinement limits: refinement limits must be positive and finite";
  const std::string native = "invalid Rietveld options: native Rietveld options are invalid";
  // The calculation options come before the limits, and the tail tolerance is judged only after
  // the limits. The tolerance passes at 0.1 and fails at 0.2. With a maximum of 20 iterations, a
  // minimum of 20 is accepted and 21 is not. A damping increase of exactly 1 is refused, as are
  // decreases of 0 and 1.
  const std::vector<OptionCase> cases = {
      {"tolerance 1e-8", [](WireOptions& o) { o.tail_area_tolerance = 1e-8; }, "ok"},
      {"tolerance 0.1", [](WireOptions& o) { o.tail_area_tolerance = 0.1; }, "ok"},
      {"tolerance 0.2", [](WireOptions& o) { o.tail_area_tolerance = 0.2; },
       "invalid Rietveld options: Rietveld calculation options are invalid"},
      {"tolerance 0.2 and no iterations",
       [](WireOptions& o) {
         // The limits are checked before the tail tolerance, so the iteration count is reported
         // and the tolerance is not.
         o.tail_area_tolerance = 0.2;
         o.max_iterations = 0;
       },
       limits},
      {"threads 0, minimum 0",
       [](WireOptions& o) {
         // Within the execution policy the thread count is checked before the minimum number of
         // parallel tasks.
         o.requested_threads = 0;
         o.minimum_parallel_tasks = 0;
       },
       "invalid execution policy: threads must be automatic or a positive integer"},
      {"minimum 0", [](WireOptions& o) { o.minimum_parallel_tasks = 0; },
       "invalid execution policy: minimum_parallel_tasks must be a positive integer"},
      {"support 0 and no iterations",
       [](WireOptions& o) {
         // Unlike the tail tolerance, the support width is checked before the limits, so here the
         // calculation options are reported.
         o.support_fwhm = 0.0;
         o.max_iterations = 0;
       },
       "invalid calculation options: Rietveld calculation options are invalid"},
      {"run time 0", [](WireOptions& o) { o.max_runtime_seconds = 0.0; }, limits},
      {"no evaluations", [](WireOptions& o) { o.max_evaluations = 0; }, limits},
      {"min = max", [](WireOptions& o) { o.min_iterations = 20; }, "ok"},
      {"min > max", [](WireOptions& o) { o.min_iterations = 21; }, native},
      {"increase 1", [](WireOptions& o) { o.damping_increase = 1.0; }, native},
      {"decrease 1", [](WireOptions& o) { o.damping_decrease = 1.0; }, native},
      {"decrease 0", [](WireOptions& o) { o.damping_decrease = 0.0; }, native},
      {"no cg iterations", [](WireOptions& o) { o.max_cg_iterations = 0; }, native},
  };
  for (const OptionCase& c : cases) {
    // Built anew for each case, so that a change does not carry over to the next.
    WireOptions record = valid_options();
    c.change(record);
    EXPECT_EQ(options_failure(record), c.message) << c.what;
  }
}

// The contexts object outlives the single decode, which is how records with the same thread count
// come to share workers while one analysis after another is loaded.
TEST(RietveldOptionRecords, PoliciesShareOnePoolPerWorkerCount) {
  LoadExecutionContexts contexts;
  WireOptions record = valid_options();
  record.requested_threads = 2;
  const auto first = decode_options(record, contexts).value();
  const auto second = decode_options(record, contexts).value();
  record.requested_threads = 1;
  const auto single = decode_options(record, contexts).value();
  // Three decodes ask for 2, 2 and 1 threads and leave two contexts. The count is expected even on
  // a machine with one processor.
  EXPECT_EQ(contexts.context_count(), 2u);
  // Pools are compared only where two workers can really exist, because the worker count is held
  // to the available processors.
  if (execution::available_processors() >= 2) {
    EXPECT_EQ(first.calculation.execution.context().pool(), second.calculation.execution.context().pool());
  }
  // What is stored is the number asked for, whatever the machine provides.
  EXPECT_EQ(encode_options(first).requested_threads, 2u);
  EXPECT_EQ(encode_options(single).requested_threads, 1u);
}

TEST(RietveldOptionRecords, SelectionNamesAndCovariance) {
  using P = wf::RietveldInstrumentParameter;
  // W is chosen before U, so the names must come back in the order of selection and not in
  // alphabetical order.
  const auto selection =
      wf::RietveldParameterSelection::create({true, false, true, false, true}, {P::WDeg2, P::UDeg2}, true, false)
          .value();
  const WireSelection record = encode_selection(selection);
  EXPECT_EQ(record.instrument, (std::vector<std::string>{"w_deg2", "u_deg2"}));
  EXPECT_EQ(decode_selection(reread(record)).value(), selection);

  // Names are matched exactly: a capital letter or an extra space makes a name unknown. All names
  // are translated before duplicates are looked for, so the unknown "gain" is reported although
  // x_deg appears twice after it. The message shows the no-break space as an escape, which makes
  // it visible to the reader. The last case runs through ten names that must all be accepted.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "ok"},
      {{"u_deg2", "u_deg2"}, "invalid parameter selection: Rietveld instrument selections must be unique"},
      {{"U_deg2"}, "unknown Rietveld instrument parameter \"U_deg2\""},
      {{" u_deg2"}, "unknown Rietveld instrument parameter \" u_deg2\""},
      {{"zero_shift_deg", "gain\u00a0", "x_deg", "x_deg"}, "unknown Rietveld instrument parameter \"gain\\u{a0}\""},
      {{"u_deg2", "v_deg2", "w_deg2", "x_deg", "y_deg", "wavelength_angstrom", "zero_shift_deg",
        "sample_displacement_mm", "displace_x_micrometre", "displace_y_micrometre"},
       "ok"},
  };
  for (const auto& [names, message] : cases) {
    WireSelection wire;
    wire.instrument = names;
    EXPECT_EQ(message_of(decode_selection(wire)), message);
  }

  // The correlation threshold may be 0 or 1 but not 1.5. A maximum of zero parameters is refused
  // even when the covariance is switched off, since its threshold of 0.5 is valid and only the
  // maximum can be at fault.
  const std::vector<std::pair<WireCovarianceOptions, std::string>> covariance = {
      {{true, 5, 0.0}, "ok"},
      {{true, 5, 1.0}, "ok"},
      {{false, 0, 0.5}, "invalid covariance options: native Rietveld covariance options are invalid"},
      {{true, 5, 1.5}, "invalid covariance options: native Rietveld covariance options are invalid"},
  };
  for (const auto& [wire, message] : covariance) {
    const auto decoded = decode_covariance(wire);
    EXPECT_EQ(message_of(decoded), message);
    if (decoded) {
      EXPECT_EQ(encode_covariance(*decoded), wire);
    }
  }
}

// This helper and the ones below build records without checks, so empty IDs and bad numbers reach
// the decoder.
WireBackground polynomial(std::string id, std::vector<double> coefficients) {
  return {WireBackground::Polynomial{std::move(id), std::move(coefficients)}};
}

WireBackground point(std::string id, std::vector<double> knots, std::vector<double> values) {
  return {WireBackground::Point{std::move(id), std::move(knots), std::move(values)}};
}

// Components are records of the same type, so composites can be nested to any depth a case needs.
WireBackground composite(std::string id, std::vector<WireBackground> components) {
  return {WireBackground::Composite{std::move(id), std::move(components)}};
}

// Each peak is a triple of area, center and FWHM, in that order.
WireBackground amorphous(std::string id, std::vector<std::array<double, 3>> peaks) {
  return {WireBackground::Amorphous{std::move(id), std::move(peaks)}};
}

// The ID and the single coefficient are fixed because the cases vary only the domain.
WireBackground chebyshev(std::array<double, 2> domain) {
  return {WireBackground::Chebyshev{"cheb", {1.0}, domain}};
}

TEST(RietveldBackgroundRecords, CompositeThreeDeepRoundTrips) {
  // The outermost composite and a polynomial inside "inner" are both called "all". This is allowed
  // because component IDs need to differ only within one composite. The first peak has an area of
  // 0, which is accepted too.
  const WireBackground record = composite(
      "all", {polynomial("poly", {1.0, -0.5}),
              composite("inner", {chebyshev({10.0, 90.0}),
                                  composite("innermost", {point("pts", {20.0, 30.0}, {5.0, 7.0}),
                                                          amorphous("glass", {{0.0, 25.0, 1.5}, {3.0, 40.0, 8.0}})}),
                                  polynomial("all", {2.0})})});
  const auto model = decode_background(reread(record));
  ASSERT_TRUE(model) << model.error().message();
  EXPECT_EQ(model->kind(), wf::BackgroundModel::Kind::Composite);
  EXPECT_EQ(encode_background(*model), record);
  // Decodes the encoded model once more, so equality is checked on the model as well as on the
  // record.
  EXPECT_EQ(decode_background(encode_background(*model)).value(), *model);
  EXPECT_EQ(written(amorphous("glass", {{0.0, 25.0, 1.5}})),
            R"({"type":"amorphous","background_id":"glass","peaks":[[0.0,25.0,1.5]]})");
}

TEST(RietveldBackgroundRecords, ModelFailuresInOrder) {
  // Covers a single knot, lists of different length, a repeated knot and falling knots. One
  // message serves them all.
  const std::string point_message =
      "invalid point background: point background requires matching finite strictly increasing knots and values";
  // Only the width has to be positive; an area of zero is allowed, as the round trip above shows.
  const std::string peak_message =
      "invalid amorphous peak: amorphous area/center/FWHM must be finite with non-negative area and positive FWHM";
  // The ID is checked before the coefficients or components: " " with no coefficients reports the
  // ID. Peaks are the exception, as each is built before the background: with an empty ID and a
  // second peak of width 0, the peak is reported, while with no peaks at all the ID is. A
  // composite may share its ID with its component, but two of its components may not share one. A
  // fault two levels down gives the plain message, with no path to it.
  const std::vector<std::pair<WireBackground, std::string>> cases = {
      {chebyshev({10.0, 10.0}),
       "invalid Chebyshev background: background domain must contain two increasing finite values"},
      {chebyshev({90.0, 10.0}),
       "invalid Chebyshev background: background domain must contain two increasing finite values"},
      {chebyshev({10.0, 90.0}), "ok"},
      {point("p", {20.0}, {1.0}), point_message},
      {point("p", {20.0, 30.0, 40.0}, {1.0, 2.0}), point_message},
      {point("p", {20.0, 20.0, 30.0}, {1.0, 2.0, 3.0}), point_message},
      {point("p", {30.0, 20.0}, {1.0, 2.0}), point_message},
      {polynomial("p", {}), "invalid polynomial background: background coefficients must not be empty"},
      {polynomial(" ", {}), "invalid polynomial background: background_id must be non-empty and trimmed"},
      {polynomial("two words", {1.0}), "ok"},
      {polynomial("tab\t", {1.0}), "invalid polynomial background: background_id must be non-empty and trimmed"},
      {polynomial("nbsp\u00a0", {1.0}), "invalid polynomial background: background_id must be non-empty and trimmed"},
      {amorphous("", {{1.0, 20.0, 1.0}, {1.0, 25.0, 0.0}}), peak_message},
      {amorphous("g", {}), "invalid amorphous background: background components must not be empty"},
      {amorphous("", {}), "invalid amorphous background: background_id must be non-empty and trimmed"},
      {composite("c", {polynomial("same", {1.0}), polynomial("same", {2.0})}),
       "invalid composite background: duplicate background component ID \"same\""},
      {composite("same", {polynomial("same", {1.0})}), "ok"},
      {composite("c", {composite("d", {point("p", {1.0}, {1.0})})}), point_message},
      {composite("c", {}), "invalid composite background: background components must not be empty"},
  };
  // The record is printed as JSON on a failure, since these cases have no name of their own.
  for (const auto& [record, message] : cases) EXPECT_EQ(message_of(decode_background(record)), message) << written(record);
}

TEST(RietveldBackgroundRecords, ReadingRules) {
  const std::string poly = R"({"type":"polynomial","background_id":"p","coefficients":[1,2]})";
  // As with constraints, the tag may stand anywhere in an object but comes first in an array,
  // where it is not counted. It must be a name, so the number 1 does not select a variant by
  // position. The inner arrays of the peaks have a fixed length of three, and two values are
  // refused while reading, before any model is built.
  expect_cases<WireBackground>({
      {poly, "ok"},
      {R"({"background_id":"p","coefficients":[1,2],"type":"polynomial"})", "ok"},
      {replaced(poly, "background_id", "id"), "unknown field `id`, expected `background_id` or `coefficients`"},
      {R"({"type":"polynomial","coefficients":[1]})", "missing field `background_id`"},
      {replaced(poly, R"("type":"polynomial")", R"("type":"polynomial","type":"polynomial")"),
       "duplicate field `type`"},
      {replaced(poly, "\"polynomial\"", "\"Polynomial\""),
       "unknown variant `Polynomial`, expected one of `polynomial`, `chebyshev`, `point`, `amorphous`, `composite`"},
      {R"(["point","p",[20,30],[5,7]])", "ok"},
      {R"(["point","p",[20,30],[5,7],1])", "invalid length 4, expected 3 elements in sequence"},
      {R"([1,"p",[1]])", "invalid type: integer `1`, expected variant identifier"},
      {replaced(poly, "[1,2]", "[1e400]"), "number out of range"},
      {R"({"type":"amorphous","background_id":"g","peaks":[[1,2]]})",
       "invalid length 2, expected an array of length 3"},
  });
  // Integers in the text become doubles, so [3] equals a coefficient written as 3.0.
  const auto integral = value_of_text<WireBackground>(replaced(poly, "[1,2]", "[3]"));
  EXPECT_EQ(integral, polynomial("p", {3.0}));
}

WireSamplePhysics wire_model(wf::RietveldSamplePhysicsModel model) { return encode_sample_physics(model); }

TEST(RietveldSamplePhysicsRecords, EveryKindNestedThreeDeepRoundTrips) {
  using M = wf::RietveldSamplePhysicsModel;
  // Uses every kind once at some level and puts the last composite three levels deep. It also
  // holds a negative Stephens coefficient, an axis that is not made of integers and a composite
  // without components. Unlike a background, sample physics may have an empty composite.
  const M model{wf::SamplePhysicsComposite{{
      M{wf::IsotropicSize{35.5, 0.9}},
      M{wf::SamplePhysicsComposite{{
          M{wf::IsotropicMicrostrain{1e-3}},
          M{wf::SamplePhysicsComposite{{M{wf::StephensOrthorhombic{{1e-8, 2e-8, 3e-8, -4e-9, 5e-9, 6e-9}, 0.4}},
                                        M{wf::MarchDollase{0.8, {0.5, 0.0, 1.0}}}}}},
          M{wf::IsotropicLorentzianMicrostrain{5e-4}},
      }}},
      M{wf::SamplePhysicsComposite{}},
  }}};
  const WireSamplePhysics record = encode_sample_physics(model);
  // Equality covers the order of the components, since they are compared as stored.
  EXPECT_EQ(decode_sample_physics(reread(record)), model);
  EXPECT_EQ(written(wire_model(M{wf::MarchDollase{1.2, {0.0, 0.0, 1.0}}})),
            R"({"type":"march_dollase","ratio":1.2,"preferred_axis_hkl":[0.0,0.0,1.0]})");
}

TEST(RietveldSamplePhysicsRecords, ReadingRules) {
  const std::string size = R"({"type":"isotropic_size","crystallite_size_nm":20,"shape_factor":0.9})";
  // Type names must match exactly, so a capital letter or a hyphen in place of the underscore is
  // unknown. Arrays of fixed length fail with different words: two axis values are reported as an
  // invalid length for an array of 3, while four are reported against 3 elements in sequence. For
  // ["isotropic_microstrain"] the length is 0, because the tag is not counted.
  expect_cases<WireSamplePhysics>({
      {size, "ok"},
      {R"({"crystallite_size_nm":20,"shape_factor":0.9,"type":"isotropic_size"})", "ok"},
      {replaced(size, "isotropic_size", "Isotropic_size"),
       "unknown variant `Isotropic_size`, expected one of `isotropic_size`, `isotropic_microstrain`, "
       "`isotropic_lorentzian_microstrain`, `stephens_orthorhombic`, `march_dollase`, `composite`"},
      {replaced(size, "isotropic_size", "isotropic-size"),
       "unknown variant `isotropic-size`, expected one of `isotropic_size`, `isotropic_microstrain`, "
       "`isotropic_lorentzian_microstrain`, `stephens_orthorhombic`, `march_dollase`, `composite`"},
      {R"({"crystallite_size_nm":20,"shape_factor":0.9})", "missing field `type`"},
      {replaced(size, "\"shape_factor\":0.9", "\"shape_factor\":0.9,\"ratio\":1"),
       "unknown field `ratio`, expected `crystallite_size_nm` or `shape_factor`"},
      {R"({"type":"march_dollase","ratio":1})", "missing field `preferred_axis_hkl`"},
      {R"({"type":"march_dollase","ratio":1,"preferred_axis_hkl":[1,0]})",
       "invalid length 2, expected an array of length 3"},
      {R"({"type":"march_dollase","ratio":1,"preferred_axis_hkl":[1,0,0,0]})",
       "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"stephens_orthorhombic","coefficients_angstrom_minus4":[1,2,3,4,5],"lorentzian_fraction":0})",
       "invalid length 5, expected an array of length 6"},
      {R"(["march_dollase",1.2,[0,0,1]])", "ok"},
      {R"(["march_dollase",1.2,[0,0,1],4])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["isotropic_microstrain"])",
       "invalid length 0, expected struct variant WireSamplePhysics::IsotropicMicrostrain with 1 element"},
      {R"({"type":"composite","components":[]})", "ok"},
  });
  // The array form and the object form are two spellings of one record and must give equal values.
  EXPECT_EQ(value_of_text<WireSamplePhysics>(R"(["march_dollase",1.2,[0,0,1]])"),
            value_of_text<WireSamplePhysics>(R"({"type":"march_dollase","ratio":1.2,"preferred_axis_hkl":[0,0,1]})"));
}

// Fills every field of an entry, lists included. The four figures at the end all differ (0.12,
// 0.09, 25 and 1.25), so a mix-up between them would break the round trip.
wf::RietveldIterationRecord iteration_record() {
  wf::RietveldIterationRecord record;
  record.iteration = 1;
  record.objective = 12.5;
  record.objective_change = 0.75;
  record.scaled_step_norm = 0.01;
  record.damping = 1e-3;
  record.cg_iterations = 4;
  record.backtracks = 1;
  record.parameter_changes = {{key("phase", "iron", "a_angstrom"), 2.87, 2.8701, 1e-4},
                              {key("instrument", "cw", "u_deg2"), 0.01, 0.011, 0.1}};
  record.topology_changes = {
      {model::RecordId::create("iron").value(), {"hkl:3,2,1", "hkl:4,0,0"}, {"hkl:1,1,0"}, 12}};
  record.rwp = 0.12;
  record.rp = 0.09;
  record.chi_square = 25.0;
  record.reduced_chi_square = 1.25;
  return record;
}

TEST(RietveldHistoryRecords, EntriesRoundTripAndFailInOrder) {
  const wf::RietveldIterationRecord original = iteration_record();
  EXPECT_EQ(decode_iteration(reread(encode_iteration(original))).value(), original);
  // A step may leave both lists empty. They must then be written as empty arrays and not dropped,
  // and the text also serves as the base for the reading cases below.
  wf::RietveldIterationRecord empty = original;
  empty.parameter_changes.clear();
  empty.topology_changes.clear();
  const std::string text = written(encode_iteration(empty));
  EXPECT_NE(text.find(R"("parameter_changes":[],"topology_changes":[])"), std::string::npos) << text;
  EXPECT_EQ(decode_iteration(value_of_text<WireIteration>(text)).value(), empty);

  const std::string id_message = "invalid topology phase ID: invalid stable record ID ";
  // Fixes the longest ID at 128 characters: 129 is refused, as are an empty ID, a space and a
  // slash. "unknown" is accepted because an entry is decoded without a project or analysis to look
  // it up in; that check is made when a whole checkpoint is decoded.
  const std::vector<std::pair<std::string, std::string>> ids = {
      {std::string(128, 'a'), "ok"},
      {std::string(129, 'a'), id_message + "\"" + std::string(129, 'a') + "\""},
      {"", id_message + "\"\""},
      {"phase 1", id_message + "\"phase 1\""},
      {"a/b", id_message + "\"a/b\""},
      {"unknown", "ok"},
  };
  for (const auto& [phase_id, message] : ids) {
    WireIteration record = encode_iteration(original);
    record.topology_changes[0].phase_id = phase_id;
    EXPECT_EQ(message_of(decode_iteration(record)), message) << phase_id;
  }
  // With a bad key and a bad topology ID in one entry, the key is reported: parameter changes are
  // decoded before topology changes.
  WireIteration both = encode_iteration(original);
  both.topology_changes[0].phase_id = "";
  both.parameter_changes[0].key.owner_id = "";
  EXPECT_EQ(message_of(decode_iteration(both)),
            "invalid parameter key: parameter owner_id must be trimmed, non-empty, and delimiter-safe");

  // The first edit removes the last field together with its leading comma, so the text stays valid
  // JSON and only the missing field can be at fault.
  expect_cases<WireIteration>({
      {replaced(text, R"(,"reduced_chi_square":1.25)", ""), "missing field `reduced_chi_square`"},
      {replaced(text, R"("rp":0.09)", R"("rp":0.09,"comment":"x")"),
       "unknown field `comment`, expected one of `iteration`, `objective`, `objective_change`, `scaled_step_norm`, "
       "`damping`, `cg_iterations`, `backtracks`, `parameter_changes`, `topology_changes`, `rwp`, `rp`, `chi_square`, "
       "`reduced_chi_square`"},
      {replaced(text, R"("backtracks":1)", R"("backtracks":1.5)"),
       "invalid type: floating point `1.5`, expected usize"},
  });
  // The array form of a topology change needs all four elements; there is no default for the last
  // one.
  EXPECT_EQ(error_of<WireTopologyChange>(R"(["p",[],[]])"),
            "invalid length 3, expected struct WireTopologyChange with 4 elements");
}

}  // namespace
}  // namespace velkarinth::persistence::rietveld_wire
