#include "crystallography/space_group_lookup.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "crystallography/quoted_text.hpp"
#include "crystallography/space_group_database.hpp"
#include "crystallography/unicode_text.hpp"

namespace velkarinth::crystallography {

SpaceGroupLookupError SpaceGroupLookupError::unknown_symbol(std::string_view text) {
  SpaceGroupLookupError error(Kind::UnknownSymbol);
  error.symbol_ = std::string(text);
  return error;
}

SpaceGroupLookupError SpaceGroupLookupError::symmetry(SymmetryError error) {
  SpaceGroupLookupError out(Kind::Symmetry);
  out.symmetry_error_ = error;
  return out;
}

namespace {

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const auto c = decode_utf8(text, begin);
    if (!is_white_space(c.value)) break;
    begin += c.length;
  }
  std::size_t end = begin;
  for (std::size_t pos = begin; pos < text.size();) {
    const auto c = decode_utf8(text, pos);
    pos += c.length;
    if (!is_white_space(c.value)) end = pos;
  }
  return text.substr(begin, end - begin);
}

// Words separated by white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = decode_utf8(text, pos);
    if (is_white_space(c.value)) {
      if (start != std::string_view::npos) words.push_back(text.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += c.length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// symbol_key's rules; with `keep_blanks`, each run of white space becomes one
// blank instead of nothing (leading and trailing runs are dropped).
std::string symbol_key_with(std::string_view text, bool keep_blanks) {
  std::string key;
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const auto c = decode_utf8(text, pos);
    const std::string_view bytes = text.substr(pos, c.length);
    pos += c.length;
    if (is_white_space(c.value)) {
      pending_blank = keep_blanks && !key.empty();
      continue;
    }
    if (c.value == '_') continue;
    if (pending_blank) key.push_back(' ');
    pending_blank = false;
    if (c.value == '"') {
      key.push_back('=');
    } else if (c.value >= 'A' && c.value <= 'Z') {
      key.push_back(static_cast<char>(c.value - 'A' + 'a'));
    } else if (c.value == 0x212A) {  // KELVIN SIGN
      key.push_back('k');
    } else {
      key.append(bytes);
    }
  }
  return key;
}

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A translation of the database as an exact twelfth: f = v - trunc(v), plus 1
// when negative; 12·f must lie within 1e-8 of an integer.
std::expected<Rational, SpaceGroupLookupError> to_twelfths(double v) {
  double f = v - std::trunc(v);
  if (f < 0) f += 1.0;
  const double x = 12.0 * f;
  const double n = std::round(x);
  if (!std::isfinite(n) || std::abs(x - n) > 1e-8) return std::unexpected(SpaceGroupLookupError::invalid_database_entry());
  auto r = Rational::create(static_cast<std::int64_t>(n), 12);
  if (!r) return std::unexpected(SpaceGroupLookupError::symmetry(r.error()));
  return *r;
}

std::expected<SpaceGroup, SpaceGroupLookupError> build_group(const std::vector<DatabaseOperation>& database_operations) {
  std::vector<SymmetryOperation> operations;
  operations.reserve(database_operations.size());
  for (const auto& op : database_operations) {
    ExactTranslation translation;
    for (int i = 0; i < 3; ++i) {
      auto component = to_twelfths(op.translation[i]);
      if (!component) return std::unexpected(component.error());
      translation[i] = *component;
    }
    auto exact = SymmetryOperation::create(op.rotation, translation);
    if (!exact) return std::unexpected(SpaceGroupLookupError::symmetry(exact.error()));
    operations.push_back(*exact);
  }
  auto group = SpaceGroup::create(std::move(operations));
  if (!group) return std::unexpected(SpaceGroupLookupError::symmetry(group.error()));
  return std::move(*group);
}

std::expected<SpaceGroupInfo, SpaceGroupLookupError> info_of(int hall_number) {
  const auto entry = find_hall_setting(hall_number);
  if (!entry) return std::unexpected(SpaceGroupLookupError::invalid_database_entry());
  const auto operations = find_hall_setting_operations(hall_number);
  if (!operations) return std::unexpected(SpaceGroupLookupError::invalid_database_entry());
  auto group = build_group(*operations);
  if (!group) return std::unexpected(group.error());
  std::string hm_symbol;
  for (const char c : entry->short_symbol)
    if (c != '_') hm_symbol.push_back(c);
  std::string hall_symbol(entry->hall_symbol);
  for (char& c : hall_symbol)
    if (c == '=') c = '"';
  return SpaceGroupInfo{entry->number, std::move(hm_symbol), std::move(hall_symbol), std::string(entry->setting),
                        std::move(*group)};
}

// The Hall number whose Hall symbol matches the trimmed text with its blanks
// (each run of white space one blank), if any.
std::optional<int> find_by_spaced_hall_symbol(std::string_view trimmed) {
  const std::string spaced = symbol_key_with(trimmed, true);
  for (int h = 1; h <= kHallSettingCount; ++h) {
    const auto entry = find_hall_setting(h);
    if (entry && symbol_key_with(entry->hall_symbol, true) == spaced) return h;
  }
  return std::nullopt;
}

// The lowest Hall number whose Hall symbol has the trimmed text's key (all
// blanks ignored), if any. '_' never occurs in a Hall symbol: "P 4_2" (no. 77)
// must not reach the key of "P 4 2" (no. 89) once blanks and '_' are gone.
std::optional<int> find_by_hall_symbol_key(std::string_view trimmed) {
  if (trimmed.find('_') != std::string_view::npos) return std::nullopt;
  const std::string key = symbol_key(trimmed);
  for (int h = 1; h <= kHallSettingCount; ++h) {
    const auto entry = find_hall_setting(h);
    if (entry && symbol_key(entry->hall_symbol) == key) return h;
  }
  return std::nullopt;
}

std::optional<int> find_by_hall_symbol(std::string_view trimmed) {
  if (const auto h = find_by_spaced_hall_symbol(trimmed)) return h;
  return find_by_hall_symbol_key(trimmed);
}

// The setting a Hermann-Mauguin symbol is read as, and every listed setting
// that carries the symbol, in Hall order (the reading among them).
struct HermannMauguinMatch {
  int reading = 0;
  std::vector<int> settings;
};

// A setting suffix of a Hermann-Mauguin symbol: axes ("h" or "r") after the
// last ':' or as a separate last word, or an origin choice ("1" or "2") after
// the last ':'.
struct SymbolWithSuffix {
  std::string_view symbol;
  std::optional<std::string_view> suffix;
};

bool is_axes(std::string_view s) { return equal_ignoring_ascii_case(s, "h") || equal_ignoring_ascii_case(s, "r"); }
bool is_origin_choice(std::string_view s) { return s == "1" || s == "2"; }

SymbolWithSuffix split_setting_suffix(std::string_view trimmed) {
  if (const auto colon = trimmed.rfind(':'); colon != std::string_view::npos) {
    const std::string_view after = trim(trimmed.substr(colon + 1));
    if (is_axes(after) || is_origin_choice(after)) return {trim(trimmed.substr(0, colon)), after};
  }
  const auto words = split_words(trimmed);
  if (words.size() > 1 && is_axes(words.back())) {
    const std::size_t last = static_cast<std::size_t>(words.back().data() - trimmed.data());
    return {trim(trimmed.substr(0, last)), words.back()};
  }
  return {trimmed, std::nullopt};
}

// Whether the entry's setting is the one the suffix names: its axes, or the
// origin choice its setting text begins with ("1", "2cab").
bool setting_matches(const HallSettingEntry& entry, std::optional<std::string_view> suffix) {
  if (!suffix) return true;
  if (is_origin_choice(*suffix)) return entry.setting.starts_with(*suffix);
  return equal_ignoring_ascii_case(entry.setting, *suffix);
}

bool is_plane_letter(char c) { return c == 'm' || c == 'n' || c == 'a' || c == 'b' || c == 'c' || c == 'd' || c == 'e'; }

// A full symbol as International Tables print it where the table writes it
// shorter: the mirror or glide part of a centrosymmetric symbol with its
// two-fold axis ("P 4/m 2_1/n 2/c" for the table's "P 4/m 2_1/n c", numbers 127
// to 130), and the axes of I b c a and I m m a (numbers 73 and 74, every
// setting) as the screw axes that their lattice has beside each two-fold axis
// ("I 2_1/b 2_1/c 2_1/a" for "I 2/b 2/c 2/a"). Nothing when the table's symbol
// is printed as it stands.
std::optional<std::string> printed_full_symbol(const HallSettingEntry& entry) {
  if (entry.full_symbol.find('/') == std::string_view::npos) return std::nullopt;
  const auto words = split_words(entry.full_symbol);
  if (words.size() < 3) return std::nullopt;
  const auto parts = std::span(words).subspan(1);
  const auto is_bare_plane = [](std::string_view part) { return part.size() == 1 && is_plane_letter(part.front()); };
  const auto has_axis = [](std::string_view part) { return part.find('/') != std::string_view::npos; };
  const bool centrosymmetric_with_bare_plane =
      std::any_of(parts.begin(), parts.end(), is_bare_plane) && std::any_of(parts.begin(), parts.end(), has_axis) &&
      std::all_of(parts.begin(), parts.end(), [&](std::string_view part) { return is_bare_plane(part) || has_axis(part); });
  const bool centred_orthorhombic =
      (entry.number == 73 || entry.number == 74) &&
      std::all_of(parts.begin(), parts.end(), [](std::string_view part) { return part.starts_with("2/"); });
  if (!centrosymmetric_with_bare_plane && !centred_orthorhombic) return std::nullopt;
  std::string printed(words.front());
  for (const std::string_view part : parts) {
    printed.push_back(' ');
    if (centrosymmetric_with_bare_plane && is_bare_plane(part)) printed.append("2/");
    if (centred_orthorhombic) {
      printed.append("2_1");
      printed.append(part.substr(1));
    } else {
      printed.append(part);
    }
  }
  return printed;
}

// Which spellings of a setting's symbols a key is compared with: the table's
// own, or the full symbol as International Tables print it (above). Short
// symbols are read only as the table writes them; neither spelling is that of
// the e-glide groups before 2002 ("C m c a", numbers 39, 41, 64, 67 and 68).
enum class Spelling { Table, Printed };

bool full_symbol_has_key(const HallSettingEntry& entry, Spelling spelling, std::string_view key) {
  if (spelling == Spelling::Table) return symbol_key(entry.full_symbol) == key;
  const auto printed = printed_full_symbol(entry);
  return printed && symbol_key(*printed) == key;
}

bool short_symbol_has_key(const HallSettingEntry& entry, Spelling spelling, std::string_view key) {
  return spelling == Spelling::Table && symbol_key(entry.short_symbol) == key;
}

// The table's short symbol of a monoclinic setting is its type's, the same
// for every setting and cell choice of the number.
bool is_monoclinic(const HallSettingEntry& entry) { return entry.number >= 3 && entry.number <= 15; }

// The setting a symbol key is read as, with every setting that carries the
// symbol. A full symbol of one setting names it. Otherwise the entries whose
// short symbol has the key: when they share one Hall symbol, the first of
// them; when they are settings of one number, its default setting if among
// them (every setting of "P 2_1/c", both origins of "F d -3 m"), else the first
// in Hall order (the short symbol "P b n m" is its setting's own). They all
// carry it, except that the table's monoclinic short symbol, its type's,
// carries here only the setting it is read as (see with_monoclinic_settings).
std::optional<HermannMauguinMatch> find_by_hermann_mauguin_key(std::string_view key,
                                                               std::optional<std::string_view> suffix,
                                                               Spelling spelling) {
  std::vector<int> full_matches;
  std::vector<int> short_matches;
  for (int h = 1; h <= kHallSettingCount; ++h) {
    const auto entry = find_hall_setting(h);
    if (!entry || !setting_matches(*entry, suffix)) continue;
    if (full_symbol_has_key(*entry, spelling, key)) full_matches.push_back(h);
    if (short_symbol_has_key(*entry, spelling, key)) short_matches.push_back(h);
  }
  if (full_matches.size() == 1) return HermannMauguinMatch{full_matches.front(), full_matches};
  if (short_matches.empty()) return std::nullopt;
  const auto* first = find_hall_setting(short_matches.front());
  bool one_hall_symbol = true;
  bool one_number = true;
  for (const int h : short_matches) {
    const auto* entry = find_hall_setting(h);
    one_hall_symbol = one_hall_symbol && entry->hall_symbol == first->hall_symbol;
    one_number = one_number && entry->number == first->number;
  }
  if (!one_hall_symbol && !one_number) return std::nullopt;
  int reading = short_matches.front();
  if (!one_hall_symbol) {
    const int default_setting = default_hall_number(first->number);
    if (std::find(short_matches.begin(), short_matches.end(), default_setting) != short_matches.end())
      reading = default_setting;
  }
  if (is_monoclinic(*first)) return HermannMauguinMatch{reading, {reading}};
  return HermannMauguinMatch{reading, std::move(short_matches)};
}

bool is_lattice_letter(char c) { return c == 'p' || c == 'a' || c == 'b' || c == 'c' || c == 'i' || c == 'f' || c == 'r'; }

// A monoclinic short symbol with its cell choice, "P 21/a" or "P n", one axis
// part after the lattice letter: the key of its full symbol with unique axis
// b, "P 1 21/a 1".
std::optional<std::string> monoclinic_full_key(std::string_view symbol, std::string_view key) {
  if (split_words(symbol).size() > 2 || key.size() < 2 || !is_lattice_letter(key.front())) return std::nullopt;
  std::string full;
  full.push_back(key.front());
  full.push_back('1');
  full.append(key.substr(1));
  full.push_back('1');
  return full;
}

// The spelling before 1983 of the cubic symbols with a mirror or glide part:
// 3 for -3 after it ("F m 3 m", "P n 3", "P 4/m 3 2/m"). Nothing when the key
// holds no such 3.
std::optional<std::string> modern_cubic_key(std::string_view key) {
  std::string modern;
  bool changed = false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key[i] == '3' && i >= 2 && is_plane_letter(key[i - 1])) {
      modern.push_back('-');
      changed = true;
    }
    modern.push_back(key[i]);
  }
  if (!changed) return std::nullopt;
  return modern;
}

// The key of a monoclinic setting's own short symbol: its full symbol without
// the "1" parts ("P 1 1 2_1/a" gives "P 2_1/a"), which does not tell the
// unique axis.
std::string monoclinic_setting_key(const HallSettingEntry& entry) {
  std::string short_symbol;
  for (const std::string_view word : split_words(entry.full_symbol))
    if (word != "1") short_symbol.append(word);
  return symbol_key(short_symbol);
}

// A monoclinic reading carries the settings of its number whose own short
// symbol the text is: "P 2" those with unique axes b, c and a, "P 21/a"
// P 1 21/a 1 and P 1 1 21/a, "P 1 21/a 1" only its own.
HermannMauguinMatch with_monoclinic_settings(HermannMauguinMatch match, std::string_view key) {
  const auto* reading = find_hall_setting(match.reading);
  if (!is_monoclinic(*reading)) return match;
  match.settings.clear();
  for (int h = 1; h <= kHallSettingCount; ++h) {
    const auto* entry = find_hall_setting(h);
    if (h == match.reading || (entry->number == reading->number && monoclinic_setting_key(*entry) == key))
      match.settings.push_back(h);
  }
  return match;
}

// The table's spellings first, then a monoclinic short symbol with its cell
// choice, a cubic symbol before 1983, and last the printed full symbols.
std::optional<HermannMauguinMatch> find_by_hermann_mauguin(std::string_view trimmed) {
  const auto [symbol, suffix] = split_setting_suffix(trimmed);
  const std::string key = symbol_key(symbol);
  if (auto match = find_by_hermann_mauguin_key(key, suffix, Spelling::Table)) return with_monoclinic_settings(*match, key);
  if (const auto full = monoclinic_full_key(symbol, key)) {
    if (auto match = find_by_hermann_mauguin_key(*full, suffix, Spelling::Table))
      return with_monoclinic_settings(*match, key);
  }
  if (const auto modern = modern_cubic_key(key)) {
    if (auto match = find_by_hermann_mauguin_key(*modern, suffix, Spelling::Table)) return match;
  }
  return find_by_hermann_mauguin_key(key, suffix, Spelling::Printed);
}

std::expected<SpaceGroup, SpaceGroupLookupError> group_from_hall_symbol(std::string_view text) {
  const std::string expression = normalize_hall_expression(trim(text));
  if (expression.empty()) return std::unexpected(SpaceGroupLookupError::unknown_symbol(text));
  const auto operations = hall_symbol_operations(expression);
  if (!operations) return std::unexpected(SpaceGroupLookupError::unknown_symbol(text));
  return build_group(*operations);
}

// Runs a lookup, turning an exhausted memory into an error value.
template <typename Lookup>
auto guarded(Lookup&& lookup) -> decltype(lookup()) {
  try {
    return lookup();
  } catch (const std::bad_alloc&) {
    return std::unexpected(SpaceGroupLookupError::symmetry(SymmetryError::AllocationFailed));
  }
}

}  // namespace

std::string SpaceGroupLookupError::message() const {
  switch (kind_) {
    case Kind::InvalidNumber:
      return "space-group number must be an integer in [1, 230]";
    case Kind::UnknownSymbol: {
      return fmt::format("unknown or ambiguous space-group symbol {}", quoted(symbol_));
    }
    case Kind::InvalidDatabaseEntry:
      return "native space-group database entry is invalid";
    case Kind::Symmetry:
      return std::string(crystallography::message(symmetry_error_));
  }
  return {};
}

std::string symbol_key(std::string_view text) { return symbol_key_with(text, false); }

std::string normalize_hall_expression(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '"') c = '=';
    else if (c == '_') c = ' ';
  }
  return out;
}

std::expected<SpaceGroupInfo, SpaceGroupLookupError> info_from_hall_number(int hall_number) {
  if (hall_number < 1 || hall_number > kHallSettingCount)
    return std::unexpected(SpaceGroupLookupError::invalid_database_entry());
  return guarded([&] { return info_of(hall_number); });
}

std::expected<SpaceGroupInfo, SpaceGroupLookupError> space_group_by_number(std::int32_t number) {
  if (number < 1 || number > 230) return std::unexpected(SpaceGroupLookupError::invalid_number());
  return info_from_hall_number(default_hall_number(number));
}

std::expected<SpaceGroupInfo, SpaceGroupLookupError> space_group_by_hall_symbol(std::string_view text) {
  return guarded([&]() -> std::expected<SpaceGroupInfo, SpaceGroupLookupError> {
    const auto h = find_by_hall_symbol(trim(text));
    if (!h) return std::unexpected(SpaceGroupLookupError::unknown_symbol(text));
    return info_of(*h);
  });
}

std::expected<SpaceGroupInfo, SpaceGroupLookupError> space_group_by_symbol(std::string_view text) {
  return guarded([&]() -> std::expected<SpaceGroupInfo, SpaceGroupLookupError> {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return std::unexpected(SpaceGroupLookupError::unknown_symbol(text));
    // Hall symbols first; a failure of this attempt is no answer.
    if (const auto h = find_by_spaced_hall_symbol(trimmed)) {
      if (auto info = info_of(*h)) return info;
    }
    const auto by_symbol = find_by_hermann_mauguin(trimmed);
    // A Hall symbol matched with its blanks ignored yields to a
    // Hermann-Mauguin symbol of another number: "P42" is P 4_2 (no. 77), not
    // the Hall symbol "P 4 2" (no. 89), while "P2" stays P 1 1 2.
    if (const auto h = find_by_hall_symbol_key(trimmed)) {
      if (!by_symbol || find_hall_setting(*h)->number == find_hall_setting(by_symbol->reading)->number) {
        if (auto info = info_of(*h)) return info;
      }
    }
    if (!by_symbol) return std::unexpected(SpaceGroupLookupError::unknown_symbol(text));
    return info_of(by_symbol->reading);
  });
}

std::expected<std::vector<SpaceGroupInfo>, SpaceGroupLookupError> hermann_mauguin_settings(std::string_view text) {
  return guarded([&]() -> std::expected<std::vector<SpaceGroupInfo>, SpaceGroupLookupError> {
    const std::string_view trimmed = trim(text);
    const auto match = trimmed.empty() ? std::nullopt : find_by_hermann_mauguin(trimmed);
    if (!match) return std::unexpected(SpaceGroupLookupError::unknown_symbol(text));
    std::vector<SpaceGroupInfo> settings;
    settings.reserve(match->settings.size());
    auto reading = info_of(match->reading);
    if (!reading) return std::unexpected(reading.error());
    settings.push_back(std::move(*reading));
    for (const int h : match->settings) {
      if (h == match->reading) continue;
      auto info = info_of(h);
      if (!info) return std::unexpected(info.error());
      settings.push_back(std::move(*info));
    }
    return settings;
  });
}

std::expected<SpaceGroup, SpaceGroupLookupError> space_group_from_hall_symbol(std::string_view text) {
  return guarded([&] { return group_from_hall_symbol(text); });
}

std::expected<bool, SpaceGroupLookupError> is_listed_setting_of(const SpaceGroup& group, std::int32_t number) {
  return guarded([&]() -> std::expected<bool, SpaceGroupLookupError> {
    for (int h = 1; h <= kHallSettingCount; ++h) {
      const auto entry = find_hall_setting(h);
      if (!entry || entry->number != number) continue;
      const auto operations = find_hall_setting_operations(h);
      if (!operations) return std::unexpected(SpaceGroupLookupError::invalid_database_entry());
      if (operations->size() != group.operations().size()) continue;
      auto listed = build_group(*operations);
      if (!listed) return std::unexpected(listed.error());
      if (*listed == group) return true;
    }
    return false;
  });
}

}  // namespace velkarinth::crystallography
