// The Pawley requests of the golden documents: a cubic (P 2 3) phase that
// follows its lattice domain; a fixed phase under a Cu Kα1/Kα2 spectrum with
// a composite background and one constraint of each kind; and a matrix-free
// request with mask, axial ratios, signed intensities, escaped and non-ASCII
// texts and numbers in every notation. Each carries a checkpoint at its
// packed values.
#pragma once

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "cw_pawley_test_support.hpp"
#include "persistence/pawley/pawley_document_writer.hpp"
#include "workflows/background/chebyshev_background.hpp"
#include "workflows/background/composite_background.hpp"
#include "workflows/background/point_background.hpp"
#include "workflows/background/polynomial_background.hpp"

namespace velkarinth::persistence::pawley::test {

using namespace workflows::pawley_test;

// Builds a checkpoint at the input's packed values without running a refinement. The history and
// damping are then written over the fresh ones, so they are sample numbers that no fit produced.
// The checkpoint describes exactly this input and these options; change either afterwards and it
// has to be made again.
inline workflows::CwPawleyCheckpoint checkpoint_at_start(const workflows::PawleyInput& input,
                                                         const workflows::PawleyOptions& options,
                                                         std::vector<double> history, double damping) {
  workflows::CwPawleyCheckpoint checkpoint = workflows::fresh_checkpoint(input, options, packed(input), true);
  checkpoint.chi_square_history = std::move(history);
  checkpoint.damping = damping;
  return checkpoint;
}

inline workflows::PawleyOptions default_controls() {
  workflows::PawleyOptions options = options_of(workflows::PawleySolverKind::Dense);
  options.linear_tolerance = 1e-11;
  options.max_linear_iterations = 4000;
  return options;
}

inline PawleyProject cubic_project() {
  const std::vector<double> x = grid(35.0, 58.0, 1.0);
  std::vector<double> observed, sigma;
  for (std::size_t i = 0; i < x.size(); ++i) {
    // The observations repeat every seven points, from 20.0 to 21.5; point 8, for example, gets
    // 20.0 + 0.25 * 1 = 20.25.
    observed.push_back(20.0 + 0.25 * static_cast<double>(i % 7));
    // Sigma is the square root of the value just added, as for counted data, so the push above
    // must come first.
    sigma.push_back(std::sqrt(observed.back()));
  }
  // The domain covers 35 to 58, the same range as the grid, and the phase's reflections come from
  // it instead of being listed here.
  auto phase = value_of(workflows::PawleyPhase::from_domain(
      "cubic", domain_of("P 2 3", {3.0, 3.0, 3.0, 90, 90, 90}, {35.0, 58.0}, kCuKa1, 150.0)));
  auto background = workflows::BackgroundModel(value_of(workflows::PolynomialBackground::create("bg", {10.0, -1.5})));
  workflows::PawleyInput input = input_of(pattern_of(x, observed, sigma), instrument_of(0.004, -0.002, 0.003, 0.02, 0.004),
                                          {std::move(phase)}, std::move(background));
  const workflows::PawleyOptions options = default_controls();
  // The checkpoint needs the complete input, so it is built before the return statement moves the
  // input away.
  auto checkpoint = checkpoint_at_start(input, options, {120.5, 80.25}, 0.01);
  return {std::move(input), options, std::move(checkpoint)};
}

inline PawleyProject spectrum_project() {
  // The grid from 30 to 40 takes in all four reflections and ends on the two positions of the
  // point background.
  const std::vector<double> x = grid(30.0, 40.0, 0.5);
  auto phase = fixed_phase("F", {31.0, 33.5, 36.0, 38.5}, {40.0, 60.0, 80.0, 30.0});
  auto polynomial = workflows::BackgroundModel(value_of(workflows::PolynomialBackground::create("p", {5.0})));
  auto point = workflows::BackgroundModel(value_of(workflows::PointBackground::create("pt", {30.0, 40.0}, {1.0, 2.0})));
  auto composite = workflows::BackgroundModel(value_of(workflows::CompositeBackground::create("comp", {polynomial, point})));
  auto spectrum = value_of(model::FixedWavelengthSpectrum::create({kCuKa1, kCuKa2}, {1.0, 0.5}));
  workflows::PawleyInput input = input_of(pattern_of(x, std::vector<double>(x.size(), 12.0)),
                                          instrument_of(0.004, -0.002, 0.003, 0.02, 0.004), {std::move(phase)},
                                          std::move(composite), false, std::move(spectrum));
  const auto r = [](const char* reflection) { return key_of("intensity", "F", reflection); };
  // The starting values already satisfy the constraints below. With r2 at 80 and the polynomial
  // coefficient at 5, r1 is 0.5 * 80 + 10 = 50 and r3 is 0.25 * 80 + 2 * 5 + 1 = 31. Change an
  // intensity, a coefficient or a constraint and these numbers must be worked out again.
  input.parameters = with_values(input.parameters, {{r("r0"), 50.0}, {r("r1"), 50.0}, {r("r3"), 31.0}});
  // The linear constraint mixes an intensity with a background value. The polynomial p sits inside
  // the composite, so its coefficient is addressed through comp, with p as a prefix of the
  // parameter name.
  input.constraints = {
      value_of(workflows::FixedConstraint::create(r("r0"), 50.0)),
      value_of(workflows::AffineConstraint::create(r("r1"), r("r2"), 0.5, 10.0)),
      value_of(workflows::LinearConstraint::create(
          r("r3"),
          {value_of(workflows::LinearTerm::create(r("r2"), 0.25)),
           value_of(workflows::LinearTerm::create(key_of("background", "comp", "p.coefficient_0"), 2.0))},
          1.0)),
  };
  const workflows::PawleyOptions options = default_controls();
  auto checkpoint = checkpoint_at_start(input, options, {9.5}, 0.001);
  return {std::move(input), options, std::move(checkpoint)};
}

inline PawleyProject matrix_free_project() {
  const std::vector<double> x = grid(20.0, 24.0, 0.25);
  std::vector<double> observed(x.size(), 3.0), sigma(x.size(), 1.5), background(x.size(), 0.5);
  // This is above 2^53, where doubles are two apart, so the value held is the even neighbour
  // 12345678901234568.
  observed[1] = 12345678901234567.0;  // exponent notation
  observed[2] = 0.00001;              // the smallest fixed exponent
  observed[3] = 1.5e-7;
  // Negative zero compares equal to zero, but its sign has to survive in the written text.
  background[0] = -0.0;
  model::PatternMask mask(x.size(), 1);
  // Index 4 is x = 20 + 4 * 0.25 = 21.0, the position of the first reflection.
  mask[4] = 0;
  // The phase name holds multi-byte UTF-8 characters. The intensity of -5.0 goes with the signed
  // intensities switched on in input_of below.
  auto phase = fixed_phase("Fe\xe2\x82\x83O\xe2\x82\x84 \xce\xb1", {21.0, 22.5}, {-5.0, 7.25});
  // The IDs are replaced before input_of runs, because the intensity parameters are keyed by
  // reflection ID.
  phase.reflection_ids = {"hkl:1,1,1", "hkl:2,2,0"};
  // The name contains a quote, a backslash and a control character, none of which JSON allows
  // unescaped inside a string.
  auto chebyshev = workflows::BackgroundModel(
      value_of(workflows::ChebyshevBackground::create("cheb \"q\\\x01", {1.0, 1e-300}, {20.0, 24.0})));
  workflows::PawleyInput input =
      input_of(pattern_of(x, observed, sigma, mask, background), instrument_of(0.01, 0.0, 0.002, 0.0, 0.003),
               {std::move(phase)}, std::move(chebyshev), true, std::nullopt, profiles::AxialGeometry{0.02, 0.015});
  workflows::PawleyOptions options = options_of(workflows::PawleySolverKind::MatrixFree);
  options.linear_tolerance = 1e-12;
  options.max_linear_iterations = 2500;
  options.max_elements = 50'000'000;
  // The history falls strictly, as a load requires, and ends at exactly zero, which is still
  // accepted.
  auto checkpoint = checkpoint_at_start(input, options, {1e20, 1e-6, 0.0}, 1e16);
  checkpoint.linear_initialized = true;
  checkpoint.support_local = true;
  return {std::move(input), options, std::move(checkpoint)};
}

// The histogram that a Pawley input repeats.
inline model::HistogramRecord histogram_of(const char* id, const workflows::PawleyInput& input) {
  // An input with a spectrum gives the histogram that spectrum; otherwise the instrument's single
  // wavelength is used. Either way the histogram agrees with the input, which saving and loading
  // an analysis depend on.
  const model::Radiation radiation =
      input.fixed_spectrum ? model::Radiation::fixed_spectrum(model::RadiationProbe::xray, *input.fixed_spectrum)
                           : model::Radiation::monochromatic(model::RadiationProbe::xray,
                                                             input.instrument.wavelength_angstrom);
  // The position correction is left empty because an analysis cannot record one, and a nonzero
  // shift would make the save fail.
  return {model::RecordId::create(id).value(), id,
          model::ExperimentRecord::create(input.instrument, radiation, input.axial, {}).value(), input.pattern, {}};
}

// Pairs a stored file with the function that rebuilds its request, so a test can compare the two
// without keeping every project in memory.
struct GoldenDocument {
  const char* file;
  PawleyProject (*build)();
};

// The order matters: the analyses test takes entry 0 as the document of the cubic project.
inline const GoldenDocument kGoldenDocuments[] = {
    {"cubic_lattice_domain.json", cubic_project},
    {"fixed_spectrum_composite_background.json", spectrum_project},
    {"matrix_free_checkpoint.json", matrix_free_project},
};

// The directory comes from a macro that has to be defined as a string when a program including
// this header is compiled.
inline std::filesystem::path golden_path(const char* file) {
  return std::filesystem::path(VELKARINTH_PAWLEY_GOLDEN_DIR) / file;
}

}  // namespace velkarinth::persistence::pawley::test
