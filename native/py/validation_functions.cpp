// _run_native_validation: one reference validation by its runner name, run
// on a solving thread that Ctrl-C cancels on a dataset directory, its report
// returned as compact JSON text. The runners are one table.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "crystallography/quoted_text.hpp"
#include "py/functions.hpp"
#include "py/interruptible.hpp"
#include "validation/echidna.hpp"
#include "validation/nickel_tof.hpp"
#include "validation/nist_srm660c.hpp"
#include "validation/pbso4_runner.hpp"
#include "validation/powgen_tof.hpp"
#include "validation/qarr.hpp"
#include "validation/sucrose.hpp"

namespace velkarinth::py {

namespace {

// The report's JSON text, or the failure text: plain text either way, so no
// native error crosses back to the side that holds the lock.
using RunnerResult = std::expected<std::string, Refusal>;

template <class Error>
using RunnerEntry = std::expected<validation::RealDataValidationReport, Error> (*)(const std::filesystem::path&);

template <auto run>
RunnerResult report_json(const std::filesystem::path& directory) {
  const auto report = run(directory);
  if (!report) return message_failure(report.error());
  auto json = report->to_json();
  if (!json) return message_failure(json.error());
  return std::move(*json);
}

struct Runner {
  std::string_view name;  // compared byte for byte
  RunnerResult (*run)(const std::filesystem::path& directory);
};

constexpr Runner kRunners[] = {
    {"ansto-echidna-lab6-cw-neutron",
     report_json<static_cast<RunnerEntry<validation::EchidnaValidationError>>(
         validation::run_echidna_lab6_validation)>},
    {"aps-sucrose-11bmb",
     report_json<static_cast<RunnerEntry<validation::SucroseValidationError>>(
         validation::run_sucrose_lebail_validation)>},
    {"gsasii-pbso4-cw-x-ray",
     report_json<static_cast<RunnerEntry<validation::Pbso4ValidationError>>(validation::run_pbso4_xray_validation)>},
    {"gsasii-pbso4-cw-neutron",
     report_json<static_cast<RunnerEntry<validation::Pbso4ValidationError>>(
         validation::run_pbso4_neutron_validation)>},
    {"iucr-qarr-1g",
     report_json<static_cast<RunnerEntry<validation::QarrValidationError>>(validation::run_qarr_1g_validation)>},
    {"iucr-qarr-1h",
     report_json<static_cast<RunnerEntry<validation::QarrValidationError>>(validation::run_qarr_1h_validation)>},
    {"nist-srm660c-lab6-xray",
     report_json<static_cast<RunnerEntry<validation::NistSrm660cValidationError>>(
         validation::run_nist_srm660c_validation)>},
    {"lanl-nickel-tof",
     report_json<static_cast<RunnerEntry<validation::NickelTofValidationError>>(
         validation::run_nickel_tof_validation)>},
    {"powgen-lab6-tof-calibration",
     report_json<static_cast<RunnerEntry<validation::PowgenTofValidationError>>(
         validation::run_powgen_tof_readiness)>},
};

RunnerResult dispatch(std::string_view runner, const std::filesystem::path& directory) {
  for (const Runner& row : kRunners) {
    if (row.name == runner) return row.run(directory);
  }
  return std::unexpected(fmt::format("unknown native validation runner {}", crystallography::quoted(runner)));
}

PyObject* run_native_validation(const Text& runner, const FilePath& directory) {
  const std::string name(runner.value);
  // Every refinement of the run checks this token through the scope; only
  // an interrupt while the caller waits requests it.
  const workflows::CancellationToken token;
  auto result = run_interruptible(token, [&](LockedCalls&) {
    const workflows::CancellationScope scope(token);
    return dispatch(name, directory.value);
  });
  if (!result) return nullptr;
  if (!*result) return raise_refusal(result->error());
  return PyUnicode_FromStringAndSize((*result)->data(), static_cast<Py_ssize_t>((*result)->size()));
}

constexpr Parameter kParameters[] = {{"runner"}, {"directory"}};
constexpr Signature kRunNativeValidation{"_run_native_validation", kParameters};

}  // namespace

const FunctionRow run_native_validation_row = function_row<kRunNativeValidation, run_native_validation>(
    "Run one Python-free validation workflow and return its stable JSON report.");

}  // namespace velkarinth::py
