/*
 * Builds the errors of the instrument reader through one factory per kind and turns them into text
 * on demand. The constructor is private, so the factories are where a kind is set together with
 * the values it needs. Numeric slots are shared between kinds: first_ holds an input size or a
 * function number, and message() picks the slots by kind_. Wrapped errors sit in inner_ and supply
 * their own text.
 */
#include "io/tof_instrument/gsas_tof_instrument_error.hpp"

#include <fmt/format.h>

namespace velkarinth::io {

using Error = GsasTofInstrumentIoError;

Error Error::invalid_max_bytes() { return Error(Kind::InvalidMaxBytes); }

Error Error::invalid_bank() { return Error(Kind::InvalidBank); }

Error Error::input_too_large(std::uint64_t size, std::uint64_t max_bytes) {
  Error error(Kind::InputTooLarge);
  error.first_ = size;
  error.second_ = max_bytes;
  return error;
}

Error Error::io(OsError os_error) {
  Error error(Kind::Io);
  error.inner_ = std::move(os_error);
  return error;
}

Error Error::missing_record(std::uint64_t bank, std::string_view record) {
  Error error(Kind::MissingRecord);
  error.bank_ = bank;
  error.record_ = record;
  return error;
}

Error Error::invalid_record(std::uint64_t bank, std::string_view record) {
  Error error(Kind::InvalidRecord);
  error.bank_ = bank;
  error.record_ = record;
  return error;
}

Error Error::unsupported_profile_function(std::uint64_t bank, std::uint64_t function) {
  Error error(Kind::UnsupportedProfileFunction);
  error.bank_ = bank;
  error.first_ = function;
  return error;
}

Error Error::unsupported_incident_spectrum_function(std::uint64_t bank, std::uint64_t function) {
  Error error(Kind::UnsupportedIncidentSpectrumFunction);
  error.bank_ = bank;
  error.first_ = function;
  return error;
}

Error Error::instrument(profiles::TofError tof_error) {
  Error error(Kind::Instrument);
  error.inner_ = std::move(tof_error);
  return error;
}

// Formats from the stored fields on each call: missing_record(7, "ICONS") reads "GSAS TOF bank 7
// has no ICONS record".
std::string Error::message() const {
  switch (kind_) {
    case Kind::InvalidMaxBytes:
      return "GSAS TOF instrument max_bytes must be positive";
    case Kind::InvalidBank:
      return "GSAS TOF bank must lie in 1..=99";
    case Kind::InputTooLarge:
      return fmt::format("GSAS TOF instrument input exceeds max_bytes: {} > {}", first_, second_);
    case Kind::Io:
      // std::get throws when inner_ holds another type; io() sets the kind and the error together,
      // so the two agree.
      return std::get<OsError>(inner_).message();
    case Kind::MissingRecord:
      return fmt::format("GSAS TOF bank {} has no {} record", bank_, record_);
    case Kind::InvalidRecord:
      return fmt::format("GSAS TOF bank {} has an invalid {} record", bank_, record_);
    case Kind::UnsupportedProfileFunction:
      return fmt::format(
          "GSAS TOF bank {} uses unsupported profile function {}; only functions 1 and 3 are supported", bank_,
          first_);
    case Kind::UnsupportedIncidentSpectrumFunction:
      return fmt::format(
          "GSAS TOF bank {} uses unsupported incident-spectrum function {}; only functions 0 and 4 are supported",
          bank_, first_);
    case Kind::Instrument:
      return std::get<profiles::TofError>(inner_).message();
  }
  // The switch has no default label, so a compiler can warn when a new kind lacks a case; only a
  // value outside the enumerators gets here.
  return {};
}

}  // namespace velkarinth::io
