// The records of the "velkarinth-tof-pawley" document: the root (format,
// version, input, options, checkpoint), the TOF Pawley problem, its banks
// with their pattern arrays and 15 instrument coefficients inline, each
// bank's phases and Chebyshev background, and the shared unit cells. The
// parameter, constraint, operation, options and checkpoint records are the
// Pawley document's. Every key is written, an absent value as null.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crystallography/cell.hpp"
#include "model/pattern_record.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/pawley/pawley_records.hpp"
#include "profiles/tof_instrument.hpp"

namespace velkarinth::persistence::tof_pawley {

using pawley::WireCheckpoint;
using pawley::WireConstraint;
using pawley::WireOperation;
using pawley::WireOptions;
using pawley::WireSpec;

using InstrumentValues = profiles::TofInstrument::Coefficients;  // zero, difc, … z

struct WirePhase {
  std::string id;
  std::vector<std::string> reflection_ids;
  std::vector<crystallography::Hkl> hkl;
  std::vector<double> d_spacing_angstrom;
  std::vector<double> intensities;
  friend bool operator==(const WirePhase&, const WirePhase&) = default;
};

struct WireBackground {
  std::string id;
  std::vector<double> coefficients;  // coefficient k multiplies T_k
  std::array<double, 2> domain_us{};  // [lower, upper]
  friend bool operator==(const WireBackground&, const WireBackground&) = default;
};

struct WireCell {
  std::string id;                          // the phase whose cell this is
  std::array<double, 6> cell{};            // a, b, c (Å), alpha, beta, gamma (degrees)
  std::array<double, 6> reference_cell{};  // of the lattice parameterisation
  std::vector<WireOperation> operations;
  std::vector<double> lower;  // one per lattice variable
  std::vector<double> upper;
  friend bool operator==(const WireCell&, const WireCell&) = default;
};

struct WireBank {
  std::string id;
  std::vector<double> tof_us;
  std::optional<std::vector<double>> observed_y;
  std::optional<std::vector<double>> uncertainty;
  std::optional<model::PatternMask> mask;  // JSON booleans
  std::vector<double> background_y;
  InstrumentValues instrument{};
  std::vector<WirePhase> phases;
  std::optional<WireBackground> background;
  std::string normalization;
  friend bool operator==(const WireBank&, const WireBank&) = default;
};

struct WireInput {
  std::vector<WireBank> banks;
  std::vector<WireCell> shared_lattice;
  bool signed_intensities = false;
  double tail_log = 0.0;
  std::optional<std::vector<WireSpec>> parameters;  // none: the table derived from banks and cells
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

// The six arrays a bank record is written with, for writing banks whose
// arrays live elsewhere (a TOF histogram's pattern and instrument) without
// copying them.
struct BankArraysView {
  const std::vector<double>* tof_us = nullptr;
  const std::optional<std::vector<double>>* observed_y = nullptr;
  const std::optional<std::vector<double>>* uncertainty = nullptr;
  const std::optional<model::PatternMask>* mask = nullptr;
  const std::vector<double>* background_y = nullptr;
  const InstrumentValues* instrument = nullptr;

  static BankArraysView of(const WireBank& bank);
  static BankArraysView of(const model::TofPatternRecord& pattern, const profiles::TofInstrument& instrument);
};

// One view per bank of the record, its own arrays.
std::vector<BankArraysView> own_arrays(const WireInput& input);

// The whole text as one document: only white space may follow it.
std::expected<WireProject, json::JsonError> parse_document(std::string_view text);

// The bank record with its six arrays taken from `arrays`.
void write_bank(json::Writer& out, const WireBank& bank, const BankArraysView& arrays);
// The input record, bank i written with arrays[i] (one view per bank).
void write_input(json::Writer& out, const WireInput& input, std::span<const BankArraysView> arrays);
// The document, its input written as by write_input.
void write_document(json::Writer& out, const WireProject& project, std::span<const BankArraysView> arrays);

// Described, and compiled once, in tof_pawley_records.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WirePhase, WireBackground, WireCell, WireBank, WireInput, WireProject)

}  // namespace velkarinth::persistence::tof_pawley
