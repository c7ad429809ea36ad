// Refinable parameters: the key that names one quantity (module, owner, name;
// rendered m[o].n), its specification (unit, value, bounds, scale, refine
// flag), the ordered parameter set of one problem and the one ParameterError.
#pragma once

#include <compare>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velkarinth::workflows {

class ParameterError;

class ParameterKey {
 public:
  // Each segment must be non-empty, well-formed UTF-8, free of leading and
  // trailing Unicode white space and hold no TAB, LF, CR, '[' or ']'; the
  // first failing segment (module, then owner_id, then name) is reported.
  static std::expected<ParameterKey, ParameterError> create(std::string module, std::string owner_id,
                                                            std::string name);

  const std::string& module() const { return module_; }
  const std::string& owner_id() const { return owner_id_; }
  const std::string& name() const { return name_; }
  // "module[owner_id].name", the form every message uses.
  std::string text() const;

  // Segment by segment, each as a byte string (a proper prefix first).
  friend auto operator<=>(const ParameterKey&, const ParameterKey&) = default;
  friend bool operator==(const ParameterKey&, const ParameterKey&) = default;

 private:
  friend class ParameterError;
  ParameterKey() = default;
  ParameterKey(std::string module, std::string owner_id, std::string name)
      : module_(std::move(module)), owner_id_(std::move(owner_id)), name_(std::move(name)) {}

  std::string module_;
  std::string owner_id_;
  std::string name_;
};

// Success, or InvalidKeySegment carrying `label` ("module", "owner_id" or
// "name").
std::expected<void, ParameterError> validate_key_segment(std::string_view label, std::string_view segment);

class ParameterError {
 public:
  enum class Kind {
    InvalidKeySegment,  // segment label
    InvalidBounds,
    NonFiniteValue,     // key
    EmptyUnit,          // key
    ValueOutOfBounds,   // key, value
    InvalidScale,       // key
    DuplicateKey,       // key
    UnknownKey,         // key
  };

  static ParameterError invalid_key_segment(std::string_view label);
  // For builders that take a bound pair from elsewhere and find
  // !(lower <= upper) before building the spec.
  static ParameterError invalid_bounds();
  static ParameterError non_finite_value(ParameterKey key);
  static ParameterError empty_unit(ParameterKey key);
  static ParameterError value_out_of_bounds(ParameterKey key, double value);
  static ParameterError invalid_scale(ParameterKey key);
  static ParameterError duplicate_key(ParameterKey key);
  static ParameterError unknown_key(ParameterKey key);

  Kind kind() const { return kind_; }
  // Empty for the kinds that carry no label or no key; value() is 0 unless
  // the kind is ValueOutOfBounds.
  const std::string& segment_label() const { return label_; }
  const ParameterKey& key() const { return key_; }
  double value() const { return value_; }
  std::string message() const;

  friend bool operator==(const ParameterError&, const ParameterError&) = default;

 private:
  explicit ParameterError(Kind kind, ParameterKey key = {}, double value = 0.0)
      : kind_(kind), key_(std::move(key)), value_(value) {}

  Kind kind_;
  std::string label_;
  ParameterKey key_;
  double value_ = 0.0;
};

// A closed interval; a valid one has lower <= upper and no NaN.
struct ParameterBounds {
  double lower;
  double upper;

  // max(lower, value), then min(upper, ·); NaN stays NaN. Requires a valid
  // interval.
  double clip(double value) const;

  friend bool operator==(const ParameterBounds&, const ParameterBounds&) = default;
};

class ParameterSpec {
 public:
  // Checks, first failure returned: value finite; unit non-empty;
  // lower <= value <= upper (false on NaN, so a NaN bound fails here);
  // scale positive and finite (subnormals pass).
  static std::expected<ParameterSpec, ParameterError> create(ParameterKey key, std::string unit, double value,
                                                             double lower, double upper, double scale, bool refine);

  const ParameterKey& key() const { return key_; }
  const std::string& unit() const { return unit_; }
  double value() const { return value_; }
  double lower() const { return lower_; }
  double upper() const { return upper_; }
  ParameterBounds bounds() const { return {lower_, upper_}; }
  // Typical magnitude: solvers work on value / scale.
  double scale() const { return scale_; }
  bool refine() const { return refine_; }

  friend bool operator==(const ParameterSpec&, const ParameterSpec&) = default;

 private:
  ParameterSpec(ParameterKey key, std::string unit, double value, double lower, double upper, double scale, bool refine)
      : key_(std::move(key)), unit_(std::move(unit)), value_(value), lower_(lower), upper_(upper), scale_(scale),
        refine_(refine) {}

  ParameterKey key_;
  std::string unit_;
  double value_;
  double lower_;
  double upper_;
  double scale_;
  bool refine_;
};

// Physical values by key, in key order.
using ParameterValues = std::map<ParameterKey, double>;

class ParameterSet {
 public:
  // Keeps the given order ("set order"); a repeated key fails with
  // DuplicateKey for the first repetition.
  static std::expected<ParameterSet, ParameterError> create(std::vector<ParameterSpec> specs);

  const std::vector<ParameterSpec>& specs() const { return specs_; }
  std::size_t size() const { return specs_.size(); }
  // Nothing (nullptr) when the set has no such key.
  const ParameterSpec* spec(const ParameterKey& key) const;
  std::optional<std::size_t> index_of(const ParameterKey& key) const;
  ParameterValues values() const;
  // A new set whose values come from `values` where it holds the key: an
  // unknown key fails first (the smallest such key), then the spec checks
  // again in set order. The receiver is unchanged.
  std::expected<ParameterSet, ParameterError> replace_values(const ParameterValues& values) const;

  friend bool operator==(const ParameterSet&, const ParameterSet&) = default;

 private:
  ParameterSet() = default;

  std::vector<ParameterSpec> specs_;
  std::map<ParameterKey, std::size_t> index_;
};

}  // namespace velkarinth::workflows
