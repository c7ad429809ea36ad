// CW Rietveld projects from Python: _RietveldRequest.save_project writes
// the request (one histogram, its phases, the caller's identity and
// metadata) with an optional checkpoint as a project directory, and
// _StoredRietveldProject reads one back. Records are built with the
// interpreter lock held; the file work runs without it.
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "persistence/bundle/rietveld_project_files.hpp"
#include "py/binding.hpp"
#include "py/borrow.hpp"
#include "py/class_support.hpp"
#include "py/errors.hpp"
#include "py/native_class.hpp"
#include "py/project_read_limits.hpp"
#include "py/rietveld_project_class.hpp"
#include "py/rietveld_request_class.hpp"
#include "py/rietveld_result_class.hpp"
#include "py/tof_conversions.hpp"
#include "workflows/rietveld/rietveld_project_state.hpp"

namespace velkarinth::py {

namespace {

using RequestInstance = Instance<NativeRietveldRequest>;
using StoredInstance = Instance<workflows::RietveldProjectState>;

// Passed to create_class at registration and used by load to create its instances.
PyTypeObject* stored_type = nullptr;

// A dict whose keys and values are all str.
struct Metadata {
  // The map orders entries by key, so the dict's insertion order is lost: {"b": "2", "a": "1"} is
  // held as a, b.
  std::map<std::string, std::string> entries;
};

bool convert(PyObject* argument, const char* parameter, Metadata& out) {
  // Only a dict or a subclass of it passes; other mapping types raise, even when their contents
  // would fit.
  if (!PyDict_Check(argument)) {
    raise_cannot_cast(parameter, argument, "dict[str, str]");
    return false;
  }
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t position = 0;
  // PyDict_Next lends its references, so key and value are not released here, and the dict must
  // not gain or lose keys during the loop. The text is copied into strings, which leaves out
  // independent of the dict.
  while (PyDict_Next(argument, &position, &key, &value)) {
    Text key_text, value_text;
    if (!convert(key, parameter, key_text) || !convert(value, parameter, value_text)) return false;
    out.entries.insert_or_assign(std::string(key_text.value), std::string(value_text.value));
  }
  return true;
}

// The match is exact, so "Xray" or an empty text raises ValueError.
std::optional<model::RadiationProbe> probe_of(std::string_view probe) {
  if (probe == "xray") return model::RadiationProbe::xray;
  if (probe == "neutron") return model::RadiationProbe::neutron;
  raise_value_error("probe must be 'xray' or 'neutron'");
  return std::nullopt;
}

// Everything that can raise for a bad argument, from project_id through histogram_id to probe,
// runs before the file work, so such an error leaves the disk untouched.
PyObject* save_project(RequestInstance& self, const FilePath& path, const Text& project_id, std::uint64_t revision,
                       const Text& project_name, const Text& histogram_id, const Text& histogram_name,
                       const Text& probe, const std::optional<RietveldCheckpointArgument>& checkpoint, Flag overwrite,
                       const std::optional<Metadata>& metadata) {
  // The shared borrow is held until the method returns, which covers the time without the
  // interpreter lock when other Python threads can run.
  const auto borrow = SharedBorrow::take(self.native.borrow);
  if (!borrow) return nullptr;
  auto project = record_id(std::string(project_id.value));
  if (!project) return nullptr;
  auto histogram = record_id(std::string(histogram_id.value));
  if (!histogram) return nullptr;
  const auto radiation_probe = probe_of(probe.value);
  if (!radiation_probe) return nullptr;
  // Missing metadata becomes an empty map, so omitting it and passing {} give the same identity.
  workflows::RietveldProjectIdentity identity{std::move(*project),
                                              revision,
                                              std::string(project_name.value),
                                              std::move(*histogram),
                                              std::string(histogram_name.value),
                                              *radiation_probe,
                                              metadata ? metadata->entries : std::map<std::string, std::string>{}};
  // A null pointer stands for no checkpoint. The state is built before the lock is dropped, so the
  // save works on a finished record.
  auto state = workflows::make_rietveld_project_state(self.native.request, std::move(identity),
                                                      checkpoint ? checkpoint->checkpoint : nullptr);
  if (!state) return raise_error(state.error());
  // The lambda may use only native values such as the path, the state and the flag, since the
  // Python API needs the interpreter lock. For that reason the error is carried out in saved and
  // raised after the lock is held again.
  auto saved = without_interpreter_lock([&] {
    return persistence::save_rietveld_project(path.value, *state, overwrite.value, kProjectReadLimits);
  });
  if (!saved) return raise_error(saved.error());
  return path_text(*saved);
}

// Reading follows the same pattern as saving: the file work runs without the lock, then the
// exception or the new object is made with it. The object takes over the loaded state.
PyObject* load(const FilePath& path) {
  auto state =
      without_interpreter_lock([&] { return persistence::load_rietveld_project(path.value, kProjectReadLimits); });
  if (!state) return raise_error(state.error());
  return create_instance(stored_type, std::move(*state));
}

PyObject* project_record(StoredInstance& self) {
  const model::ProjectRecord& project = self.native.project;
  const std::string& id = project.project_id.text();
  // The format "s#" takes a pointer and a Py_ssize_t length, so a zero byte inside the text does
  // not cut it short. "K" reads an unsigned long long from the variable arguments, which are not
  // converted to it, hence the cast. The result is a tuple such as (id, 3, name).
  return Py_BuildValue("(s#Ks#)", id.data(), Py_ssize_t(id.size()),
                       static_cast<unsigned long long>(project.revision), project.name.data(),
                       Py_ssize_t(project.name.size()));
}

PyObject* histogram_records(StoredInstance& self) {
  // One (id, name) tuple per histogram, in the order the project stores them.
  return list_of(self.native.project.histograms, [](const model::HistogramRecord& histogram) {
    const std::string& id = histogram.histogram_id.text();
    return Py_BuildValue("(s#s#)", id.data(), Py_ssize_t(id.size()), histogram.name.data(),
                         Py_ssize_t(histogram.name.size()));
  });
}

// A malformed id raises, while a well-formed id that matches no analysis returns None, just like
// an analysis without a checkpoint.
PyObject* checkpoint(StoredInstance& self, const Text& histogram_id) {
  const auto id = record_id(std::string(histogram_id.value));
  if (!id) return nullptr;
  for (const workflows::RietveldAnalysis& analysis : self.native.analyses) {
    if (analysis.histogram_id != *id) continue;
    // The first analysis with the id decides: without a checkpoint the search ends, and later
    // analyses are not considered.
    if (!analysis.checkpoint) break;
    // The checkpoint is copied, so the Python object owns its own and the stored project can be
    // asked again.
    return rietveld_checkpoint_to_python(workflows::RietveldGeneralCheckpoint(*analysis.checkpoint));
  }
  Py_RETURN_NONE;
}

PyObject* representation(PyObject* self) {
  const model::ProjectRecord& project = native_of<workflows::RietveldProjectState>(self).project;
  return PyUnicode_FromFormat("<_StoredRietveldProject %s revision=%llu>", project.project_id.text().c_str(),
                              static_cast<unsigned long long>(project.revision));
}

// The order must follow save_project's C++ parameters after self. Only metadata has a default;
// checkpoint may be None but still has to be passed.
constexpr Parameter kSaveParameters[] = {
    {"path"},           {"project_id"}, {"revision"},   {"project_name"}, {"histogram_id"},
    {"histogram_name"}, {"probe"},      {"checkpoint"}, {"overwrite"},    {"metadata", "None"},
};
// The signature names _RietveldRequest because the method belongs to that class, although its body
// is here beside the project code.
constexpr Signature kSaveProject{"save_project", kSaveParameters, "_RietveldRequest"};
constexpr Parameter kPath[] = {{"path"}};
constexpr Signature kLoad{"load", kPath, "_StoredRietveldProject", true};
constexpr Signature kProjectRecord{"project_record", {}, "_StoredRietveldProject"};
constexpr Signature kHistogramRecords{"histogram_records", {}, "_StoredRietveldProject"};
constexpr Parameter kHistogramId[] = {{"histogram_id"}};
constexpr Signature kCheckpoint{"checkpoint", kHistogramId, "_StoredRietveldProject"};

}  // namespace

// The row is a function-local static, so the returned reference stays valid after the call and
// each call yields the same row.
const FunctionRow& rietveld_save_project_row() {
  static const FunctionRow row = method_row<kSaveProject, RequestInstance, save_project>(
      "Save the request and an optional checkpoint as a project directory; returns its absolute path.");
  return row;
}

PyObject* create_stored_rietveld_project_type(PyObject*) {
  // The indices in the method table below refer to this array, so a new method needs an entry in
  // both, with the null row kept last.
  static const FunctionRow rows[] = {
      static_method_row<kLoad, load>(""),
      method_row<kProjectRecord, StoredInstance, project_record>(""),
      method_row<kHistogramRecords, StoredInstance, histogram_records>(""),
      method_row<kCheckpoint, StoredInstance, checkpoint>(""),
  };
  static PyMethodDef methods[] = {
      method_definition(rows[0]), method_definition(rows[1]), method_definition(rows[2]),
      method_definition(rows[3]), {nullptr, nullptr, 0, nullptr},
  };
  const ClassDefinition definition{
      "velkarinth._core._StoredRietveldProject",
      sizeof(StoredInstance),
      nullptr,
      &destroy_instance<workflows::RietveldProjectState>,
      "Validated native project loaded without Python-side scientific reconstruction.",
      methods,
      nullptr,
      &representation,
  };
  return create_class(definition, stored_type);
}

}  // namespace velkarinth::py
