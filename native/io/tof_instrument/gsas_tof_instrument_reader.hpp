// The GSAS TOF instrument parameter reader: one bank of an "INS" record file
// to the 15 TofInstrument coefficients, the bank's scattering angle and the
// optional incident spectrum, under a byte limit.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "io/tof_instrument/gsas_tof_instrument_error.hpp"
#include "profiles/tof_incident_spectrum.hpp"
#include "profiles/tof_instrument.hpp"

namespace velkarinth::io {

struct GsasTofInstrumentData {
  std::uint64_t bank;                   // 1 to 99
  std::uint64_t profile_function;       // 1 or 3
  std::optional<double> two_theta_deg;  // from BNKPAR, strictly within (0, 180)
  profiles::TofInstrument instrument;
  std::optional<profiles::TofIncidentSpectrum> incident_spectrum;  // incident-spectrum function 4 only
  std::optional<std::filesystem::path> source_path;                 // the file form's path as given
};

std::expected<GsasTofInstrumentData, GsasTofInstrumentIoError> parse_gsas_tof_instrument_text(
    std::string_view text, std::uint64_t bank, std::uint64_t max_bytes);

// Request checks before the file is opened; never more than max_bytes + 1
// bytes are read.
std::expected<GsasTofInstrumentData, GsasTofInstrumentIoError> read_gsas_tof_instrument_file(
    const std::filesystem::path& path, std::uint64_t bank, std::uint64_t max_bytes);

// The bytes of the file at `path`, already in memory: the file form's
// checks and messages, and `path` as the source.
std::expected<GsasTofInstrumentData, GsasTofInstrumentIoError> read_gsas_tof_instrument_bytes(
    std::string_view bytes, const std::filesystem::path& path, std::uint64_t bank, std::uint64_t max_bytes);

}  // namespace velkarinth::io
