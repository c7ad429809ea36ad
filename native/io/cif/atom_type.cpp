/*
 * Splits an atom type text into element, isotope and charge, and derives a type from a site label
 * when none is given. parse_atom_type works from left to right: leading digits are the isotope,
 * then one upper-case and perhaps one lower-case letter form the symbol, and what is left goes to
 * parse_charge. Letter and digit tests cover ASCII only, so the result does not depend on the
 * locale.
 */
#include "io/cif/atom_type.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "io/cif/text.hpp"

namespace velkarinth::io {

namespace {

// The symbols of the periodic table's 118 elements, by atomic number.
constexpr std::array<std::string_view, 118> kElementSymbols = {
    "H", "He", "Li", "Be", "B", "C", "N", "O", "F", "Ne", "Na", "Mg", "Al", "Si", "P", "S", "Cl", "Ar", "K", "Ca",
    "Sc", "Ti", "V", "Cr", "Mn", "Fe", "Co", "Ni", "Cu", "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",
    "Zr", "Nb", "Mo", "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I", "Xe", "Cs", "Ba", "La", "Ce",
    "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb", "Lu", "Hf", "Ta", "W", "Re", "Os", "Ir",
    "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po", "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U", "Np", "Pu", "Am", "Cm",
    "Bk", "Cf", "Es", "Fm", "Md", "No", "Lr", "Rf", "Db", "Sg", "Bh", "Hs", "Mt", "Ds", "Rg", "Cn", "Nh", "Fl", "Mc",
    "Lv", "Ts", "Og"};

bool is_element_symbol(std::string_view symbol) {
  return std::find(kElementSymbols.begin(), kElementSymbols.end(), symbol) != kElementSymbols.end();
}

bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A decimal integer with an optional sign that fits 32 bits.
std::optional<std::int32_t> read_int32(std::string_view text) {
  // std::from_chars accepts a minus sign but not a plus, so one plus is removed first. The test
  // below refuses a second one.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Requires the whole text to be consumed, so 3x is refused and not read as 3. Overflow shows up
  // in ec.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Expects a type text that already yielded a symbol, so back() is valid. The sign may stand at
// either end of the remainder: 3+ gives 3 and -2 gives -2.
std::expected<std::optional<std::int32_t>, std::string> parse_charge(std::string_view type_text,
                                                                     std::string_view remainder) {
  std::int32_t sign = 0;
  std::string_view digits;
  const char last = type_text.back();
  if (last == '+' || last == '-') {
    sign = last == '+' ? 1 : -1;
    // The symbol ends in a letter, so a sign at the end of the text must belong to the remainder.
    // The remainder is then not empty and size() - 1 cannot wrap.
    digits = remainder.substr(0, remainder.size() - 1);
  } else if (!remainder.empty() && (remainder.front() == '+' || remainder.front() == '-')) {
    sign = remainder.front() == '+' ? 1 : -1;
    digits = remainder.substr(1);
  } else {
    // Without a sign there is no charge and the remainder is not examined: Fe3 gives Fe with an
    // empty charge, not 3.
    return std::optional<std::int32_t>{};
  }
  // A bare sign means one unit, so Na+ gives 1 and Cl- gives -1.
  if (digits.empty()) return std::optional<std::int32_t>{sign};
  const auto magnitude = read_int32(digits);
  // The smallest 32-bit integer has no positive counterpart, so negating it below would overflow.
  if (!magnitude || (sign < 0 && *magnitude == std::numeric_limits<std::int32_t>::min())) {
    return std::unexpected(fmt::format("invalid atom charge {}", quoted(remainder)));
  }
  return std::optional<std::int32_t>{*magnitude * sign};
}

}  // namespace

std::optional<std::string> infer_type_symbol(std::string_view label) {
  if (label.empty() || !is_upper(label[0])) return std::nullopt;
  // The two letters are not checked against the element table here. A label such as Xx1 gives Xx,
  // which parse_atom_type then refuses.
  if (label.size() > 1 && is_lower(label[1])) return std::string(label.substr(0, 2));
  return std::string(label.substr(0, 1));
}

std::expected<AtomType, std::string> parse_atom_type(std::string_view type_text) {
  const auto invalid_symbol = [&] { return std::unexpected(fmt::format("invalid atom type symbol {}", quoted(type_text))); };
  std::size_t pos = 0;
  while (pos < type_text.size() && is_digit(type_text[pos])) ++pos;
  AtomType type;
  if (pos > 0) {
    std::uint32_t mass = 0;
    const auto [end, ec] = std::from_chars(type_text.data(), type_text.data() + pos, mass);
    // The range holds digits only, so the failure left to catch is a number too large for 32 bits.
    if (ec != std::errc()) return invalid_symbol();
    type.isotope = mass;
  }
  if (pos >= type_text.size() || !is_upper(type_text[pos])) return invalid_symbol();
  std::size_t symbol_end = pos + 1;
  if (symbol_end < type_text.size() && is_lower(type_text[symbol_end])) ++symbol_end;
  std::string_view symbol = type_text.substr(pos, symbol_end - pos);
  if (symbol != "D" && symbol != "T" && !is_element_symbol(symbol)) return invalid_symbol();
  // D and T are stored as hydrogen with isotope 2 or 3, replacing a mass number written in front.
  // D and 2H therefore give equal results.
  if (symbol == "D" || symbol == "T") {
    type.isotope = symbol == "D" ? 2U : 3U;
    symbol = "H";
  }
  type.element_symbol = std::string(symbol);
  auto charge = parse_charge(type_text, type_text.substr(symbol_end));
  if (!charge) return std::unexpected(std::move(charge.error()));
  type.charge = *charge;
  return type;
}

}  // namespace velkarinth::io
