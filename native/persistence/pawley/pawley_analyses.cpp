/*
 * Converts the Pawley analyses of a project to manifest records and back by way of the full Pawley
 * document records. Encoding builds those records for an analysis and keeps the parts a histogram
 * does not hold. Decoding finds the histogram a record names, puts its data and the record's parts
 * together as a document again, and hands that to decode_pawley_records. The list-level work on
 * both sides is left to the shared analysis-state functions, which receive the per-analysis
 * conversion as a callable.
 */
#include "persistence/pawley/pawley_analyses.hpp"

#include <algorithm>

#include "model/record_id.hpp"
#include "persistence/pawley/pawley_document_reader.hpp"
#include "persistence/pawley/pawley_document_writer.hpp"
#include "persistence/wire/phase_codec.hpp"
#include "persistence/wire/analysis_state.hpp"

namespace velkarinth::persistence::pawley {

// All eight keys, null for an absent optional value.
VELKARINTH_DESCRIBE(WirePawleyAnalysis, histogram_id, phases, background, signed_intensities, parameters, constraints,
                    options, checkpoint)

VELKARINTH_RECORD_CODEC_DEFINITIONS(WirePawleyAnalysis)

namespace {

// Keeps the PawleyError itself beside its message, so the cause stays available in the persistence
// error.
PersistenceError invalid(const PawleyError& error) { return PersistenceError::invalid_project(error.message(), error); }

std::expected<WirePawleyAnalysis, PersistenceError> encode_analysis(const workflows::PawleyAnalysis& analysis) {
  // The whole document is encoded although only part of it is returned, because a checkpoint's
  // digest is computed over the complete input.
  auto records = writable_records(encode_pawley_records(analysis.input, analysis.options, analysis.checkpoint));
  if (!records) return std::unexpected(std::move(records.error()));
  WireInput& input = records->input;
  return WirePawleyAnalysis{analysis.histogram_id,          std::move(input.phases),
                            std::move(input.background),    input.signed_intensities,
                            std::move(input.parameters),    std::move(input.constraints),
                            std::move(records->options),    std::move(records->checkpoint)};
}

// The document of a stored analysis: the histogram's pattern, instrument,
// axial geometry and spectrum with the record's own parts.
WireProject rebuild_document(const model::HistogramRecord& histogram, WirePawleyAnalysis& record) {
  // The histogram is only copied from, since the project still owns it, while the record's parts
  // are moved out. Its histogram_id is left alone because decode_analysis still needs it
  // afterwards.
  WireProject document;
  // The document reader checks format and version on records too, so both must be set although no
  // text is involved.
  document.format = std::string(kDocumentFormat);
  document.version = kDocumentVersion;
  WireInput& input = document.input;
  const model::PatternRecord& pattern = histogram.pattern;
  input.x_deg = pattern.x_deg();
  input.observed_y = pattern.observed_y();
  input.uncertainty = pattern.uncertainty();
  input.mask = pattern.mask();
  input.background_y = pattern.background_y();
  const model::ExperimentRecord& experiment = histogram.experiment;
  const profiles::ConstantWavelengthInstrument& i = experiment.instrument();
  // The order is a contract with decode_input_records, which takes the six numbers back by
  // position: wavelength, U, V, W, X, Y.
  input.instrument = {i.wavelength_angstrom, i.u_deg2, i.v_deg2, i.w_deg2, i.x_width_deg, i.y_width_deg};
  if (const auto& axial = experiment.axial_geometry()) {
    input.axial = std::array{axial->sample_over_radius, axial->detector_over_radius};
  }
  // A null pointer means the radiation has no fixed spectrum; the field then stays empty and
  // phases are generated without one.
  if (const model::FixedWavelengthSpectrum* spectrum = experiment.radiation().spectrum()) {
    input.fixed_spectrum = std::array{spectrum->wavelengths_angstrom(), spectrum->relative_intensities()};
  }
  input.phases = std::move(record.phases);
  input.background = std::move(record.background);
  input.signed_intensities = record.signed_intensities;
  input.parameters = std::move(record.parameters);
  input.constraints = std::move(record.constraints);
  document.options = std::move(record.options);
  document.checkpoint = std::move(record.checkpoint);
  return document;
}

std::expected<workflows::PawleyAnalysis, PersistenceError> decode_analysis(const model::ProjectRecord& project,
                                                                          WirePawleyAnalysis record,
                                                                          const ProjectReadLimits& limits) {
  // The stored text has to form a valid record ID before it is compared, so a malformed ID gets
  // its own message and not the one for an unknown owner.
  auto histogram_id = model::RecordId::create(record.histogram_id);
  if (!histogram_id) return std::unexpected(PersistenceError::invalid_project(histogram_id.error().message()));
  const auto histogram = std::find_if(
      project.histograms.begin(), project.histograms.end(),
      [&](const model::HistogramRecord& candidate) { return candidate.histogram_id == *histogram_id; });
  if (histogram == project.histograms.end()) {
    return std::unexpected(PersistenceError::invalid_project("unknown Pawley histogram owner"));
  }
  for (const WirePhase& phase : record.phases) {
    if (!phase.lattice) continue;
    // Checked for each phase with a domain before the document is decoded, because decoding builds
    // a space group from these operations. Phases without a domain have none to count.
    if (auto bounded = wire::check_operation_products(phase.lattice->operations.size(), limits); !bounded) {
      return std::unexpected(std::move(bounded.error()));
    }
  }
  // Records read from a manifest always write and read back unchanged, so the
  // rebuilt document is read from its records rather than from its text.
  auto decoded = decode_pawley_records(rebuild_document(*histogram, record), limits.max_array_elements);
  if (!decoded) return std::unexpected(invalid(decoded.error()));
  return workflows::PawleyAnalysis{std::move(record.histogram_id), std::move(decoded->input), decoded->options,
                                   std::move(decoded->checkpoint)};
}

}  // namespace

std::expected<std::vector<WirePawleyAnalysis>, PersistenceError> encode_analyses(
    const workflows::PawleyProjectState& state) {
  return wire::encode_analysis_state(state, encode_analysis);
}

std::expected<workflows::PawleyProjectState, PersistenceError> decode_state(model::ProjectRecord project,
                                                                            std::vector<WirePawleyAnalysis> records,
                                                                            const ProjectReadLimits& limits) {
  // The per-record callable receives the project as `owner`, because `project` itself has been
  // moved into the call. It borrows `limits`, which outlives the call.
  return wire::decode_analysis_state<workflows::PawleyProjectState>(
      std::move(project), std::move(records), limits.max_histograms,
      PersistenceError::invalid_project("too many Pawley analyses"), "",
      [&](const model::ProjectRecord& owner, WirePawleyAnalysis record) {
        return decode_analysis(owner, std::move(record), limits);
      });
}

}  // namespace velkarinth::persistence::pawley
