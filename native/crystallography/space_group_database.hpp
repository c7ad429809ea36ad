// The crystal-symmetry database: the 530 Hall settings of the International
// Tables in the standard Hall-number order, with their symbols and complete
// operation lists, read from spglib's tables, and the default setting of each
// of the 230 space-group types.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "crystallography/hall_symbol.hpp"

namespace velkarinth::crystallography {

inline constexpr int kHallSettingCount = 530;

struct HallSettingEntry {
  int hall_number = 0;
  int number = 0;            // International Tables number, 1..230
  std::string setting;       // "", "b", "c1", "2", "H", "cab", "1ba-c", ...
  std::string hall_symbol;   // double prime written '"': "P 3 2\""
  std::string short_symbol;  // screw axes written with '_': "P 2_1/c"
  std::string full_symbol;   // "P 1 2_1/c 1"
};

struct DatabaseOperation {
  IntegerRotation rotation;
  std::array<double, 3> translation;
};

// The entry of Hall number 1..530, read once and kept for the process; null
// outside that range or when the library's table gives no well-formed entry.
const HallSettingEntry* find_hall_setting(int hall_number);

// The complete operation list of a setting, centring translations included;
// nothing outside 1..530 or when the library gives none.
std::optional<std::vector<DatabaseOperation>> find_hall_setting_operations(int hall_number);

// The Hall number of the default setting of International Tables number
// 1..230: the first setting of the number, or origin choice 2 for the 24
// numbers with two origin choices; 0 outside 1..230.
int default_hall_number(int number);

}  // namespace velkarinth::crystallography
