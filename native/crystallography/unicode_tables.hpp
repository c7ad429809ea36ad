// The generated Unicode tables (unicode_tables.cpp, written by
// tools/generate_unicode_tables.py); read through unicode_text.hpp.
#pragma once

#include <span>

namespace velkarinth::crystallography {

struct CodePointRange {
  char32_t first;
  char32_t last;  // inclusive
};

// The code points that are not printable or are Grapheme_Extend, as
// increasing, disjoint ranges.
std::span<const CodePointRange> escaped_when_quoted_ranges();

}  // namespace velkarinth::crystallography
