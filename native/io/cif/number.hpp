// Reading CIF values: numbers with an optional standard uncertainty in
// parentheses (1.234(5) is 1.234 ± 0.005), and the trimmed text of the
// first present tag of a list.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "io/cif/diagnostic.hpp"
#include "io/cif/document.hpp"
#include "io/cif/io_error.hpp"

namespace velkarinth::io {

struct ParsedNumber {
  double value = 0.0;                                // finite
  std::optional<double> standard_uncertainty;        // finite, never negative

  bool operator==(const ParsedNumber&) const = default;
};

// One value as a number. ? and . append a "unknown_cif_value" or
// "missing_cif_value" warning for the tag (and row, in loops); then strict
// fails and lenient gives no number. Grammar failures fail in both modes.
std::expected<std::optional<ParsedNumber>, CifIoError> parse_number(const CifValue& value, std::string_view tag,
                                                                    CifDiagnostics& diagnostics, bool strict,
                                                                    std::optional<std::size_t> row);

// One unit of the last written digit of a number that parse_number read:
// 0.001 for 5.431 and 5.431(2), 10 for 1.2e2, 1 for 90.
double last_digit_unit(std::string_view text);

// The Invalid error for a refused input.
CifIoError import_error(std::string message);

struct CifTagText {
  std::string_view tag;
  std::string_view text;  // trimmed, never empty
};

// The first of the tags the block holds (CifBlock::first_raw), when its value
// is text that is not blank; a blank or ? value there is not replaced by a
// later tag's value.
std::optional<CifTagText> first_tag_text(const CifBlock& block, std::span<const std::string_view> tags);

}  // namespace velkarinth::io
