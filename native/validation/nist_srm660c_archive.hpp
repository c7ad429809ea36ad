// NIST's SRM 660c release archive: one powder CIF (pdCIF) per certification
// specimen in a ZIP archive, read member by member under size limits, and
// the small pdCIF parser that takes the refined cubic cell edge and the two
// profile loops (the measured scan, then NIST's calculated curve) out of each.
// Also the error of the SRM 660c validation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "execution/resource_failure.hpp"
#include "validation/dataset.hpp"
#include "validation/report.hpp"

namespace velkarinth::validation {

class NistSrm660cValidationError {
 public:
  enum class Kind : std::uint8_t {
    DatasetVerification,
    Io,            // reading a member, text that is not UTF-8, CRC-32, memory
    Zip,           // not a readable archive, an entry that cannot be opened
    OwnedMessage,  // a text built at the failure
    FixedMessage,
    ReportContract,
  };

  NistSrm660cValidationError(DatasetVerificationError error)  // NOLINT: wrapped unchanged
      : kind_(Kind::DatasetVerification), inner_(std::move(error)) {}
  NistSrm660cValidationError(ValidationContractError error)  // NOLINT: wrapped unchanged
      : kind_(Kind::ReportContract), inner_(std::move(error)) {}
  static NistSrm660cValidationError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static NistSrm660cValidationError zip(std::string text) { return {Kind::Zip, std::move(text)}; }
  static NistSrm660cValidationError owned(std::string text) { return {Kind::OwnedMessage, std::move(text)}; }
  static NistSrm660cValidationError fixed(std::string_view text) { return {Kind::FixedMessage, std::string(text)}; }
  // Memory ran out: the I/O error of ENOMEM, or libzip's with its text.
  static NistSrm660cValidationError out_of_memory(Kind kind, std::string text) {
    NistSrm660cValidationError error(kind, std::move(text));
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  // Whether memory ran out, here or in the dataset's verification.
  bool is_resource_failure() const { return out_of_memory_ || execution::is_resource_failure(inner_); }

 private:
  NistSrm660cValidationError(Kind kind, std::string text) : kind_(kind), inner_(std::move(text)) {}

  Kind kind_;
  std::variant<std::string, DatasetVerificationError, ValidationContractError> inner_;
  bool out_of_memory_ = false;
};

// One row of a profile loop: 2θ (degrees), intensity, least-squares weight.
struct ProfilePoint {
  double position = 0.0;
  double intensity = 0.0;
  double weight = 0.0;
};

struct ParsedPdCif {
  std::vector<ProfilePoint> measured;    // the first profile loop
  std::vector<ProfilePoint> calculated;  // the second
  double cell_a = 0.0;                   // "_cell_length_a", Å
};

// The cell edge from the first "_cell_length_a" line whose value is a
// finite number, then the rows of exactly three numbers after each
// "_pd_proc_ls_weight" line; exactly two non-empty loops of finite
// positions and intensities and positive weights.
std::expected<ParsedPdCif, NistSrm660cValidationError> parse_pdcif(std::string_view text);

inline constexpr std::uint64_t kMaxPdCifMemberBytes = 2'097'152;  // 2 MiB, as the archive declares
inline constexpr std::uint64_t kMaxPdCifArchiveBytes = 41'943'040;  // 40 MiB of members together

// Receives each accepted member's name (as stored) and UTF-8 text, before
// the next member is opened; an error stops the reading.
using PdCifMemberVisitor =
    std::function<std::expected<void, NistSrm660cValidationError>(std::string_view name, std::string_view text)>;

// The archive's members in order: entries under "__MACOSX/" and names not
// ending in ".cif" (ASCII case ignored) are skipped; every other name must
// be a safe relative path with the extension "cif", unique, and within the
// size limits before it is read. Each member is read into a buffer of its
// declared size and must end there; libzip checks its CRC-32.
std::expected<void, NistSrm660cValidationError> read_pdcif_archive(std::string_view archive,
                                                                   const PdCifMemberVisitor& visit);

}  // namespace velkarinth::validation
