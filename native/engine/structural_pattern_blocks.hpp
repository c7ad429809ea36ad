// The CW structural pattern of a monochromatic phase evaluated in blocks of
// reflections, for callers that need its values, global rows and selected
// dense rows but not the local rows: each block's local pairs live only
// while the block is folded into the pattern, so that a refinement holds one
// block's rows instead of every reflection's. A caller that returns the local
// rows has the blocks write them into one list sized from every window
// first, so that it holds that list and one block's peak records.
//
// The forward and reverse products go block by block too, for refinements
// that take them instead of a dense Jacobian.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "crystallography/cell.hpp"
#include "crystallography/space_group.hpp"
#include "engine/preparation_cache.hpp"
#include "engine/structural_pattern.hpp"
#include "engine/structural_pattern_derivatives.hpp"
#include "engine/structural_pattern_error.hpp"
#include "engine/structural_pattern_request.hpp"
#include "execution/execution_policy.hpp"

namespace velkarinth::engine {

// Local values (two per window sample) that one block of reflections aims
// at: 512 KiB, within a core's cache, so that the pairs the peaks write are
// read there by the rows and products folded from them (blocks of 32 MiB
// went out to memory and back: on one worker a refinement's calculation of
// 45,000 reflections took twice as long). A block holds at least one
// reflection, whatever its window.
inline constexpr std::size_t kBlockLocalValues = std::size_t{1} << 16;
// A call whose local rows could not exceed this many values, two per grid
// sample of every reflection, runs as one list (128 MiB at most): the maps of
// its blocks would cost more than its peaks.
inline constexpr std::size_t kWholeListLocalValues = std::size_t{1} << 24;

// The blocks' local values per worker when the local rows are kept: those
// rows go straight into the returned list, so a block is sized by its work
// (a million window samples a worker, some tens of milliseconds) rather than
// by a core's cache, and its maps cost little beside its peaks.
inline constexpr std::size_t kKeptRowsBlockLocalValues = std::size_t{1} << 21;

// Whether a call of `reflections` peaks per wavelength component, with
// `components` components, on `samples` grid points runs as one list: its
// local rows stay within kWholeListLocalValues even if every window held
// the whole grid.
bool runs_as_one_list(std::size_t reflections, std::size_t components, std::size_t samples);

// Whether results keep every reflection's local rows. Without them a call
// forms the rows block of reflections by block and never holds them all;
// with them the blocks write into one list of every window's rows, as the
// whole-list call lays it out. Values, global rows and dense rows are the
// same bits either way.
enum class LocalRows { kept, dropped };

// What calculate_structural_pattern_with_context gives, bit for bit, but
// with an empty local list unless `local_rows` keeps them (the windows are
// kept). Blocks aim at `block_local_values` local values (tests split small
// phases with few).
std::expected<StructuralPatternResult, StructuralPatternError> calculate_structural_pattern_in_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context,
    std::size_t block_local_values = kBlockLocalValues, LocalRows local_rows = LocalRows::dropped);

// What calculate_structural_pattern_selected_with_context gives, bit for bit,
// but with an empty local list unless `local_rows` keeps them. Each selected
// row is summed over the blocks in one list of points × selected values, as
// the whole-list form sums it in registers: reflection by reflection from +0,
// then placed.
std::expected<StructuralPatternDenseResult, StructuralPatternError> linearize_structural_pattern_in_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context,
    std::optional<std::span<const bool>> selection, StructuralPreparationCache* cache,
    std::size_t block_local_values = kBlockLocalValues, LocalRows local_rows = LocalRows::dropped);

// What calculate_structural_pattern_jvp_with_context gives, bit for bit, but
// with an empty local list unless `local_rows` keeps them: each block's
// structure factors and intensity tangents from the structure-factor jvp of
// its own reflections, the pattern tangent added per sample in reflection
// order onto the blocks before.
std::expected<StructuralPatternJvpResult, StructuralPatternError> calculate_structural_pattern_jvp_in_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> tangent,
    const execution::ExecutionContext& context, std::size_t block_local_values = kBlockLocalValues,
    LocalRows local_rows = LocalRows::dropped);

// What calculate_structural_pattern_vjp_with_context gives, bit for bit, but
// with an empty local list unless `local_rows` keeps them: each reflection's
// weighted window sums are formed once its block has run, then one reverse
// structure-factor product runs over every reflection. The weights are
// checked before anything else.
std::expected<StructuralPatternVjpResult, StructuralPatternError> calculate_structural_pattern_vjp_in_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> sample_weights,
    const execution::ExecutionContext& context, std::size_t block_local_values = kBlockLocalValues,
    LocalRows local_rows = LocalRows::dropped);

// Each of the four sizes every output before any peak (kept local rows once
// every window is known), so that a call that cannot fit fails there with
// StructuralPatternError::allocation_overflow(); the context's stop flag is
// read before each block of windows and of peaks; any other failure of the
// blocks runs the whole-list call again, which reports it in its own order
// and words.

// The step under the first two: one pattern block by block, with
// `selection` null its values only, else (nullopt: every row) each selected
// structure parameter's row (ascending) summed from +0 in reflection order
// and not yet placed. The numerics come from `cache` with a selection.
struct PatternBlocks {
  StructuralPatternResult pattern;  // with local rows only when they are kept
  std::vector<std::size_t> rows;
  std::vector<double> row_sums;  // row j of sample s at j·n + s
  std::size_t parameter_count = 0;  // the phase's structure parameters
};
std::expected<PatternBlocks, StructuralPatternError> evaluate_pattern_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context,
    const std::optional<std::span<const bool>>* selection, StructuralPreparationCache* cache,
    std::size_t block_local_values = kBlockLocalValues, LocalRows local_rows = LocalRows::dropped);

// evaluate_pattern_blocks of several requests on one phase's reflections
// (the components of a spectrum, at their wavelengths), each result bit for
// bit what evaluate_pattern_blocks gives its request: they run in the same
// blocks of reflections, each block's structure factors formed once for all
// the requests whose amplitudes agree (as the whole-list spectrum shares
// them), and the first failure is returned.
std::expected<std::vector<PatternBlocks>, StructuralPatternError> evaluate_pattern_blocks_together(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    std::span<const StructuralPatternRequest> requests, const execution::ExecutionContext& context,
    const std::optional<std::span<const bool>>* selection, StructuralPreparationCache* cache,
    std::size_t block_local_values = kBlockLocalValues, LocalRows local_rows = LocalRows::dropped);

// The steps under the products, failing as the blocks fail (for a caller
// that merges several and falls back itself, a fixed spectrum).
std::expected<StructuralPatternJvpResult, StructuralPatternError> evaluate_jvp_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> tangent,
    const execution::ExecutionContext& context, std::size_t block_local_values = kBlockLocalValues,
    LocalRows local_rows = LocalRows::dropped);
std::expected<StructuralPatternVjpResult, StructuralPatternError> evaluate_vjp_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> sample_weights,
    const execution::ExecutionContext& context, std::size_t block_local_values = kBlockLocalValues,
    LocalRows local_rows = LocalRows::dropped);

// The summed rows placed into a parameter-major Jacobian of n samples a row:
// (onto_zero ? +0 : what is there) + f·sum, f = 1 but on the last structure
// parameter's row, `last_factor` (the components of a spectrum in order).
void place_row_sums(const PatternBlocks& blocks, std::span<double> jacobian, double last_factor, bool onto_zero);

}  // namespace velkarinth::engine
