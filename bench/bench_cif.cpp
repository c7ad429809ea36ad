// CIF reading: a generated structure of 2,000 atom sites with anisotropic
// displacements, and each published CIF of the shared datasets.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "io/cif/structure_import.hpp"

namespace {

using velkarinth::io::CifReadLimits;
using velkarinth::io::parse_cif_text;

// Measures the CIF parser on text already in memory, so that neither generating the text nor
// reading a file falls inside the timed loop. Each benchmark prepares its string and passes it to
// time_parsing, which runs the loop, reports the byte rate and tells the caller whether the parse
// succeeded. The generated text is parsed with the strict flag set, the dataset files without it,
// and both under the same limits.
constexpr CifReadLimits kLimits{64 << 20, 16, 1'000'000, 1'000'000};

// The text depends on the site count alone, so repeated runs parse the same bytes. Both loops
// build a label from type and index by the same expression, so each displacement row names an atom
// of the first loop: index 4 gives Si4 in both.
std::string generated_cif(int sites) {
  std::string text =
      "data_generated\n_cell_length_a 10.123(4)\n_cell_length_b 11.456(5)\n_cell_length_c 12.789(6)\n"
      "_cell_angle_alpha 90\n_cell_angle_beta 101.25(3)\n_cell_angle_gamma 90\n"
      "_symmetry_space_group_name_H-M 'P 1 21/c 1'\n"
      "loop_\n_symmetry_equiv_pos_as_xyz\nx,y,z\n-x,y+1/2,-z+1/2\n-x,-y,-z\nx,-y+1/2,z+1/2\n"
      "loop_\n_atom_site_label\n_atom_site_type_symbol\n_atom_site_fract_x\n_atom_site_fract_y\n"
      "_atom_site_fract_z\n_atom_site_occupancy\n_atom_site_U_iso_or_equiv\n";
  const char* types[] = {"Fe3+", "O2-", "C", "N", "Si4+"};
  for (int i = 0; i < sites; ++i) {
    // Each coordinate is the fractional part of a multiple of i: for i = 2, 1.236068 less 1 prints
    // as 0.23607(3). U runs from 0.010 to 0.089 and repeats after 80 sites.
    text += fmt::format("{}{} {} {:.5f}({}) {:.5f}({}) {:.5f}({}) 1.0 0.0{}({})\n", types[i % 5][0] == 'S' ? "Si" : types[i % 5],
                        i, types[i % 5], (i * 0.618034) - static_cast<int>(i * 0.618034), i % 9 + 1,
                        (i * 0.414214) - static_cast<int>(i * 0.414214), i % 7 + 1,
                        (i * 0.732051) - static_cast<int>(i * 0.732051), i % 5 + 1, 10 + i % 80, i % 4 + 1);
  }
  text += "loop_\n_atom_site_aniso_label\n_atom_site_aniso_U_11\n_atom_site_aniso_U_22\n_atom_site_aniso_U_33\n"
          "_atom_site_aniso_U_23\n_atom_site_aniso_U_13\n_atom_site_aniso_U_12\n";
  for (int i = 0; i < sites; ++i) {
    text += fmt::format("{}{} 0.01{}(2) 0.012(3) 0.013(2) 0.001 -0.002(1) 0.0005\n",
                        types[i % 5][0] == 'S' ? "Si" : types[i % 5], i, i % 10);
  }
  return text;
}

// Times parsing `text`, counting its bytes as processed; false if the parse
// failed (the run is skipped then).
bool time_parsing(benchmark::State& state, const std::string& text, bool strict) {
  for (auto _ : state) {
    auto result = parse_cif_text(text, std::nullopt, strict, kLimits);
    if (!result) {
      // SkipWithError only marks the run, so the return has to leave the loop.
      state.SkipWithError(result.error().message().c_str());
      return false;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  return true;
}

void BM_ParseGeneratedCif(benchmark::State& state) {
  const std::string text = generated_cif(static_cast<int>(state.range(0)));
  if (!time_parsing(state, text, true)) return;
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ParseGeneratedCif)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_ParseSharedCif(benchmark::State& state, const char* relative) {
  const std::filesystem::path path = std::filesystem::path(VELKARINTH_DATASETS_DIR) / relative;
  // Binary mode keeps the line ends as stored, so the byte rate counts the file's own size.
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    state.SkipWithError("the shared datasets folder is absent");
    return;
  }
  std::stringstream buffer;
  buffer << in.rdbuf();
  time_parsing(state, buffer.str(), false);
}
BENCHMARK_CAPTURE(BM_ParseSharedCif, PbSO4, "gsasii-pbso4-cw/PbSO4-Wyckoff.cif")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseSharedCif, Al2O3, "iucr-qarr-1g/Al2O3.cif")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseSharedCif, CaF2, "iucr-qarr-1g/CaF2.cif")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_ParseSharedCif, ZnO, "iucr-qarr-1g/ZnO.cif")->Unit(benchmark::kMicrosecond);

}  // namespace
