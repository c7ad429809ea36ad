// Space-group lookup: an International Tables number, a Hermann-Mauguin
// symbol, a Hall symbol or a Hall-setting number turned into an exact
// SpaceGroup with its number and symbols, over the database of the 530 Hall
// settings; and any Hall expression, listed or not, into a SpaceGroup.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "crystallography/space_group.hpp"
#include "crystallography/space_group_lookup_error.hpp"
#include "crystallography/symmetry_error.hpp"

namespace velkarinth::crystallography {

struct SpaceGroupInfo {
  std::int32_t number = 0;
  std::string hm_symbol;    // short symbol without '_': "P 21/c"
  std::string hall_symbol;  // double prime written '"': "-R 3 2\""
  std::string setting;      // "" when the group has one setting
  SpaceGroup space_group;
};

// The default setting of number 1..230; InvalidNumber outside.
std::expected<SpaceGroupInfo, SpaceGroupLookupError> space_group_by_number(std::int32_t number);

// The setting of Hall number 1..530; InvalidDatabaseEntry outside.
std::expected<SpaceGroupInfo, SpaceGroupLookupError> info_from_hall_number(int hall_number);

// The listed setting whose Hall symbol matches the text: first with its blanks
// (each run of white space one blank), then with none. A text containing '_'
// is no Hall symbol and takes part in the first pass only.
std::expected<SpaceGroupInfo, SpaceGroupLookupError> space_group_by_hall_symbol(std::string_view text);

// A Hall symbol of the list, else a full or short Hermann-Mauguin symbol with
// an optional axes suffix ("R -3 m:R", "R 3 H") or origin choice after a ':'
// ("F d -3 m:1"). A Hall symbol matched with its blanks takes precedence ("P 2"
// and "P 4 2" are the Hall symbols of P 1 1 2 and P 4 2 2); one matched only
// with its blanks ignored yields to a Hermann-Mauguin symbol of another number
// ("P42" is P 4_2) but not of its own ("P2" stays P 1 1 2). A short symbol
// names the setting it is the symbol of ("P b n m", "P m c n"); one that
// several settings of a number share gives the number's default setting if it
// is among them, else the first of them. A monoclinic short symbol with one
// axis part that names no setting is read as its full symbol with unique axis
// b ("P 21/a" as "P 1 21/a 1"); a cubic symbol in the spelling before 1983 as
// its -3 form ("F m 3 m"); and a full symbol as International Tables print it
// where the table writes it shorter ("P 4/m 21/n 2/c", "I 21/b 21/c 21/a") as
// the table's. The symbols of the groups with an e glide as written before
// 2002 ("C m c a", "A b m 2", "C 2/m 2/c 21/a") are not read: UnknownSymbol,
// unless the table itself spells a setting so ("B b c b").
std::expected<SpaceGroupInfo, SpaceGroupLookupError> space_group_by_symbol(std::string_view text);

// A Hermann-Mauguin symbol only, read as space_group_by_symbol reads one that
// is no Hall symbol ("P 2" is P 1 2 1 here): first the setting it is read as,
// then, in Hall order, the other listed settings that carry the same symbol,
// those of its other origin choice or axes ("F d -3 m", "R 3 c") or of another
// axis permutation with the same symbol ("C c c e"). A monoclinic short symbol
// is carried by the settings it is the short symbol of in International
// Tables, which do not tell the unique axis: "P 2" by P 1 2 1, P 1 1 2 and
// P 2 1 1, "P 21/a" by P 1 21/a 1 and P 1 1 21/a, but "P 21/c" not by
// P 1 21/n 1. UnknownSymbol when the text names no setting.
std::expected<std::vector<SpaceGroupInfo>, SpaceGroupLookupError> hermann_mauguin_settings(std::string_view text);

// Whether the group is one of the listed settings of International Tables
// number `number` (false outside 1..230): whether that number names the
// group's type in a setting the tables give.
std::expected<bool, SpaceGroupLookupError> is_listed_setting_of(const SpaceGroup& group, std::int32_t number);

// Any Hall expression, parsed by our Hall-symbol parser.
std::expected<SpaceGroup, SpaceGroupLookupError> space_group_from_hall_symbol(std::string_view text);

// The key under which symbols match: white space (Unicode White_Space) and '_'
// dropped, '"' read as '=', letters lower-cased. Lower-casing maps ASCII and
// the Kelvin sign (U+212A, to 'k'); no other character lower-cases into ASCII,
// and every symbol of the database is ASCII, so matching is as under the full
// Unicode mapping.
std::string symbol_key(std::string_view text);

// Each '"' becomes '=' and each '_' a blank; nothing else changes.
std::string normalize_hall_expression(std::string_view text);

}  // namespace velkarinth::crystallography
