// _RietveldRequest.refine: one complete CW Rietveld refinement of the
// request on a solving thread that Ctrl-C cancels, optionally traced, cancelled
// from another thread or resumed from a checkpoint. The request and the
// checkpoint are read in place: the call holds the request's shared borrow
// (its mutators fail meanwhile) and both objects, and neither changes.
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "py/binding.hpp"
#include "py/borrow.hpp"
#include "py/cancellation_class.hpp"
#include "py/errors.hpp"
#include "py/interruptible.hpp"
#include "py/rietveld_request_class.hpp"
#include "py/rietveld_result_class.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"
#include "workflows/rietveld/rietveld_general_solver.hpp"

namespace velkarinth::py {

namespace {

using RequestInstance = Instance<NativeRietveldRequest>;

// Above this many parameter records times pattern points, an axial-geometry
// refinement that refined more than phase scales recalculates its phases.
constexpr std::uint64_t kReusedPhaseElements = 10'000'000;

// The rows of one run, appended by the sink and copied once the runtime (and
// with it the sink) is gone.
struct TraceRows {
  std::mutex mutex;
  std::vector<RietveldTraceRow> rows;
};

std::optional<double> objective_of(const workflows::RefinementEvent& event) {
  for (const workflows::Diagnostic& diagnostic : event.diagnostics()) {
    if (diagnostic.key != "objective") continue;
    if (const double* value = std::get_if<double>(&diagnostic.value)) return *value;
  }
  return std::nullopt;
}

std::unique_ptr<workflows::RefinementEventSink> trace_sink(std::shared_ptr<TraceRows> rows) {
  return workflows::make_event_sink(
      [rows = std::move(rows)](const workflows::RefinementEvent& event) -> std::expected<void, std::string> {
        RietveldTraceRow row{event.kind(),           event.attempted_iteration(), event.accepted_iterations(),
                             event.evaluations(),    event.elapsed_seconds(),     objective_of(event),
                             event.message()};
        const std::lock_guard lock(rows->mutex);
        rows->rows.push_back(std::move(row));
        return {};
      });
}

// The solver's own phase patterns, unless they lack their local rows (a
// refinement keeps none), the input has an axial geometry and more than
// phase scales were refined, or the records times the points exceed
// kReusedPhaseElements.
bool reuses_phase_calculations(const workflows::RietveldInput& input,
                               const workflows::RietveldGeneralRefinementResult& result) {
  for (const workflows::RietveldPhaseCalculation& phase : result.calculation.phases) {
    const auto& accumulation = phase.pattern.accumulation;
    const std::size_t windows = accumulation.support_offsets.empty() ? 0 : accumulation.support_offsets.back();
    if (accumulation.local_jacobian.size() != accumulation.local_parameter_count * windows) return false;
  }
  if (!input.axial_geometry) return true;
  const auto& specs = result.parameters.specs();
  if (specs.empty()) return false;
  for (const workflows::ParameterSpec& spec : specs) {
    if (spec.key().module() != "phase" || spec.key().name() != "scale") return false;
  }
  const std::uint64_t points = input.pattern.x_deg().size();
  const std::uint64_t records = specs.size();
  if (points != 0 && records > std::numeric_limits<std::uint64_t>::max() / points) return false;
  return records * points <= kReusedPhaseElements;
}

struct RefineArguments {
  const workflows::RietveldRequest& request;
  const workflows::RietveldGeneralCheckpoint* checkpoint;
  std::optional<workflows::CancellationToken> cancellation;
  bool trace;
};

// Out of line: inlined into refine, GCC 12 takes the optional cancellation
// token that refine destroys for maybe uninitialised (-Wmaybe-uninitialized).
[[gnu::noinline]] std::expected<NativeRietveldResult, Refusal> run(const RefineArguments& arguments) {
  const workflows::RietveldRequest& request = arguments.request;
  auto rows = std::make_shared<TraceRows>();
  auto solved = [&]() -> std::expected<workflows::RietveldGeneralRefinementResult,
                                       workflows::RietveldGeneralRefinementError> {
    if (!arguments.trace) {
      return workflows::refine_general_rietveld(request, arguments.checkpoint, arguments.cancellation);
    }
    auto runtime = workflows::RietveldGeneralRuntime::create(request.options.limits, arguments.cancellation);
    if (!runtime) return std::unexpected(workflows::RietveldGeneralRefinementError::runtime(runtime.error()));
    runtime->set_event_sink(trace_sink(rows));
    return workflows::refine_general_rietveld_with_runtime(request, arguments.checkpoint, *runtime);
  }();
  if (!solved) return message_failure(solved.error());
  NativeRietveldResult outcome{std::move(*solved),
                               std::make_shared<RietveldPhasePatterns>(request.options.calculation), {}};
  {
    const std::lock_guard lock(rows->mutex);
    outcome.trace = std::move(rows->rows);
  }
  workflows::RietveldGeneralRefinementResult& result = outcome.result;
  RietveldPhasePatterns& patterns = *outcome.phase_calculations;
  if (reuses_phase_calculations(request.input, result)) {
    auto& own = patterns.patterns.emplace();
    own.reserve(result.calculation.phases.size());
    for (workflows::RietveldPhaseCalculation& phase : result.calculation.phases) own.push_back(std::move(phase.pattern));
  }
  result.calculation.phases.clear();
  return outcome;
}

PyObject* refine(RequestInstance& self, const std::optional<RietveldCancellationArgument>& cancellation,
                 const std::optional<RietveldCheckpointArgument>& checkpoint, const std::optional<Flag>& trace) {
  const auto borrow = SharedBorrow::take(self.native.borrow);
  if (!borrow) return nullptr;
  // A private token when the caller gave none: an interrupt cancels the run
  // through it.
  const workflows::CancellationToken token = cancellation ? cancellation->token : workflows::CancellationToken();
  const RefineArguments arguments{self.native.request, checkpoint ? checkpoint->checkpoint : nullptr, token,
                                  trace && trace->value};
  auto outcome = run_interruptible(token, [&](LockedCalls&) { return run(arguments); });
  if (!outcome) return nullptr;
  if (!*outcome) return raise_refusal(outcome->error());
  return rietveld_result_to_python(std::move(**outcome));
}

constexpr Parameter kRefineParameters[] = {{"cancellation"}, {"checkpoint"}, {"trace", "False", true}};
constexpr Signature kRefine{"refine", kRefineParameters, "_RietveldRequest"};

}  // namespace

const FunctionRow& rietveld_refine_row() {
  static const FunctionRow row = method_row<kRefine, RequestInstance, refine>(
      "Refine the request with the interpreter lock released; another thread may cancel it. Resumed from a "
      "checkpoint, the request's max_iterations and max_evaluations count from the start of the first run, not "
      "from the checkpoint.");
  return row;
}

}  // namespace velkarinth::py
