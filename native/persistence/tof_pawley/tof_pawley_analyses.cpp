/*
 * Turns TOF Pawley analyses into manifest records and back by way of the full document records. On
 * saving, encode_analysis has the document's records built and keeps everything but the banks'
 * pattern and instrument data. On loading, decode_analysis finds each bank's histogram by ID,
 * copies that data back in and gives the rebuilt document to the document reader. Both directions
 * thus depend on the project's histograms: if a histogram's data changes after saving, a stored
 * checkpoint no longer matches its digest and loading fails.
 */
#include "persistence/tof_pawley/tof_pawley_analyses.hpp"

#include <algorithm>
#include <set>
#include <string_view>

#include "model/record_id.hpp"
#include "persistence/pawley/pawley_analyses.hpp"
#include "persistence/tof_pawley/tof_pawley_document_reader.hpp"
#include "persistence/tof_pawley/tof_pawley_document_writer.hpp"
#include "persistence/wire/phase_codec.hpp"
#include "persistence/wire/analysis_state.hpp"

namespace velkarinth::persistence::tof_pawley {

// The bank fields listed here are the ones rebuild_bank takes from the record; the rest of a
// WireBank comes from the histogram.
VELKARINTH_DESCRIBE(WireBankAnalysis, id, phases, background, normalization)

VELKARINTH_DESCRIBE(WireTofPawleyAnalysis, analysis_id, banks, shared_lattice, signed_intensities, tail_log, parameters,
                    constraints, options, checkpoint)

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireBankAnalysis, WireTofPawleyAnalysis)

namespace {

// Hands over both the message text and the PawleyError itself, so the project error still shows
// which document rule failed.
PersistenceError invalid(const PawleyError& error) { return PersistenceError::invalid_project(error.message(), error); }

std::expected<WireTofPawleyAnalysis, PersistenceError> encode_analysis(const workflows::TofPawleyAnalysis& analysis) {
  // The complete records are built first, bank data included, because the checkpoint's digest
  // covers that data; it is dropped only afterwards.
  auto records =
      pawley::writable_records(encode_tof_pawley_records(analysis.input, analysis.options, analysis.checkpoint));
  if (!records) return std::unexpected(std::move(records.error()));
  WireInput& input = records->input;
  // The parts are moved out of records through this reference, in the member order of
  // WireTofPawleyAnalysis. The banks start empty because their element type differs, and they are
  // filled below.
  WireTofPawleyAnalysis out{analysis.analysis_id.text(),   {},
                            std::move(input.shared_lattice), input.signed_intensities,
                            input.tail_log,                  std::move(input.parameters),
                            std::move(input.constraints),    std::move(records->options),
                            std::move(records->checkpoint)};
  out.banks.reserve(input.banks.size());
  // Pattern arrays and instrument values are not moved, so they stay behind in records and are
  // freed with it.
  for (WireBank& bank : input.banks) {
    out.banks.push_back(WireBankAnalysis{std::move(bank.id), std::move(bank.phases), std::move(bank.background),
                                         std::move(bank.normalization)});
  }
  return out;
}

// The first TOF histogram of the bank's ID, byte for byte.
const model::TofHistogramRecord* find_histogram(const model::ProjectRecord& project, std::string_view id) {
  // The result points into the project's own list, so it holds only while that list is unchanged;
  // nullptr means that no histogram has the ID.
  const auto found = std::find_if(
      project.tof_histograms.begin(), project.tof_histograms.end(),
      [&](const model::TofHistogramRecord& histogram) { return histogram.histogram_id.text() == id; });
  return found == project.tof_histograms.end() ? nullptr : &*found;
}

// Moves the record's fields out, so the record's ID must not be read after this call. The
// histogram is const and stays in the project, so its arrays are copied.
WireBank rebuild_bank(const model::TofHistogramRecord& histogram, WireBankAnalysis& record) {
  const model::TofPatternRecord& pattern = histogram.pattern;
  return WireBank{std::move(record.id),
                  pattern.tof_us(),
                  pattern.observed_y(),
                  pattern.uncertainty(),
                  pattern.mask(),
                  pattern.background_y(),
                  histogram.experiment.instrument().values(),
                  std::move(record.phases),
                  std::move(record.background),
                  std::move(record.normalization)};
}

std::expected<workflows::TofPawleyAnalysis, PersistenceError> decode_analysis(const model::ProjectRecord& project,
                                                                             WireTofPawleyAnalysis record,
                                                                             const ProjectReadLimits& limits) {
  // A count equal to the limit passes: with max_histograms at 4, four banks are accepted and five
  // are refused.
  if (record.banks.size() > limits.max_histograms) {
    return std::unexpected(PersistenceError::invalid_project("too many TOF Pawley banks"));
  }
  // Each bank copies its histogram's arrays, so a repeated ID is refused
  // before any is copied, as the input's validation would refuse it.
  std::set<std::string_view> ids;
  // The set holds views of the IDs inside record.banks, so those strings must stay in place during
  // this loop. IDs a, b, a fail at the third bank, where insert reports that nothing was added.
  for (const WireBankAnalysis& bank : record.banks) {
    if (!ids.insert(bank.id).second) {
      return std::unexpected(PersistenceError::invalid_project(
          "duplicate/empty TOF bank or missing density normalization provenance"));
    }
  }
  // Every owner is looked up before any data is copied, so an unknown last bank costs no copying
  // and the dereference in the rebuild loop below cannot meet nullptr.
  for (const WireBankAnalysis& bank : record.banks) {
    if (find_histogram(project, bank.id) == nullptr) {
      return std::unexpected(PersistenceError::invalid_project("unknown TOF Pawley histogram owner"));
    }
  }
  // Needs only the number of operations, so the bound applies before the document reader decodes a
  // lattice from them. The helper's error is passed on as it is.
  for (const WireCell& cell : record.shared_lattice) {
    if (auto bounded = wire::check_operation_products(cell.operations.size(), limits); !bounded) {
      return std::unexpected(std::move(bounded.error()));
    }
  }
  // The manifest record has no format or version of its own; the constants filled in here are the
  // ones the reader compares against.
  WireProject document{std::string(kDocumentFormat), kDocumentVersion, {}, std::move(record.options),
                       std::move(record.checkpoint)};
  WireInput& input = document.input;
  input.banks.reserve(record.banks.size());
  // The lookup reads bank.id while the arguments are evaluated, before rebuild_bank moves it away.
  // Banks keep the order of the record.
  for (WireBankAnalysis& bank : record.banks) {
    input.banks.push_back(rebuild_bank(*find_histogram(project, bank.id), bank));
  }
  input.shared_lattice = std::move(record.shared_lattice);
  input.signed_intensities = record.signed_intensities;
  input.tail_log = record.tail_log;
  input.parameters = std::move(record.parameters);
  input.constraints = std::move(record.constraints);
  // Records read from a manifest always write and read back unchanged, so the
  // rebuilt document is read from its records rather than from its text.
  auto decoded = decode_tof_pawley_records(std::move(document));
  if (!decoded) return std::unexpected(invalid(decoded.error()));
  // The analysis ID is not part of the rebuilt document, so it does not enter the checkpoint's
  // digest.
  auto analysis_id = model::RecordId::create(std::move(record.analysis_id));
  if (!analysis_id) return std::unexpected(PersistenceError::invalid_project(analysis_id.error().message()));
  return workflows::TofPawleyAnalysis{std::move(*analysis_id), std::move(decoded->input), decoded->options,
                                      std::move(decoded->checkpoint)};
}

}  // namespace

std::expected<std::vector<WireTofPawleyAnalysis>, PersistenceError> encode_analyses(
    const workflows::TofPawleyProjectState& state) {
  return wire::encode_analysis_state(state, encode_analysis);
}

std::expected<workflows::TofPawleyProjectState, PersistenceError> decode_state(
    model::ProjectRecord project, std::vector<WireTofPawleyAnalysis> records, const ProjectReadLimits& limits) {
  return wire::decode_analysis_state<workflows::TofPawleyProjectState>(
      std::move(project), std::move(records), limits.max_histograms,
      PersistenceError::invalid_project("too many TOF Pawley analyses"), "",
      [&](const model::ProjectRecord& owner, WireTofPawleyAnalysis record) {
        // The lookup must use owner, not project, which was handed over with std::move in the same
        // call.
        return decode_analysis(owner, std::move(record), limits);
      });
}

}  // namespace velkarinth::persistence::tof_pawley
