// Phase states against a project (fixed and dynamic phases, their failures
// in order, the candidate box of a load) and checkpoints against the
// analysis they belong to (a silicon refinement of two accepted steps).
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "persistence/rietveld_wire/checkpoint_records.hpp"
#include "persistence/rietveld_wire/phase_states.hpp"
#include "rietveld_general_test_support.hpp"
#include "rietveld_solver_test_support.hpp"
#include "rietveld_wire_test_support.hpp"
#include "workflows/rietveld/rietveld_general_solver.hpp"

namespace velkarinth::persistence::rietveld_wire {
namespace {

using pawley::test::error_of;
using pawley::test::replaced;
using pawley::test::value_of_text;
using pawley::test::written;
using test::message_of;
using test::record_of;
using test::reread;
namespace wf = workflows;

// The largest 64-bit value, passed as the candidate limit of a load wherever a case is not about
// that limit, so that it cannot be the cause of a failure.
constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// A project holding the rock salt (fixed, every sample-physics kind) and the
// iron (dynamic) phases.
struct PhaseProject {
  // Both phases must be declared before the project: members are initialised in declaration order,
  // and the project builds its phase records from them.
  wf::RietveldPhase salt = wf::general_test::salt_phase();
  wf::RietveldPhase iron = wf::rietveld_test::cubic_phase(2.87, 2.8, 2.95);
  model::ProjectRecord project{.project_id = model::RecordId::create("p").value(),
                               .revision = 1,
                               .name = "phases",
                               .histograms = {},
                               .tof_histograms = {},
                               .phases = {record_of(salt), record_of(iron)},
                               .metadata = {}};
};

// Each phase goes through encode, reread and decode, and must then equal the one it came from. The
// second half removes the optional fields from the text to show how their absence is read.
TEST(RietveldPhaseStates, FixedAndDynamicPhasesRoundTrip) {
  const PhaseProject p;
  for (const wf::RietveldPhase* phase : {&p.salt, &p.iron}) {
    const WirePhaseState state = encode_phase_state(*phase);
    auto decoded = decode_phase_state(reread(state), p.project, kNoLimit);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_TRUE(decoded->phase == *phase) << state.phase_id;
    // Lattice bounds are returned beside the phase for a dynamic phase and left empty for a fixed
    // one. When present they must be the bounds of the phase's own domain.
    EXPECT_EQ(decoded->lattice_bounds.has_value(), phase->is_dynamic());
    if (phase->is_dynamic()) {
      EXPECT_EQ(*decoded->lattice_bounds, phase->domain()->bounds());
    }
    // Encoding the decoded phase again must give the same record, so that loading and saving an
    // analysis without a change leaves its phase states as they were.
    EXPECT_EQ(encode_phase_state(decoded->phase), state);
  }
  // A fixed phase without sample physics has both optional fields empty. They are written as
  // explicit nulls at the end of the record, and the next step relies on that exact text to cut
  // them out.
  const std::string salt = written(encode_phase_state(p.salt.replace_sample_physics(std::nullopt)));
  EXPECT_NE(salt.find(R"("domain":null,"sample_physics":null)"), std::string::npos) << salt;
  // The cut takes the leading comma along, so the remaining text is still valid JSON. A record
  // without the two keys must read like one where they are null.
  const auto absent = decode_phase_state(
      value_of_text<WirePhaseState>(replaced(salt, R"(,"domain":null,"sample_physics":null)", "")), p.project,
      kNoLimit);
  ASSERT_TRUE(absent) << absent.error().message();
  EXPECT_FALSE(absent->phase.sample_physics());
  EXPECT_FALSE(absent->phase.is_dynamic());
}

// Each case breaks one rule and names the message it must give. Messages ending in a space are
// prefixes: the wrapper text is fixed, and the detail that follows is only required to exist.
TEST(RietveldPhaseStates, FailuresInOrder) {
  const PhaseProject p;
  const WirePhaseState salt = encode_phase_state(p.salt);
  const WirePhaseState iron = encode_phase_state(p.iron);
  struct StateCase {
    const char* what;
    WirePhaseState state;
    std::string message;
  };
  std::vector<StateCase> cases;
  // Takes the state by value, so each case starts from the untouched salt or iron record and
  // carries just its own change.
  auto with = [](WirePhaseState state, auto change) {
    change(state);
    return state;
  };
  // The ID is malformed because of its space, which is a different failure from the next case:
  // quartz is a well-formed ID that the project does not hold.
  cases.push_back({"blank ID", with(salt, [](auto& s) { s.phase_id = "phase 1"; }),
                   "invalid analysis phase ID: invalid stable record ID \"phase 1\""});
  cases.push_back({"unknown phase", with(salt, [](auto& s) { s.phase_id = "quartz"; }),
                   "analysis references unknown phase quartz"});
  cases.push_back({"bad site", with(salt, [](auto& s) { s.site_ids[1] = "Cl 1"; }),
                   "invalid analysis site ID: invalid stable record ID \"Cl 1\""});
  // An empty site list passes the ID checks, since there is no ID to refuse, and is caught only
  // when the phase itself is built. The dynamic case further down does the same under its own
  // prefix.
  cases.push_back({"no sites", with(salt, [](auto& s) { s.site_ids.clear(); }), "invalid fixed phase: "});
  // Adds a lower bound without an upper one to match. Bounds, reflection domain and dynamic phase
  // each have a prefix of their own, so the message tells which part refused the record.
  cases.push_back({"two lower bounds", with(iron, [](auto& s) { s.domain->lower.push_back(2.8); }),
                   "invalid lattice bounds: "});
  cases.push_back({"window", with(iron, [](auto& s) { s.domain->visible_two_theta_deg = {10.0, 190.0}; }),
                   "invalid reflection domain: "});
  cases.push_back({"no sites, dynamic", with(iron, [](auto& s) { s.site_ids.clear(); }), "invalid dynamic phase: "});
  for (const StateCase& c : cases) {
    const auto decoded = decode_phase_state(c.state, p.project, kNoLimit);
    ASSERT_FALSE(decoded) << c.what;
    EXPECT_EQ(decoded.error().kind(), PersistenceError::Kind::InvalidProject);
    // Compares only as many characters as the expected text has, which lets one check serve both
    // full messages and prefixes.
    EXPECT_EQ(decoded.error().message().substr(0, c.message.size()), c.message) << c.what;
    if (c.message.back() == ' ') {
      EXPECT_GT(decoded.error().message().size(), c.message.size()) << c.what;
    }
  }
  // With no phases in the project every lookup would fail, yet the malformed ID is still what gets
  // reported: its form is checked before the project is searched.
  model::ProjectRecord empty = p.project;
  empty.phases.clear();
  EXPECT_EQ(message_of(decode_phase_state(cases[0].state, empty, kNoLimit)),
            "invalid analysis phase ID: invalid stable record ID \"phase 1\"");
}

// Two limits are at work: the one stored with the phase and the one given to the load. The load's
// limit decides whether the candidate box is accepted, and the stored one must come back
// unchanged.
TEST(RietveldPhaseStates, LoadBoundsTheCandidateBoxAndKeepsTheStoredLimit) {
  const PhaseProject p;
  const WirePhaseState iron = encode_phase_state(p.iron);
  ASSERT_EQ(iron.domain->max_candidates, 1'000'000u);
  // The stored limit of 1,000,000 would allow the box, but the load allows only 10 candidates, so
  // the phase is refused. The same record passes below with 100,000.
  const auto small = decode_phase_state(iron, p.project, 10);
  const std::string message = message_of(small);
  EXPECT_EQ(message.rfind("invalid dynamic phase: ", 0), 0u) << message;
  EXPECT_NE(message.find("safe reflection candidate box exceeds the configured limit"), std::string::npos) << message;
  const auto enough = decode_phase_state(iron, p.project, 100'000);
  ASSERT_TRUE(enough) << enough.error().message();
  // The load's 100,000 must not replace the stored 1,000,000. If it did, saving the loaded
  // analysis again would quietly lower its limit.
  EXPECT_EQ(enough->phase.domain()->max_candidates(), 1'000'000u);
  EXPECT_TRUE(enough->phase == p.iron);
}

// Each text is the written iron record with one edit, or the positional array form of the record.
// An accepted text is reported as "ok", so the table can mix good and bad input.
TEST(RietveldPhaseStates, ReadingRules) {
  const PhaseProject p;
  const std::string iron = written(encode_phase_state(p.iron));
  // A fraction is refused as a wrong type, while a negative integer is refused as a wrong value.
  // In the array form a null still fills its place: three elements are too few, and four with two
  // nulls are enough.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {iron, "ok"},
      {replaced(iron, R"("visible_two_theta_deg":[10.0,170.0])", R"("visible_two_theta_deg":[10.0,170.0,1])"),
       "trailing characters"},
      {replaced(iron, R"("max_candidates":1000000)", R"("max_candidates":1.5)"),
       "invalid type: floating point `1.5`, expected usize"},
      {replaced(iron, R"("max_candidates":1000000)", R"("max_candidates":-1)"),
       "invalid value: integer `-1`, expected usize"},
      {replaced(iron, R"("phase_id":"iron")", R"("phase_id":"iron","name":"x")"),
       "unknown field `name`, expected one of `phase_id`, `site_ids`, `domain`, `sample_physics`"},
      {R"(["iron",["Fe1"],null])", "invalid length 3, expected struct WirePhaseState with 4 elements"},
      {R"(["iron",["Fe1"],null,null])", "ok"},
  };
  for (const auto& [text, error] : cases) EXPECT_EQ(error_of<WirePhaseState>(text), error) << text;
  EXPECT_EQ(error_of<WireDomain>(R"([[1],[2],1.5])"), "invalid length 3, expected struct WireDomain with 8 elements");
}

// Two accepted steps of the silicon refinement.
struct Resumable {
  // The request, selection and bounds are kept beside the checkpoint because decoding needs the
  // ones it was made with: the checkpoint is checked against them and its accepted input is
  // rebuilt.
  wf::RietveldInput request;
  wf::RietveldParameterSelection selection;
  std::vector<std::optional<wf::LatticeBounds>> bounds;
  wf::RietveldGeneralCheckpoint checkpoint;
};

// The refinement runs once, on first use, and its result is shared by the tests below. It is
// handed out as const, so a test that wants to alter the checkpoint has to work on an encoded
// copy.
const Resumable& resumable() {
  static const Resumable made = [] {
    using namespace wf::solver_test;
    auto request = silicon_start(silicon_pattern(3));
    auto bounds = silicon_bounds(request);
    const auto options = refinement_options({.max_iterations = 2});
    auto result = wf::refine_general_rietveld({request, silicon_selection(), bounds, {}, options, covariance_on()},
                                              nullptr, std::nullopt);
    EXPECT_TRUE(result) << wf::rietveld_test::failure(result);
    // The request and bounds may be moved only here, after the solver has used them. The selection
    // is simply built a second time.
    return Resumable{std::move(request), silicon_selection(), std::move(bounds), std::move(result->checkpoint)};
  }();
  return made;
}

// Decodes against the same request, selection, bounds and empty constraint list that produced the
// checkpoint, so a failure in the tests below comes from the change made to the record.
std::expected<wf::RietveldGeneralCheckpoint, PersistenceError> decode(WireCheckpoint record) {
  const Resumable& r = resumable();
  return decode_checkpoint(std::move(record), r.request, r.selection, r.bounds, {});
}

TEST(RietveldCheckpointRecords, RoundTripRebuildsTheAcceptedState) {
  const Resumable& r = resumable();
  // The cases in FailuresInOrder index the second history entry and expect a count of three not to
  // match, so both depend on the run having accepted exactly two steps.
  ASSERT_EQ(r.checkpoint.history.size(), 2u);
  const WireCheckpoint record = encode_checkpoint(r.checkpoint);
  const std::string text = written(record);
  // These two fields are left out of the text while they hold their defaults, false and null.
  EXPECT_EQ(text.find("fast_fcj"), std::string::npos);
  EXPECT_EQ(text.find("tail_area_tolerance"), std::string::npos);
  const auto decoded = decode(reread(record));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(decoded->parameters, r.checkpoint.parameters);
  EXPECT_EQ(decoded->history, r.checkpoint.history);
  EXPECT_EQ(decoded->accuracy, r.checkpoint.accuracy);
  EXPECT_EQ(decoded->objective, r.checkpoint.objective);
  EXPECT_EQ(decoded->damping, r.checkpoint.damping);
  // The phases and background belong to the accepted input inside the checkpoint, so this covers
  // the rebuilt state as well as the stored numbers.
  EXPECT_TRUE(decoded->input->phases == r.checkpoint.input->phases);
  EXPECT_EQ(decoded->input->background, r.checkpoint.input->background);
  EXPECT_EQ(encode_checkpoint(*decoded), record);

  // Spelling out the defaults must read as the same record as leaving them out. A repeated key is
  // refused even though both values agree.
  const std::string defaulted = replaced(text, "{", R"({"fast_fcj":false,"tail_area_tolerance":null,)");
  EXPECT_EQ(value_of_text<WireCheckpoint>(defaulted), record);
  EXPECT_EQ(error_of<WireCheckpoint>(replaced(text, "{", R"({"fast_fcj":false,"fast_fcj":false,)")),
            "duplicate field `fast_fcj`");
  // The optional field alone is accepted; the complaint is about the required field that is
  // missing.
  EXPECT_EQ(error_of<WireCheckpoint>(R"({"fast_fcj":true})"), "missing field `completed_iterations`");
  EXPECT_EQ(error_of<WireParameterValue>(R"([{"module":"m","owner_id":"o","name":"n"}])"),
            "invalid length 1, expected struct WireParameterValue with 2 elements");
}

// The changed records go straight to decoding without passing through text. The cases with two
// faults fix which one is reported first.
TEST(RietveldCheckpointRecords, FailuresInOrder) {
  const WireCheckpoint valid = encode_checkpoint(resumable().checkpoint);
  // Prefix of the failures found when the checkpoint is checked as a whole. Messages without it
  // come from earlier decoding steps, such as those on keys, parameter order and topology IDs.
  const std::string rule = "invalid checkpoint: native complete Rietveld checkpoint is invalid: ";
  struct CheckpointCase {
    const char* what;
    void (*change)(WireCheckpoint&);
    std::string message;
  };
  // A malformed key is reported as such, and not as a changed order, although it also differs from
  // the expected key. An objective of 0 is accepted but a damping of 0 is not. The topology cases
  // differ in the same way as for phases: "a b" fails as an ID, while "quartz" is well formed and
  // fails later because the analysis has no such phase. One coordinate triple fits the silicon
  // phase; an empty list does not.
  const std::vector<CheckpointCase> cases = {
      {"one more", [](WireCheckpoint& c) { c.parameters.push_back(c.parameters.back()); },
       "checkpoint parameter count changed"},
      {"one less and a bad key",
       [](WireCheckpoint& c) {
         // Two faults at once: the count is compared first, so the empty owner is not what gets
         // reported.
         c.parameters.pop_back();
         c.parameters[0].key.owner_id = "";
       },
       "checkpoint parameter count changed"},
      {"swapped", [](WireCheckpoint& c) { std::swap(c.parameters[0], c.parameters[1]); },
       "checkpoint parameter order changed"},
      {"repeated", [](WireCheckpoint& c) { c.parameters[1].key = c.parameters[0].key; },
       "checkpoint parameter order changed"},
      {"empty owner", [](WireCheckpoint& c) { c.parameters[1].key.owner_id = ""; },
       "invalid parameter key: parameter owner_id must be trimmed, non-empty, and delimiter-safe"},
      {"objective 0", [](WireCheckpoint& c) { c.objective = 0.0; }, "ok"},
      {"objective -1", [](WireCheckpoint& c) { c.objective = -1.0; }, rule + "objective is invalid"},
      {"damping 0", [](WireCheckpoint& c) { c.damping = 0.0; }, rule + "damping is invalid"},
      {"three iterations", [](WireCheckpoint& c) { c.completed_iterations = 3; },
       rule + "accepted iteration count does not match history"},
      {"tolerance 0.5", [](WireCheckpoint& c) { c.tail_area_tolerance = 0.5; }, rule + "profile accuracy is invalid"},
      {"history numbering", [](WireCheckpoint& c) { c.history[1].iteration = 5; }, rule + "history is invalid"},
      {"unknown topology phase",
       [](WireCheckpoint& c) { c.history[0].topology_changes.push_back({"quartz", {}, {}, 0}); },
       rule + "history is invalid"},
      {"coordinates of no site", [](WireCheckpoint& c) { c.accepted_fractional_xyz = {{}}; },
       "invalid checkpoint accepted state: accepted coordinates do not match the phases' sites"},
      {"coordinates of one site", [](WireCheckpoint& c) { c.accepted_fractional_xyz = {{{0.0, 0.0, 0.0}}}; }, "ok"},
      {"bad topology phase", [](WireCheckpoint& c) { c.history[0].topology_changes.push_back({"a b", {}, {}, 0}); },
       "invalid topology phase ID: invalid stable record ID \"a b\""},
  };
  for (const CheckpointCase& c : cases) {
    // Every case changes its own copy, so the faults do not add up from one case to the next.
    WireCheckpoint record = valid;
    c.change(record);
    EXPECT_EQ(message_of(decode(record)), c.message) << c.what;
  }
  WireCheckpoint outside = valid;
  // Count, keys and order stay valid, so only the value itself can be refused. The prefix alone is
  // compared here.
  outside.parameters[0].value = std::numeric_limits<double>::quiet_NaN();
  const std::string message = message_of(decode(outside));
  EXPECT_EQ(message.rfind("invalid checkpoint parameters: ", 0), 0u) << message;
}

}  // namespace
}  // namespace velkarinth::persistence::rietveld_wire
