// libFuzzer target: the JSON reader and the record mapping. Byte 0 picks the
// record read from the rest; whatever reads must write (compact and
// indented) and read back to an equal value, and writing that again must
// give the same text. A refusal must carry a message and a position. Each
// stored record family adds its records to kRecords. The seeds in fuzz/corpus
// start with the record's digit ('0' is 48, so the count divides 48; records
// 10 to 15 take ':' to '?', records 16 to 23 '@' to 'G', records 24 to 47 'H'
// to '_').
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/arrays/array_data.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/json/json_value.hpp"
#include "persistence/json/json_writer.hpp"
#include "persistence/pawley/pawley_analyses.hpp"
#include "persistence/pawley/pawley_records.hpp"
#include "persistence/rietveld_wire/rietveld_analyses.hpp"
#include "persistence/rietveld_wire/sample_physics_records.hpp"
#include "persistence/tof_multibank_wire/geometry_records.hpp"
#include "persistence/tof_pawley/tof_pawley_analyses.hpp"
#include "persistence/tof_pawley/tof_pawley_records.hpp"
#include "persistence/tof_structural_wire/structural_records.hpp"
#include "persistence/tof_wire/tof_lebail_records.hpp"
#include "persistence/wire/array_map.hpp"
#include "persistence/wire/project_codec.hpp"

using namespace velkarinth::persistence;

namespace {

// A tagged record with each kind of variant, for the tagged-record reading.
struct Tagged {
  // Index into kTags and kTables, and the case number in write_value. All three must keep the same
  // order: 2 is "composite" in each.
  std::size_t variant = 0;
  // Read and written for the fixed and composite variants; the others leave it empty.
  std::string target;
  double value = 0.0;
  std::array<std::int32_t, 3> hkl{};
  // Makes the record recursive: a composite may hold further composites.
  std::vector<Tagged> components;
  // Compares every field, including those the variant does not use. That works because reading
  // leaves unused fields at their defaults on both sides of the round trip.
  friend bool operator==(const Tagged&, const Tagged&) = default;
};

constexpr std::string_view kTags[] = {"fixed", "reflection", "composite", "none"};
constexpr json::VariantTable kVariants{"internally tagged enum Tagged", kTags};
constexpr json::Field kFixed[] = {{"target"}, {"value"}};
// A reflection may omit its value: {"type":"reflection","hkl":[1,0,0]} reads as 0.0. The writer
// then states the value explicitly, so the written text can differ from the input while the
// records stay equal.
constexpr json::Field kReflection[] = {{"hkl"}, {"value", json::Presence::Defaulted}};
constexpr json::Field kComposite[] = {{"target"}, {"components"}};
// One table per tag, in the order of kTags. The last has no fields, since "none" carries only its
// tag.
constexpr json::RecordTable kTables[] = {{"struct variant Tagged::Fixed", kFixed},
                                         {"struct variant Tagged::Reflection", kReflection},
                                         {"struct variant Tagged::Composite", kComposite},
                                         {"struct variant Tagged::None", {}}};

// Resolves the tag first, because the tag decides which field table the body is read against.
json::Status read_into(json::Reader& in, Tagged& out) {
  auto tagged = json::read_tagged(in, kVariants, in.is_buffered());
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  out.variant = tagged->variant;
  const json::RecordTable& table = kTables[out.variant];
  // The callback receives a position in the chosen table, and the same position means different
  // keys: field 1 is "value" for fixed but "components" for composite. Hence the lookup by key
  // name.
  return json::read_variant(in, tagged->body, table, [&](json::Reader& value, std::size_t field) -> json::Status {
    const std::string_view key = table.fields[field].key;
    if (key == "target") return json::read_into(value, out.target);
    if (key == "value") return json::read_into(value, out.value);
    if (key == "hkl") return json::read_into(value, out.hkl);
    // Only "components" is left at this point. A new key in the tables needs its own branch above,
    // or its value would be read as a list of components.
    return json::read_list(value, out.components, [](json::Reader& element, Tagged& component) {
      return read_into(element, component);
    });
  });
}

// The inverse of read_into: the keys written for each variant must be those of its table, or the
// text would not read back to an equal record.
void write_value(json::Writer& out, const Tagged& tagged) {
  out.begin_object();
  json::write_member(out, "type", kTags[tagged.variant]);
  switch (tagged.variant) {
    case 0:
      json::write_member(out, "target", tagged.target);
      json::write_member(out, "value", tagged.value);
      break;
    case 1:
      json::write_member(out, "hkl", tagged.hkl);
      json::write_member(out, "value", tagged.value);
      break;
    case 2:
      json::write_member(out, "target", tagged.target);
      out.key("components");
      out.begin_array();
      for (const Tagged& component : tagged.components) write_value(out, component);
      out.end_array();
      break;
    // Variant 3, "none", is complete with the tag already written.
    default:
      break;
  }
  out.end_object();
}

// The using declarations bring in the json overloads, and argument-dependent lookup adds those
// from the record type's own namespace, so one template serves every record family.
template <class T>
void check_round_trip(std::string_view text) {
  using json::read_into;
  using json::write_value;
  // Value-initialised, so a field the text leaves out has a defined value when the records are
  // compared.
  T value{};
  const auto read = json::read_document(text, [&](json::Reader& in) { return read_into(in, value); });
  if (!read) {
    // Refusing arbitrary text is a normal outcome, but a refusal without a message or a position
    // aborts, which the fuzzer reports as a crash.
    if (read.error().text().empty() || !read.error().position()) std::abort();
    return;
  }
  for (const json::Layout layout : {json::Layout::Compact, json::Layout::Indented}) {
    json::Writer writer(layout);
    write_value(writer, value);
    const auto written = writer.finish();
    if (!written) std::abort();  // read values are always writable
    // A fresh object for each layout, so nothing left from an earlier read can hide a member the
    // writer dropped.
    T back{};
    if (!json::read_document(*written, [&](json::Reader& in) { return read_into(in, back); })) std::abort();
    // Written with == alone, the one comparison a record type has to provide.
    if (!(back == value)) std::abort();
    json::Writer again(layout);
    write_value(again, back);
    // Comparing the texts catches what equality cannot: 0.0 == -0.0 holds, yet the two could be
    // written differently.
    if (*again.finish() != *written) std::abort();
  }
}

using Check = void (*)(std::string_view);
// The position in this list is the selector in the input: '3' is 51, and 51 % 48 = 3 picks the
// list of Tagged. Inserting or reordering entries makes existing seeds reach other records.
constexpr Check kRecords[] = {
    check_round_trip<json::JsonValue>,
    check_round_trip<ArrayDescriptorMap>,
    check_round_trip<std::vector<std::optional<wire::ArrayReference>>>,
    check_round_trip<std::vector<Tagged>>,
    check_round_trip<wire::WireProject>,
    check_round_trip<wire::WireExperiment>,
    check_round_trip<wire::WireCorrectionModel>,
    check_round_trip<wire::WirePhase>,
    check_round_trip<pawley::WireProject>,
    check_round_trip<std::vector<pawley::WirePawleyAnalysis>>,
    check_round_trip<std::vector<pawley::WireConstraint>>,
    check_round_trip<pawley::WireBackground>,
    check_round_trip<tof_pawley::WireProject>,
    check_round_trip<std::vector<tof_pawley::WireTofPawleyAnalysis>>,
    check_round_trip<std::vector<tof_wire::WireTofLeBailAnalysis>>,
    check_round_trip<tof_wire::WireTofBackground>,
    check_round_trip<std::vector<rietveld_wire::WireRietveldAnalysis>>,
    check_round_trip<std::vector<rietveld_wire::WireConstraint>>,
    check_round_trip<rietveld_wire::WireBackground>,
    check_round_trip<rietveld_wire::WireSamplePhysics>,
    check_round_trip<rietveld_wire::WireOptions>,
    check_round_trip<rietveld_wire::WireCheckpoint>,
    check_round_trip<rietveld_wire::WirePhaseState>,
    check_round_trip<rietveld_wire::WireIteration>,
    check_round_trip<std::vector<tof_multibank_wire::WireTofMultiBankGeometryAnalysis>>,
    check_round_trip<tof_multibank_wire::WireBank>,
    check_round_trip<tof_multibank_wire::WireLatticePhase>,
    check_round_trip<tof_multibank_wire::WireInstrumentModel>,
    check_round_trip<tof_multibank_wire::WireInstrumentBound>,
    check_round_trip<tof_multibank_wire::WireGeometryOptions>,
    check_round_trip<tof_multibank_wire::WireGeometryCheckpoint>,
    check_round_trip<tof_multibank_wire::WireCheckpointBank>,
    check_round_trip<tof_multibank_wire::WireLatticeState>,
    check_round_trip<tof_multibank_wire::WireGeometryIteration>,
    check_round_trip<tof_multibank_wire::WireResidual>,
    check_round_trip<tof_multibank_wire::WireInstrumentChange>,
    check_round_trip<std::vector<tof_structural_wire::WireStructuralTofAnalysis>>,
    check_round_trip<tof_structural_wire::WireStructuralBank>,
    check_round_trip<tof_structural_wire::WireTofCorrection>,
    check_round_trip<tof_structural_wire::WireLatticeBounds>,
    check_round_trip<tof_structural_wire::WireInputOptions>,
    check_round_trip<tof_structural_wire::WireRefinementOptions>,
    check_round_trip<tof_structural_wire::WireCheckpoint>,
    check_round_trip<tof_structural_wire::WireAcceptedPhase>,
    check_round_trip<tof_structural_wire::WireAcceptedBank>,
    check_round_trip<tof_structural_wire::WireParameter>,
    check_round_trip<tof_structural_wire::WireIteration>,
    check_round_trip<tof_structural_wire::WireParameterChange>,
};
// Keeps '0' on record 0 and the following characters in step. One more entry would make 49, leave
// a remainder of 48 and stop the build.
static_assert(48 % std::size(kRecords) == 0);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An empty input has no selector byte. A single byte is enough and checks the chosen record
  // against empty text.
  if (size < 1) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The remainder makes every byte value a valid index: 200 % 48 = 8 picks pawley::WireProject.
  kRecords[data[0] % std::size(kRecords)](text);
  return 0;
}
