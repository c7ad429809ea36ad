/*
 * Builds parameter keys, specifications and sets through factories that return either a checked
 * object or a ParameterError. Key segments are checked first, a specification then checks its
 * numbers around a finished key, and a set indexes its specifications by key. The set holds a
 * vector in the given order and a map from key to vector position, and the two must always agree.
 * New values enter an existing set only by rebuilding each specification through the same checks.
 */
#include "workflows/refinement/parameters.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "crystallography/message_number.hpp"
#include "crystallography/unicode_text.hpp"

namespace velkarinth::workflows {

std::expected<void, ParameterError> validate_key_segment(std::string_view label, std::string_view segment) {
  const auto refused = [&] { return std::unexpected(ParameterError::invalid_key_segment(label)); };
  if (segment.empty()) return refused();
  bool first = true;
  char32_t last = 0;
  // The step is the decoded length, not 1, because a UTF-8 code point takes one to four bytes.
  for (std::size_t pos = 0; pos < segment.size();) {
    const crystallography::CodePoint c = crystallography::decode_utf8(segment, pos);
    // Stored records and messages carry keys as UTF-8 text.
    if (!c.is_valid()) return refused();
    // ParameterKey::text() puts the owner between brackets, so a bracket inside a segment would
    // make that text ambiguous.
    if (c.value == '\t' || c.value == '\n' || c.value == '\r' || c.value == '[' || c.value == ']') return refused();
    // White space is refused only at the two ends: "unit cell" passes, " cell" fails here, and
    // "cell " fails after the loop.
    if (first && crystallography::is_white_space(c.value)) return refused();
    first = false;
    last = c.value;
    pos += c.length;
  }
  // The empty segment was refused at the top, so the loop ran at least once and `last` holds a
  // real code point.
  if (crystallography::is_white_space(last)) return refused();
  return {};
}

std::expected<ParameterKey, ParameterError> ParameterKey::create(std::string module, std::string owner_id,
                                                                 std::string name) {
  if (auto valid = validate_key_segment("module", module); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_key_segment("owner_id", owner_id); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_key_segment("name", name); !valid) return std::unexpected(valid.error());
  return ParameterKey(std::move(module), std::move(owner_id), std::move(name));
}

// A '.' may occur inside a segment, yet the text still splits one way: the first '[' ends the
// module and the first ']' ends the owner.
std::string ParameterKey::text() const { return fmt::format("{}[{}].{}", module_, owner_id_, name_); }

ParameterError ParameterError::invalid_key_segment(std::string_view label) {
  ParameterError error(Kind::InvalidKeySegment);
  error.label_ = std::string(label);
  return error;
}
ParameterError ParameterError::invalid_bounds() { return ParameterError(Kind::InvalidBounds); }
ParameterError ParameterError::non_finite_value(ParameterKey key) {
  return ParameterError(Kind::NonFiniteValue, std::move(key));
}
ParameterError ParameterError::empty_unit(ParameterKey key) { return ParameterError(Kind::EmptyUnit, std::move(key)); }
ParameterError ParameterError::value_out_of_bounds(ParameterKey key, double value) {
  return ParameterError(Kind::ValueOutOfBounds, std::move(key), value);
}
ParameterError ParameterError::invalid_scale(ParameterKey key) {
  return ParameterError(Kind::InvalidScale, std::move(key));
}
ParameterError ParameterError::duplicate_key(ParameterKey key) {
  return ParameterError(Kind::DuplicateKey, std::move(key));
}
ParameterError ParameterError::unknown_key(ParameterKey key) { return ParameterError(Kind::UnknownKey, std::move(key)); }

std::string ParameterError::message() const {
  switch (kind_) {
    case Kind::InvalidKeySegment:
      return fmt::format("parameter {} must be trimmed, non-empty, and delimiter-safe", label_);
    case Kind::InvalidBounds: return "parameter bounds must be ordered and must not contain NaN";
    case Kind::NonFiniteValue: return fmt::format("parameter {} value must be finite", key_.text());
    case Kind::EmptyUnit: return fmt::format("parameter {} unit must be non-empty", key_.text());
    case Kind::ValueOutOfBounds:
      return fmt::format("parameter {} value {} lies outside its bounds", key_.text(),
                         crystallography::display_number(value_));
    case Kind::InvalidScale: return fmt::format("parameter {} scale must be positive and finite", key_.text());
    case Kind::DuplicateKey: return fmt::format("duplicate parameter key {}", key_.text());
    case Kind::UnknownKey: return fmt::format("cannot replace unknown parameter key {}", key_.text());
  }
  // Reached only if kind_ holds a value outside the enumerators; every listed kind returns from
  // the switch.
  return {};
}

double ParameterBounds::clip(double value) const {
  // Without this early return NaN would turn into the lower bound, since std::max(lower, NaN)
  // compares false and yields its first argument.
  if (std::isnan(value)) return value;
  // With bounds 0 and 1, a value of 1.5 stays 1.5 after the max and becomes 1 in the min; -2
  // becomes 0 in the max and stays 0.
  return std::min(upper, std::max(lower, value));
}

std::expected<ParameterSpec, ParameterError> ParameterSpec::create(ParameterKey key, std::string unit, double value,
                                                                   double lower, double upper, double scale,
                                                                   bool refine) {
  // Only the value must be finite, not the bounds: a lower bound of minus infinity and an upper
  // one of plus infinity leave the parameter unbounded. The key is moved only on a path that
  // returns, so it is still intact for the checks below.
  if (!std::isfinite(value)) return std::unexpected(ParameterError::non_finite_value(std::move(key)));
  if (unit.empty()) return std::unexpected(ParameterError::empty_unit(std::move(key)));
  if (!(lower <= value && value <= upper)) {
    return std::unexpected(ParameterError::value_out_of_bounds(std::move(key), value));
  }
  if (!(scale > 0.0 && std::isfinite(scale))) return std::unexpected(ParameterError::invalid_scale(std::move(key)));
  return ParameterSpec(std::move(key), std::move(unit), value, lower, upper, scale, refine);
}

std::expected<ParameterSet, ParameterError> ParameterSet::create(std::vector<ParameterSpec> specs) {
  ParameterSet set;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    // emplace leaves an existing entry alone and reports false, which is how a repeated key shows
    // up. The stored i is the position in `specs`, which becomes the position in specs_.
    if (!set.index_.emplace(specs[i].key(), i).second) {
      return std::unexpected(ParameterError::duplicate_key(specs[i].key()));
    }
  }
  // Moved only after the loop, which still reads the keys; the index holds its own copies of them.
  set.specs_ = std::move(specs);
  return set;
}

const ParameterSpec* ParameterSet::spec(const ParameterKey& key) const {
  const auto found = index_.find(key);
  // The pointer refers into this set's own vector, so it must not outlive the set or be used after
  // the set is assigned to.
  return found == index_.end() ? nullptr : &specs_[found->second];
}

std::optional<std::size_t> ParameterSet::index_of(const ParameterKey& key) const {
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  return found->second;
}

ParameterValues ParameterSet::values() const {
  ParameterValues out;
  // The index runs in key order, the same order as the output map, so each entry belongs at the
  // end and the hint spares a search.
  for (const auto& [key, position] : index_) out.emplace_hint(out.end(), key, specs_[position].value());
  return out;
}

std::expected<ParameterSet, ParameterError> ParameterSet::replace_values(const ParameterValues& values) const {
  // The rebuild below looks up only keys that the set already has, so without this pass an unknown
  // key would be ignored silently.
  for (const auto& [key, value] : values) {
    if (!index_.contains(key)) return std::unexpected(ParameterError::unknown_key(key));
  }
  std::vector<ParameterSpec> specs;
  specs.reserve(specs_.size());
  for (const ParameterSpec& spec : specs_) {
    const auto replaced = values.find(spec.key());
    const double value = replaced == values.end() ? spec.value() : replaced->second;
    // Going through create again tests the new value against the old bounds: 1.5 for a parameter
    // bounded by 0 and 1 fails with ValueOutOfBounds, and no partly updated set is returned.
    auto rebuilt = ParameterSpec::create(spec.key(), spec.unit(), value, spec.lower(), spec.upper(), spec.scale(),
                                         spec.refine());
    if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));
    specs.push_back(std::move(*rebuilt));
  }
  ParameterSet set;
  // Keys and their order are unchanged, so the old positions still fit the rebuilt vector and no
  // duplicate check is needed.
  set.index_ = index_;
  set.specs_ = std::move(specs);
  return set;
}

}  // namespace velkarinth::workflows
