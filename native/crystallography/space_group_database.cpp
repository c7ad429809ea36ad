#include "crystallography/space_group_database.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

extern "C" {
#include <spglib.h>
}

namespace velkarinth::crystallography {
namespace {

// spglib records the outcome of every call in a process-wide error code, so
// its calls are serialised; the entries are read once and kept.
std::mutex& spglib_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A fixed-size character field of spglib, up to its terminating zero.
template <std::size_t N>
std::string field_text(const char (&field)[N]) {
  return std::string(field, std::find(field, field + N, '\0'));
}

std::optional<HallSettingEntry> read_entry(int hall_number) {
  SpglibSpacegroupType type;
  {
    std::lock_guard lock(spglib_mutex());
    type = spg_get_spacegroup_type(hall_number);
  }
  if (type.number < 1 || type.number > 230 || type.hall_number != hall_number) return std::nullopt;
  HallSettingEntry entry;
  entry.hall_number = hall_number;
  entry.number = type.number;
  entry.setting = field_text(type.choice);
  entry.hall_symbol = field_text(type.hall_symbol);
  // `international` reads "P 2_1/c = P 1 2_1/c 1" for settings whose full
  // symbol differs; the short symbol is the part before " = ".
  // (`international_short` drops the blanks and the '_'.)
  const std::string international = field_text(type.international);
  entry.short_symbol = international.substr(0, international.find(" = "));
  entry.full_symbol = field_text(type.international_full);
  if (entry.hall_symbol.empty() || entry.short_symbol.empty() || entry.full_symbol.empty()) return std::nullopt;
  return entry;
}

const std::vector<std::optional<HallSettingEntry>>& entries() {
  static const std::vector<std::optional<HallSettingEntry>> table = [] {
    std::vector<std::optional<HallSettingEntry>> rows;
    rows.reserve(kHallSettingCount);
    for (int h = 1; h <= kHallSettingCount; ++h) rows.push_back(read_entry(h));
    return rows;
  }();
  return table;
}

// International Tables numbers with two origin choices; their default is
// origin choice 2, the setting after the first.
constexpr std::array<int, 24> kTwoOriginChoices{48,  50,  59,  68,  70,  85,  86,  88,  125, 126, 129, 130,
                                                133, 134, 137, 138, 141, 142, 201, 203, 222, 224, 227, 228};

}  // namespace

const HallSettingEntry* find_hall_setting(int hall_number) {
  if (hall_number < 1 || hall_number > kHallSettingCount) return nullptr;
  const auto& entry = entries()[static_cast<std::size_t>(hall_number - 1)];
  return entry ? &*entry : nullptr;
}

std::optional<std::vector<DatabaseOperation>> find_hall_setting_operations(int hall_number) {
  if (hall_number < 1 || hall_number > kHallSettingCount) return std::nullopt;
  int rotations[192][3][3];
  double translations[192][3];
  int count = 0;
  {
    std::lock_guard lock(spglib_mutex());
    count = spg_get_symmetry_from_database(rotations, translations, hall_number);
  }
  if (count < 1 || count > 192) return std::nullopt;
  std::vector<DatabaseOperation> operations(static_cast<std::size_t>(count));
  for (int n = 0; n < count; ++n) {
    auto& op = operations[static_cast<std::size_t>(n)];
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) op.rotation[i][j] = rotations[n][i][j];
      op.translation[i] = translations[n][i];
    }
  }
  return operations;
}

int default_hall_number(int number) {
  static const std::array<int, 231> table = [] {
    std::array<int, 231> first{};
    for (const auto& entry : entries())
      if (entry && first[static_cast<std::size_t>(entry->number)] == 0)
        first[static_cast<std::size_t>(entry->number)] = entry->hall_number;
    for (const int n : kTwoOriginChoices)
      if (first[static_cast<std::size_t>(n)] != 0) ++first[static_cast<std::size_t>(n)];
    return first;
  }();
  if (number < 1 || number > 230) return 0;
  return table[static_cast<std::size_t>(number)];
}

}  // namespace velkarinth::crystallography
