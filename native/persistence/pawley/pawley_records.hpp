// The records of the "velkarinth-pawley" document: the root (format,
// version, input, options, checkpoint), the CW Pawley problem, its phases
// with their lattice domains and exact symmetry operations, the parameter
// table, the solver controls and the resume point. The writer leaves out
// "fixed_spectrum" when there is none, the three controls at their defaults
// and "support_local" when false; the request digest is taken over this text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "crystallography/cell.hpp"
#include "model/pattern_record.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/pawley/pawley_tagged_records.hpp"
#include "persistence/wire/phase_codec.hpp"

namespace velkarinth::persistence::pawley {

// The defaults of the three controls that a version-1 document must hold.
inline constexpr std::string_view kDenseSolver = "dense";
inline constexpr double kDefaultLinearTolerance = 1e-11;  // bit pattern 0x3DA5FD7FE1796495
inline constexpr std::uint64_t kDefaultMaxLinearIterations = 4000;

// "dense": the solver of a document that names none.
std::string dense_solver();
// The default linear tolerance, compared bit for bit.
bool is_default_linear_tolerance(double value);

// One exact symmetry operation, as the project's phases store it.
struct WireOperation : wire::WireSymmetryOperation {};

struct WireDomain {
  std::array<double, 6> cell{};  // a, b, c (Å), alpha, beta, gamma (degrees)
  std::vector<WireOperation> operations;
  std::vector<double> lower;  // one per lattice variable
  std::vector<double> upper;
  double wavelength_angstrom = 0.0;
  std::array<double, 2> visible_two_theta_deg{};
  double initial_intensity = 0.0;
  bool merge_friedel = false;
  std::uint64_t max_candidates = 0;
  double guard_scale = 0.0;
  friend bool operator==(const WireDomain&, const WireDomain&) = default;
};

struct WirePhase {
  std::string id;
  std::vector<std::string> reflection_ids;
  std::vector<double> two_theta_deg;
  std::vector<double> intensities;
  std::vector<crystallography::Hkl> hkl;
  std::optional<WireDomain> lattice;
  friend bool operator==(const WirePhase&, const WirePhase&) = default;
};

struct WireSpec {
  KeySegments key;
  double value = 0.0;
  std::string unit;
  std::optional<double> lower;  // none: unbounded below
  std::optional<double> upper;  // none: unbounded above
  double scale = 0.0;
  bool refine = false;
  friend bool operator==(const WireSpec&, const WireSpec&) = default;
};

struct WireOptions {
  std::string solver = dense_solver();
  double linear_tolerance = kDefaultLinearTolerance;
  std::uint64_t max_linear_iterations = kDefaultMaxLinearIterations;
  double support_fwhm = 0.0;
  bool use_uncertainty = false;
  std::uint64_t max_elements = 0;
  double rank_tolerance = 0.0;
  double tolerance = 0.0;
  double damping = 0.0;
  std::uint64_t max_active_iterations = 0;
  friend bool operator==(const WireOptions&, const WireOptions&) = default;
};

struct WireCheckpoint {
  bool support_local = false;
  std::string request_sha256;  // 64 lower-case hexadecimal digits
  bool linear_initialized = false;
  std::vector<double> free;
  std::vector<double> chi_square_history;
  double damping = 0.0;
  friend bool operator==(const WireCheckpoint&, const WireCheckpoint&) = default;
};

struct WireInput {
  std::vector<double> x_deg;
  std::optional<std::vector<double>> observed_y;
  std::optional<std::vector<double>> uncertainty;
  std::optional<model::PatternMask> mask;  // JSON booleans
  std::vector<double> background_y;
  std::array<double, 6> instrument{};  // wavelength (Å), U, V, W (deg²), X, Y (deg)
  std::optional<std::array<double, 2>> axial;  // sample_over_radius, detector_over_radius
  std::optional<std::array<std::vector<double>, 2>> fixed_spectrum;  // wavelengths (Å), weights
  std::vector<WirePhase> phases;
  std::optional<WireBackground> background;
  bool signed_intensities = false;
  std::optional<std::vector<WireSpec>> parameters;  // none: the canonical table
  std::vector<WireConstraint> constraints;
  friend bool operator==(const WireInput&, const WireInput&) = default;
};

struct WireProject {
  std::string format;
  std::uint32_t version = 0;
  WireInput input;
  WireOptions options;
  std::optional<WireCheckpoint> checkpoint;
  friend bool operator==(const WireProject&, const WireProject&) = default;
};

// The pattern arrays that an input record is written with, for writing an
// input whose arrays live elsewhere (a histogram's pattern) without copying
// them.
struct PatternArraysView {
  const std::vector<double>* x_deg = nullptr;
  const std::optional<std::vector<double>>* observed_y = nullptr;
  const std::optional<std::vector<double>>* uncertainty = nullptr;
  const std::optional<model::PatternMask>* mask = nullptr;
  const std::vector<double>* background_y = nullptr;

  static PatternArraysView of(const WireInput& input);
  static PatternArraysView of(const model::PatternRecord& pattern);
};

// The whole text as one document: only white space may follow it.
std::expected<WireProject, json::JsonError> parse_document(std::string_view text);

// A pattern mask as a list of JSON booleans (true: the point takes part), or
// null for none.
json::Status read_mask(json::Reader& in, std::optional<model::PatternMask>& out);
void write_mask(json::Writer& out, const std::optional<model::PatternMask>& mask);
struct MaskCodec {
  static json::Status read(json::Reader& in, std::optional<model::PatternMask>& out) { return read_mask(in, out); }
  static void write(json::Writer& out, const std::optional<model::PatternMask>& mask) { write_mask(out, mask); }
};

// The input record with the five pattern arrays taken from `pattern`.
void write_input(json::Writer& out, const WireInput& input, const PatternArraysView& pattern);

// Described, and compiled once, in pawley_records.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireOperation, WireDomain, WirePhase, WireSpec, WireOptions, WireCheckpoint, WireInput,
                         WireProject)

}  // namespace velkarinth::persistence::pawley
