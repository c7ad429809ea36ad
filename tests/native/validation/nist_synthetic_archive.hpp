// Synthetic NIST SRM 660c release archives for the validation tests and
// benchmark: twenty pdCIF specimens whose calculated curve is the measured
// scan times (1 + 0.01 sin i) with weights 1/y, written by libzip.
#pragma once

#include <zip.h>

#include <fmt/format.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace velkarinth::validation::test {

inline constexpr std::size_t kSyntheticProfilePoints = 5332;

struct Member {
  std::string name;
  std::string text;
};

// One specimen's pdCIF text: the cell edge (after a value with a standard
// uncertainty, which the parser passes over), then the measured loop and the
// calculated loop on the grid 2θ = 20 + 0.02 i.
struct Specimen {
  double cell_a = 4.156826;
  std::size_t measured_points = kSyntheticProfilePoints;
  std::size_t calculated_points = kSyntheticProfilePoints;
  bool constant_calculated = false;
  std::optional<std::size_t> nudged_position = std::nullopt;  // one calculated 2θ one unit in the last place higher
};

inline std::string specimen_text(int k, const Specimen& s) {
  std::string out =
      fmt::format("data_srm660c_specimen_{}\n_cell_length_a 4.15683(2)\n_cell_length_a {}\n", k, s.cell_a);
  const auto position = [](std::size_t i) { return 20.0 + 0.02 * static_cast<double>(i); };
  const auto measured = [&](std::size_t i) {
    const double x = position(i);
    const double peak = (x - (30.0 + 0.1 * k)) / 0.05;
    const double second = (x - 90.0) / 0.08;
    return 50.0 + 3000.0 * std::exp(-peak * peak) + 800.0 * std::exp(-second * second);
  };
  out += "data_pd_proc_measured\nloop_\n_pd_proc_2theta_corrected\n_pd_proc_intensity_total\n_pd_proc_ls_weight\n";
  for (std::size_t i = 0; i < s.measured_points; ++i) {
    const double y = measured(i);
    out += fmt::format("{} {} {}\n", position(i), y, 1.0 / y);
  }
  out += "\ndata_pd_proc_calculated\nloop_\n_pd_proc_2theta_corrected\n_pd_calc_intensity_total\n_pd_proc_ls_weight\n";
  for (std::size_t i = 0; i < s.calculated_points; ++i) {
    const double c = s.constant_calculated ? 100.0 : measured(i) * (1.0 + 0.01 * std::sin(static_cast<double>(i)));
    double x = position(i);
    if (s.nudged_position == i) x = std::nextafter(x, 1e9);
    out += fmt::format("{} {} {}\n", x, c, 1.0 / c);
  }
  return out;
}

// Twenty specimens "SRM660c/specimen_01.cif" ... with cell edges within
// 4e-5 Å of the certified 4.156826 Å.
inline const std::vector<Member>& twenty_specimens() {
  static const std::vector<Member> members = [] {
    std::vector<Member> out;
    for (int k = 1; k <= 20; ++k) {
      out.push_back({fmt::format("SRM660c/specimen_{:02}.cif", k),
                     specimen_text(k, Specimen{.cell_a = 4.156826 + (k - 10) * 4e-6})});
    }
    return out;
  }();
  return members;
}

// The archive's bytes, written by libzip (Deflate) to `path`, which is
// removed afterwards.
inline std::string zip_archive(const std::filesystem::path& path, const std::vector<Member>& members) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) throw std::runtime_error("zip_open failed");
  for (const Member& member : members) {
    zip_source_t* source = zip_source_buffer(archive, member.text.data(), member.text.size(), 0);
    const zip_int64_t index = source ? zip_file_add(archive, member.name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      if (source) zip_source_free(source);
      zip_discard(archive);
      throw std::runtime_error("zip_file_add failed for " + member.name);
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 1);
  }
  if (zip_close(archive) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  in.close();
  std::filesystem::remove(path);
  return bytes.str();
}

}  // namespace velkarinth::validation::test
