#include "engine/phase_call_route.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <vector>

#include "engine/structural_pattern.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/fcj.hpp"
#include "profiles/grid.hpp"

namespace velkarinth::engine {
namespace {

// One core's time for the parts of a call as one list, as measured on lead
// sulfate's calls (3,200 to 30,000 reflections of 5 to 40 sites, TCH peaks
// and FCJ profiles of 8 to 48 nodes near their peaks) and rounded up: a
// window sample with its local pair and global rows, each FCJ node at a
// sample, a reflection's record and a structure factor's site image at a
// reflection (with its derivatives, and with the reverse product's for vjp);
// at each window sample, each dense row of a linearize, and the pattern
// tangent of jvp and the window sums of vjp, which read the local rows again
// once they are out of the caches.
constexpr double kWindowSampleSeconds = 16e-9;
constexpr double kNodeSampleSeconds = 5e-9;
constexpr double kReflectionSeconds = 0.5e-6;
constexpr double kImageSeconds = 40e-9;
constexpr double kReverseImageSeconds = 60e-9;
constexpr double kDenseRowSampleSeconds = 0.5e-9;
constexpr double kForwardSampleSeconds = 5e-9;
constexpr double kReverseSampleSeconds = 12e-9;

// The sample: runs of consecutive reflections spread evenly over the list
// (the list runs in d-spacing, so the runs follow the widths along the
// grid), every reflection when there are no more than the runs hold. It costs
// some tens of microseconds, where finding every window costs about a
// twentieth of a short call.
constexpr std::size_t kSampleRuns = 32;
constexpr std::size_t kSampleRunReflections = 4;

struct SampledWindows {
  std::size_t reflections = 0;
  double samples = 0.0;
  double node_samples = 0.0;
  double fcj_nodes = 0.0;
};

// The windows of the sampled reflections, found as the call finds them, or
// nothing when a step fails (the call then reports it).
std::optional<SampledWindows> sampled_windows(const crystallography::UnitCell& cell,
                                              const StructuralPatternRequest& request,
                                              const execution::ExecutionContext& context) {
  const std::size_t reflections = request.hkl.size();
  const profiles::CwContributionsView& contributions = request.contributions;
  if (contributions.reflection_count() != reflections) return std::nullopt;
  const bool every = reflections <= kSampleRuns * kSampleRunReflections;
  const std::size_t runs = every ? 1 : kSampleRuns;
  const std::size_t run = every ? reflections : kSampleRunReflections;
  std::vector<crystallography::Hkl> hkl;
  std::vector<double> gaussian_variance;
  std::vector<double> lorentzian_fwhm;
  for (std::size_t r = 0; r < runs; ++r) {
    const std::size_t first = runs == 1 ? 0 : r * (reflections - run) / (runs - 1);
    for (std::size_t i = first; i < first + run; ++i) {
      hkl.push_back(request.hkl[i]);
      gaussian_variance.push_back(contributions.gaussian_variance_deg2()[i]);
      lorentzian_fwhm.push_back(contributions.lorentzian_fwhm_deg()[i]);
    }
  }
  // The windows read the two widths alone.
  const std::size_t count = hkl.size();
  const std::vector<double> zeros(count, 0.0);
  const std::vector<double> ones(count, 1.0);
  const auto sample = profiles::CwContributionsView::create(count, 0, gaussian_variance, lorentzian_fwhm, ones, zeros,
                                                            zeros, zeros, {}, {}, {});
  if (!sample) return std::nullopt;
  const CwPatternConditions& c = request.conditions;
  const auto geometry = calculate_monochromatic_reflection_geometry(cell, hkl, c.instrument, c.position_correction);
  if (!geometry) return std::nullopt;
  const auto grid = profiles::GridView::create(request.x_deg);
  if (!grid) return std::nullopt;
  const auto windows = profiles::cw_contributions::find_reflection_windows(
      *grid, geometry->two_theta_deg, c.support_fwhm, c.instrument, *sample, c.axial_geometry, c.accuracy, context);
  if (!windows) return std::nullopt;
  return SampledWindows{count, static_cast<double>(windows->offsets.back()), windows->node_samples,
                        static_cast<double>(windows->fcj_nodes)};
}

// A structure factor's site images at each reflection: its sites times the
// group's operations (at most; a site on a special position has fewer).
std::size_t images_of(const StructuralPatternRequest& request, const crystallography::SpaceGroup& space_group) {
  return request.fractional_xyz.size() * space_group.operations().size();
}

bool within(const OneListCost& cost) {
  return cost.seconds <= kOneListSeconds && cost.record_bytes <= static_cast<double>(kOneListRecordBytes);
}

}  // namespace

OneListCost one_list_cost(PhaseCall call, std::size_t dense_rows, std::size_t reflections, std::size_t images,
                          double window_samples, double node_samples, double fcj_nodes) {
  const double r = static_cast<double>(reflections);
  const double rows = call == PhaseCall::linearize ? static_cast<double>(dense_rows) : 0.0;
  const double per_sample = call == PhaseCall::jvp   ? kForwardSampleSeconds
                            : call == PhaseCall::vjp ? kReverseSampleSeconds
                                                     : rows * kDenseRowSampleSeconds;
  OneListCost cost;
  const double per_image = call == PhaseCall::vjp ? kReverseImageSeconds : kImageSeconds;
  cost.seconds = r * (kReflectionSeconds + static_cast<double>(images) * per_image) +
                 window_samples * (kWindowSampleSeconds + per_sample) + node_samples * kNodeSampleSeconds;
  // The records, and a linearize's structure-factor row of each reflection.
  const double nodes = std::min(fcj_nodes, 1e18);
  cost.record_bytes =
      static_cast<double>(profiles::cw_contributions::peak_record_bytes(reflections, static_cast<std::size_t>(nodes))) +
      r * rows * static_cast<double>(sizeof(double));
  return cost;
}

std::optional<OneListCost> sampled_one_list_cost(const crystallography::UnitCell& cell,
                                                 const crystallography::SpaceGroup& space_group,
                                                 const StructuralPatternRequest& request, PhaseCall call,
                                                 std::size_t dense_rows, const execution::ExecutionContext& context) {
  const auto sample = sampled_windows(cell, request, context);
  if (!sample) return std::nullopt;
  const std::size_t reflections = request.hkl.size();
  const double scale = static_cast<double>(reflections) / static_cast<double>(sample->reflections);
  return one_list_cost(call, dense_rows, reflections, images_of(request, space_group), scale * sample->samples,
                       scale * sample->node_samples, scale * sample->fcj_nodes);
}

PhaseCallRoute phase_call_route(const crystallography::UnitCell& cell,
                                const crystallography::SpaceGroup& space_group,
                                const StructuralPatternRequest& request, PhaseCall call, std::size_t dense_rows,
                                const execution::ExecutionContext& context) {
  const std::size_t reflections = request.hkl.size();
  const std::size_t images = images_of(request, space_group);
  // Every window the whole grid, every profile of the most nodes; then none.
  const double r = static_cast<double>(reflections);
  const double most_samples = r * static_cast<double>(request.x_deg.size());
  const double most_nodes = request.conditions.axial_geometry ? static_cast<double>(profiles::kMaximumFcjNodes) : 0.0;
  if (within(one_list_cost(call, dense_rows, reflections, images, most_samples, most_samples * most_nodes,
                           r * most_nodes))) {
    return PhaseCallRoute::one_list;
  }
  if (!within(one_list_cost(call, dense_rows, reflections, images, 0.0, 0.0, 0.0))) return PhaseCallRoute::blocks;
  try {
    const auto cost = sampled_one_list_cost(cell, space_group, request, call, dense_rows, context);
    if (!cost) return PhaseCallRoute::one_list;
    return within(*cost) ? PhaseCallRoute::one_list : PhaseCallRoute::blocks;
  } catch (const std::bad_alloc&) {
    // Memory is short: the blocks hold the least.
    return PhaseCallRoute::blocks;
  }
}

}  // namespace velkarinth::engine
