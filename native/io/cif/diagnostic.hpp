// A remark of the CIF reader about input it repaired, skipped or assumed.
// The reader collects them in production order in one list per read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkarinth::io {

enum class CifDiagnosticSeverity { Warning, Error };

// "warning" or "error".
std::string_view severity_name(CifDiagnosticSeverity severity);

struct CifDiagnostic {
  CifDiagnosticSeverity severity = CifDiagnosticSeverity::Warning;
  std::string code;  // snake_case, e.g. "missing_space_group_assumed_p1"
  std::string message;
  std::optional<std::string> tag;  // the lower-case tag concerned
  std::optional<std::size_t> row;  // 0-based row of the loop concerned

  static CifDiagnostic warning(std::string code, std::string message);
  CifDiagnostic with_tag(std::string_view tag_text) &&;

  bool operator==(const CifDiagnostic&) const = default;
};

using CifDiagnostics = std::vector<CifDiagnostic>;

}  // namespace velkarinth::io
