/*
 * Converts a project between its typed analyses and the records and named arrays that are stored.
 * Saving runs validated_states, encode and then save_project_parts, with a trial decode as its
 * callback; loading runs load_project_parts and then decode. Both directions walk the family table
 * and pair each family with its list, state and records by position, so these tuples must share
 * the table's order. The families share one set of array names: encoding refuses a repeated name,
 * and decoding refuses arrays left over.
 */
#include "persistence/bundle/project_bundle.hpp"

#include <optional>
#include <tuple>
#include <utility>

#include "persistence/execution_contexts.hpp"
#include "persistence/families/analysis_families.hpp"
#include "persistence/wire/array_map.hpp"

namespace velkarinth::persistence::bundle {
namespace {

// One value per family in manifest order, each of `Of<row>`.
template <template <class> class Of, class Rows = std::remove_cv_t<decltype(kAnalysisFamilies)>>
struct PerFamily;
// Unpacks the table's row types, so a new row extends each tuple made this way. The default
// argument strips const because the type of a constexpr table would not match std::tuple<Rows...>.
template <template <class> class Of, class... Rows>
struct PerFamily<Of, std::tuple<Rows...>> {
  using type = std::tuple<Of<Rows>...>;
};
// Starts empty, so the tuple of slots can exist before there is a state to put in it.
template <class Row>
using OptionalState = std::optional<typename Row::State>;

// The bundle validates its families in manifest order but for TOF Pawley,
// which comes before Pawley.
using ValidationOrder = std::index_sequence<0, 1, 2, 3, 5, 4>;

// ProjectBundle::validate's checks, keeping the states they validated: each
// family's state on its own copy of the project record; a family's failure
// is InvalidProject with its own message.
std::expected<FamilyStates, PersistenceError> validated_states(const ProjectBundle& bundle) {
  // The shared project record is checked first, so its own error is reported before that of a
  // family.
  if (auto valid = bundle.project.validate(); !valid) return std::unexpected(PersistenceError(valid.error()));
  typename PerFamily<OptionalState>::type states;
  auto analyses = lists_of(bundle);
  auto checked = try_each_family_in(
      ValidationOrder{},
      [&](const auto& family, const auto& list, auto& state) -> std::expected<void, PersistenceError> {
        using State = typename std::remove_cvref_t<decltype(family)>::State;
        // Built in its slot and validated there, so the state that was checked is the very one
        // returned.
        state.emplace(State{bundle.project, list});
        if (auto valid = state->validate(); !valid) return std::unexpected(invalid(valid.error()));
        return {};
      },
      analyses, states);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // Dereferencing relies on the loop having filled every slot, which success implies. The states
  // are passed on in the tuple's order, not in ValidationOrder.
  return std::apply([](auto&... state) { return FamilyStates{std::move(*state)...}; }, states);
}

// A family's arrays joined to the bundle's: "duplicate wire array name {}"
// for a name another family took.
std::expected<void, PersistenceError> add_arrays(wire::ArrayWriter& arrays, ArrayMap family) {
  for (auto& [name, data] : family) {
    if (auto added = arrays.add(name, std::move(data)); !added) return std::unexpected(std::move(added.error()));
  }
  return {};
}

// Does not validate; the states must already have passed. Records are written straight into their
// slots in `encoded`, while the arrays of the families are gathered in one writer. A failure drops
// the partial result.
std::expected<EncodedAnalyses, PersistenceError> encode(const FamilyStates& states) {
  EncodedAnalyses encoded;
  wire::ArrayWriter arrays;
  auto done = try_each_family(
      [&](const auto& family, const auto& state, auto& records) -> std::expected<void, PersistenceError> {
        auto family_encoded = family.encode(state);
        if (!family_encoded) return std::unexpected(std::move(family_encoded.error()));
        records = std::move(family_encoded->records);
        return add_arrays(arrays, std::move(family_encoded->arrays));
      },
      lists_of(states), lists_of(encoded.records));
  if (!done) return std::unexpected(std::move(done.error()));
  encoded.arrays = std::move(arrays).into_arrays();
  return encoded;
}

// Takes the parts by value because decoding uses them up: records are moved into their family, and
// parts.arrays is handed on as a mutable map.
std::expected<ProjectBundle, PersistenceError> decode(ProjectParts parts, const ProjectReadLimits& limits) {
  // One object is passed to every family, so contexts are shared within this load and not beyond
  // it.
  LoadExecutionContexts contexts;
  typename PerFamily<OptionalState>::type states;
  auto decoded = try_each_family(
      [&](const auto& family, auto& records, auto& state) -> std::expected<void, PersistenceError> {
        auto family_state = family.decode(parts.project, std::move(records), parts.arrays, limits, contexts);
        if (!family_state) return std::unexpected(std::move(family_state.error()));
        state = std::move(*family_state);
        return {};
      },
      lists_of(parts.analyses), states);
  if (!decoded) return std::unexpected(std::move(decoded.error()));
  // Whatever is still in the map counts as unreferenced, so a family's decode has to remove the
  // arrays it uses. If the manifest holds a and b and only a is taken, b makes the load fail.
  if (!parts.arrays.empty()) {
    return std::unexpected(
        PersistenceError::invalid_project("manifest contains arrays that are not referenced by the project"));
  }
  // The project is moved out only now, because each family's decode needed it. Of each state only
  // the analyses are kept.
  return std::apply(
      [&](auto&... state) { return ProjectBundle{std::move(parts.project), std::move(state->analyses)...}; }, states);
}

}  // namespace

std::expected<void, PersistenceError> ProjectBundle::validate() const {
  return guard_allocation([&]() -> std::expected<void, PersistenceError> {
    // Builds the same states as saving does and throws them away, so both apply identical checks.
    if (auto states = validated_states(*this); !states) return std::unexpected(std::move(states.error()));
    return {};
  });
}

std::expected<EncodedAnalyses, PersistenceError> encode_analyses(const ProjectBundle& bundle) {
  return guard_allocation([&]() -> std::expected<EncodedAnalyses, PersistenceError> {
    auto states = validated_states(bundle);
    if (!states) return std::unexpected(std::move(states.error()));
    return encode(*states);
  });
}

std::expected<ProjectBundle, PersistenceError> decode_bundle(ProjectParts parts, const ProjectReadLimits& limits) {
  return guard_allocation([&] { return decode(std::move(parts), limits); });
}

std::expected<std::filesystem::path, PersistenceError> save_project_bundle(const std::filesystem::path& destination,
                                                                           const ProjectBundle& bundle, bool overwrite,
                                                                           const ProjectReadLimits& limits,
                                                                           FileOps& ops) {
  // Keeps the validated states for encoding, which avoids building and checking them a second
  // time.
  auto states = guard_allocation([&] { return validated_states(bundle); });
  if (!states) return std::unexpected(std::move(states.error()));
  return save_family_states(destination, *states, overwrite, limits, ops);
}

// For callers that already hold states. They are encoded without being validated here, so that
// remains the caller's duty.
std::expected<std::filesystem::path, PersistenceError> save_family_states(const std::filesystem::path& destination,
                                                                          const FamilyStates& states, bool overwrite,
                                                                          const ProjectReadLimits& limits,
                                                                          FileOps& ops) {
  auto encoded = guard_allocation([&] { return encode(states); });
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  // The project record is taken from the Rietveld state alone. The states must therefore all hold
  // the same project, as those from validated_states do; a difference in another state would not
  // be saved.
  return save_project_parts(
      destination, states.rietveld.project, std::move(encoded->records), std::move(encoded->arrays), overwrite, limits,
      [&](ProjectParts parts) -> std::expected<void, PersistenceError> {
        // The decoded bundle is discarded and only success or failure counts. It uses the limits
        // given for the save, so a project too large to be decoded under them is reported as an
        // error.
        auto decoded = decode_bundle(std::move(parts), limits);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        return {};
      },
      ops);
}

std::expected<ProjectBundle, PersistenceError> load_project_bundle(const std::filesystem::path& directory,
                                                                   const ProjectReadLimits& limits, FileOps& ops) {
  auto parts = load_project_parts(directory, limits, ops);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Decoding repeats no file access: it works on the loaded parts alone, under the same limits.
  return decode_bundle(std::move(*parts), limits);
}

}  // namespace velkarinth::persistence::bundle
