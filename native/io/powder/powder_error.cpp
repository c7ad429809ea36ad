/*
 * Builds the powder readers' errors and renders them as text. Each factory sets the kind and just
 * the fields that kind uses, and message() switches on the kind to read them back, so a factory
 * and its case must change together. The number fields are shared between kinds: first_ holds an
 * input size or a requested bank, second_ a byte or row limit.
 */
#include "io/powder/powder_error.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velkarinth::io {

PowderIoError PowderIoError::invalid_limits() { return PowderIoError(Kind::InvalidLimits); }

PowderIoError PowderIoError::invalid_bank() { return PowderIoError(Kind::InvalidBank); }

PowderIoError PowderIoError::input_too_large(std::uint64_t size, std::uint64_t max_bytes) {
  PowderIoError error(Kind::InputTooLarge);
  error.first_ = size;
  error.second_ = max_bytes;
  return error;
}

PowderIoError PowderIoError::limit_exceeded(std::uint64_t max_rows) {
  PowderIoError error(Kind::LimitExceeded);
  // The limit goes into second_, where limit() looks for it; first_ stays 0.
  error.second_ = max_rows;
  return error;
}

PowderIoError PowderIoError::io(OsError os_error) {
  PowderIoError error(Kind::Io);
  // message() fetches this with std::get, which throws if inner_ holds another type, so the Io
  // kind must always come with an OsError, and Domain with a DomainError.
  error.inner_ = std::move(os_error);
  return error;
}

PowderIoError PowderIoError::parse(std::string message, std::optional<std::uint64_t> line) {
  PowderIoError error(Kind::Parse);
  error.text_ = std::move(message);
  error.line_ = line;
  return error;
}

PowderIoError PowderIoError::bank_not_found(std::uint64_t requested, std::vector<std::uint64_t> available) {
  PowderIoError error(Kind::BankNotFound);
  error.first_ = requested;
  error.banks_ = std::move(available);
  return error;
}

PowderIoError PowderIoError::domain(model::DomainError domain_error) {
  PowderIoError error(Kind::Domain);
  error.inner_ = std::move(domain_error);
  return error;
}

std::string PowderIoError::message() const {
  switch (kind_) {
    case Kind::InvalidLimits:
      return "powder read limits must be positive";
    case Kind::InvalidBank:
      return "bank must be a positive integer";
    case Kind::InputTooLarge:
      return fmt::format("powder input exceeds max_bytes: {} > {}", first_, second_);
    case Kind::LimitExceeded:
      return fmt::format("powder data exceeds max_rows: {}", second_);
    case Kind::Io:
      return std::get<OsError>(inner_).message();
    case Kind::Parse:
      return line_ ? fmt::format("line {}: {}", *line_, text_) : text_;
    case Kind::BankNotFound:
      return fmt::format("GSAS bank {} not found; available banks: {}", first_,
                         banks_.empty() ? std::string("none") : fmt::format("{}", fmt::join(banks_, ", ")));
    case Kind::Domain:
      return std::get<model::DomainError>(inner_).message();
  }
  // Reached only if kind_ holds a value outside the enum.
  return {};
}

}  // namespace velkarinth::io
