/*
 * Connects named refinement parameters with the numbers of the model, in both directions, and with
 * their derivatives. A key's module (instrument, phase, lattice, reflection or background) selects
 * the quantity and its owner selects the object. One group of functions builds specifications and
 * reads current values, apply writes a set of values into copies of the instrument, phases and
 * background, and ColumnBuilder finds the derivative of the calculated pattern for each
 * specification. These paths must agree on names, owner texts and index order. The public
 * functions wrap the internal ones and report errors as LeBailError.
 */
#include "workflows/lebail/lebail_parameters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <ranges>
#include <utility>

#include "workflows/lattice/lattice_geometry.hpp"
#include "workflows/lebail/lebail_input.hpp"
#include "workflows/refinement/constraint_transform.hpp"

namespace velkarinth::workflows {

namespace {

using Kind = LeBailError::Kind;

// Used as a bound for parameters that are unlimited on that side.
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// The order is a contract: the index of a name selects the member in instrument_member and also
// the row of the global Jacobian in ColumnBuilder::column. Adding or moving a name means changing
// both, and the phase scales that start at row 5.
constexpr std::array<std::string_view, 5> kInstrumentNames = {"u_deg2", "v_deg2", "w_deg2", "x_deg", "y_deg"};
// A parameterization may use a subset of these names; one outside the list is refused when the
// specifications are built.
constexpr std::array<std::string_view, 6> kLatticeNames = {"a_angstrom", "b_angstrom", "c_angstrom",
                                                           "alpha_deg",  "beta_deg",   "gamma_deg"};
// The open interval (0, 180) of a position as closed bounds.
constexpr double kSmallestPosition = std::numeric_limits<double>::denorm_min();
// The largest double below 180: neighbouring doubles there are about 2.8e-14 apart.
constexpr double kLargestPosition = 179.99999999999997;

std::unexpected<LeBailError> unsupported(std::string text) {
  return std::unexpected(LeBailError::unsupported_parameter(std::move(text)));
}
std::unexpected<LeBailError> unsupported(const ParameterKey& key) { return unsupported(key.text()); }

std::optional<std::size_t> instrument_index(std::string_view name) {
  const auto found = std::ranges::find(kInstrumentNames, name);
  if (found == kInstrumentNames.end()) return std::nullopt;
  return static_cast<std::size_t>(found - kInstrumentNames.begin());
}

// U, V, W, X, Y of an instrument by index, const or not.
template <typename Instrument>
auto& instrument_member(Instrument& instrument, std::size_t index) {
  // The last case takes every index above 3, so the index must come from instrument_index, which
  // yields 0 to 4. Note that the keys x_deg and y_deg stand for the members x_width_deg and
  // y_width_deg.
  switch (index) {
    case 0: return instrument.u_deg2;
    case 1: return instrument.v_deg2;
    case 2: return instrument.w_deg2;
    case 3: return instrument.x_width_deg;
    default: return instrument.y_width_deg;
  }
}

std::optional<std::size_t> index_of(const std::vector<std::string>& names, std::string_view name) {
  const auto found = std::ranges::find(names, name);
  if (found == names.end()) return std::nullopt;
  return static_cast<std::size_t>(found - names.begin());
}

// The pointer leads into `phases` and is good only while that vector is unchanged. `index` is
// written on a match and left alone otherwise.
const LeBailPhase* find_phase(const std::vector<LeBailPhase>& phases, std::string_view id, std::size_t* index = nullptr) {
  for (std::size_t p = 0; p < phases.size(); ++p) {
    if (phases[p].phase_id == id) {
      if (index != nullptr) *index = p;
      return &phases[p];
    }
  }
  return nullptr;
}

// Building keys, reading values, applying values and finding Jacobian columns all use this text,
// so its format must stay common to them. Phase "Si" with reflection "111" gives "Si/111";
// validate_parameter_selection relies on the slash directly after the phase ID.
std::string position_owner(std::string_view phase_id, std::string_view reflection_id) {
  return fmt::format("{}/{}", phase_id, reflection_id);
}

// Gives key errors the error type used here, so that callers can pass them straight on.
std::expected<ParameterKey, LeBailError> make_key(std::string module, std::string owner, std::string name) {
  auto key = ParameterKey::create(std::move(module), std::move(owner), std::move(name));
  if (!key) return std::unexpected(LeBailError::parameter(std::move(key.error())));
  return std::move(*key);
}

std::expected<ParameterSpec, LeBailError> make_spec(ParameterKey key, std::string unit, double value, double lower,
                                                    double upper, double scale, bool refine) {
  auto spec = ParameterSpec::create(std::move(key), std::move(unit), value, lower, upper, scale, refine);
  if (!spec) return std::unexpected(LeBailError::parameter(std::move(spec.error())));
  return std::move(*spec);
}

std::expected<void, LeBailError> append_lattice_specs(const LeBailPhase& phase, std::vector<ParameterSpec>& specs) {
  // Tested first because the domain and the cell are dereferenced below.
  if (!phase.is_dynamic()) {
    return std::unexpected(LeBailError::invalid_phase("lattice parameters require bounded dynamic phases"));
  }
  const LatticeParameterization& parameterization = phase.domain->parameterization();
  auto values = parameterization.values_from_cell(*phase.cell);
  if (!values) return std::unexpected(LeBailError::lattice(std::move(values.error())));
  const LatticeBounds& bounds = phase.domain->bounds();
  // Values, names and both bounds are parallel lists, read by one index up to the shortest of
  // them.
  const std::size_t count =
      std::min({values->size(), parameterization.names().size(), bounds.lower().size(), bounds.upper().size()});
  for (std::size_t i = 0; i < count; ++i) {
    const std::string& name = parameterization.names()[i];
    if (std::ranges::find(kLatticeNames, name) == kLatticeNames.end()) {
      return unsupported(fmt::format("lattice[{}].{}", phase.phase_id, name));
    }
    auto key = make_key("lattice", phase.phase_id, name);
    if (!key) return std::unexpected(std::move(key.error()));
    const double lower = bounds.lower()[i];
    const double upper = bounds.upper()[i];
    // NaN bounds need their own test, since upper < lower is false when either is NaN.
    if (upper < lower || std::isnan(lower) || std::isnan(upper)) {
      return std::unexpected(LeBailError::parameter(ParameterError::invalid_bounds()));
    }
    const double value = (*values)[i];
    // The unit follows from the ending of the name. The scale is the size of the value but at
    // least 1, so a length of 5.43 has scale 5.43 and a value of 0.5 has scale 1.
    auto spec = make_spec(std::move(*key), name.ends_with("_angstrom") ? "angstrom" : "degree", value, lower, upper,
                          std::max(std::abs(value), 1.0), true);
    if (!spec) return std::unexpected(std::move(spec.error()));
    specs.push_back(std::move(*spec));
  }
  return {};
}

// The specifications are appended in a fixed order: the instrument names as the caller listed
// them, then for each phase its lattice variables, its scale and its positions. That order goes
// into ParameterSet::create.
std::expected<ParameterSet, LeBailError> build(const profiles::ConstantWavelengthInstrument& instrument,
                                               const std::vector<LeBailPhase>& phases,
                                               const std::vector<std::string>& instrument_parameter_names,
                                               bool refine_scales, bool refine_positions, bool include_lattice) {
  // The positions of a dynamic phase follow from its cell, so refining both would describe the
  // same movement twice.
  if (refine_positions && include_lattice) {
    return std::unexpected(
        LeBailError::invalid_phase("lattice parameters and independent reflection positions are redundant"));
  }
  std::vector<ParameterSpec> specs;
  for (const std::string& name : instrument_parameter_names) {
    const std::optional<double> value = instrument_parameter(instrument, name);
    if (!value) return unsupported(fmt::format("instrument[cw].{}", name));
    auto key = make_key("instrument", "cw", name);
    if (!key) return std::unexpected(std::move(key.error()));
    // The scale is the value's size with a floor that keeps it positive at zero: u_deg2 = 0 gets
    // 1e-5, x_deg = 0 gets 1e-4, and x_deg = 0.02 gets 0.02.
    const bool squared = name.ends_with("deg2");
    auto spec = make_spec(std::move(*key), squared ? "degree^2" : "degree", *value, -kInfinity, kInfinity,
                          std::max(std::abs(*value), squared ? 1e-5 : 1e-4), true);
    if (!spec) return std::unexpected(std::move(spec.error()));
    specs.push_back(std::move(*spec));
  }
  for (const LeBailPhase& phase : phases) {
    if (include_lattice) {
      if (auto appended = append_lattice_specs(phase, specs); !appended) return std::unexpected(appended.error());
    }
    if (refine_scales) {
      auto key = make_key("phase", phase.phase_id, "scale");
      if (!key) return std::unexpected(std::move(key.error()));
      // A phase scale may reach 0 but not go below it, and has no upper limit.
      auto spec = make_spec(std::move(*key), "dimensionless", phase.scale, 0.0, kInfinity, std::max(phase.scale, 1.0),
                            true);
      if (!spec) return std::unexpected(std::move(spec.error()));
      specs.push_back(std::move(*spec));
    }
    if (refine_positions) {
      // A phase with a domain takes its positions from the cell, so they cannot be moved one by
      // one.
      if (phase.domain) {
        return std::unexpected(
            LeBailError::invalid_phase("independent reflection positions require fixed-topology phases"));
      }
      const std::size_t count = std::min(phase.reflection_ids.size(), phase.two_theta_deg.size());
      for (std::size_t j = 0; j < count; ++j) {
        auto key = make_key("reflection", position_owner(phase.phase_id, phase.reflection_ids[j]), "two_theta_deg");
        if (!key) return std::unexpected(std::move(key.error()));
        // The scale is a fixed 0.01 degree for each position, not the size of the angle, so a
        // scaled step means the same shift at 20 as at 120 degrees.
        auto spec = make_spec(std::move(*key), "degree_2theta", phase.two_theta_deg[j], kSmallestPosition,
                              kLargestPosition, 0.01, true);
        if (!spec) return std::unexpected(std::move(spec.error()));
        specs.push_back(std::move(*spec));
      }
    }
  }
  auto set = ParameterSet::create(std::move(specs));
  if (!set) return std::unexpected(LeBailError::parameter(std::move(set.error())));
  return std::move(*set);
}

// Reflection owners "phase/reflection" → (phase, reflection), the first
// occurrence in phase and reflection order.
std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> reflection_owners(
    const std::vector<LeBailPhase>& phases) {
  // emplace leaves an existing entry in place, which is what makes the first occurrence win. The
  // map stores indices, so it fits only the phases it was built from.
  std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>> owners;
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const LeBailPhase& phase = phases[p];
    const std::size_t count = std::min(phase.reflection_ids.size(), phase.two_theta_deg.size());
    for (std::size_t j = 0; j < count; ++j) {
      owners.emplace(position_owner(phase.phase_id, phase.reflection_ids[j]), std::pair{p, j});
    }
  }
  return owners;
}

// Reads the model's current number for one key. An empty result means that the key names nothing
// here, and live_values turns it into an unsupported-parameter error. `owners` must not be null
// for a reflection key, nor the coefficients when a background is given.
std::optional<double> live_value(const ParameterKey& key, const profiles::ConstantWavelengthInstrument& instrument,
                                 const std::vector<LeBailPhase>& phases, const BackgroundModel* background,
                                 const std::vector<double>* background_coefficients,
                                 const std::map<std::string, std::pair<std::size_t, std::size_t>, std::less<>>*
                                     owners) {
  const std::string& module = key.module();
  if (module == "phase") {
    const LeBailPhase* phase = find_phase(phases, key.owner_id());
    if (key.name() != "scale" || phase == nullptr) return std::nullopt;
    return phase->scale;
  }
  if (module == "lattice") {
    const LeBailPhase* phase = find_phase(phases, key.owner_id());
    // Both the domain and the cell are dereferenced next, so a fixed phase has no lattice value.
    if (phase == nullptr || !phase->is_dynamic()) return std::nullopt;
    const LatticeParameterization& parameterization = phase->domain->parameterization();
    const auto index = index_of(parameterization.names(), key.name());
    if (!index) return std::nullopt;
    auto values = parameterization.values_from_cell(*phase->cell);
    // Memory running out is the caller's allocation failure, not a key that
    // has no value.
    if (!values && values.error().kind() == LatticeError::Kind::AllocationFailed) throw std::bad_alloc();
    // Lattice errors other than a failed allocation end here as "no value".
    if (!values || *index >= values->size()) return std::nullopt;
    return (*values)[*index];
  }
  if (module == "instrument") {
    if (key.owner_id() != "cw") return std::nullopt;
    return instrument_parameter(instrument, key.name());
  }
  if (module == "background") {
    if (background == nullptr || background->background_id() != key.owner_id()) return std::nullopt;
    const auto index = index_of(background->parameter_names(), key.name());
    // The background is known to exist at this point, so its coefficient list is present; the
    // index is still held against that list's length.
    if (!index || *index >= background_coefficients->size()) return std::nullopt;
    return (*background_coefficients)[*index];
  }
  if (module == "reflection") {
    if (key.name() != "two_theta_deg") return std::nullopt;
    const auto found = owners->find(key.owner_id());
    if (found == owners->end()) return std::nullopt;
    return phases[found->second.first].two_theta_deg[found->second.second];
  }
  return std::nullopt;
}

std::expected<ParameterValues, LeBailError> live_values(const profiles::ConstantWavelengthInstrument& instrument,
                                                        const std::vector<LeBailPhase>& phases,
                                                        const BackgroundModel* background,
                                                        std::span<const ParameterSpec> specifications) {
  // The owner map and the coefficients are prepared once and shared by the loop; otherwise each
  // reflection key would need its own search through the phases.
  const auto owners = reflection_owners(phases);
  const std::vector<double> coefficients = background != nullptr ? background->coefficients() : std::vector<double>{};
  ParameterValues values;
  for (const ParameterSpec& spec : specifications) {
    const std::optional<double> value = live_value(spec.key(), instrument, phases, background, &coefficients, &owners);
    if (!value) return unsupported(spec.key());
    // Both bounds are inclusive: a value equal to a bound is accepted.
    if (*value < spec.lower() || *value > spec.upper()) {
      return std::unexpected(LeBailError::domain_value_out_of_bounds(spec.key().text()));
    }
    values.emplace(spec.key(), *value);
  }
  return values;
}

// Works on a copy in two stages. Scale and independent positions are written first and checked;
// then, if a lattice key belongs to this phase, the cell and the positions that depend on it are
// calculated anew. Without such a key the first stage is the result.
std::expected<LeBailPhase, LeBailError> apply_to_phase(const LeBailPhase& phase, const ParameterValues& values,
                                                       double wavelength_angstrom) {
  LeBailPhase out = phase;
  auto scale_key = make_key("phase", phase.phase_id, "scale");
  if (!scale_key) return std::unexpected(std::move(scale_key.error()));
  // A key missing from `values` leaves the phase's own number in place, here and for the positions
  // below.
  if (const auto found = values.find(*scale_key); found != values.end()) out.scale = found->second;
  const std::size_t count = std::min(phase.reflection_ids.size(), out.two_theta_deg.size());
  for (std::size_t j = 0; j < count; ++j) {
    auto key = make_key("reflection", position_owner(phase.phase_id, phase.reflection_ids[j]), "two_theta_deg");
    if (!key) return std::unexpected(std::move(key.error()));
    if (const auto found = values.find(*key); found != values.end()) out.two_theta_deg[j] = found->second;
  }
  if (auto valid = out.validate(); !valid) return std::unexpected(std::move(valid.error()));

  bool moved = false;
  std::vector<double> variables;
  for (const auto& [key, value] : values) {
    if (key.module() != "lattice" || key.owner_id() != phase.phase_id) continue;
    // The first lattice key of the phase loads the variables of the current cell, and the given
    // values then replace single entries. If just a_angstrom is given, the other variables keep
    // the values of the current cell.
    if (!moved) {
      if (!phase.is_dynamic()) {
        return std::unexpected(LeBailError::invalid_phase("lattice parameters require a bounded reflection domain"));
      }
      auto current = phase.domain->parameterization().values_from_cell(*phase.cell);
      if (!current) return std::unexpected(LeBailError::lattice(std::move(current.error())));
      variables = std::move(*current);
      moved = true;
    }
    const auto index = index_of(phase.domain->parameterization().names(), key.name());
    if (!index || *index >= variables.size()) return unsupported(key);
    variables[*index] = value;
  }
  if (!moved) return out;
  const LatticeParameterization& parameterization = phase.domain->parameterization();
  // The variables are turned into a cell only after all of them are in place, so no cell from a
  // half-applied set is tested. The domain must accept the cell before positions are calculated
  // from it.
  auto cell = parameterization.to_cell(variables);
  if (!cell) return std::unexpected(LeBailError::lattice(std::move(cell.error())));
  if (auto accepted = phase.domain->validate_cell(*cell); !accepted) {
    return std::unexpected(LeBailError::lattice(std::move(accepted.error())));
  }
  // The hkl list stays as it is; just its d-spacings and angles are renewed. Reflections entering
  // or leaving the domain are not dealt with here.
  auto geometry = cw_lattice_geometry(parameterization, *cell, phase.hkl, wavelength_angstrom);
  if (!geometry) return std::unexpected(LeBailError::lattice(std::move(geometry.error())));
  out.cell = *cell;
  out.d_spacing_angstrom = std::move(geometry->d_spacings);
  out.two_theta_deg = std::move(geometry->two_theta_deg);
  // The first check saw the old positions, so the phase is checked again with the new ones.
  if (auto valid = out.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return out;
}

// Builds the complete new state without touching the arguments. Instrument keys are applied and
// checked first, then each phase picks its own keys out of `values`, then the background does. An
// instrument name outside the known five is an error.
std::expected<LeBailModelState, LeBailError> apply(const profiles::ConstantWavelengthInstrument& instrument,
                                                   const std::vector<LeBailPhase>& phases,
                                                   const BackgroundModel* background, const ParameterValues& values) {
  LeBailModelState out{instrument, {}, std::nullopt};
  for (const auto& [key, value] : values) {
    if (key.module() != "instrument") continue;
    const auto index = instrument_index(key.name());
    if (!index) return unsupported(fmt::format("instrument[cw].{}", key.name()));
    instrument_member(out.instrument, *index) = value;
  }
  if (auto valid = validate_instrument(out.instrument); !valid) return std::unexpected(std::move(valid.error()));

  out.phases.reserve(phases.size());
  for (const LeBailPhase& phase : phases) {
    // The wavelength is not among the five refinable members, so the phases are calculated at the
    // wavelength the caller passed in.
    auto applied = apply_to_phase(phase, values, out.instrument.wavelength_angstrom);
    if (!applied) return std::unexpected(std::move(applied.error()));
    out.phases.push_back(std::move(*applied));
  }

  if (background != nullptr) {
    const std::vector<std::string> names = background->parameter_names();
    std::vector<double> coefficients = background->coefficients();
    // The background's own coefficients are the starting point, so a partial set of values changes
    // only the ones it names.
    for (std::size_t i = 0; i < std::min(names.size(), coefficients.size()); ++i) {
      auto key = make_key("background", background->background_id(), names[i]);
      if (!key) return std::unexpected(std::move(key.error()));
      if (const auto found = values.find(*key); found != values.end()) coefficients[i] = found->second;
    }
    // The replacement comes back as a new model, and the caller's background stays as it was.
    // Without a background the state's member remains empty.
    auto replaced = background->replace_coefficients(std::move(coefficients));
    if (!replaced) return std::unexpected(LeBailError::background(std::move(replaced.error())));
    out.background = std::move(*replaced);
  }
  return out;
}

// The span of `values` from its first to its last entry that is not zero
// (NaN counts as not zero); nothing when every entry is zero.
JacobianColumn trimmed(std::span<const double> values) {
  // Written as a negated equality so that NaN is kept: NaN == 0.0 is false. The values 0, 0, 3, 0,
  // 5, 0 give start 2 and the entries 3, 0, 5, with the inner zero retained.
  const auto nonzero = [](double v) { return !(v == 0.0); };
  const auto first = std::ranges::find_if(values, nonzero);
  if (first == values.end()) return {};
  // base() of the reverse iterator points one past the last nonzero entry, which is the end of the
  // range to copy. It lies after `first`, since a nonzero entry has been found.
  const auto last = std::ranges::find_if(values | std::views::reverse, nonzero).base();
  return {static_cast<std::size_t>(first - values.begin()), std::vector<double>(first, last)};
}

// Makes the derivative column of one parameter at a time, as a window over the grid. Scales and
// instrument parameters are rows of the global Jacobian, positions are blocks of the local one,
// lattice variables combine such blocks by the chain rule, and background coefficients are basis
// columns. Lookups that several columns need are made on first use and kept, so one builder should
// serve a whole list of specifications.
class ColumnBuilder {
 public:
  ColumnBuilder(const LeBailCalculation& calculation, const std::vector<LeBailPhase>& phases,
                double wavelength_angstrom, const BackgroundModel* background, std::span<const double> x_deg)
      : calculation_(calculation), phases_(phases), wavelength_(wavelength_angstrom), background_(background),
        x_deg_(x_deg) {}

  std::expected<JacobianColumn, LeBailError> column(const ParameterSpec& spec) {
    const ParameterKey& key = spec.key();
    const std::string& module = key.module();
    if (module == "phase") {
      std::size_t p = 0;
      if (find_phase(phases_, key.owner_id(), &p) == nullptr) return unsupported(key);
      // Rows 0 to 4 belong to the instrument parameters and the scale of phase p follows at 5 + p,
      // so the second phase uses row 6.
      return global_row(5 + p);
    }
    if (module == "instrument") {
      const auto index = instrument_index(key.name());
      if (!index) return unsupported(key);
      return global_row(*index);
    }
    if (module == "reflection") return position_column(key);
    if (module == "lattice") return lattice_column(key);
    if (module == "background") return background_column(key);
    return unsupported(key);
  }

 private:
  const profiles::Accumulation& accumulation() const { return calculation_.accumulation; }

  std::expected<JacobianColumn, LeBailError> global_row(std::size_t row) const {
    const auto& global = accumulation().global_jacobian;
    const std::size_t m = calculation_.calculated_y.size();
    // The stored values are divided by the row length instead of multiplying the two counts, which
    // could overflow. The max avoids a division by zero on an empty grid.
    if (!global || global->sample_count != m || row >= global->parameter_count ||
        global->values.size() / std::max<std::size_t>(m, 1) < global->parameter_count) {
      return lebail_failure(Kind::InconsistentState);
    }
    // Rows lie one after another, m values each: with m = 1000, row 6 covers the values 6000 to
    // 6999.
    return trimmed(std::span(global->values).subspan(row * m, m));
  }

  // Where reflection k's derivative rows lie: its first grid point, its
  // first row and its row count, checked against the grid and the rows.
  struct Block {
    std::size_t start = 0;
    // This counts rows of the local Jacobian, where the reflections' blocks follow one another;
    // `start` above counts grid points.
    std::size_t first_row = 0;
    std::size_t rows = 0;
  };
  std::expected<Block, LeBailError> block(std::size_t k) const {
    const profiles::Accumulation& a = accumulation();
    const std::size_t m = calculation_.calculated_y.size();
    // The end of block k is the offset of k + 1, so that entry must exist too. At least two local
    // parameters are needed because the position derivative is the second value of a row.
    if (k + 1 >= a.support_offsets.size() || k >= a.support_starts.size() || a.local_parameter_count < 2) {
      return lebail_failure(Kind::InconsistentState);
    }
    const Block out{a.support_starts[k], a.support_offsets[k], a.support_offsets[k + 1] - a.support_offsets[k]};
    // Decreasing offsets are caught first, as the row count formed above would then be
    // meaningless. The remaining tests keep the block inside the grid and inside the stored
    // derivatives; dividing the array size again avoids an overflowing product.
    if (a.support_offsets[k + 1] < out.first_row || out.start > m || out.rows > m - out.start ||
        a.support_offsets[k + 1] > a.local_jacobian.size() / a.local_parameter_count) {
      return lebail_failure(Kind::InconsistentState);
    }
    return out;
  }
  // ∂y/∂(2θ) at row r of the local derivative values.
  double position_derivative(std::size_t row) const {
    // Each row holds local_parameter_count values, with the position derivative at offset 1. With
    // 3 values per row, row 4 is read at index 13.
    return accumulation().local_jacobian[row * accumulation().local_parameter_count + 1];
  }

  const std::map<std::string, std::size_t, std::less<>>& position_index() {
    // Built at the first position parameter and then reused, so a list without such parameters
    // does not pay for it. If an owner text occurs twice, the first reflection keeps it.
    if (!position_index_) {
      position_index_.emplace();
      for (std::size_t k = 0; k < calculation_.reflection_keys.size(); ++k) {
        const auto& [phase_id, reflection_id] = calculation_.reflection_keys[k];
        position_index_->emplace(position_owner(phase_id, reflection_id), k);
      }
    }
    return *position_index_;
  }

  std::expected<JacobianColumn, LeBailError> position_column(const ParameterKey& key) {
    const auto& index = position_index();
    const auto found = index.find(key.owner_id());
    if (found == index.end()) return unsupported(key);
    auto rows = block(found->second);
    if (!rows) return std::unexpected(std::move(rows.error()));
    // The block already is a window, so it is copied as it stands, without trimming zeros at its
    // ends. A reflection without support gives an empty column.
    JacobianColumn column{rows->start, std::vector<double>(rows->rows)};
    for (std::size_t r = 0; r < rows->rows; ++r) column.values[r] = position_derivative(rows->first_row + r);
    return column;
  }

  // A lattice variable moves the reflections of its phase, so its column is the sum over them of
  // ∂y/∂(2θ) times ∂(2θ)/∂(variable).
  std::expected<JacobianColumn, LeBailError> lattice_column(const ParameterKey& key) {
    std::size_t p = 0;
    const LeBailPhase* phase = find_phase(phases_, key.owner_id(), &p);
    if (phase == nullptr || !phase->is_dynamic()) return unsupported(key);
    auto cached = geometries_.find(p);
    // The geometry holds the derivatives for all variables of the phase, so it is calculated for
    // the first one and found again for the others. The key is the phase's index in `phases_`.
    if (cached == geometries_.end()) {
      auto geometry = cw_lattice_geometry(phase->domain->parameterization(), *phase->cell, phase->hkl, wavelength_);
      if (!geometry) return std::unexpected(LeBailError::lattice(std::move(geometry.error())));
      cached = geometries_.emplace(p, std::move(*geometry)).first;
    }
    const CwLatticeGeometry& geometry = cached->second;
    const auto v = index_of(geometry.names, key.name());
    if (!v) return unsupported(key);
    const std::size_t m = calculation_.calculated_y.size();
    // Supports of neighbouring reflections can overlap, so the contributions are added on the full
    // grid and the touched range is cut out at the end.
    std::vector<double> dense(m, 0.0);
    std::size_t first = m;
    std::size_t end = 0;
    const auto& keys = calculation_.reflection_keys;
    for (std::size_t r = 0; r < phase->reflection_count(); ++r) {
      const ReflectionKey wanted{phase->phase_id, phase->reflection_ids[r]};
      // The calculation of these phases holds reflection r of phase p at
      // its flat position; another list is searched.
      std::size_t k = p + 1 < calculation_.phase_offsets.size() ? calculation_.phase_offsets[p] + r : keys.size();
      // If phase 1 starts at offset 12, its reflection 3 is expected at 15. The key found there is
      // compared, so a differing order costs a search but does not use another reflection's
      // derivative. A reflection absent from the calculation is an inconsistent state.
      if (k >= keys.size() || keys[k] != wanted) {
        k = static_cast<std::size_t>(std::ranges::find(keys, wanted) - keys.begin());
        if (k == keys.size()) return lebail_failure(Kind::InconsistentState);
      }
      if (r >= geometry.two_theta_derivatives.rows) return lebail_failure(Kind::InconsistentState);
      const double c = geometry.two_theta_derivatives(r, *v);
      auto rows = block(k);
      if (!rows) return std::unexpected(std::move(rows.error()));
      for (std::size_t s = 0; s < rows->rows; ++s) dense[rows->start + s] += c * position_derivative(rows->first_row + s);
      // A reflection without grid points must not widen the window, so its start is left out of
      // the range.
      if (rows->rows > 0) {
        first = std::min(first, rows->start);
        end = std::max(end, rows->start + rows->rows);
      }
    }
    // No reflection of the phase has support on the grid, and the parameter has an empty column.
    if (first >= end) return JacobianColumn{};
    return JacobianColumn{first, std::vector<double>(dense.begin() + static_cast<std::ptrdiff_t>(first),
                                                     dense.begin() + static_cast<std::ptrdiff_t>(end))};
  }

  std::expected<JacobianColumn, LeBailError> background_column(const ParameterKey& key) {
    if (background_ == nullptr || background_->background_id() != key.owner_id()) return unsupported(key);
    const auto index = index_of(background_->parameter_names(), key.name());
    if (!index) return unsupported(key);
    // The basis covers all coefficients at once, so it is calculated for the first background
    // parameter and kept for the rest.
    if (!basis_) {
      auto basis = background_->basis(x_deg_);
      if (!basis) return std::unexpected(LeBailError::background(std::move(basis.error())));
      basis_ = std::move(*basis);
    }
    const std::optional<std::vector<double>> values = basis_->column(*index);
    const std::size_t m = calculation_.calculated_y.size();
    // The column must reach to the end of the calculated grid; entries beyond m are cut off before
    // trimming.
    if (!values || values->size() < m) return lebail_failure(Kind::InconsistentState);
    return trimmed(std::span(*values).first(m));
  }

  // The builder borrows the calculation, phases, background and grid, which must outlive it and
  // stay unchanged while the caches below are in use.
  const LeBailCalculation& calculation_;
  const std::vector<LeBailPhase>& phases_;
  double wavelength_;
  const BackgroundModel* background_;
  std::span<const double> x_deg_;
  std::optional<std::map<std::string, std::size_t, std::less<>>> position_index_;
  std::map<std::size_t, CwLatticeGeometry> geometries_;
  std::optional<BackgroundBasis> basis_;
};

}  // namespace

std::expected<ParameterSet, LeBailError> build_lebail_parameter_set_with_lattice(
    const profiles::ConstantWavelengthInstrument& instrument, const std::vector<LeBailPhase>& phases,
    const std::vector<std::string>& instrument_parameter_names, bool refine_scales, bool refine_positions,
    bool include_lattice) {
  // The inner function lets std::bad_alloc pass, and this wrapper turns it into an error value;
  // the wrappers for live values and for applying values do the same.
  try {
    return build(instrument, phases, instrument_parameter_names, refine_scales, refine_positions, include_lattice);
  } catch (const std::bad_alloc&) {
    return std::unexpected(LeBailError::out_of_memory());
  }
}

std::expected<ParameterSet, LeBailError> build_lebail_parameter_set(
    const profiles::ConstantWavelengthInstrument& instrument, const std::vector<LeBailPhase>& phases,
    const std::vector<std::string>& instrument_parameter_names, bool refine_scales, bool refine_positions) {
  // The last argument leaves lattice variables out, so dynamic phases are accepted here as long as
  // positions are not refined.
  return build_lebail_parameter_set_with_lattice(instrument, phases, instrument_parameter_names, refine_scales,
                                                 refine_positions, false);
}

std::optional<double> instrument_parameter(const profiles::ConstantWavelengthInstrument& instrument,
                                           std::string_view name) {
  const auto index = instrument_index(name);
  if (!index) return std::nullopt;
  return instrument_member(instrument, *index);
}

std::expected<void, LeBailError> validate_parameter_selection(const std::vector<LeBailPhase>& phases,
                                                              const BackgroundModel* background,
                                                              std::span<const ParameterSpec> specifications) {
  // Checks whether keys can belong to these phases and this background, without reading values.
  // Instrument and phase keys pass unexamined; domain_parameter_values reports the unknown ones.
  for (const ParameterSpec& spec : specifications) {
    const ParameterKey& key = spec.key();
    if (key.module() == "lattice") {
      const LeBailPhase* phase = find_phase(phases, key.owner_id());
      if (phase == nullptr) return unsupported(key);
      if (!phase->domain) {
        return std::unexpected(LeBailError::invalid_phase("lattice parameters require bounded dynamic phases"));
      }
      if (!index_of(phase->domain->parameterization().names(), key.name())) return unsupported(key);
    } else if (key.module() == "background") {
      if (background == nullptr || background->background_id() != key.owner_id() ||
          !index_of(background->parameter_names(), key.name())) {
        return unsupported(key);
      }
    } else if (key.module() == "reflection") {
      for (const LeBailPhase& phase : phases) {
        // The owner is matched as phase ID plus slash, and the length is compared first so that
        // the indexed character exists. "Si/111" belongs to phase "Si", while "Si2/111" does not,
        // because a "2" stands where the slash must be.
        const std::string& owner = key.owner_id();
        if (phase.domain && owner.size() > phase.phase_id.size() && owner.starts_with(phase.phase_id) &&
            owner[phase.phase_id.size()] == '/') {
          return std::unexpected(
              LeBailError::invalid_phase("independent reflection positions require fixed-topology phases"));
        }
      }
    }
  }
  return {};
}

std::expected<ParameterValues, LeBailError> domain_parameter_values(
    const profiles::ConstantWavelengthInstrument& instrument, const std::vector<LeBailPhase>& phases,
    const BackgroundModel* background, std::span<const ParameterSpec> specifications) {
  // This catch also receives the std::bad_alloc that live_value throws itself when a lattice
  // conversion reports a failed allocation.
  try {
    return live_values(instrument, phases, background, specifications);
  } catch (const std::bad_alloc&) {
    return std::unexpected(LeBailError::out_of_memory());
  }
}

std::expected<std::size_t, LeBailError> free_parameter_count(const std::optional<ParameterSet>& parameters,
                                                             const std::vector<Constraint>& constraints) {
  // Without a set nothing is refined and the count is 0. Otherwise it is the number of parameters
  // left free by the constraints, which can be smaller than the set.
  if (!parameters) return 0;
  auto transform = ConstraintTransform::create(*parameters, constraints);
  if (!transform) return std::unexpected(LeBailError::constraint(std::move(transform.error())));
  return transform->free_count();
}

std::expected<LeBailModelState, LeBailError> apply_parameter_values(
    const profiles::ConstantWavelengthInstrument& instrument, const std::vector<LeBailPhase>& phases,
    const BackgroundModel* background, const ParameterValues& values) {
  try {
    return apply(instrument, phases, background, values);
  } catch (const std::bad_alloc&) {
    return std::unexpected(LeBailError::out_of_memory());
  }
}

std::expected<std::vector<JacobianColumn>, LeBailError> parameter_column_windows(
    const LeBailCalculation& calculation, std::span<const ParameterSpec> specifications,
    const std::vector<LeBailPhase>& phases, double wavelength_angstrom, const BackgroundModel* background,
    std::span<const double> x_deg) {
  const auto& global = calculation.accumulation.global_jacobian;
  // Five instrument rows and one scale row per phase must be present; a calculation made without
  // global derivatives, or for fewer phases, is refused before any column is made.
  if (!global || global->parameter_count < 5 + phases.size()) return lebail_failure(Kind::InconsistentState);
  // One builder serves the whole list so that its cached geometry, basis and reflection index are
  // shared. Column j of the result belongs to specification j, an order that weighted_free_columns
  // depends on.
  ColumnBuilder builder(calculation, phases, wavelength_angstrom, background, x_deg);
  std::vector<JacobianColumn> columns;
  columns.reserve(specifications.size());
  for (const ParameterSpec& spec : specifications) {
    auto column = builder.column(spec);
    if (!column) return std::unexpected(std::move(column.error()));
    columns.push_back(std::move(*column));
  }
  return columns;
}

std::expected<Eigen::MatrixXd, LeBailError> parameter_columns(const LeBailCalculation& calculation,
                                                              std::span<const ParameterSpec> specifications,
                                                              const std::vector<LeBailPhase>& phases,
                                                              double wavelength_angstrom,
                                                              const BackgroundModel* background,
                                                              std::span<const double> x_deg) try {
  auto columns =
      parameter_column_windows(calculation, specifications, phases, wavelength_angstrom, background, x_deg);
  if (!columns) return std::unexpected(std::move(columns.error()));
  const auto m = static_cast<Eigen::Index>(calculation.calculated_y.size());
  // Windows hold just part of the grid, so the matrix begins as zeros and each window is written
  // at its own start row.
  Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(m, static_cast<Eigen::Index>(columns->size()));
  for (std::size_t j = 0; j < columns->size(); ++j) {
    const JacobianColumn& column = (*columns)[j];
    for (std::size_t i = 0; i < column.values.size(); ++i) {
      dense(static_cast<Eigen::Index>(column.start + i), static_cast<Eigen::Index>(j)) = column.values[i];
    }
  }
  return dense;
} catch (const std::bad_alloc&) {
  return std::unexpected(LeBailError::out_of_memory());
}

}  // namespace velkarinth::workflows
