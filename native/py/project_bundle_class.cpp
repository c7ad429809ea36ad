// _ProjectBundle: a whole project in memory, made from Pawley and TOF Pawley
// documents or loaded from a project directory, never changed afterwards.
// Documents are decoded and encoded, and files read and written, with the
// interpreter lock released; a document str's UTF-8 buffer is read in place
// meanwhile (the call holds the str).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "persistence/bundle/project_bundle.hpp"
#include "persistence/pawley/pawley_document_reader.hpp"
#include "persistence/pawley/pawley_document_writer.hpp"
#include "persistence/tof_pawley/tof_pawley_document_reader.hpp"
#include "persistence/tof_pawley/tof_pawley_document_writer.hpp"
#include "py/binding.hpp"
#include "py/class_support.hpp"
#include "py/errors.hpp"
#include "py/native_class.hpp"
#include "py/project_read_limits.hpp"
#include "py/refinement_bindings.hpp"
#include "py/registry.hpp"
#include "py/tof_conversions.hpp"

namespace velkarinth::py {

namespace {

using persistence::bundle::ProjectBundle;
using BundleInstance = Instance<ProjectBundle>;
// Carries either a value or a reason for refusal out of a section that runs without the
// interpreter lock. new_bundle and text_result turn the refusal into a Python exception once the
// lock is held again.
template <class Value>
using Outcome = std::expected<Value, Refusal>;

// Documents longer than this many bytes are refused before they are parsed.
constexpr std::uint64_t kDocumentByteLimit = 268'435'456;

// Null until the type has been created. new_bundle makes its instances from it, so
// create_project_bundle_type has to run first.
PyTypeObject* bundle_type = nullptr;

// Turns caller text into a RecordId, or into a refusal carrying the message of RecordId::create.
Outcome<model::RecordId> checked_id(std::string_view text) {
  auto id = model::RecordId::create(std::string(text));
  if (!id) return message_failure(id.error());
  // The two expected types differ in their error type, so the value is moved out explicitly
  // instead of returning id itself.
  return std::move(*id);
}

// Builds the histogram record that goes with a decoded Pawley input. The input is only read,
// because the caller still has to move it into the analysis afterwards.
Outcome<model::HistogramRecord> pawley_histogram(const workflows::PawleyInput& input, model::RadiationProbe probe,
                                                 model::RecordId histogram_id, std::string_view name) {
  // A fixed spectrum in the input takes precedence; the instrument's single wavelength describes
  // the radiation only when there is none.
  const model::Radiation radiation =
      input.fixed_spectrum ? model::Radiation::fixed_spectrum(probe, *input.fixed_spectrum)
                           : model::Radiation::monochromatic(probe, input.instrument.wavelength_angstrom);
  auto experiment = model::ExperimentRecord::create(input.instrument, radiation, input.axial, {});
  if (!experiment) return message_failure(experiment.error());
  return model::HistogramRecord{std::move(histogram_id), std::string(name), std::move(*experiment), input.pattern, {}};
}

// Last step of the functions here that assemble or change a bundle, so parts that are valid singly
// are also checked together before an instance exists. The bundle is taken by value: on success it
// moves into the result, on failure it is discarded.
Outcome<ProjectBundle> validated(ProjectBundle bundle) {
  if (auto valid = bundle.validate(); !valid) return message_failure(valid.error());
  return bundle;
}

// Makes a project with one histogram and one analysis of it. The checks run in order and the first
// failure is the one reported: document, probe, histogram id, experiment, project id, then the
// bundle as a whole. The given name serves both the project and the histogram.
Outcome<ProjectBundle> from_pawley_document(std::string_view record, std::string_view probe_text,
                                            std::string_view project_id, std::string_view histogram_id,
                                            std::string_view name) {
  auto project = persistence::pawley::decode_pawley_project(record, kDocumentByteLimit);
  if (!project) return message_failure(project.error());
  model::RadiationProbe probe = model::RadiationProbe::xray;
  // The match is exact and case-sensitive, so "X-ray" is refused rather than taken as the x-ray
  // default.
  if (probe_text == "neutron") {
    probe = model::RadiationProbe::neutron;
  } else if (probe_text != "x-ray") {
    return std::unexpected("probe must be x-ray or neutron");
  }
  auto histogram_record_id = checked_id(histogram_id);
  if (!histogram_record_id) return std::unexpected(std::move(histogram_record_id.error()));
  // Must come before the analysis is built below, which moves project->input away.
  auto histogram = pawley_histogram(project->input, probe, std::move(*histogram_record_id), name);
  if (!histogram) return std::unexpected(std::move(histogram.error()));
  auto project_record_id = checked_id(project_id);
  if (!project_record_id) return std::unexpected(std::move(project_record_id.error()));
  ProjectBundle bundle{.project = {std::move(*project_record_id), 0, std::string(name), {}, {}, {}, {}}};
  bundle.project.histograms.push_back(std::move(*histogram));
  // The analysis is tied to its histogram by the same id text. It is taken from the caller's view
  // again, since the RecordId made from it has already been moved into the histogram.
  bundle.pawley_analyses.push_back(workflows::PawleyAnalysis{std::string(histogram_id), std::move(project->input),
                                                             std::move(project->options),
                                                             std::move(project->checkpoint)});
  return validated(std::move(bundle));
}

// Makes a project with one histogram per bank and a single analysis spanning them. The analysis
// therefore has an id of its own, where a Pawley analysis is found by its histogram's id.
Outcome<ProjectBundle> from_tof_pawley_document(std::string_view record, std::string_view project_id,
                                                std::string_view analysis_id, std::string_view name) {
  auto project = persistence::tof_pawley::decode_tof_pawley_project(record, kDocumentByteLimit);
  if (!project) return message_failure(project.error());
  std::vector<model::TofHistogramRecord> histograms;
  // Runs before project->input is moved into the analysis, as it reads the banks in place. A
  // bank's id becomes both the record id and the display name of its histogram, and the first bank
  // that is refused ends the whole conversion.
  for (const workflows::TofPawleyBank& bank : project->input.banks) {
    auto id = checked_id(bank.id);
    if (!id) return std::unexpected(std::move(id.error()));
    auto experiment = model::TofExperimentRecord::create(bank.instrument);
    if (!experiment) return message_failure(experiment.error());
    histograms.push_back(model::TofHistogramRecord{std::move(*id), bank.id, std::move(*experiment), bank.pattern, {}});
  }
  auto project_record_id = checked_id(project_id);
  if (!project_record_id) return std::unexpected(std::move(project_record_id.error()));
  auto analysis_record_id = checked_id(analysis_id);
  if (!analysis_record_id) return std::unexpected(std::move(analysis_record_id.error()));
  // The histograms go into the fifth member here; from_pawley_document leaves that one empty and
  // fills project.histograms instead.
  ProjectBundle bundle{.project = {std::move(*project_record_id), 0, std::string(name), {}, std::move(histograms), {}, {}}};
  bundle.tof_pawley_analyses.push_back(workflows::TofPawleyAnalysis{
      std::move(*analysis_record_id), std::move(project->input), std::move(project->options),
      std::move(project->checkpoint)});
  return validated(std::move(bundle));
}

// The analysis of `key` replaced in its place, or appended.
template <class Analysis, class Key>
void put(std::vector<Analysis>& analyses, Key Analysis::*member, Analysis analysis) {
  for (Analysis& present : analyses) {
    // The key is compared through the member pointer, so the same code serves the plain string of
    // a Pawley analysis and the RecordId of a TOF one. With keys a and b, putting b keeps the
    // order a, b; putting c gives a, b, c.
    if (present.*member == analysis.*member) {
      present = std::move(analysis);
      // Leaving at once is required: analysis has been moved from, and going on would compare its
      // emptied key and could append it.
      return;
    }
  }
  analyses.push_back(std::move(analysis));
}

// Needs the interpreter lock. Callers pass the finished result of without_interpreter_lock, so the
// lock is back by the time the exception or the instance is made.
PyObject* new_bundle(Outcome<ProjectBundle>&& bundle) {
  if (!bundle) return raise_refusal(bundle.error());
  return create_instance(bundle_type, std::move(*bundle));
}

// The explicit length keeps any embedded NUL characters. The text must be UTF-8, or Python's
// decoder raises and null is returned.
PyObject* text_result(Outcome<std::string>&& text) {
  if (!text) return raise_refusal(text.error());
  return PyUnicode_FromStringAndSize(text->data(), Py_ssize_t(text->size()));
}

// A failed read comes back as a refusal with the loader's message, so no instance is created for
// it.
PyObject* load(const FilePath& path) {
  return new_bundle(without_interpreter_lock([&]() -> Outcome<ProjectBundle> {
    auto bundle = persistence::bundle::load_project_bundle(path.value, kProjectReadLimits);
    if (!bundle) return message_failure(bundle.error());
    return std::move(*bundle);
  }));
}

// The lambda captures the arguments by reference, which holds because its result is needed before
// this call can return.
PyObject* from_pawley(const Text& record, const Text& probe, const Text& project_id, const Text& histogram_id,
                      const Text& name) {
  return new_bundle(without_interpreter_lock([&] {
    return from_pawley_document(record.value, probe.value, project_id.value, histogram_id.value, name.value);
  }));
}

// Takes no probe, unlike from_pawley.
PyObject* from_tof_pawley(const Text& record, const Text& project_id, const Text& analysis_id, const Text& name) {
  return new_bundle(without_interpreter_lock([&] {
    return from_tof_pawley_document(record.value, project_id.value, analysis_id.value, name.value);
  }));
}

// Writes the bundle under the same limits that load passes when reading. The library's own error
// is raised directly, as no Outcome is involved here.
PyObject* save(BundleInstance& self, const FilePath& path, Flag overwrite) {
  auto saved = without_interpreter_lock([&] {
    return persistence::bundle::save_project_bundle(path.value, self.native, overwrite.value, kProjectReadLimits);
  });
  if (!saved) return raise_error(saved.error());
  Py_RETURN_NONE;
}

// Encodes one stored analysis back into a document from its input, options and checkpoint, the
// same three parts that decoding yields. An unknown id is refused with an exception, not answered
// with None.
PyObject* pawley(BundleInstance& self, const Text& histogram_id) {
  return text_result(without_interpreter_lock([&]() -> Outcome<std::string> {
    for (const workflows::PawleyAnalysis& analysis : self.native.pawley_analyses) {
      // A plain linear search, and the first match decides.
      if (analysis.histogram_id != histogram_id.value) continue;
      auto text = persistence::pawley::encode_pawley_project({analysis.input, analysis.options, analysis.checkpoint});
      if (!text) return message_failure(text.error());
      return std::move(*text);
    }
    return std::unexpected("unknown Pawley histogram analysis");
  }));
}

// Same search and encoding as pawley, except that the key is a RecordId and is compared by its
// text.
PyObject* tof_pawley(BundleInstance& self, const Text& analysis_id) {
  return text_result(without_interpreter_lock([&]() -> Outcome<std::string> {
    for (const workflows::TofPawleyAnalysis& analysis : self.native.tof_pawley_analyses) {
      if (analysis.analysis_id.text() != analysis_id.value) continue;
      auto text =
          persistence::tof_pawley::encode_tof_pawley_project({analysis.input, analysis.options, analysis.checkpoint});
      if (!text) return message_failure(text.error());
      return std::move(*text);
    }
    return std::unexpected("unknown TOF Pawley analysis");
  }));
}

// Returns a new bundle in which this analysis is replaced or added; self stays as it was. No
// histogram record is created or changed, so validated has to judge whether the new analysis fits
// those already in the project.
PyObject* with_pawley(BundleInstance& self, const Text& histogram_id, const Text& record) {
  return new_bundle(without_interpreter_lock([&]() -> Outcome<ProjectBundle> {
    auto project = persistence::pawley::decode_pawley_project(record.value, kDocumentByteLimit);
    if (!project) return message_failure(project.error());
    // Only the check matters, and the id itself is dropped: the analysis stores its key as a plain
    // string, which would accept text that is no proper RecordId.
    if (auto id = checked_id(histogram_id.value); !id) return std::unexpected(std::move(id.error()));
    // The copy waits until the document and the id have been accepted, so a refused call does not
    // pay for copying the project.
    ProjectBundle bundle = self.native;
    put(bundle.pawley_analyses, &workflows::PawleyAnalysis::histogram_id,
        workflows::PawleyAnalysis{std::string(histogram_id.value), std::move(project->input),
                                  std::move(project->options), std::move(project->checkpoint)});
    return validated(std::move(bundle));
  }));
}

// TOF counterpart of with_pawley, with the same order of decoding, id check, copy, put and
// validation.
PyObject* with_tof_pawley(BundleInstance& self, const Text& analysis_id, const Text& record) {
  return new_bundle(without_interpreter_lock([&]() -> Outcome<ProjectBundle> {
    auto project = persistence::tof_pawley::decode_tof_pawley_project(record.value, kDocumentByteLimit);
    if (!project) return message_failure(project.error());
    auto id = checked_id(analysis_id.value);
    // Here the checked id is kept, because the analysis stores a RecordId as its key.
    if (!id) return std::unexpected(std::move(id.error()));
    ProjectBundle bundle = self.native;
    put(bundle.tof_pawley_analyses, &workflows::TofPawleyAnalysis::analysis_id,
        workflows::TofPawleyAnalysis{std::move(*id), std::move(project->input), std::move(project->options),
                                     std::move(project->checkpoint)});
    return validated(std::move(bundle));
  }));
}

// Getters and the representation receive a bare PyObject*, and reach the native bundle through
// this.
const ProjectBundle& bundle_of(PyObject* self) { return native_of<ProjectBundle>(self); }

// Reports six kinds of analysis, though only the Pawley and TOF Pawley ones can be taken out as
// documents by the methods here. Kinds with no entries appear with 0, so the set of keys is fixed.
PyObject* analysis_counts(PyObject* self, void*) {
  const ProjectBundle& bundle = bundle_of(self);
  const auto count = [](std::size_t n) { return PyLong_FromSize_t(n); };
  return ResultDict()
      .add("pawley", count(bundle.pawley_analyses.size()))
      .add("rietveld", count(bundle.rietveld_analyses.size()))
      .add("structural_tof", count(bundle.structural_tof_analyses.size()))
      .add("tof_geometry", count(bundle.tof_multibank_geometry_analyses.size()))
      .add("tof_lebail", count(bundle.tof_lebail_analyses.size()))
      .add("tof_pawley", count(bundle.tof_pawley_analyses.size()))
      .build();
}

// Lists the ids that pawley accepts, in stored order. with_pawley keeps that order when it
// replaces an entry and puts a new one last.
PyObject* pawley_histograms(PyObject* self, void*) {
  return list_of(bundle_of(self).pawley_analyses, [](const workflows::PawleyAnalysis& analysis) {
    return PyUnicode_FromStringAndSize(analysis.histogram_id.data(), Py_ssize_t(analysis.histogram_id.size()));
  });
}

PyObject* tof_pawley_analyses(PyObject* self, void*) {
  return list_of(bundle_of(self).tof_pawley_analyses, [](const workflows::TofPawleyAnalysis& analysis) {
    // Binding to a const reference works whether text() returns a reference or a temporary, whose
    // life would be extended to the end of the scope.
    const std::string& id = analysis.analysis_id.text();
    return PyUnicode_FromStringAndSize(id.data(), Py_ssize_t(id.size()));
  });
}

PyObject* representation(PyObject* self) {
  // Comes first because building the dict can fail, and its exception is then passed on. The
  // holder keeps the dict alive until the format call below has finished with it.
  Ref counts(analysis_counts(self, nullptr));
  if (!counts) return nullptr;
  const ProjectBundle& bundle = bundle_of(self);
  // %R inserts the repr of the counts dict, and %s needs NUL-terminated UTF-8, hence c_str().
  return PyUnicode_FromFormat("<_ProjectBundle %s histograms=%zu tof_histograms=%zu analyses=%R>",
                              bundle.project.project_id.text().c_str(), bundle.project.histograms.size(),
                              bundle.project.tof_histograms.size(), counts.get());
}

constexpr Parameter kPath[] = {{"path"}};
// The closing true appears on the three signatures registered through static_method_row; those of
// the instance methods leave it out.
constexpr Signature kLoad{"load", kPath, "_ProjectBundle", true};
constexpr Parameter kFromPawleyParameters[] = {{"record"}, {"probe"}, {"project_id"}, {"histogram_id"}, {"name"}};
constexpr Signature kFromPawley{"from_pawley", kFromPawleyParameters, "_ProjectBundle", true};
constexpr Parameter kFromTofPawleyParameters[] = {{"record"}, {"project_id"}, {"analysis_id"}, {"name"}};
constexpr Signature kFromTofPawley{"from_tof_pawley", kFromTofPawleyParameters, "_ProjectBundle", true};
// Parameter names follow the C++ order after self, which is not listed.
constexpr Parameter kSaveParameters[] = {{"path"}, {"overwrite"}};
constexpr Signature kSave{"save", kSaveParameters, "_ProjectBundle"};
constexpr Parameter kHistogramId[] = {{"histogram_id"}};
constexpr Signature kPawley{"pawley", kHistogramId, "_ProjectBundle"};
constexpr Parameter kAnalysisId[] = {{"analysis_id"}};
constexpr Signature kTofPawley{"tof_pawley", kAnalysisId, "_ProjectBundle"};
constexpr Parameter kWithPawleyParameters[] = {{"histogram_id"}, {"record"}};
constexpr Signature kWithPawley{"with_pawley", kWithPawleyParameters, "_ProjectBundle"};
constexpr Parameter kWithTofPawleyParameters[] = {{"analysis_id"}, {"record"}};
constexpr Signature kWithTofPawley{"with_tof_pawley", kWithTofPawleyParameters, "_ProjectBundle"};

// Assembles the method and property tables and creates the Python type from them. The tables are
// static because a Python type keeps pointers to them for as long as it lives, so locals would
// leave those pointers dangling.
PyObject* create_project_bundle_type(PyObject*) {
  static const FunctionRow rows[] = {
      static_method_row<kLoad, load>(""),
      static_method_row<kFromPawley, from_pawley>(""),
      static_method_row<kFromTofPawley, from_tof_pawley>(""),
      method_row<kSave, BundleInstance, save>(""),
      method_row<kPawley, BundleInstance, pawley>(""),
      method_row<kTofPawley, BundleInstance, tof_pawley>(""),
      method_row<kWithPawley, BundleInstance, with_pawley>(""),
      method_row<kWithTofPawley, BundleInstance, with_tof_pawley>(""),
  };
  // One entry more than there are rows: the zeroed last one marks the end of the table for Python.
  // The eight rows give nine entries, and the size follows when a row is added.
  static PyMethodDef methods[std::size(rows) + 1] = {};
  for (std::size_t i = 0; i < std::size(rows); ++i) methods[i] = method_definition(rows[i]);
  // The setters are null, so assigning to these attributes raises AttributeError. The final row of
  // nulls ends the table.
  static PyGetSetDef properties[] = {
      {"analysis_counts", analysis_counts, nullptr, nullptr, nullptr},
      {"pawley_histograms", pawley_histograms, nullptr, nullptr, nullptr},
      {"tof_pawley_analyses", tof_pawley_analyses, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  const ClassDefinition definition = native_class_definition<ProjectBundle>(
      "velkarinth._core._ProjectBundle", nullptr, nullptr, methods, properties, &representation);
  // bundle_type is passed along so that new_bundle can use the created type.
  return create_class(definition, bundle_type);
}

}  // namespace

// The only function here outside the unnamed namespace. It hands add_class the factory rather than
// a finished type, so the type is created as part of adding it to the module.
bool register_project_bundle(PyObject* module) { return add_class(module, create_project_bundle_type); }

}  // namespace velkarinth::py
