// How a structural phase's call that returns every local row runs: as one
// list when its estimated time and peak records are small, else in blocks of
// reflections that read the stop flag between blocks. Either gives the same
// bits; the estimate comes from what is known before the call's work.
#pragma once

#include <cstddef>
#include <optional>

#include "crystallography/space_group.hpp"
#include "crystallography/cell.hpp"
#include "engine/structural_pattern_request.hpp"
#include "execution/execution_policy.hpp"

namespace velkarinth::engine {

// one_list: every reflection at once (calculate_structural_pattern_with_context
// and its derivative forms), reading no stop flag. blocks: the same call in
// blocks of reflections with every local row kept (structural_pattern_blocks),
// holding one block's peak records and reading the stop flag between blocks.
enum class PhaseCallRoute { one_list, blocks };

// A call whose estimate stays within these runs as one list: about 0.15 s of
// one core where the costs below were measured, some 0.3 s on a loaded one,
// so that a Ctrl-C waits at most that long; and peak records (with a
// linearize's structure-factor rows) that the blocks would not hold at once.
inline constexpr double kOneListSeconds = 0.15;
inline constexpr std::size_t kOneListRecordBytes = std::size_t{256} << 20;

// The calls that route, each with what it forms beyond the values: a
// linearize its dense rows, jvp the pattern tangent, vjp the window sums
// and the reverse structure-factor product.
enum class PhaseCall { calculate, linearize, jvp, vjp };

// The estimated seconds and peak-record bytes of one call as one list.
struct OneListCost {
  double seconds = 0.0;
  double record_bytes = 0.0;
};

// The route of `call` on `request` (`dense_rows`: a linearize's selected
// structure parameters): one list when the estimate stays within both bounds
// even if every window held the whole grid and every profile the most FCJ
// nodes (no window is found then); blocks when the reflections alone pass
// either; else by the estimate from the windows and FCJ nodes of a sample of
// reflections. A request whose sample cannot be formed (a failure the call
// itself reports) runs as one list.
PhaseCallRoute phase_call_route(const crystallography::UnitCell& cell,
                                const crystallography::SpaceGroup& space_group,
                                const StructuralPatternRequest& request, PhaseCall call, std::size_t dense_rows,
                                const execution::ExecutionContext& context);

// The estimate of `call` as one list from the windows and FCJ nodes of a
// sample of the reflections (runs of consecutive ones spread over the list,
// or every one of a short list) scaled to the whole list, or nothing when a
// step of the sample fails.
std::optional<OneListCost> sampled_one_list_cost(const crystallography::UnitCell& cell,
                                                 const crystallography::SpaceGroup& space_group,
                                                 const StructuralPatternRequest& request, PhaseCall call,
                                                 std::size_t dense_rows, const execution::ExecutionContext& context);

// The estimate from the windows found: `window_samples`
// samples in all, `node_samples` of the FCJ nodes at them and `fcj_nodes`
// nodes, over `reflections` reflections of `images` site images each (sites
// times symmetry operations).
OneListCost one_list_cost(PhaseCall call, std::size_t dense_rows, std::size_t reflections, std::size_t images,
                          double window_samples, double node_samples, double fcj_nodes);

}  // namespace velkarinth::engine
