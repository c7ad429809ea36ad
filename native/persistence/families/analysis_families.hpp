// The six families of stored analyses, listed once in manifest order: CW
// Rietveld, TOF Le Bail, joint TOF geometry, structural TOF, CW Pawley and
// TOF Pawley. A family's row gives its manifest list (key, the format
// version that introduced it and the messages of that rule), the start of
// the names of the arrays its records reference, and its project state's
// encoding and decoding behind one interface. The manifest, the bundle, the
// fuzz targets and the tests iterate these rows instead of naming the
// families; each container of the six lists ties its members in the same
// order (lists_of).
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/arrays/array_data.hpp"
#include "persistence/execution_contexts.hpp"
#include "persistence/pawley/pawley_analyses.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/rietveld_wire/rietveld_analyses.hpp"
#include "persistence/tof_multibank_wire/geometry_decoding.hpp"
#include "persistence/tof_multibank_wire/geometry_encoding.hpp"
#include "persistence/tof_pawley/tof_pawley_analyses.hpp"
#include "persistence/tof_structural_wire/structural_decoding.hpp"
#include "persistence/tof_structural_wire/structural_encoding.hpp"
#include "persistence/tof_wire/tof_lebail_decoding.hpp"
#include "persistence/tof_wire/tof_lebail_encoding.hpp"
#include "workflows/pawley/pawley_project_state.hpp"
#include "workflows/rietveld/rietveld_project_state.hpp"
#include "workflows/tof_lebail/tof_project_state.hpp"
#include "workflows/tof_multibank/tof_multibank_project_state.hpp"
#include "workflows/tof_pawley/tof_pawley_project_state.hpp"
#include "workflows/tof_structural/tof_structural_project_state.hpp"

namespace velkarinth::persistence {

// The families in manifest order.
enum class AnalysisFamily { Rietveld, TofLeBail, JointTof, StructuralTof, Pawley, TofPawley };

// A family's manifest records with the arrays they reference (none for the
// families whose records hold every number).
template <class Record>
struct EncodedFamily {
  std::vector<Record> records;
  ArrayMap arrays;
};

template <class RecordType, class StateType>
struct AnalysisFamilyRow {
  using Record = RecordType;
  using State = StateType;
  using Encode = std::expected<EncodedFamily<Record>, PersistenceError> (*)(const State& state);
  // Takes the arrays its records reference out of `arrays`; every policy
  // comes from the load's shared contexts.
  using Decode = std::expected<State, PersistenceError> (*)(model::ProjectRecord project, std::vector<Record> records,
                                                            ArrayMap& arrays, const ProjectReadLimits& limits,
                                                            LoadExecutionContexts& contexts);

  AnalysisFamily kind;
  std::string_view list_key;         // "rietveld_analyses", ...
  std::uint32_t introduced;          // the format version that introduced the list
  std::string_view declared_early;   // a list before that version; {} is the version
  std::string_view missing;          // no list from that version on
  std::string_view array_prefix;     // empty: the records hold every number
  Encode encode;                     // of a state that validates
  Decode decode;
};

namespace families {

using Rietveld = AnalysisFamilyRow<rietveld_wire::WireRietveldAnalysis, workflows::RietveldProjectState>;
using TofLeBail = AnalysisFamilyRow<tof_wire::WireTofLeBailAnalysis, workflows::TofLeBailProjectState>;
using JointTof =
    AnalysisFamilyRow<tof_multibank_wire::WireTofMultiBankGeometryAnalysis, workflows::TofMultiBankGeometryProjectState>;
using StructuralTof =
    AnalysisFamilyRow<tof_structural_wire::WireStructuralTofAnalysis, workflows::StructuralTofMultiBankProjectState>;
using Pawley = AnalysisFamilyRow<pawley::WirePawleyAnalysis, workflows::PawleyProjectState>;
using TofPawley = AnalysisFamilyRow<tof_pawley::WireTofPawleyAnalysis, workflows::TofPawleyProjectState>;

// A family encoder's result as records and arrays.
template <class Record>
std::expected<EncodedFamily<Record>, PersistenceError> as_encoded(std::vector<Record> records) {
  return EncodedFamily<Record>{std::move(records), {}};
}
template <class Record>
std::expected<EncodedFamily<Record>, PersistenceError> as_encoded(
    std::expected<std::vector<Record>, PersistenceError> records) {
  if (!records) return std::unexpected(std::move(records.error()));
  return EncodedFamily<Record>{std::move(*records), {}};
}
template <class Record, class Encoded>
  requires requires(Encoded encoded) { encoded.arrays; }
std::expected<EncodedFamily<Record>, PersistenceError> as_encoded(std::expected<Encoded, PersistenceError> encoded) {
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return EncodedFamily<Record>{std::move(encoded->records), std::move(encoded->arrays)};
}

}  // namespace families

// Manifest order. The messages are the manifest's; a missing structural list
// names the version that introduced it, whatever the manifest's.
inline constexpr std::tuple kAnalysisFamilies{
    families::Rietveld{
        AnalysisFamily::Rietveld, "rietveld_analyses", 2, "native project format {} cannot declare Rietveld analyses",
        "native project format {} requires Rietveld analyses", "",
        [](const workflows::RietveldProjectState& state)
            -> std::expected<EncodedFamily<rietveld_wire::WireRietveldAnalysis>, PersistenceError> {
          if (auto storable = rietveld_wire::check_storable(state); !storable) {
            return std::unexpected(std::move(storable.error()));
          }
          return families::as_encoded(rietveld_wire::encode_analyses(state));
        },
        [](model::ProjectRecord project, std::vector<rietveld_wire::WireRietveldAnalysis> records, ArrayMap&,
           const ProjectReadLimits& limits, LoadExecutionContexts& contexts) {
          return rietveld_wire::decode_state(std::move(project), std::move(records), limits, contexts);
        }},
    families::TofLeBail{
        AnalysisFamily::TofLeBail, "tof_lebail_analyses", 3,
        "native project format {} cannot declare TOF Le Bail analyses",
        "native project format {} requires TOF Le Bail analyses", "tof_analysis.",
        [](const workflows::TofLeBailProjectState& state) {
          return families::as_encoded<tof_wire::WireTofLeBailAnalysis>(tof_wire::encode_analyses(state));
        },
        [](model::ProjectRecord project, std::vector<tof_wire::WireTofLeBailAnalysis> records, ArrayMap& arrays,
           const ProjectReadLimits& limits, LoadExecutionContexts& contexts) {
          return tof_wire::decode_state(std::move(project), std::move(records), arrays, limits, contexts);
        }},
    families::JointTof{
        AnalysisFamily::JointTof, "tof_multibank_geometry_analyses", 4,
        "native project format {} cannot declare joint TOF analyses",
        "native project format {} requires joint TOF analyses", "tof_multibank.",
        [](const workflows::TofMultiBankGeometryProjectState& state) {
          return families::as_encoded<tof_multibank_wire::WireTofMultiBankGeometryAnalysis>(
              tof_multibank_wire::encode_analyses(state));
        },
        [](model::ProjectRecord project, std::vector<tof_multibank_wire::WireTofMultiBankGeometryAnalysis> records,
           ArrayMap& arrays, const ProjectReadLimits& limits, LoadExecutionContexts& contexts) {
          return tof_multibank_wire::decode_state(std::move(project), std::move(records), arrays, limits, contexts);
        }},
    families::StructuralTof{
        AnalysisFamily::StructuralTof, "structural_tof_multibank_analyses", 5,
        "native project format {} cannot declare structural TOF analyses",
        "native project format 5 requires structural TOF analyses", "",
        [](const workflows::StructuralTofMultiBankProjectState& state) {
          return families::as_encoded(tof_structural_wire::encode_analyses(state));
        },
        [](model::ProjectRecord project, std::vector<tof_structural_wire::WireStructuralTofAnalysis> records,
           ArrayMap&, const ProjectReadLimits& limits, LoadExecutionContexts& contexts) {
          return tof_structural_wire::decode_state(std::move(project), std::move(records), limits, contexts);
        }},
    families::Pawley{
        AnalysisFamily::Pawley, "pawley_analyses", 6,
        "Pawley analyses require native format 6 and its explicit analysis field",
        "Pawley analyses require native format 6 and its explicit analysis field", "",
        [](const workflows::PawleyProjectState& state) { return families::as_encoded(pawley::encode_analyses(state)); },
        [](model::ProjectRecord project, std::vector<pawley::WirePawleyAnalysis> records, ArrayMap&,
           const ProjectReadLimits& limits, LoadExecutionContexts&) {
          return pawley::decode_state(std::move(project), std::move(records), limits);
        }},
    families::TofPawley{
        AnalysisFamily::TofPawley, "tof_pawley_analyses", 7,
        "TOF Pawley analyses require native format 7 and its explicit analysis field",
        "TOF Pawley analyses require native format 7 and its explicit analysis field", "",
        [](const workflows::TofPawleyProjectState& state) {
          return families::as_encoded(tof_pawley::encode_analyses(state));
        },
        [](model::ProjectRecord project, std::vector<tof_pawley::WireTofPawleyAnalysis> records, ArrayMap&,
           const ProjectReadLimits& limits, LoadExecutionContexts&) {
          return tof_pawley::decode_state(std::move(project), std::move(records), limits);
        }},
};
inline constexpr std::size_t kAnalysisFamilyCount = std::tuple_size_v<decltype(kAnalysisFamilies)>;

// A container of one member per family (ManifestAnalyses, ProjectManifest,
// ProjectBundle, FamilyStates) names them in manifest order by specializing
// kAnalysisLists with a tuple of member pointers; lists_of ties them.
template <class Container>
inline constexpr auto kAnalysisLists = nullptr;

template <class Container>
  requires(!std::is_null_pointer_v<std::remove_cv_t<decltype(kAnalysisLists<std::remove_const_t<Container>>)>>)
auto lists_of(Container& container) {
  return std::apply([&](auto... member) { return std::tie(container.*member...); },
                    kAnalysisLists<std::remove_const_t<Container>>);
}

namespace families {

template <std::size_t I, class F, class... Lists>
decltype(auto) call_with_row(F& f, Lists&... lists) {
  return f(std::get<I>(kAnalysisFamilies), std::get<I>(lists)...);
}

}  // namespace families

// Calls f(row, list...) for each family in manifest order, with the family's
// member of each tuple of lists (a container's lists_of).
template <class F, class... Lists>
void for_each_family(F&& f, Lists&&... lists) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (families::call_with_row<I>(f, lists...), ...);
  }(std::make_index_sequence<kAnalysisFamilyCount>{});
}

// The same in the order of `order`, stopping at the first failure, which it
// returns.
template <std::size_t... I, class F, class... Lists>
std::expected<void, PersistenceError> try_each_family_in(std::index_sequence<I...> /*order*/, F&& f,
                                                         Lists&&... lists) {
  std::expected<void, PersistenceError> status;
  static_cast<void>(((status = families::call_with_row<I>(f, lists...)) && ...));
  return status;
}

template <class F, class... Lists>
std::expected<void, PersistenceError> try_each_family(F&& f, Lists&&... lists) {
  return try_each_family_in(std::make_index_sequence<kAnalysisFamilyCount>{}, f, lists...);
}

}  // namespace velkarinth::persistence
