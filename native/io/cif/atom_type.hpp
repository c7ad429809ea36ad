// Atom types of CIF sites: the element, isotope and formal charge in a type
// text such as Fe3+, O2-, 2H or D, and the type inferred from a label.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace velkarinth::io {

struct AtomType {
  std::string element_symbol;
  std::optional<std::uint32_t> isotope;
  std::optional<std::int32_t> charge;

  bool operator==(const AtomType&) const = default;
};

// The leading upper-case letter of the label and a lower-case letter after
// it (O1 gives O, Fe2 gives Fe, CA1 gives C); nothing when the label does
// not start with an upper-case ASCII letter.
std::optional<std::string> infer_type_symbol(std::string_view label);

// Parses a type text whose element symbol is one of the periodic table's, or
// D or T; the error is the message of the refused part ("invalid atom type
// symbol {}" or "invalid atom charge {}").
std::expected<AtomType, std::string> parse_atom_type(std::string_view type_text);

}  // namespace velkarinth::io
