// The time-of-flight powder-pattern reader: intensity against time of flight
// (µs) from numeric columns, GSAS SLOG FXYE (one row per bin boundary) or
// GSAS CONST STD (packed records on a constant time step). The GSAS forms
// give bin centres and counts per µs of bin width.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "io/powder/powder_error.hpp"
#include "model/pattern_record.hpp"

namespace velkarinth::io {

enum class TofPowderFormat { Auto, Columns, GsasSlogFxye, GsasConstStd };

// "auto", "columns", "gsas_slog_fxye", "gsas_const_std".
std::string_view format_name(TofPowderFormat format);
std::optional<TofPowderFormat> tof_powder_format_from_name(std::string_view name);

struct TofPowderData {
  std::optional<std::uint64_t> bank;
  model::TofPatternRecord pattern;
  std::optional<std::filesystem::path> source_path;
  bool from_bin_boundaries = false;  // built from SLOG FXYE bin-boundary rows
  TofPowderFormat format;
};

// Limits, bank and errors as for the CW reader.
std::expected<TofPowderData, PowderIoError> parse_tof_powder_text_as(std::string_view text, TofPowderFormat format,
                                                                     std::uint64_t bank, std::uint64_t max_bytes,
                                                                     std::uint64_t max_rows);
std::expected<TofPowderData, PowderIoError> read_tof_powder_file_as(const std::filesystem::path& path,
                                                                    TofPowderFormat format, std::uint64_t bank,
                                                                    std::uint64_t max_bytes, std::uint64_t max_rows);

// The bytes of the file at `path`, already in memory, checked as the file
// form checks what it reads.
std::expected<TofPowderData, PowderIoError> read_tof_powder_bytes_as(std::string_view bytes,
                                                                     const std::filesystem::path& path,
                                                                     TofPowderFormat format, std::uint64_t bank,
                                                                     std::uint64_t max_bytes, std::uint64_t max_rows);

std::expected<TofPowderData, PowderIoError> parse_tof_powder_text_inner(
    std::string_view text, TofPowderFormat format, std::uint64_t bank, std::uint64_t max_bytes,
    std::uint64_t max_rows, const std::optional<std::filesystem::path>& source_path);

}  // namespace velkarinth::io
