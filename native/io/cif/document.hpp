// The CIF document model: data blocks of tag-value items and loops, with
// the lookups by which the importer finds values. Tags are stored folded to
// lower case; values keep their case.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velkarinth::io {

// A tag's value: text, or the bare tokens ? (unknown) and . (missing).
// A quoted ? or . is text.
struct CifValue {
  enum class Kind { Text, Unknown, Missing };

  Kind kind = Kind::Text;
  std::string text;  // empty unless kind is Text

  static CifValue make_text(std::string_view text) { return {Kind::Text, std::string(text)}; }
  static CifValue unknown() { return {Kind::Unknown, {}}; }
  static CifValue missing() { return {Kind::Missing, {}}; }

  bool is_text() const { return kind == Kind::Text; }
  bool operator==(const CifValue&) const = default;
};

// Columns in the order the tags were written; all of one length (the row
// count, at least 1).
struct CifLoop {
  std::vector<std::pair<std::string, std::vector<CifValue>>> columns;

  std::size_t row_count() const { return columns.empty() ? 0 : columns.front().second.size(); }
};

struct CifTagValue {
  std::string_view tag;
  const CifValue* value;
};

struct CifTagColumn {
  std::string_view tag;
  std::span<const CifValue> values;
};

struct CifBlock {
  std::string name;
  std::vector<std::pair<std::string, CifValue>> items;  // text order; a tag may repeat
  std::vector<CifLoop> loops;

  // For each candidate in order: the first item with that tag, else row 0
  // of the first loop column with it. The first candidate found wins.
  std::optional<CifTagValue> first_raw(std::span<const std::string_view> tags) const;
  // For each candidate in order: the first loop column with that tag, loops
  // and columns in order. Items are not searched.
  std::optional<CifTagColumn> first_column(std::span<const std::string_view> tags) const;
  // Every item tag in item order, then every loop column tag.
  std::vector<std::string_view> all_tags() const;
};

struct CifDocument {
  std::vector<CifBlock> blocks;  // never empty; names unique
};

}  // namespace velkarinth::io
