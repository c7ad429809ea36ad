// GsasTofInstrumentIoError: the one error type of the GSAS TOF instrument
// parameter reader.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "io/bounded_file.hpp"
#include "profiles/tof_error.hpp"

namespace velkarinth::io {

class GsasTofInstrumentIoError {
 public:
  enum class Kind {
    InvalidMaxBytes,
    InvalidBank,
    InputTooLarge,                        // size, limit
    Io,                                   // OsError
    MissingRecord,                        // bank, record name
    InvalidRecord,                        // bank, record name
    UnsupportedProfileFunction,           // bank, function number
    UnsupportedIncidentSpectrumFunction,  // bank, function number
    Instrument,                           // TofError
  };

  static GsasTofInstrumentIoError invalid_max_bytes();
  static GsasTofInstrumentIoError invalid_bank();
  static GsasTofInstrumentIoError input_too_large(std::uint64_t size, std::uint64_t max_bytes);
  static GsasTofInstrumentIoError io(OsError error);
  // `record` is one of "ICONS", "BNKPAR", "I ITYP", "ICOFF", "PRCF1",
  // "PRCF11", "PRCF12" (a literal: the error keeps the view).
  static GsasTofInstrumentIoError missing_record(std::uint64_t bank, std::string_view record);
  static GsasTofInstrumentIoError invalid_record(std::uint64_t bank, std::string_view record);
  static GsasTofInstrumentIoError unsupported_profile_function(std::uint64_t bank, std::uint64_t function);
  static GsasTofInstrumentIoError unsupported_incident_spectrum_function(std::uint64_t bank, std::uint64_t function);
  static GsasTofInstrumentIoError instrument(profiles::TofError error);

  Kind kind() const { return kind_; }
  std::string message() const;

  std::uint64_t bank() const { return bank_; }
  std::string_view record() const { return record_; }
  std::uint64_t number() const { return first_; }  // size or function number
  std::uint64_t limit() const { return second_; }
  const OsError* os_error() const { return std::get_if<OsError>(&inner_); }
  // Whether memory ran out (ENOMEM).
  bool is_resource_failure() const { return os_error() != nullptr && os_error()->is_resource_failure(); }
  const profiles::TofError* tof_error() const { return std::get_if<profiles::TofError>(&inner_); }

 private:
  explicit GsasTofInstrumentIoError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t bank_ = 0;
  std::string_view record_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::variant<std::monostate, OsError, profiles::TofError> inner_;
};

}  // namespace velkarinth::io
