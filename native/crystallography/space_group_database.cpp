/*
 * Looks up tabulated space-group settings by Hall number and turns Hall symbols into full
 * operation lists. A number leads to its table entry, whose symbol is parsed and then multiplied
 * out over the lattice points. Separately, a space-group number is mapped to its default setting
 * through a table built on first use.
 */
#include "crystallography/space_group_database.hpp"

#include <cmath>

namespace velkarinth::crystallography {
namespace {

// International Tables numbers with two origin choices; their default is
// origin choice 2, the setting after the first.
constexpr std::array<int, 24> kTwoOriginChoices{48,  50,  59,  68,  70,  85,  86,  88,  125, 126, 129, 130,
                                                133, 134, 137, 138, 141, 142, 201, 203, 222, 224, 227, 228};

}  // namespace

const HallSettingEntry* find_hall_setting(int hall_number) {
  if (hall_number < 1 || hall_number > kHallSettingCount) return nullptr;
  // Relies on the table being in Hall order without gaps: Hall number 1 is at index 0.
  return &kHallSettings[static_cast<std::size_t>(hall_number - 1)];
}

std::optional<std::vector<DatabaseOperation>> hall_symbol_operations(std::string_view text) {
  const auto parsed = parse_hall_symbol(text);
  if (!parsed) return std::nullopt;
  std::vector<DatabaseOperation> operations;
  operations.reserve(parsed->lattice_points.size() * parsed->operations.size());
  // One operation per pair of lattice point and parsed operation: 4 points and 8 operations give
  // 32.
  for (const auto& c : parsed->lattice_points) {
    for (const auto& op : parsed->operations) {
      DatabaseOperation expanded{op.rotation, {}};
      for (int i = 0; i < 3; ++i) {
        const double v = op.translation[i] + c[i];
        // Drops whole cells from the sum: 2/3 + 2/3 = 4/3 becomes 1/3, and −1/4 becomes 3/4.
        double f = v - std::trunc(v);
        if (f < 0) f += 1.0;
        expanded.translation[i] = f;
      }
      operations.push_back(expanded);
    }
  }
  return operations;
}

std::optional<std::vector<DatabaseOperation>> find_hall_setting_operations(int hall_number) {
  const auto entry = find_hall_setting(hall_number);
  if (!entry) return std::nullopt;
  return hall_symbol_operations(entry->hall_symbol);
}

int default_hall_number(int number) {
  // Built once, on the first call; index 0 stays unused so that the space-group number indexes
  // directly.
  static const std::array<int, 231> table = [] {
    std::array<int, 231> first{};
    for (const auto& entry : kHallSettings)
      if (first[static_cast<std::size_t>(entry.number)] == 0)
        first[static_cast<std::size_t>(entry.number)] = entry.hall_number;
    // Must follow the loop above, which fills only slots that are still 0; incrementing first
    // would leave these 24 numbers at 1.
    for (const int n : kTwoOriginChoices) ++first[static_cast<std::size_t>(n)];
    return first;
  }();
  if (number < 1 || number > 230) return 0;
  return table[static_cast<std::size_t>(number)];
}

}  // namespace velkarinth::crystallography
