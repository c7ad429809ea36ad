// PowderIoError: the one error type of the CW and TOF powder-pattern readers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "io/bounded_file.hpp"
#include "model/domain_error.hpp"

namespace velkarinth::io {

class PowderIoError {
 public:
  enum class Kind { InvalidLimits, InvalidBank, InputTooLarge, LimitExceeded, Io, Parse, BankNotFound, Domain };

  static PowderIoError invalid_limits();
  static PowderIoError invalid_bank();
  static PowderIoError input_too_large(std::uint64_t size, std::uint64_t max_bytes);
  static PowderIoError limit_exceeded(std::uint64_t max_rows);
  static PowderIoError io(OsError error);
  // `line` is 1-based, counted in the text the failing step read.
  static PowderIoError parse(std::string message, std::optional<std::uint64_t> line = std::nullopt);
  static PowderIoError bank_not_found(std::uint64_t requested, std::vector<std::uint64_t> available);
  static PowderIoError domain(model::DomainError error);

  Kind kind() const { return kind_; }
  std::string message() const;

  // Payloads, meaningful for the kinds named.
  std::uint64_t size() const { return first_; }                  // InputTooLarge
  std::uint64_t limit() const { return second_; }                // InputTooLarge: max_bytes; LimitExceeded: max_rows
  const std::optional<std::uint64_t>& line() const { return line_; }  // Parse
  const std::string& parse_message() const { return text_; }     // Parse
  std::uint64_t requested_bank() const { return first_; }  // BankNotFound
  const std::vector<std::uint64_t>& available_banks() const { return banks_; }        // BankNotFound
  const OsError* os_error() const { return std::get_if<OsError>(&inner_); }            // Io
  // Whether memory ran out (ENOMEM).
  bool is_resource_failure() const { return os_error() != nullptr && os_error()->is_resource_failure(); }
  const model::DomainError* domain_error() const { return std::get_if<model::DomainError>(&inner_); }  // Domain

 private:
  explicit PowderIoError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::optional<std::uint64_t> line_;
  std::string text_;
  std::vector<std::uint64_t> banks_;
  std::variant<std::monostate, OsError, model::DomainError> inner_;
};

}  // namespace velkarinth::io
