// The Pawley and TOF Pawley document functions: a document (a str)
// normalised, evaluated, refined or (TOF) saved to a new file. Each call
// releases the interpreter lock once, for the decoding, the run and the
// re-encoding; the str's UTF-8 buffer is read in place meanwhile (the call
// holds the str). The runs are written once over the document kind.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "persistence/pawley/pawley_document_reader.hpp"
#include "persistence/pawley/pawley_document_writer.hpp"
#include "persistence/tof_pawley/tof_pawley_document_reader.hpp"
#include "persistence/tof_pawley/tof_pawley_document_writer.hpp"
#include "py/binding.hpp"
#include "py/cancellation_class.hpp"
#include "py/errors.hpp"
#include "py/pawley_dictionaries.hpp"
#include "py/refinement_bindings.hpp"
#include "py/refinement_progress.hpp"
#include "py/registry.hpp"
#include "workflows/pawley/cw_pawley.hpp"
#include "workflows/tof_pawley/tof_pawley.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace velkarinth::py {

namespace {

// Documents longer than this many bytes are refused before they are parsed.
constexpr std::uint64_t kDocumentByteLimit = 268'435'456;

// Policy for constant-wavelength documents: prepare, calculate and refine reach the document
// format and the solver through these aliases and static functions. The entries are instantiated
// for both kinds, so whatever a template asks of Kind must exist here and in TofPawleyKind.
struct CwPawleyKind {
  using Project = persistence::pawley::PawleyProject;
  using Input = workflows::PawleyInput;
  using Result = workflows::CwPawleyResult;
  using Runtime = workflows::CwPawleyRuntime;

  static auto decode(std::string_view text) { return persistence::pawley::decode_pawley_project(text, kDocumentByteLimit); }
  static auto encode(const Project& project) { return persistence::pawley::encode_pawley_project(project); }
  static auto refine(const Project& project, Runtime& runtime) {
    // The document's checkpoint travels with its input and options, so a document that carries one
    // resumes from there.
    return workflows::refine_pawley_with_runtime(project.input, project.options, project.checkpoint, runtime);
  }
};

// Mirror of CwPawleyKind for time-of-flight documents, whose input holds a list of banks instead
// of one pattern. tof_pawley_save also uses its decode, so saving applies the same byte limit.
struct TofPawleyKind {
  using Project = persistence::tof_pawley::TofPawleyProject;
  using Input = workflows::TofPawleyInput;
  using Result = workflows::TofPawleyResult;
  using Runtime = workflows::TofPawleyRuntime;

  static auto decode(std::string_view text) {
    return persistence::tof_pawley::decode_tof_pawley_project(text, kDocumentByteLimit);
  }
  static auto encode(const Project& project) { return persistence::tof_pawley::encode_tof_pawley_project(project); }
  static auto refine(const Project& project, Runtime& runtime) {
    return workflows::refine_tof_pawley_with_runtime(project.input, project.options, project.checkpoint, runtime);
  }
};

// Invalid controls carry the rule they break as the exception's note.
template <class Value>
using Outcome = std::expected<Value, Refusal>;

// Observed intensities of zero where a pattern has none, so that the
// residuals are taken against zero.
template <class Pattern>
std::expected<void, Refusal> observe_zero_where_absent(Pattern& pattern) {
  if (pattern.observed_y()) return {};
  // The spelled-out reference return type matters: plain deduction would drop the reference and
  // copy the whole axis. The constexpr branch compiles only the accessor that the record type has.
  const std::vector<double>& grid = [&]() -> const std::vector<double>& {
    if constexpr (std::is_same_v<Pattern, model::TofPatternRecord>) {
      return pattern.tof_us();
    } else {
      return pattern.x_deg();
    }
  }();
  // The pattern is rebuilt through create, so the record's own checks run again on the zero-filled
  // version. A pattern of 3 samples gets {0.0, 0.0, 0.0}, while uncertainty, mask and background
  // carry over.
  auto record = Pattern::create(grid, std::vector<double>(pattern.sample_count(), 0.0), pattern.uncertainty(),
                                pattern.mask(), pattern.background_y());
  if (!record) return message_failure(record.error());
  // Replaced only once the new record exists, so a refusal leaves the pattern as it was. After
  // this line grid must not be read, because it was taken from the replaced record.
  pattern = std::move(*record);
  return {};
}

// Being a non-template, this overload wins over the template above for a whole input; the call
// inside then picks the template, since a pattern record is not an input. That lets calculate use
// one name for both kinds.
std::expected<void, Refusal> observe_zero_where_absent(workflows::PawleyInput& input) {
  return observe_zero_where_absent(input.pattern);
}

std::expected<void, Refusal> observe_zero_where_absent(workflows::TofPawleyInput& input) {
  for (workflows::TofPawleyBank& bank : input.banks) {
    // Stops at the first bank that fails. Banks before it keep their zeros, which nobody sees
    // because calculate drops its decoded project on a refusal.
    if (auto observed = observe_zero_where_absent(bank.pattern); !observed) return observed;
  }
  return {};
}

// Normalises by a round trip through the decoded project. It touches no Python object, which it
// must not do because prepare_entry runs it without the interpreter lock; failures therefore come
// back as values.
template <class Kind>
Outcome<std::string> prepare(std::string_view record) {
  auto project = Kind::decode(record);
  if (!project) return noted_failure(project.error());
  auto text = Kind::encode(*project);
  if (!text) return message_failure(text.error());
  // The move has to be explicit: *text names a string inside the expected, and returning it
  // plainly would copy the document.
  return std::move(*text);
}

// Evaluates the model once at a chosen free vector and runs no solver. Traits supplies the
// parameters, constraints and evaluation for the input type, so the body is the same for one
// pattern or many banks.
template <class Kind>
Outcome<workflows::PawleyEvaluationOf<typename Kind::Input>> calculate(std::string_view record) {
  using Traits = workflows::PawleyProblemTraits<typename Kind::Input>;
  auto project = Kind::decode(record);
  if (!project) return noted_failure(project.error());
  // Must precede the evaluation, which takes its residuals against the observations. The zeros go
  // into the decoded project only and are never written to a document; refine makes no such
  // substitution.
  if (auto observed = observe_zero_where_absent(project->input); !observed) {
    return std::unexpected(observed.error());
  }
  // Built even when a checkpoint supplies the free vector, so a document with unusable constraints
  // is refused in both cases.
  auto transform = workflows::ConstraintTransform::create(Traits::parameters(project->input),
                                                          Traits::constraints(project->input));
  if (!transform) return message_failure(transform.error());
  std::vector<double> free;
  // The checkpoint wins over the parameter table, because the table of a refined document still
  // holds the starting values. Packing it would evaluate the model where the refinement began
  // instead of where it stopped.
  if (project->checkpoint) {
    free = project->checkpoint->free;
  } else {
    auto packed = transform->pack();
    if (!packed) return message_failure(packed.error());
    free = std::move(*packed);
  }
  auto evaluation = Traits::evaluate(project->input, free, project->options);
  if (!evaluation) return noted_failure(evaluation.error());
  return std::move(*evaluation);
}

// Raw numbers from Python, unchecked until refine passes them to RefinementLimits::create.
// refine_entry fills this by position, and the three counts share a type, so reordering the fields
// would swap limits without a compile error.
struct Limits {
  std::uint64_t max_iterations = 0;
  std::uint64_t max_evaluations = 0;
  std::uint64_t max_rejections = 0;
  std::optional<double> max_seconds;
};

// The result and the document written again from its checkpoint.
template <class Kind>
Outcome<std::pair<typename Kind::Result, std::string>> refine(std::string_view record, const Limits& limits,
                                                              ProgressChannel& channel) {
  auto project = Kind::decode(record);
  if (!project) return noted_failure(project.error());
  // The seconds come first here, unlike in Limits. The check follows decoding, so a call with both
  // a bad document and bad limits reports the document.
  auto checked = workflows::RefinementLimits::create(limits.max_seconds, limits.max_iterations,
                                                     limits.max_evaluations, limits.max_rejections);
  if (!checked) return message_failure(checked.error());
  // The channel's token ties the solver to the caller: a cancellation requested through it reaches
  // the run by way of this runtime.
  auto runtime = Kind::Runtime::create(std::move(*checked), channel.token());
  if (!runtime) return message_failure(runtime.error());
  if (auto sink = channel.sink()) runtime->set_event_sink(std::move(sink));
  auto result = Kind::refine(*project, *runtime);
  if (!result) return noted_failure(result.error());
  // Input, options and checkpoint are all taken from the result, so the three parts of the new
  // document belong to the same state. They are copied, and this has to happen before
  // result_arrays moves the free vector and the history out of the same checkpoint.
  const typename Kind::Project written{result->checkpoint.input, result->checkpoint.options, result->checkpoint};
  auto text = Kind::encode(written);
  if (!text) return message_failure(text.error());
  return std::pair{std::move(*result), std::move(*text)};
}

// The work runs detached, but raising an exception and creating the str need the interpreter lock,
// so both wait until it has returned.
template <class Kind>
PyObject* prepare_entry(const Text& record) {
  auto text = without_interpreter_lock([&] { return prepare<Kind>(record.value); });
  if (!text) return raise_refusal(text.error());
  return PyUnicode_FromStringAndSize(text->data(), Py_ssize_t(text->size()));
}

template <class Kind>
PyObject* calculate_entry(const Text& record) {
  auto evaluation = without_interpreter_lock([&] { return calculate<Kind>(record.value); });
  if (!evaluation) return raise_refusal(evaluation.error());
  return pawley::arrays(std::move(*evaluation));
}

template <class Kind>
PyObject* refine_entry(const Text& record, std::uint64_t max_iterations, std::uint64_t max_evaluations,
                       std::uint64_t max_rejections, std::optional<double> max_seconds,
                       const std::optional<RietveldCancellationArgument>& cancellation, const Object& progress) {
  const Limits limits{max_iterations, max_evaluations, max_rejections, max_seconds};
  // The frame holds `progress` and the token until the lock is back; the
  // sink only borrows the channel.
  ProgressChannel channel(progress.value, EventForm::Short,
                          cancellation ? std::optional(cancellation->token) : std::nullopt);
  auto outcome = run_interruptible(channel, [&] { return refine<Kind>(record.value, limits, channel); });
  // Two levels of failure: an empty outcome ends the call with nullptr and no refusal to raise,
  // whereas a refusal inside it still has to be turned into a Python exception.
  if (!outcome) return nullptr;
  if (!*outcome) return raise_refusal(outcome->error());
  return pawley::result_arrays(std::move((*outcome)->first), std::move((*outcome)->second));
}

// A new file at `path` holding the document written again; an existing file
// is never replaced.
PyObject* tof_pawley_save(const Text& record, const FilePath& path) {
  auto saved = without_interpreter_lock([&]() -> Outcome<void> {
    // Decoding comes first, so a document that is refused never leads to a file being created.
    auto project = TofPawleyKind::decode(record.value);
    if (!project) return noted_failure(project.error());
    auto written = persistence::tof_pawley::save_tof_pawley_project(path.value, *project);
    if (!written) return noted_failure(written.error());
    return {};
  });
  if (!saved) return raise_refusal(saved.error());
  Py_RETURN_NONE;
}

constexpr Parameter kRecord[] = {{"record"}};
// The names stand in the order of refine_entry's arguments; a change to one list needs the same
// change in the other.
constexpr Parameter kRefineParameters[] = {{"record"},         {"max_iterations"}, {"max_evaluations"},
                                           {"max_rejections"}, {"max_seconds"},    {"cancellation"},
                                           {"progress"}};
constexpr Signature kPrepare{"_pawley_prepare", kRecord};
constexpr Signature kCalculate{"_pawley_calculate", kRecord};
constexpr Signature kRefine{"_pawley_refine", kRefineParameters};

const FunctionRow prepare_row = function_row<kPrepare, prepare_entry<CwPawleyKind>>(
    "Decode and re-encode a Pawley document in normal form with the interpreter lock released.");
const FunctionRow calculate_row = function_row<kCalculate, calculate_entry<CwPawleyKind>>(
    "Evaluate the Pawley model of a document with the interpreter lock released.");
// The refine entries' description, for "Pawley" or "TOF Pawley" documents.
std::string refine_description(std::string_view kind) {
  // As an example of the rule in this text, a free vector [0.5, 2.0] with scales 10 and 0.1 means
  // refined values of 5 and 0.2. The closing macro has to expand to a string literal, since it is
  // joined to the one before it.
  return "Refine a " + std::string(kind) +
         " document with the interpreter lock released; the result's checkpoint is the document written again. "
         "Resumed from the document's checkpoint, max_iterations and max_evaluations count from the start of the "
         "first run, not from the checkpoint. The parameter table of the result's checkpoint keeps each parameter's "
         "starting value; the refined values are the result's free vector times each refined parameter's scale, the "
         "free variables being the refined parameters in table order when there are no constraints: "
         "result[\"free\"] * [p[\"scale\"] for p in json.loads(result[\"checkpoint\"])[\"input\"][\"parameters\"] "
         "if p[\"refine\"]] (the document's checkpoint section holds the same free vector). A cancelled run's result "
         "has no rank and no covariance: its end skips the decomposition of the final design. A cancellation that comes "
         "while the end of a run that stopped by itself decomposes that design (after its termination event) stops "
         "the decomposition: the run keeps its termination reason and has no rank and no covariance, with the "
         "covariance limitation \"cancelled before the rank and covariance were computed\"." VELKARINTH_PROGRESS_DOC;
}

// Defined at namespace scope and ahead of refine_row, which takes its c_str(): objects in one
// translation unit are initialised in order of definition, so the reverse order would read a
// string not yet constructed.
const std::string refine_text = refine_description("Pawley");
const FunctionRow refine_row = function_row<kRefine, refine_entry<CwPawleyKind>>(refine_text.c_str());

constexpr Parameter kSaveParameters[] = {{"record"}, {"path"}};
constexpr Signature kTofPrepare{"_tof_pawley_prepare", kRecord};
constexpr Signature kTofCalculate{"_tof_pawley_calculate", kRecord};
constexpr Signature kTofRefine{"_tof_pawley_refine", kRefineParameters};
constexpr Signature kTofSave{"_tof_pawley_save", kSaveParameters};

const FunctionRow tof_prepare_row = function_row<kTofPrepare, prepare_entry<TofPawleyKind>>(
    "Decode and re-encode a TOF Pawley document in normal form with the interpreter lock released.");
const FunctionRow tof_calculate_row = function_row<kTofCalculate, calculate_entry<TofPawleyKind>>(
    "Evaluate the TOF Pawley model of a document with the interpreter lock released.");
const std::string tof_refine_text = refine_description("TOF Pawley");
const FunctionRow tof_refine_row = function_row<kTofRefine, refine_entry<TofPawleyKind>>(tof_refine_text.c_str());
const FunctionRow tof_save_row = function_row<kTofSave, tof_pawley_save>(
    "Write a TOF Pawley document to a new file, never replacing an existing one.");

}  // namespace

// The class goes first because the dictionaries of calculate and refine contain a _PawleyJacobian.
// The chain stops at the first step that fails.
bool register_pawley(PyObject* module) {
  return add_class(module, create_pawley_jacobian_type) && add_function(module, prepare_row) &&
         add_function(module, calculate_row) && add_function(module, refine_row);
}

// Adds no class of its own, although TOF evaluations return the same _PawleyJacobian.
// register_pawley must therefore have run before a TOF evaluation or refinement builds its
// dictionary.
bool register_tof_pawley(PyObject* module) {
  return add_function(module, tof_prepare_row) && add_function(module, tof_calculate_row) &&
         add_function(module, tof_refine_row) && add_function(module, tof_save_row);
}

}  // namespace velkarinth::py
