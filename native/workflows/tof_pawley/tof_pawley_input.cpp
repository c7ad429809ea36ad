/*
 * Decides whether a TOF Pawley input is consistent enough to be evaluated, stopping at the first
 * failure. Shared cells are checked first, then each bank with its phases, then the parameter
 * table against a freshly built canonical one, and last the constraints and the anchoring of cell
 * lengths. The later steps rely on the earlier ones: the canonical table is built from banks and
 * cells already checked, and the anchoring test needs the derivatives of a valid constraint
 * transform. The evaluation in turn relies on the table order established here.
 */
#include "workflows/tof_pawley/tof_pawley_input.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <set>

#include "crystallography/unicode_text.hpp"
#include "model/blank_text.hpp"
#include "workflows/pawley/pawley_parameters.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/tof_pawley/tof_pawley_parameters.hpp"

namespace velkarinth::workflows {

namespace {

std::expected<void, PawleyError> fail(const char* message) { return std::unexpected(PawleyError(message)); }

template <typename Error>
std::expected<void, PawleyError> wrapped(const Error& error) {
  return std::unexpected(PawleyError::from(error));
}

// Looks at whole code points, so multi-byte white space at either end is found too. Inner white
// space is allowed, and empty text gives false.
bool has_white_space_end(std::string_view text) {
  bool first = true;
  bool last_white = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const crystallography::CodePoint c = crystallography::decode_utf8(text, pos);
    last_white = crystallography::is_white_space(c.value);
    if (first && last_white) return true;
    first = false;
    pos += c.length;
  }
  return last_white;
}

bool observes(const TofPawleyBank& bank, std::string_view phase_id) {
  return std::ranges::any_of(bank.phases, [&](const TofPawleyPhase& phase) { return phase.id == phase_id; });
}

bool names_shared_cell(const TofPawleyInput& input, std::string_view phase_id) {
  return std::ranges::any_of(input.shared_lattice,
                             [&](const TofSharedLatticePhase& shared) { return shared.phase_id.text() == phase_id; });
}

// `seen` spans one bank only, so the same phase ID may occur in several banks; that is how they
// come to observe one shared cell.
std::expected<void, PawleyError> validate_phase(const TofPawleyInput& input, const TofPawleyBank& bank,
                                                const TofPawleyPhase& phase, std::set<std::string_view>& seen) {
  if (auto valid = tof_pawley::identity(phase.id); !valid) return valid;
  if (!seen.insert(phase.id).second) return fail("duplicate TOF Pawley phase");
  const std::size_t n = phase.reflection_ids.size();
  // hkl may be left empty only for a phase with fixed d-spacings. Three families without hkl pass
  // there, but fail once the phase names a shared cell, whose d-spacings are computed from the
  // indices.
  if (n == 0 || phase.intensities.size() != n || phase.d_spacing_angstrom.size() != n ||
      (!phase.hkl.empty() && phase.hkl.size() != n) || (names_shared_cell(input, phase.id) && phase.hkl.size() != n)) {
    return fail("TOF Pawley family shape mismatch");
  }
  if (!std::ranges::all_of(phase.d_spacing_angstrom, [](double d) { return std::isfinite(d) && d > 0.0; })) {
    return fail("TOF d-spacings must be positive finite");
  }
  const std::string owner = tof_pawley::owner(bank.id, phase.id);
  std::set<std::string_view> families;
  for (const std::string& reflection_id : phase.reflection_ids) {
    if (!families.insert(reflection_id).second) return fail("duplicate TOF family identity");
    // The key is built only to learn whether this owner and reflection ID can form one; the result
    // is dropped.
    if (auto key = ParameterKey::create("pawley_intensity", owner, reflection_id); !key) return wrapped(key.error());
  }
  return {};
}

std::expected<void, PawleyError> validate_bank(const TofPawleyInput& input, const TofPawleyBank& bank,
                                               std::set<std::string_view>& bank_ids) {
  if (auto valid = tof_pawley::identity(bank.id); !valid) return valid;
  if (!bank_ids.insert(bank.id).second || bank.phases.empty() || model::is_blank(bank.normalization)) {
    return fail("duplicate/empty TOF bank or missing density normalization provenance");
  }
  if (auto valid = bank.pattern.validate(); !valid) return wrapped(valid.error());
  if (auto valid = bank.instrument.validate(); !valid) return wrapped(valid.error());
  if (bank.pattern.sample_count() < 2) return fail("TOF Pawley requires at least two samples per bank");
  if (bank.background) {
    // A trial run of the basis on the bank's own axis, so that an unusable background is reported
    // during validation.
    if (auto basis = bank.background->basis(bank.pattern.tof_us()); !basis) return wrapped(basis.error());
  }
  std::set<std::string_view> phase_ids;
  for (const TofPawleyPhase& phase : bank.phases) {
    if (auto valid = validate_phase(input, bank, phase, phase_ids); !valid) return valid;
  }
  return {};
}

bool moves(std::span<const double> row) {
  return std::ranges::any_of(row, [](double entry) { return entry != 0.0; });  // a NaN moves
}

// Shared cells whose lengths move need a DIFC held in some bank that observes
// them; otherwise a length change and a DIFC change of every observing bank
// give the same pattern.
std::expected<void, PawleyError> check_anchoring(const TofPawleyInput& input, const ParameterSet& parameters,
                                                 const RowMajorMatrix& derivatives) {
  // For the term difc·d, a d-spacing of 2 with DIFC 5050 and one of 2.02 with DIFC 5000 both give
  // 10100, so the data cannot separate the two scales while both are free.
  for (const TofSharedLatticePhase& shared : input.shared_lattice) {
    const std::string_view id = shared.phase_id.text();
    bool free_length = false;
    for (std::size_t k = 0; k < parameters.size() && !free_length; ++k) {
      const ParameterKey& key = parameters.specs()[k].key();
      // Each lattice entry whose name does not end in "deg" counts as a length. The index k is
      // also the row of the derivative matrix, so the parameter set passed in must be the one of
      // the same transform.
      free_length = key.module() == "pawley_lattice" && key.owner_id() == id && !key.name().ends_with("deg") &&
                    moves(derivatives.row(k));
    }
    if (!free_length) continue;
    bool anchored = false;
    for (const TofPawleyBank& bank : input.banks) {
      if (anchored || !observes(bank, id)) continue;
      const auto key = pawley_key("profile", bank.id, "difc");
      const auto row = key ? parameters.index_of(*key) : std::nullopt;
      // One observing bank with a DIFC that no free variable moves is enough; a bank without such
      // a table entry counts as held. A DIFC tied to a free variable by a constraint still moves.
      anchored = !row || !moves(derivatives.row(*row));
    }
    if (!anchored) {
      return fail("shared cell lengths and their observing banks' DIFC values are unanchored; fix one observing bank "
                  "DIFC");
    }
  }
  return {};
}

std::expected<void, PawleyError> validate_input(const TofPawleyInput& input) {
  if (input.banks.empty() || !std::isfinite(input.tail_log) || !(input.tail_log > 0.0)) {
    return fail("TOF Pawley requires banks and positive finite tail_log");
  }
  std::set<std::string_view> shared_ids;
  for (const TofSharedLatticePhase& shared : input.shared_lattice) {
    if (!shared_ids.insert(shared.phase_id.text()).second) return fail("duplicate shared Pawley cell");
    if (auto valid = shared.validate_cell(shared.cell); !valid) return wrapped(valid.error());
    // A cell that no bank observes would bring lattice variables without any effect on the
    // pattern.
    if (!std::ranges::any_of(input.banks, [&](const TofPawleyBank& bank) { return observes(bank, shared.phase_id.text()); })) {
      return fail("unused shared Pawley cell");
    }
  }
  std::set<std::string_view> bank_ids;
  for (const TofPawleyBank& bank : input.banks) {
    if (auto valid = validate_bank(input, bank, bank_ids); !valid) return valid;
  }

  // The supplied table must match entry by entry in order, key and unit, because the evaluation
  // finds parameters by position. Bounds may be narrowed but not widened: against canonical bounds
  // of 0 to 100, 0 to 10 passes and -1 to 10 fails.
  const auto canonical = tof_pawley_parameters(input.banks, input.shared_lattice, input.signed_intensities);
  if (!canonical) return std::unexpected(canonical.error());
  if (canonical->size() != input.parameters.size()) return fail("TOF Pawley parameter table shape mismatch");
  for (std::size_t k = 0; k < canonical->size(); ++k) {
    const ParameterSpec& c = canonical->specs()[k];
    const ParameterSpec& s = input.parameters.specs()[k];
    if (!(c.key() == s.key()) || c.unit() != s.unit() || !(c.lower() <= s.lower()) || s.upper() > c.upper()) {
      return fail("TOF Pawley parameter identity/unit/bound mismatch");
    }
  }

  auto transform = ConstraintTransform::create(input.parameters, input.constraints);
  if (!transform) return wrapped(transform.error());
  // Packs the starting values and unpacks them again without clamping, so that a start which the
  // constraints or bounds do not admit is reported before a refinement begins.
  const auto free = transform->pack();
  if (!free) return wrapped(free.error());
  if (auto values = transform->unpack(*free, false); !values) return wrapped(values.error());
  const auto derivatives = transform->derivative_matrix();
  if (!derivatives) return wrapped(derivatives.error());
  return check_anchoring(input, transform->parameters(), *derivatives);
}

}  // namespace

std::expected<void, PawleyError> TofPawleyInput::validate() const try {
  return validate_input(*this);
} catch (const std::bad_alloc&) {
  return std::unexpected(PawleyError::allocation_failed());
}

// Returns one entry more than there are banks: 100 and 50 samples give 0, 100, 150, where the last
// is the length of the joint axis. Without banks the result is a single 0.
std::vector<std::size_t> TofPawleyInput::sample_offsets() const {
  std::vector<std::size_t> offsets{0};
  offsets.reserve(banks.size() + 1);
  for (const TofPawleyBank& bank : banks) offsets.push_back(offsets.back() + bank.pattern.sample_count());
  return offsets;
}

namespace tof_pawley {

// The colon is reserved for owner(): bank "a:b" with phase "c" and bank "a" with phase "b:c" would
// both become "a:b:c", and their parameter keys would collide.
std::expected<void, PawleyError> identity(std::string_view id) {
  if (id.empty() || id.find(':') != std::string_view::npos || has_white_space_end(id)) {
    return fail("TOF bank/phase identity must be nonempty and contain no colon");
  }
  if (auto key = ParameterKey::create("pawley_profile", std::string(id), "identity"); !key) return wrapped(key.error());
  return {};
}

// Does not check its arguments; the result is unique only for IDs that passed identity().
std::string owner(std::string_view bank_id, std::string_view phase_id) {
  std::string text;
  text.reserve(bank_id.size() + 1 + phase_id.size());
  text.append(bank_id).append(1, ':').append(phase_id);
  return text;
}

}  // namespace tof_pawley

}  // namespace velkarinth::workflows
