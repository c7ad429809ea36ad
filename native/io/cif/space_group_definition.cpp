/*
 * Gathers the definitions of symmetry that a CIF block holds, resolves them to space groups and
 * settles on one. parse_space_group files the outcomes in Candidates as accepted or rejected, and
 * the first accepted one is chosen, so the order of its filing calls is the order of precedence.
 * The other accepted ones are then compared with the chosen one through definitions_agree. Strict
 * mode ends at the first failure or disagreement, while lenient mode turns these into warnings as
 * long as one definition resolves.
 */
#include "io/cif/space_group_definition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <span>
#include <vector>

#include "crystallography/space_group_lookup.hpp"
#include "io/cif/number.hpp"
#include "io/cif/symmetry_operation_text.hpp"
#include "io/cif/text.hpp"

namespace velkarinth::io {

namespace {

using crystallography::SpaceGroup;

// parse_space_group looks these up twice, first as a loop column and then as a single value, so
// one list serves both forms.
constexpr std::string_view kOperationTags[] = {"_space_group_symop.operation_xyz", "_space_group_symop_operation_xyz",
                                               "_symmetry_equiv_pos_as_xyz"};
constexpr std::string_view kHallTags[] = {"_space_group.name_hall", "_space_group_name_hall",
                                          "_symmetry_space_group_name_hall"};
constexpr std::string_view kHermannMauguinTags[] = {"_space_group.name_h-m_alt", "_space_group_name_h-m_alt",
                                                    "_symmetry_space_group_name_h-m"};
constexpr std::string_view kNumberTags[] = {"_space_group.it_number", "_space_group_it_number",
                                            "_symmetry_int_tables_number"};

// What a resolver hands back: the group itself, and the two extra facts that definitions_agree
// needs when plain equality of groups is too narrow a test.
struct Resolved {
  SpaceGroup space_group;
  // The International Tables number a symbol or number named; none for
  // operations and Hall expressions.
  std::optional<std::int32_t> number;
  // The other listed settings that a Hermann-Mauguin symbol carries.
  std::vector<SpaceGroup> other_settings;
};

// The label is a view of a string literal passed by parse_space_group, so it outlives the
// candidate; a label built at run time would dangle here. The tag is copied.
struct Accepted {
  std::string_view label;
  std::string tag;
  Resolved resolved;
};

// The error is kept whole because it has two uses: its message goes into a warning when another
// definition resolves, and it is returned itself when none does.
struct Rejected {
  std::string_view label;
  std::string tag;
  CifIoError error;
};

// Both lists keep the order of filing. The front of accepted is the chosen definition, and the
// front of rejected is the error reported when nothing was accepted.
struct Candidates {
  std::vector<Accepted> accepted;
  std::vector<Rejected> rejected;
};

// Files one resolved definition; strict returns its failure at once, and so
// does every read a definition that could not be resolved for want of
// memory, which says nothing of the definition.
std::expected<void, CifIoError> collect_space_group_candidate(std::expected<Resolved, CifIoError> outcome,
                                                              std::string_view label, std::string_view tag, bool strict,
                                                              Candidates& candidates) {
  if (outcome) {
    candidates.accepted.push_back({label, std::string(tag), std::move(*outcome)});
    return {};
  }
  // Were a memory failure filed as rejected, a definition of lower precedence could win, and the
  // same block could give another group when memory is short.
  if (strict || outcome.error().is_resource_failure()) return std::unexpected(std::move(outcome.error()));
  candidates.rejected.push_back({label, std::string(tag), std::move(outcome.error())});
  return {};
}

// One bad row rejects the whole list, because the rows that remain would describe other symmetry
// than the block states. Rows are counted from 0 in the messages. Whether the operations form a
// group is left to SpaceGroup::create, and its refusal is passed on as a symmetry error.
std::expected<Resolved, CifIoError> resolve_operations(std::span<const CifValue> values) {
  std::vector<crystallography::SymmetryOperation> operations;
  operations.reserve(values.size());
  for (std::size_t row = 0; row < values.size(); ++row) {
    const CifValue& value = values[row];
    if (!value.is_text()) return std::unexpected(import_error(fmt::format("missing explicit symmetry operation at row {}", row)));
    auto operation = parse_symmetry_operation(value.text);
    if (!operation) {
      return std::unexpected(import_error(fmt::format("invalid symmetry operation {} at row {}: {}", quoted(value.text),
                                                      row, operation.error().message())));
    }
    operations.push_back(*operation);
  }
  auto group = SpaceGroup::create(std::move(operations));
  if (!group) return std::unexpected(CifIoError::symmetry(group.error()));
  return Resolved{std::move(*group), std::nullopt, {}};
}

// A decimal number (optional sign, exponent allowed) that is an integer in
// [1, 230]: "14", "14.0" and "1.4e1" are 14.
std::optional<std::int32_t> read_space_group_number(std::string_view text) {
  std::string_view body = text;
  // std::from_chars takes a minus sign but no plus, so one plus is removed by hand. "+14" gives
  // 14, "++14" is refused by the next line, and "-14" parses but fails the range test below.
  if (!body.empty() && body.front() == '+') body.remove_prefix(1);
  if (body.empty() || body.front() == '+') return std::nullopt;
  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  // The end test refuses trailing text: "14a" parses as 14 but stops one character early. A value
  // too large for a double is refused through ec.
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  // std::from_chars also reads "inf" and "nan", hence the test for a finite value. 14.5 differs
  // from its truncation 14, and 0 and 231 miss the range, so the cast below is exact.
  if (!std::isfinite(value) || value != std::trunc(value) || value < 1.0 || value > 230.0) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

// The number must be set in the result: definitions_agree dereferences it without a test for a
// candidate labelled "international_number".
std::expected<Resolved, CifIoError> resolve_number(std::string_view text) {
  const auto number = read_space_group_number(text);
  if (!number) return std::unexpected(import_error(fmt::format("invalid space-group number {}", quoted(text))));
  auto info = crystallography::space_group_by_number(*number);
  if (!info) return std::unexpected(CifIoError::space_group_lookup(info.error()));
  return Resolved{std::move(info->space_group), *number, {}};
}

// The setting a Hermann-Mauguin symbol is read as, with the other settings
// that carry it. An R symbol without axes is read with hexagonal axes, or
// with rhombohedral axes when the cell has them ("R 3 c" beside a = b = c,
// alpha = beta = gamma).
std::expected<Resolved, CifIoError> resolve_hermann_mauguin(std::string_view text, const CifCell& cell) {
  auto settings = crystallography::hermann_mauguin_settings(text);
  if (!settings) return std::unexpected(CifIoError::space_group_lookup(settings.error()));
  // The first listed setting is the reading unless the cell argues for another. front() needs at
  // least one setting, which a successful lookup is relied on to give.
  std::size_t reading = 0;
  if (settings->front().setting == "H" && is_rhombohedral_cell(cell)) {
    // Entry 0 is the "H" setting just tested, so the search starts at 1. If no "R" setting is
    // listed, the reading stays hexagonal.
    for (std::size_t i = 1; i < settings->size(); ++i)
      if ((*settings)[i].setting == "R") reading = i;
  }
  // The group at index reading is moved out here, so the loop below must skip that index; it would
  // otherwise file a moved-from group as another setting.
  Resolved resolved{std::move((*settings)[reading].space_group), (*settings)[reading].number, {}};
  for (std::size_t i = 0; i < settings->size(); ++i)
    if (i != reading) resolved.other_settings.push_back(std::move((*settings)[i].space_group));
  return resolved;
}

// Operations, Hall symbols and numbers resolve with an empty list, so this is false for them; it
// can hold for a Hermann-Mauguin definition.
bool carries(const Resolved& definition, const SpaceGroup& group) {
  return std::find(definition.other_settings.begin(), definition.other_settings.end(), group) !=
         definition.other_settings.end();
}

// A number names a type, not a setting: it agrees with a definition whose
// group is a listed setting of that number. Symbols, Hall expressions and
// operations agree when they give the same operations, or when a
// Hermann-Mauguin symbol carries the other's setting as well ("F d -3 m"
// beside the operations of origin choice 1).
std::expected<bool, CifIoError> definitions_agree(const Accepted& chosen, const Accepted& other) {
  const SpaceGroup& chosen_group = chosen.resolved.space_group;
  const SpaceGroup& other_group = other.resolved.space_group;
  // Tested in both directions, since either side may be the symbol with several settings.
  if (chosen_group == other_group || carries(chosen.resolved, other_group) || carries(other.resolved, chosen_group))
    return true;
  // Finds which side, if either, is the number. parse_space_group files the number last, so it
  // arrives as other, but the test does not depend on that.
  const Accepted* by_number = other.label == "international_number" ? &other : nullptr;
  if (chosen.label == "international_number") by_number = &chosen;
  // Two definitions that both describe a setting, with different groups and no shared listing,
  // disagree.
  if (by_number == nullptr) return false;
  const Accepted& definition = by_number == &other ? chosen : other;
  // A Hermann-Mauguin symbol brings its own number, so comparing numbers is enough: a symbol
  // listed under 14 agrees with "14" even if the two resolved to different settings.
  if (definition.resolved.number) return *definition.resolved.number == *by_number->resolved.number;
  // Operations and Hall symbols carry no number, so the tables are asked. A failed lookup is an
  // error and not a disagreement, and it ends the read in lenient mode too.
  auto listed = crystallography::is_listed_setting_of(definition.resolved.space_group, *by_number->resolved.number);
  if (!listed) return std::unexpected(CifIoError::space_group_lookup(listed.error()));
  return *listed;
}

}  // namespace

// Lenient mode still fails when definitions are present but none resolves; the fallback to P1 is
// kept for a block that has none. The cell has to be parsed beforehand, because
// resolve_hermann_mauguin reads it.
std::expected<CifSpaceGroup, CifIoError> parse_space_group(const CifBlock& block, const CifCell& cell,
                                                           CifDiagnostics& diagnostics, bool strict) {
  Candidates candidates;

  // Explicit operations: a loop column, else one single value.
  std::optional<CifTagColumn> operations = block.first_column(kOperationTags);
  if (!operations) {
    // The single value is viewed as a column of one row, so resolve_operations handles both forms.
    if (const auto raw = block.first_raw(kOperationTags)) operations = CifTagColumn{raw->tag, {raw->value, 1}};
  }
  if (operations) {
    auto filed = collect_space_group_candidate(resolve_operations(operations->values), "explicit_operations",
                                               operations->tag, strict, candidates);
    if (!filed) return std::unexpected(std::move(filed.error()));
  }

  const auto hall = first_tag_text(block, kHallTags);
  if (hall) {
    auto group = crystallography::space_group_from_hall_symbol(hall->text);
    // The explicit expected type on the first arm gives the conditional its type, to which the
    // unexpected on the second arm converts.
    auto outcome = group ? std::expected<Resolved, CifIoError>(Resolved{std::move(*group), std::nullopt, {}})
                         : std::unexpected(CifIoError::space_group_lookup(group.error()));
    auto filed = collect_space_group_candidate(std::move(outcome), "hall", hall->tag, strict, candidates);
    if (!filed) return std::unexpected(std::move(filed.error()));
  }

  const auto hermann_mauguin = first_tag_text(block, kHermannMauguinTags);
  if (hermann_mauguin) {
    auto filed = collect_space_group_candidate(resolve_hermann_mauguin(hermann_mauguin->text, cell), "hermann_mauguin",
                                               hermann_mauguin->tag, strict, candidates);
    if (!filed) return std::unexpected(std::move(filed.error()));
  }

  const auto number = first_tag_text(block, kNumberTags);
  if (number) {
    auto filed = collect_space_group_candidate(resolve_number(number->text), "international_number", number->tag,
                                               strict, candidates);
    if (!filed) return std::unexpected(std::move(filed.error()));
  }

  // CifSpaceGroup needs a group from the start. P1 fills the place and is also the answer when the
  // block defines nothing.
  auto p1 = SpaceGroup::create({crystallography::SymmetryOperation::identity()});
  if (!p1) return std::unexpected(CifIoError::symmetry(p1.error()));
  CifSpaceGroup result{std::move(*p1), {}};
  if (!candidates.accepted.empty()) {
    const Accepted& chosen = candidates.accepted.front();
    // This list has entries in lenient mode alone, as strict returned at the first failure. A
    // rejected definition may rank above the chosen one: bad operations beside a valid Hall symbol
    // give the Hall group and a warning about the operations.
    for (const Rejected& rejected : candidates.rejected) {
      diagnostics.push_back(
          CifDiagnostic::warning("invalid_space_group_definition_ignored",
                                 fmt::format("invalid space-group definition {} ({}) ignored because {} ({}) supplied "
                                             "valid symmetry: {}",
                                             rejected.label, rejected.tag, chosen.label, chosen.tag,
                                             rejected.error.message()))
              .with_tag(rejected.tag));
    }
    // The others are compared with the chosen definition, not with one another, so two that both
    // differ from it give two warnings.
    for (std::size_t i = 1; i < candidates.accepted.size(); ++i) {
      const Accepted& other = candidates.accepted[i];
      auto agree = definitions_agree(chosen, other);
      if (!agree) return std::unexpected(std::move(agree.error()));
      if (*agree) continue;
      std::string message = fmt::format("space-group definitions disagree: {} ({}) takes precedence over {} ({})",
                                        chosen.label, chosen.tag, other.label, other.tag);
      if (strict) return std::unexpected(import_error(std::move(message)));
      diagnostics.push_back(
          CifDiagnostic::warning("conflicting_space_group_definition", std::move(message)).with_tag(other.tag));
    }
    result.space_group = chosen.resolved.space_group;
    result.metadata["symmetry_source"] = std::string(chosen.label);
  } else if (!candidates.rejected.empty()) {
    // Nothing resolved, so the failure of the highest-ranking definition is returned.
    return std::unexpected(std::move(candidates.rejected.front().error));
  } else {
    // Strict mode takes this branch as well: a missing definition is a warning in both modes.
    diagnostics.push_back(CifDiagnostic::warning("missing_space_group_assumed_p1",
                                                 "no symmetry identifier was supplied; assumed P1"));
    result.metadata["symmetry_source"] = "assumed_p1";
  }
  // The texts are stored as read and may name another group than result.space_group;
  // "symmetry_source" tells which definition was used.
  if (hall) result.metadata["space_group_hall"] = std::string(hall->text);
  if (hermann_mauguin) result.metadata["space_group_hm"] = std::string(hermann_mauguin->text);
  if (number) result.metadata["space_group_number"] = std::string(number->text);
  return result;
}

}  // namespace velkarinth::io
