/*
 * Builds and labels the reader's remarks: warning() fills code and message and leaves severity at
 * its Warning default, and with_tag() adds the tag concerned to a temporary.
 */
#include "io/cif/diagnostic.hpp"

#include <utility>

namespace velkarinth::io {

std::string_view severity_name(CifDiagnosticSeverity severity) {
  return severity == CifDiagnosticSeverity::Warning ? "warning" : "error";
}

CifDiagnostic CifDiagnostic::warning(std::string code, std::string message) {
  CifDiagnostic diagnostic;
  diagnostic.code = std::move(code);
  diagnostic.message = std::move(message);
  return diagnostic;
}

// Callable on rvalues only, so it chains straight after warning() and moves the strings on.
CifDiagnostic CifDiagnostic::with_tag(std::string_view tag_text) && {
  tag = std::string(tag_text);
  return std::move(*this);
}

}  // namespace velkarinth::io
