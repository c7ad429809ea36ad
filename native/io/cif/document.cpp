/*
 * Looks up tags in a parsed block by linear search, folding each candidate to lower case because
 * stored tags already are. The results hold views and pointers into the block, so they stay valid
 * only while its items and loops are unchanged.
 */
#include "io/cif/document.hpp"

#include "io/cif/text.hpp"

namespace velkarinth::io {

std::optional<CifTagValue> CifBlock::first_raw(std::span<const std::string_view> tags) const {
  for (const std::string_view candidate : tags) {
    const std::string tag = ascii_lower(candidate);
    for (const auto& [item_tag, value] : items) {
      // An item beats a loop column only for the same candidate: an earlier candidate in a loop
      // still wins over a later one among the items.
      if (item_tag == tag) return CifTagValue{item_tag, &value};
    }
    for (const CifLoop& loop : loops) {
      for (const auto& [column_tag, values] : loop.columns) {
        // front() needs at least one value, so an empty column is passed over here, though
        // first_column would return it.
        if (column_tag == tag && !values.empty()) return CifTagValue{column_tag, &values.front()};
      }
    }
  }
  return std::nullopt;
}

std::optional<CifTagColumn> CifBlock::first_column(std::span<const std::string_view> tags) const {
  for (const std::string_view candidate : tags) {
    const std::string tag = ascii_lower(candidate);
    for (const CifLoop& loop : loops) {
      for (const auto& [column_tag, values] : loop.columns) {
        if (column_tag == tag) return CifTagColumn{column_tag, values};
      }
    }
  }
  return std::nullopt;
}

std::vector<std::string_view> CifBlock::all_tags() const {
  std::vector<std::string_view> tags;
  tags.reserve(items.size());
  for (const auto& item : items) tags.push_back(item.first);
  for (const CifLoop& loop : loops) {
    for (const auto& column : loop.columns) tags.push_back(column.first);
  }
  return tags;
}

}  // namespace velkarinth::io
