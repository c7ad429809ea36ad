/*
 * Looks up one bank's records by key prefix in the lines of a GSAS instrument file and builds the
 * instrument model from them. The three entry points end in parse_inner; the file and byte forms
 * first check the request and the bounded text, and pass the path on as the source. A failure
 * returns at once as an error value, so the first problem in the order ICONS, BNKPAR, incident
 * spectrum, profile records is the one reported. Lines are views into the input text, which must
 * live until parse_inner returns.
 */
#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"

#include <array>
#include <cerrno>
#include <cmath>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "io/text_scan.hpp"

namespace velkarinth::io {
namespace {

using Error = GsasTofInstrumentIoError;
using profiles::TofInstrumentParameter;


// The lines of one file and the bank whose records are looked up. A record
// is the first line that begins with its key "INS", the bank right-aligned
// in two characters, then the record's suffix.
class BankRecords {
 public:
  BankRecords(std::string_view text, std::uint64_t bank) : lines_(split_lines(text)), bank_(bank) {}

  std::uint64_t bank() const { return bank_; }

  // The text after the key on the record's line, or nothing without one.
  std::optional<std::string_view> find(std::string_view suffix) const {
    // Suffixes carry their own blanks: bank 3 with " ICONS" gives "INS  3 ICONS", and bank 12 with
    // "BNKPAR" gives "INS 12BNKPAR".
    const std::string key = fmt::format("INS {:>2}{}", bank_, suffix);
    for (const std::string_view line : lines_) {
      if (line.starts_with(key)) return line.substr(key.size());
    }
    return std::nullopt;
  }

  // A numeric record: at least one token, each a finite decimal number.
  std::expected<std::vector<double>, Error> values(std::string_view suffix, std::string_view name) const {
    const auto rest = find(suffix);
    // name is what the error shows and may differ from the key looked up: the suffix "PRCF 1" is
    // reported as "PRCF11".
    if (!rest) return std::unexpected(Error::missing_record(bank_, name));
    const auto parsed = numeric_values(*rest);
    if (!parsed) return std::unexpected(Error::invalid_record(bank_, name));
    return *parsed;
  }

  static std::optional<std::vector<double>> numeric_values(std::string_view rest) {
    const auto tokens = split_words(rest);
    if (tokens.empty()) return std::nullopt;
    std::vector<double> out;
    out.reserve(tokens.size());
    for (const std::string_view token : tokens) {
      const auto value = parse_decimal(token, false);
      // parse_decimal turns an overflowing number such as 1e999 into infinity, so the finite test
      // is needed as well.
      if (!value || !std::isfinite(*value)) return std::nullopt;
      out.push_back(*value);
    }
    return out;
  }

 private:
  std::vector<std::string_view> lines_;
  std::uint64_t bank_;
};

Error read_error(const BoundedReadError& error, std::uint64_t max_bytes) {
  if (const auto* large = std::get_if<InputTooLarge>(&error)) return Error::input_too_large(large->size, max_bytes);
  return Error::io(std::get<OsError>(error));
}

// The upper limit keeps the bank within the two columns of the record key; 100 would shift the
// suffix by one. The file and byte forms call this before they touch the input, and parse_inner
// calls it for every form, which covers the text form.
std::expected<void, Error> validate_request(std::uint64_t bank, std::uint64_t max_bytes) {
  if (max_bytes == 0) return std::unexpected(Error::invalid_max_bytes());
  if (bank < 1 || bank > 99) return std::unexpected(Error::invalid_bank());
  return {};
}

// I ITYP: the function number, then t_min and t_max in ms. Function 4 reads
// the twelve ICOFF coefficients; function 0 means no spectrum.
std::expected<std::optional<profiles::TofIncidentSpectrum>, Error> parse_optional_incident_spectrum(
    const BankRecords& records) {
  const auto rest = records.find("I ITYP");
  if (!rest) return std::nullopt;
  const auto invalid_type = [&] { return Error::invalid_record(records.bank(), "I ITYP"); };
  const auto tokens = split_words(*rest);
  if (tokens.size() < 3) return std::unexpected(invalid_type());
  const auto function = parse_unsigned(tokens[0]);
  const auto t_min_ms = parse_decimal(tokens[1], false);
  const auto t_max_ms = parse_decimal(tokens[2], false);
  // All three fields must parse before the function number is looked at, so a function 0 record
  // with an unreadable time is an error, not an absent spectrum.
  if (!function || !t_min_ms || !t_max_ms) return std::unexpected(invalid_type());
  if (*function == 0) return std::nullopt;
  if (*function != 4) return std::unexpected(Error::unsupported_incident_spectrum_function(records.bank(), *function));

  std::vector<double> coefficients;
  for (const std::string_view suffix : {"ICOFF1", "ICOFF2", "ICOFF3"}) {
    const auto values = records.values(suffix, "ICOFF");
    if (!values) return std::unexpected(values.error());
    coefficients.insert(coefficients.end(), values->begin(), values->end());
  }
  // Only the total counts: the three records may share the values unevenly, such as 5, 4 and 3.
  // The test must precede the copy, since std::copy does not check that the array has room.
  if (coefficients.size() != 12) return std::unexpected(Error::invalid_record(records.bank(), "ICOFF"));
  std::array<double, 12> fixed{};
  std::copy(coefficients.begin(), coefficients.end(), fixed.begin());
  // The interval is written in milliseconds and kept in microseconds.
  auto spectrum = profiles::TofIncidentSpectrum::create(fixed, 1000.0 * *t_min_ms, 1000.0 * *t_max_ms);
  // A refusal by create is reported against I ITYP, although the coefficients came from the ICOFF
  // records.
  if (!spectrum) return std::unexpected(invalid_type());
  return std::optional<profiles::TofIncidentSpectrum>(std::move(*spectrum));
}

std::expected<GsasTofInstrumentData, Error> parse_inner(std::string_view text, std::uint64_t bank,
                                                        std::uint64_t max_bytes,
                                                        const std::optional<std::filesystem::path>& source_path) {
  if (auto ok = validate_request(bank, max_bytes); !ok) return std::unexpected(ok.error());
  // The size is taken before the byte-order mark is removed, so its three bytes count towards the
  // limit.
  if (text.size() > max_bytes) return std::unexpected(Error::input_too_large(text.size(), max_bytes));
  text = without_byte_order_mark(text);
  const BankRecords records(text, bank);

  // ICONS: difc, difa, zero, then values this model does not use.
  const auto icons = records.values(" ICONS", "ICONS");
  if (!icons) return std::unexpected(icons.error());
  // Only the first three values are used, but a record with fewer than four is rejected.
  if (icons->size() < 4) return std::unexpected(Error::invalid_record(bank, "ICONS"));

  std::optional<double> two_theta_deg;
  // BNKPAR is optional: without it the angle stays empty, but a record that is present must be
  // valid.
  if (const auto rest = records.find("BNKPAR")) {
    const auto values = BankRecords::numeric_values(*rest);
    if (!values || values->size() < 2 || !((*values)[1] > 0.0 && (*values)[1] < 180.0)) {
      return std::unexpected(Error::invalid_record(bank, "BNKPAR"));
    }
    two_theta_deg = (*values)[1];
  }

  auto spectrum = parse_optional_incident_spectrum(records);
  if (!spectrum) return std::unexpected(spectrum.error());

  // The numbered keys (PRCF1, PRCF11, PRCF12) win over the unnumbered ones.
  const bool numbered = records.find("PRCF1 ").has_value();
  // The blanks in the keys matter because find matches prefixes: "PRCF1 " does not match a PRCF11
  // line, and "PRCF  " with two blanks does not match "PRCF 1". The choice is made once for all
  // three records, so a numbered header without PRCF11 is an error even when "PRCF 1" exists.
  const auto header = records.find(numbered ? "PRCF1 " : "PRCF  ");
  if (!header) return std::unexpected(Error::missing_record(bank, "PRCF1"));
  const auto header_tokens = split_words(*header);
  const auto function = header_tokens.empty() ? std::nullopt : parse_unsigned(header_tokens[0]);
  if (!function) return std::unexpected(Error::invalid_record(bank, "PRCF1"));
  if (*function != 1 && *function != 3) return std::unexpected(Error::unsupported_profile_function(bank, *function));

  const auto prcf11 = records.values(numbered ? "PRCF11" : "PRCF 1", "PRCF11");
  if (!prcf11) return std::unexpected(prcf11.error());
  const auto prcf12 = records.values(numbered ? "PRCF12" : "PRCF 2", "PRCF12");
  if (!prcf12) return std::unexpected(prcf12.error());
  // Function 1 starts both lists with a value this model does not use.
  const std::size_t offset = *function == 1 ? 1 : 0;
  // With function 3, alpha, beta0 and beta1 are values 0 to 2 and three suffice; with function 1
  // they are values 1 to 3 and four are needed. These tests make the indexing below valid.
  if (prcf11->size() < 3 + offset) return std::unexpected(Error::invalid_record(bank, "PRCF11"));
  if (prcf12->size() < 2 + offset) return std::unexpected(Error::invalid_record(bank, "PRCF12"));

  // The braces zero the coefficients, so those not set below stay 0.
  profiles::TofInstrument::Coefficients c{};
  const auto set = [&](TofInstrumentParameter p, double value) { c[static_cast<std::size_t>(p)] = value; };
  set(TofInstrumentParameter::Zero, (*icons)[2]);
  set(TofInstrumentParameter::Difc, (*icons)[0]);
  set(TofInstrumentParameter::Difa, (*icons)[1]);
  set(TofInstrumentParameter::Alpha, (*prcf11)[offset]);
  set(TofInstrumentParameter::Beta0, (*prcf11)[offset + 1]);
  set(TofInstrumentParameter::Beta1, (*prcf11)[offset + 2]);
  set(TofInstrumentParameter::Sigma1, (*prcf12)[offset]);
  set(TofInstrumentParameter::Sigma2, (*prcf12)[offset + 1]);
  auto instrument = profiles::TofInstrument::from_values(c);
  if (!instrument) return std::unexpected(Error::instrument(instrument.error()));

  return GsasTofInstrumentData{bank,
                               static_cast<std::uint64_t>(*function),
                               two_theta_deg,
                               std::move(*instrument),
                               std::move(*spectrum),
                               source_path};
}

}  // namespace

std::expected<GsasTofInstrumentData, GsasTofInstrumentIoError> parse_gsas_tof_instrument_text(
    std::string_view text, std::uint64_t bank, std::uint64_t max_bytes) {
  // Running out of memory is returned as an ENOMEM error value; other exceptions still pass
  // through.
  try {
    return parse_inner(text, bank, max_bytes, std::nullopt);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::io(OsError::from_errno(ENOMEM)));
  }
}

std::expected<GsasTofInstrumentData, GsasTofInstrumentIoError> read_gsas_tof_instrument_file(
    const std::filesystem::path& path, std::uint64_t bank, std::uint64_t max_bytes) {
  try {
    if (auto ok = validate_request(bank, max_bytes); !ok) return std::unexpected(ok.error());
    auto text = read_bounded_text_file(path, max_bytes);
    if (!text) return std::unexpected(read_error(text.error(), max_bytes));
    // text must stay alive through this call, because the parser's lines are views into it.
    return parse_inner(*text, bank, max_bytes, path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::io(OsError::from_errno(ENOMEM)));
  }
}

std::expected<GsasTofInstrumentData, GsasTofInstrumentIoError> read_gsas_tof_instrument_bytes(
    std::string_view bytes, const std::filesystem::path& path, std::uint64_t bank, std::uint64_t max_bytes) {
  try {
    if (auto ok = validate_request(bank, max_bytes); !ok) return std::unexpected(ok.error());
    if (auto checked = check_bounded_text(bytes, path, max_bytes); !checked) {
      return std::unexpected(read_error(checked.error(), max_bytes));
    }
    return parse_inner(bytes, bank, max_bytes, path);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::io(OsError::from_errno(ENOMEM)));
  }
}

}  // namespace velkarinth::io
