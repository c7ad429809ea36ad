#include "crystallography/powder_structure_factor.hpp"
#include "crystallography/space_group_database.hpp"
#include "crystallography/structure_factor.hpp"
#include "crystallography/structure_factor_derivatives.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <vector>

namespace velkarinth::crystallography {
namespace {

using execution::ExecutionContext;

// The default setting of an International Tables number, from the database.
SpaceGroup group(int number) {
  const auto operations = find_hall_setting_operations(default_hall_number(number));
  EXPECT_TRUE(operations);
  std::vector<SymmetryOperation> list;
  for (const auto& op : *operations) {
    ExactTranslation t{};
    for (std::size_t i = 0; i < 3; ++i) {
      t[i] = *Rational::create(static_cast<std::int64_t>(std::lround(op.translation[i] * 24.0)), 24);
    }
    list.push_back(*SymmetryOperation::create(op.rotation, t));
  }
  auto built = SpaceGroup::create(std::move(list));
  EXPECT_TRUE(built);
  return *built;
}

// Owns every list of a batch. Scattering values follow f(s) = a·exp(−b·s²) +
// c per site (with f″ = w·exp(−s²)) so that they move with the cell.
struct Structure {
  UnitCell cell;
  std::vector<Hkl> hkl;
  std::vector<std::size_t> multiplicity;
  std::vector<std::array<double, 3>> xyz;
  std::vector<double> occupancy;
  std::vector<double> u_iso;
  std::array<bool, 16> mask{};
  std::vector<std::array<double, 6>> u_aniso;
  std::vector<std::array<double, 3>> form;  // a, b, c of f′ per site
  std::vector<double> resonant;             // w of f″ per site
  std::vector<double> real, imag, d_real, d_imag, correction, d_correction;
  double scale = 1.0;
  double tolerance = 1e-4;
  bool lorentz = true;  // an s-dependent correction, else 1

  void add_site(std::array<double, 3> x, double o, double u, std::array<double, 3> f, double w = 0.0) {
    xyz.push_back(x);
    occupancy.push_back(o);
    u_iso.push_back(u);
    u_aniso.push_back({0, 0, 0, 0, 0, 0});
    form.push_back(f);
    resonant.push_back(w);
  }

  // Fills the per-reflection lists from the current cell.
  StructureFactorBatch batch() {
    const auto geometry = cell.geometry();
    const std::size_t n = xyz.size();
    real.clear(), imag.clear(), d_real.clear(), d_imag.clear(), correction.clear(), d_correction.clear();
    for (const Hkl& h : hkl) {
      const double q2 = geometry ? geometry->q_squared(h) : 1.0;
      const double s = std::sqrt(q2) * 0.5;
      for (std::size_t i = 0; i < n; ++i) {
        const double e = std::exp(-form[i][1] * s * s);
        real.push_back(form[i][0] * e + form[i][2]);
        d_real.push_back(-2.0 * form[i][1] * s * form[i][0] * e);
        const double g = std::exp(-s * s);
        imag.push_back(resonant[i] * g);
        d_imag.push_back(-2.0 * s * resonant[i] * g);
      }
      // c = 1/(1 + q²) stands in for an angular correction.
      correction.push_back(lorentz ? 1.0 / (1.0 + q2) : 1.0);
      d_correction.push_back(lorentz ? -1.0 / ((1.0 + q2) * (1.0 + q2)) : 0.0);
    }
    if (multiplicity.size() != hkl.size()) multiplicity.assign(hkl.size(), 2);
    return StructureFactorBatch{hkl,  multiplicity, xyz,   occupancy, u_iso, std::span<const bool>(mask.data(), n),
                                u_aniso, real,     imag,  d_real,    d_imag, correction,
                                d_correction, scale, tolerance};
  }

  std::vector<double> parameters() const {
    std::vector<double> p = {cell.a_angstrom, cell.b_angstrom, cell.c_angstrom,
                             cell.alpha_deg,  cell.beta_deg,   cell.gamma_deg};
    for (const auto& x : xyz) p.insert(p.end(), x.begin(), x.end());
    p.insert(p.end(), occupancy.begin(), occupancy.end());
    p.insert(p.end(), u_iso.begin(), u_iso.end());
    p.push_back(scale);
    return p;
  }

  void set_parameters(const std::vector<double>& p) {
    const std::size_t n = xyz.size();
    cell = {p[0], p[1], p[2], p[3], p[4], p[5]};
    for (std::size_t i = 0; i < n; ++i) {
      xyz[i] = {p[6 + 3 * i], p[7 + 3 * i], p[8 + 3 * i]};
      occupancy[i] = p[6 + 3 * n + i];
      u_iso[i] = p[6 + 4 * n + i];
    }
    scale = p.back();
  }
};

double near_tolerance(double expected, double relative) { return relative * (1.0 + std::fabs(expected)); }

StructureFactorValues values_of(Structure& s, const SpaceGroup& g) {
  auto result = calculate_structure_factor_values_with_context(s.cell, g, s.batch(), ExecutionContext{});
  EXPECT_TRUE(result) << (result ? "" : result.error().message());
  return *result;
}

TEST(StructureFactors, RockSaltWithNeutrons) {
  const SpaceGroup fm3m = group(225);
  Structure s;
  s.cell = {5.64, 5.64, 5.64, 90, 90, 90};
  s.hkl = {{1, 1, 1}, {2, 0, 0}, {2, 2, 0}, {3, 1, 1}};
  s.lorentz = false;
  s.add_site({0, 0, 0}, 1.0, 0.0, {0.0, 0.0, 3.63});
  s.add_site({0.5, 0.5, 0.5}, 1.0, 0.0, {0.0, 0.0, 9.577});
  const auto v = values_of(s, fm3m);
  EXPECT_NEAR(v.real[0], 4.0 * (3.63 - 9.577), 1e-12);
  EXPECT_NEAR(v.real[1], 4.0 * (3.63 + 9.577), 1e-12);
  EXPECT_NEAR(v.real[2], 4.0 * (3.63 + 9.577), 1e-12);
  EXPECT_NEAR(v.real[3], 4.0 * (3.63 - 9.577), 1e-12);
  for (std::size_t r = 0; r < 4; ++r) {
    EXPECT_NEAR(v.imag[r], 0.0, 1e-12);
    EXPECT_EQ(v.squared_modulus[r], v.real[r] * v.real[r] + v.imag[r] * v.imag[r]);
    EXPECT_EQ(v.intensity[r], v.squared_modulus[r] * 2.0);
  }
  EXPECT_NEAR(v.q_squared_inverse_angstrom2[0], 3.0 / (5.64 * 5.64), 1e-15);
  EXPECT_NEAR(v.s_inverse_angstrom[1], 1.0 / 5.64, 1e-15);
}

TEST(StructureFactors, SiliconOnEightA) {
  const SpaceGroup fd3m = group(227);  // origin choice 2: 8a at (1/8, 1/8, 1/8)
  Structure s;
  s.cell = {5.431, 5.431, 5.431, 90, 90, 90};
  s.hkl = {{1, 1, 1}, {2, 2, 0}, {2, 2, 2}, {4, 4, 2}, {4, 0, 0}};
  s.lorentz = false;
  const double b = 4.1507;
  s.add_site({0.125, 0.125, 0.125}, 1.0, 0.0, {0.0, 0.0, b});
  const auto v = values_of(s, fd3m);
  EXPECT_NEAR(std::sqrt(v.squared_modulus[0]), 4.0 * std::sqrt(2.0) * b, 1e-11);
  EXPECT_NEAR(std::fabs(v.real[1]), 8.0 * b, 1e-11);
  EXPECT_NEAR(v.squared_modulus[2], 0.0, 1e-20);
  EXPECT_NEAR(v.squared_modulus[3], 0.0, 1e-20);
  EXPECT_NEAR(std::fabs(v.real[4]), 8.0 * b, 1e-11);
}

TEST(StructureFactors, SpecialPositionsAndEmptyLists) {
  const SpaceGroup p1bar = group(2);
  Structure s;
  s.cell = {4, 5, 6, 80, 95, 100};
  s.hkl = {{1, 0, 0}, {1, 2, 3}, {-2, 1, 4}};
  s.lorentz = false;
  s.add_site({0, 0, 0}, 1.0, 0.0, {0.0, 0.0, 2.0});
  const auto origin = values_of(s, p1bar);
  for (std::size_t r = 0; r < 3; ++r) {
    EXPECT_NEAR(origin.real[r], 2.0, 1e-15);
    EXPECT_NEAR(origin.imag[r], 0.0, 1e-15);
    EXPECT_NEAR(origin.intensity[r], 8.0, 1e-14);
  }
  s.xyz[0] = {0.1, 0.2, 0.3};
  const auto general = values_of(s, p1bar);
  EXPECT_NEAR(general.imag[1], 0.0, 1e-14);
  EXPECT_NEAR(general.real[1], 4.0 * std::cos(kTwoPi * 1.4), 1e-12);

  Structure none;
  none.cell = s.cell;
  none.hkl = s.hkl;
  const auto empty_sites = values_of(none, p1bar);
  EXPECT_EQ(empty_sites.intensity, std::vector<double>(3, 0.0));
  Structure no_reflections = s;
  no_reflections.hkl.clear();
  EXPECT_TRUE(values_of(no_reflections, p1bar).real.empty());
}

TEST(StructureFactors, IsotropicTensorEqualsUiso) {
  const SpaceGroup pm3m = group(221);
  Structure s;
  s.cell = {4.2, 4.2, 4.2, 90, 90, 90};
  s.hkl = {{1, 0, 0}, {1, 2, 3}, {-2, 1, 4}, {3, 3, 1}};
  s.add_site({0.1, 0.23, 0.37}, 0.8, 0.013, {5.0, 2.0, 1.0}, 0.4);
  const auto isotropic = values_of(s, pm3m);
  s.mask[0] = true;
  s.u_aniso[0] = {0.013, 0.013, 0.013, 0, 0, 0};
  s.u_iso[0] = -1.0;  // ignored, and allowed, for an anisotropic site
  const auto anisotropic = values_of(s, pm3m);
  for (std::size_t r = 0; r < s.hkl.size(); ++r) {
    EXPECT_NEAR(anisotropic.real[r], isotropic.real[r], 1e-12);
    EXPECT_NEAR(anisotropic.imag[r], isotropic.imag[r], 1e-12);
  }
}

TEST(StructureFactors, ValidationOrderAndMessages) {
  const SpaceGroup p1bar = group(2);
  const auto message_of = [&](Structure& s, const SpaceGroup& g) {
    const auto result = calculate_structure_factor_values_with_context(s.cell, g, s.batch(), ExecutionContext{});
    return result ? std::string("ok") : result.error().message();
  };
  const auto base = [] {
    Structure s;
    s.cell = {4, 5, 6, 80, 95, 100};
    s.hkl = {{1, 0, 0}, {0, 1, 1}};
    s.add_site({0.1, 0.2, 0.3}, 1.0, 0.01, {3.0, 1.0, 1.0});
    s.add_site({0.4, 0.1, 0.7}, 1.0, 0.01, {3.0, 1.0, 1.0});
    return s;
  };
  {
    Structure s = base();
    s.hkl.push_back({0, 0, 0});
    auto b = s.batch();
    b.scattering_real = b.scattering_real.subspan(1);  // also wrong
    EXPECT_EQ(calculate_structure_factor_values_with_context(s.cell, p1bar, b, ExecutionContext{})
                  .error()
                  .message(),
              "hkl = (0, 0, 0) is not a reflection");
  }
  {
    Structure s = base();
    s.mask[1] = true;
    s.u_aniso[1] = {0.01, 0.01, 0.01, 0, 0, 0.011};
    EXPECT_EQ(message_of(s, p1bar), "scale, occupancy, U_iso, correction, and multiplicity must be physically valid");
    s.u_aniso[1] = {0.01, 0.01, 0.01, 0, 0, 0.0099};
    EXPECT_EQ(message_of(s, p1bar), "ok");
  }
  {
    Structure s = base();
    s.batch();
    s.multiplicity[1] = 0;
    EXPECT_EQ(message_of(s, p1bar), "scale, occupancy, U_iso, correction, and multiplicity must be physically valid");
    s.multiplicity[1] = 1;
    s.scale = 0.0;
    EXPECT_EQ(message_of(s, p1bar), "ok");
  }
  {
    Structure s = base();
    s.u_aniso[0][2] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(message_of(s, p1bar), "structure-factor inputs must contain only finite values");
  }
  {
    Structure s = base();
    s.tolerance = 0.5;
    EXPECT_EQ(message_of(s, p1bar), "coordinate tolerance must be finite and lie strictly within (0, 0.5)");
    s.cell.a_angstrom = -1.0;
    EXPECT_EQ(message_of(s, p1bar), std::string(message(CellError::NonPositiveLength)));
  }
  {
    Structure s = base();
    s.occupancy.push_back(1.0);
    EXPECT_EQ(message_of(s, p1bar), "structure-factor site arrays must have equal length");
  }
  {
    const SpaceGroup p6 = group(168);
    Structure s = base();
    s.cell = {4, 4.1, 6, 90, 90, 120};
    EXPECT_EQ(message_of(s, p6), "unit-cell metric is incompatible with the space group");
    s.cell = {4, 4 * (1 + 1e-12), 6, 90, 90, 120};
    EXPECT_EQ(message_of(s, p6), "ok");
  }
}

// A non-finite value is found wherever it sits in a list of any length; the
// largest and the smallest finite values pass.
TEST(StructureFactors, NonFiniteValuesAnywhereInALongList) {
  const SpaceGroup p1 = group(1);
  Structure s;
  s.cell = {5.1, 6.3, 7.2, 90, 90, 90};
  for (int r = 0; r < 37; ++r) s.hkl.push_back({1 + r % 7, r % 5 - 2, r % 11});
  s.add_site({0.1, 0.2, 0.3}, 1.0, 0.01, {6.0, 3.0, 2.0});
  s.add_site({0.45, 0.25, 0.7}, 0.7, 0.02, {20.0, 1.5, 5.0});
  const StructureFactorBatch batch = s.batch();
  using Limits = std::numeric_limits<double>;
  const std::vector<std::vector<double>> lists = {
      {batch.scattering_real.begin(), batch.scattering_real.end()},
      {batch.d_correction_d_q_squared.begin(), batch.d_correction_d_q_squared.end()}};
  for (const double value : {Limits::infinity(), -Limits::infinity(), Limits::quiet_NaN(), Limits::max(),
                             -Limits::max(), Limits::denorm_min()}) {
    for (std::size_t which = 0; which < lists.size(); ++which) {
      for (const std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{17}, lists[which].size() - 1}) {
        SCOPED_TRACE(testing::Message() << "value " << value << ", list " << which << ", entry " << at);
        std::vector<double> changed = lists[which];
        changed[at] = value;
        StructureFactorBatch b = batch;
        (which == 0 ? b.scattering_real : b.d_correction_d_q_squared) = changed;
        const auto result = calculate_structure_factor_values_with_context(s.cell, p1, b, ExecutionContext{});
        if (std::isfinite(value)) {
          EXPECT_TRUE(result) << result.error().message();
        } else {
          ASSERT_FALSE(result);
          EXPECT_EQ(result.error().kind(), StructureFactorBatchError::Kind::NonFinite);
        }
      }
    }
  }
}

// Dense columns against central differences of the values, the forward
// product with unit tangents and the reverse product with unit weights.
void check_derivatives(Structure s, const SpaceGroup& g, const std::vector<bool>& skip_difference) {
  const auto dense = calculate_structure_factor_dense(s.cell, g, s.batch());
  ASSERT_TRUE(dense) << dense.error().message();
  const std::vector<double> p0 = s.parameters();
  const std::size_t pc = p0.size();
  const std::size_t rc = s.hkl.size();
  ASSERT_EQ(dense->d_real.size(), pc * rc);
  for (std::size_t p = 0; p < pc; ++p) {
    std::vector<double> tangent(pc, 0.0);
    tangent[p] = 1.0;
    const auto jvp = calculate_structure_factor_jvp_with_context(s.cell, g, s.batch(), tangent, ExecutionContext{});
    ASSERT_TRUE(jvp);
    for (std::size_t r = 0; r < rc; ++r) {
      const std::size_t at = p * rc + r;
      EXPECT_NEAR(jvp->d_real[r], dense->d_real[at], near_tolerance(dense->d_real[at], 1e-12)) << p;
      EXPECT_NEAR(jvp->d_imag[r], dense->d_imag[at], near_tolerance(dense->d_imag[at], 1e-12)) << p;
      EXPECT_NEAR(jvp->d_intensity[r], dense->d_intensity[at], near_tolerance(dense->d_intensity[at], 1e-12)) << p;
    }
    if (skip_difference[p]) continue;
    const double h = 1e-6 * std::max(1.0, std::fabs(p0[p]));
    auto up = p0;
    auto down = p0;
    up[p] += h;
    down[p] -= h;
    Structure su = s;
    Structure sd = s;
    su.set_parameters(up);
    sd.set_parameters(down);
    const auto vu = values_of(su, g);
    const auto vd = values_of(sd, g);
    for (std::size_t r = 0; r < rc; ++r) {
      const std::size_t at = p * rc + r;
      const double width = up[p] - down[p];
      const double d_re = (vu.real[r] - vd.real[r]) / width;
      const double d_im = (vu.imag[r] - vd.imag[r]) / width;
      const double d_i = (vu.intensity[r] - vd.intensity[r]) / width;
      EXPECT_NEAR(dense->d_real[at], d_re, near_tolerance(d_re, 2e-6)) << "parameter " << p << " reflection " << r;
      EXPECT_NEAR(dense->d_imag[at], d_im, near_tolerance(d_im, 2e-6)) << "parameter " << p << " reflection " << r;
      EXPECT_NEAR(dense->d_intensity[at], d_i, near_tolerance(d_i, 2e-6)) << "parameter " << p << " reflection " << r;
    }
  }
  for (std::size_t r = 0; r < rc; ++r) {
    std::vector<double> weights(rc, 0.0);
    weights[r] = 1.0;
    const auto vjp =
        calculate_structure_factor_intensity_vjp_with_context(s.cell, g, s.batch(), weights, ExecutionContext{});
    ASSERT_TRUE(vjp);
    EXPECT_EQ(vjp->values.intensity, dense->values.intensity);
    for (std::size_t p = 0; p < pc; ++p) {
      const double expected = dense->d_intensity[p * rc + r];
      EXPECT_NEAR(vjp->gradient[p], expected, near_tolerance(expected, 1e-12)) << p << " " << r;
    }
  }
}

TEST(StructureFactorDerivatives, TriclinicWithAnisotropicAndResonantSites) {
  Structure s;
  s.cell = {5.1, 6.3, 7.2, 84.0, 97.0, 101.0};
  s.hkl = {{1, 0, 0}, {1, 1, 0}, {-1, 2, 3}, {2, -1, 1}, {0, 3, -2}};
  s.multiplicity = {2, 2, 2, 2, 4};
  s.add_site({0.1, 0.2, 0.3}, 1.0, 0.01, {6.0, 3.0, 2.0});
  s.add_site({0.45, 0.05, 0.7}, 0.7, 0.02, {20.0, 1.5, 5.0}, 1.3);
  s.add_site({0.8, 0.33, 0.12}, 0.9, 0.0, {8.0, 2.0, 0.5});
  s.mask[2] = true;
  s.u_aniso[2] = {0.012, 0.02, 0.015, 0.002, -0.001, 0.003};
  s.scale = 2.5;
  check_derivatives(s, group(2), std::vector<bool>(s.parameters().size(), false));
  check_derivatives(s, group(1), std::vector<bool>(s.parameters().size(), false));
}

TEST(StructureFactorDerivatives, OrthorhombicScrewAxes) {
  Structure s;
  s.cell = {5.1, 6.3, 7.2, 90, 90, 90};
  s.hkl = {{1, 1, 1}, {1, 2, 0}, {-1, 2, 3}, {2, 1, 1}};
  s.add_site({0.1, 0.2, 0.3}, 1.0, 0.01, {6.0, 3.0, 2.0}, 0.8);
  s.add_site({0.45, 0.05, 0.7}, 0.7, 0.0, {20.0, 1.5, 5.0});
  s.mask[1] = true;
  s.u_aniso[1] = {0.012, 0.02, 0.015, 0.0, 0.0, 0.0};
  std::vector<bool> skip(s.parameters().size(), false);
  skip[3] = skip[4] = skip[5] = true;  // angles must stay 90 in this group
  check_derivatives(s, group(19), skip);
}

TEST(StructureFactorDerivatives, SelectionAndLengthErrors) {
  const SpaceGroup p1bar = group(2);
  Structure s;
  s.cell = {5, 6, 7, 85, 95, 100};
  s.hkl = {{1, 0, 0}, {1, 2, 3}};
  s.add_site({0.1, 0.2, 0.3}, 1.0, 0.01, {6.0, 3.0, 2.0});
  const std::size_t pc = 12;
  std::array<bool, 12> only_scale{};
  only_scale[11] = true;
  const auto selected = calculate_structure_factor_selected_with_context(s.cell, p1bar, s.batch(), ExecutionContext{},
                                                                         std::span<const bool>(only_scale));
  ASSERT_TRUE(selected);
  EXPECT_EQ(selected->d_real, std::vector<double>(pc * 2, 0.0));
  EXPECT_EQ(selected->d_imag, std::vector<double>(pc * 2, 0.0));
  for (std::size_t r = 0; r < 2; ++r) {
    EXPECT_EQ(selected->d_intensity[11 * 2 + r],
              selected->values.squared_modulus[r] * s.correction[r] * static_cast<double>(s.multiplicity[r]));
  }
  std::array<bool, 11> short_selection{};
  EXPECT_EQ(calculate_structure_factor_selected_with_context(s.cell, p1bar, s.batch(), ExecutionContext{},
                                                             std::span<const bool>(short_selection))
                .error()
                .message(),
            "structure-factor tangent length must equal the parameter count");
  const std::vector<double> short_tangent(11, 0.0);
  EXPECT_EQ(calculate_structure_factor_jvp_with_context(s.cell, p1bar, s.batch(), short_tangent, ExecutionContext{})
                .error()
                .message(),
            "structure-factor tangent length must equal the parameter count");
  std::vector<double> nan_tangent(12, 0.0);
  nan_tangent[0] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(calculate_structure_factor_jvp_with_context(s.cell, p1bar, s.batch(), nan_tangent, ExecutionContext{})
                .error()
                .message(),
            "structure-factor inputs must contain only finite values");
  const std::vector<double> weights(3, 1.0);
  EXPECT_EQ(
      calculate_structure_factor_intensity_vjp_with_context(s.cell, p1bar, s.batch(), weights, ExecutionContext{})
          .error()
          .message(),
      "structure-factor reverse weights must match the reflection count");
  Structure empty = s;
  empty.hkl.clear();
  const auto gradient = calculate_structure_factor_intensity_vjp_with_context(empty.cell, p1bar, empty.batch(), {},
                                                                              ExecutionContext{});
  EXPECT_EQ(gradient->gradient, std::vector<double>(pc, 0.0));
}

TEST(StructureFactorDerivatives, AnisotropicTensorIsNotAParameter) {
  const SpaceGroup p1bar = group(2);
  Structure s;
  s.cell = {5, 6, 7, 85, 95, 100};
  s.hkl = {{1, 0, 0}, {1, 2, 3}, {2, -1, 1}};
  s.scale = 3.0;
  s.add_site({0.1, 0.2, 0.3}, 1.0, 0.02, {6.0, 3.0, 2.0});
  s.add_site({0.3, 0.6, 0.1}, 0.5, 0.0, {6.0, 3.0, 2.0});
  s.mask[1] = true;
  s.u_aniso[1] = {0.01, 0.02, 0.015, 0.001, 0.002, 0.003};
  const auto dense = calculate_structure_factor_dense(s.cell, p1bar, s.batch());
  ASSERT_TRUE(dense);
  const std::size_t rc = 3;
  const std::size_t u_aniso_column = 6 + 4 * 2 + 1;
  for (std::size_t r = 0; r < rc; ++r) {
    EXPECT_EQ(dense->d_real[u_aniso_column * rc + r], 0.0);
    EXPECT_EQ(dense->d_imag[u_aniso_column * rc + r], 0.0);
    EXPECT_EQ(dense->d_intensity[u_aniso_column * rc + r], 0.0);
    // ∂I/∂k = I/k for a positive scale.
    EXPECT_NEAR(dense->d_intensity[16 * rc + r], dense->values.intensity[r] / 3.0,
                1e-14 * dense->values.intensity[r]);
  }
  std::vector<double> tangent(17, 0.1);
  const auto with = calculate_structure_factor_jvp_with_context(s.cell, p1bar, s.batch(), tangent, ExecutionContext{});
  tangent[u_aniso_column] = 0.0;
  const auto without =
      calculate_structure_factor_jvp_with_context(s.cell, p1bar, s.batch(), tangent, ExecutionContext{});
  EXPECT_EQ(with->d_intensity, without->d_intensity);
}

// h′ = Rᵀ·h exactly, rounded once to the nearest double: the decimal
// literals are the exact integers, rounded by the compiler.
TEST(StructureFactors, RotatedIndicesAreRoundedOnce) {
  constexpr std::int32_t big = 2147483647;
  constexpr std::int32_t low = -2147483647 - 1;
  struct Case {
    const char* name;
    IntegerRotation rotation;
    Hkl hkl;
    std::array<double, 3> expected;
  };
  const std::vector<Case> cases = {
      {"three-fold axis", {{{0, -1, 0}, {1, -1, 0}, {0, 0, 1}}}, {1, 2, 3}, {2.0, -3.0, 3.0}},
      // 3·(2³¹ − 1)² leaves 64 bits.
      {"sum beyond 64 bits", {{{big, 0, 0}, {big, 0, 0}, {big, 0, 0}}}, {big, big, big},
       {13835058042397261827.0, 0.0, 0.0}},
      // 2⁶² + 2⁶² leaves 64 bits before the third product brings it back.
      {"partial sum beyond 64 bits", {{{low, 0, 0}, {low, 0, 0}, {low, 0, 0}}}, {low, low, big},
       {4611686020574871552.0, 0.0, 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rotated = rotate_indices(c.rotation, c.hkl);
    for (std::size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(rotated[i]), std::bit_cast<std::uint64_t>(c.expected[i])) << i;
    }
  }
}

// Identical bits for 1 and 8 workers: R = 17 (chunks of 16 and 1) and
// R = 1000 (63 chunks).
TEST(StructureFactors, IdenticalForEveryWorkerCount) {
  const SpaceGroup g = group(19);
  const auto eight = ExecutionContext::create(8);
  ASSERT_TRUE(eight);
  for (const int count : {17, 1000}) {
    Structure s;
    s.cell = {5.1, 6.3, 7.2, 90, 90, 90};
    for (int r = 0; s.hkl.size() < static_cast<std::size_t>(count); ++r) {
      s.hkl.push_back({1 + r % 7, r % 5 - 2, r % 11});
    }
    s.add_site({0.1, 0.2, 0.3}, 1.0, 0.01, {6.0, 3.0, 2.0}, 0.8);
    s.add_site({0.45, 0.05, 0.7}, 0.7, 0.0, {20.0, 1.5, 5.0});
    s.mask[1] = true;
    s.u_aniso[1] = {0.012, 0.02, 0.015, 0.0, 0.0, 0.0};
    const auto b = s.batch();
    const auto v1 = calculate_structure_factor_values_with_context(s.cell, g, b, ExecutionContext{});
    const auto v8 = calculate_structure_factor_values_with_context(s.cell, g, b, *eight);
    EXPECT_EQ(v1->real, v8->real);
    EXPECT_EQ(v1->intensity, v8->intensity);
    EXPECT_EQ(v1->s_inverse_angstrom, v8->s_inverse_angstrom);
    const auto d1 = calculate_structure_factor_selected_with_context(s.cell, g, b, ExecutionContext{}, std::nullopt);
    const auto d8 = calculate_structure_factor_selected_with_context(s.cell, g, b, *eight, std::nullopt);
    EXPECT_EQ(d1->values.imag, d8->values.imag);
    EXPECT_EQ(d1->d_real, d8->d_real);
    EXPECT_EQ(d1->d_intensity, d8->d_intensity);
    // The dense values are those of the value calculator.
    EXPECT_EQ(d1->values.real, v1->real);
    std::vector<double> tangent(s.parameters().size(), 0.25);
    const auto j1 = calculate_structure_factor_jvp_with_context(s.cell, g, b, tangent, ExecutionContext{});
    const auto j8 = calculate_structure_factor_jvp_with_context(s.cell, g, b, tangent, *eight);
    EXPECT_EQ(j1->d_intensity, j8->d_intensity);
    EXPECT_EQ(j1->values.squared_modulus, j8->values.squared_modulus);
  }
}

TEST(PowderStructureFactors, FriedelAverage) {
  const SpaceGroup p212121 = group(19);
  Structure s;
  s.cell = {5.1, 6.3, 7.2, 90, 90, 90};
  s.hkl = {{1, 1, 1}, {1, 2, 0}, {-1, 2, 3}, {2, 1, 1}};
  s.add_site({0.1, 0.2, 0.3}, 1.0, 0.01, {6.0, 3.0, 2.0}, 1.5);
  s.add_site({0.45, 0.05, 0.7}, 0.7, 0.02, {20.0, 1.5, 5.0});
  const auto b = s.batch();
  const auto plain = calculate_structure_factor_values_with_context(s.cell, p212121, b, ExecutionContext{});
  const auto powder = calculate_powder_structure_factor_values_with_context(s.cell, p212121, b, ExecutionContext{});
  Structure mate = s;
  for (auto& h : mate.hkl) h = {-h[0], -h[1], -h[2]};
  const auto minus = values_of(mate, p212121);
  std::size_t acentric = 0;  // (h, k, 0) is centric in this group
  for (std::size_t r = 0; r < s.hkl.size(); ++r) {
    EXPECT_EQ(powder->real[r], plain->real[r]);
    acentric += std::fabs(plain->squared_modulus[r] - minus.squared_modulus[r]) > 1e-6;
    const double mean = 0.5 * (plain->squared_modulus[r] + minus.squared_modulus[r]);
    EXPECT_NEAR(powder->squared_modulus[r], mean, 1e-10 * mean);
  }
  EXPECT_EQ(acentric, 3u);
  const auto dense = calculate_structure_factor_dense(s.cell, p212121, b);
  const auto powder_dense =
      calculate_powder_structure_factor_dense_with_context(s.cell, p212121, b, ExecutionContext{});
  EXPECT_EQ(powder_dense->d_real, dense->d_real);
  EXPECT_NE(powder_dense->d_intensity, dense->d_intensity);

  // With inversion, or without any imaginary part, nothing changes.
  const SpaceGroup p1bar = group(2);
  const auto centric = calculate_structure_factor_values_with_context(s.cell, p1bar, b, ExecutionContext{});
  const auto centric_powder = calculate_powder_structure_factor_values_with_context(s.cell, p1bar, b, ExecutionContext{});
  EXPECT_EQ(centric->intensity, centric_powder->intensity);
  Structure real_only = s;
  real_only.resonant = {0.0, 0.0};
  const auto rb = real_only.batch();
  EXPECT_EQ(calculate_powder_structure_factor_values_with_context(s.cell, p212121, rb, ExecutionContext{})->intensity,
            calculate_structure_factor_values_with_context(s.cell, p212121, rb, ExecutionContext{})->intensity);

  // Only the slope of f″ non-zero: values unchanged, intensity derivatives
  // those of a batch whose f″ slope is zero.
  Structure slope_only = real_only;
  auto sb = slope_only.batch();
  std::vector<double> slope(sb.d_scattering_imag_d_s.size(), 0.3);
  sb.d_scattering_imag_d_s = slope;
  const auto averaged = calculate_powder_structure_factor_dense_with_context(s.cell, p212121, sb, ExecutionContext{});
  const auto zero_slope = calculate_structure_factor_dense(s.cell, p212121, rb);
  EXPECT_EQ(averaged->values.intensity, zero_slope->values.intensity);
  for (std::size_t i = 0; i < averaged->d_intensity.size(); ++i) {
    EXPECT_NEAR(averaged->d_intensity[i], zero_slope->d_intensity[i], near_tolerance(zero_slope->d_intensity[i], 1e-12));
  }

  // The reverse and forward powder products agree with the dense one.
  std::vector<double> weights(s.hkl.size(), 0.0);
  weights[2] = 1.0;
  const auto vjp =
      calculate_powder_structure_factor_intensity_vjp_with_context(s.cell, p212121, b, weights, ExecutionContext{});
  std::vector<double> tangent(s.parameters().size(), 0.0);
  tangent[7] = 1.0;
  const auto jvp = calculate_powder_structure_factor_jvp_with_context(s.cell, p212121, b, tangent, ExecutionContext{});
  const std::size_t rc = s.hkl.size();
  for (std::size_t p = 0; p < tangent.size(); ++p) {
    const double expected = powder_dense->d_intensity[p * rc + 2];
    EXPECT_NEAR(vjp->gradient[p], expected, near_tolerance(expected, 1e-12)) << p;
  }
  for (std::size_t r = 0; r < rc; ++r) {
    const double expected = powder_dense->d_intensity[7 * rc + r];
    EXPECT_NEAR(jvp->d_intensity[r], expected, near_tolerance(expected, 1e-12)) << r;
  }
}

std::vector<std::uint64_t> bits_of(const std::vector<double>& values) {
  std::vector<std::uint64_t> bits;
  for (const double v : values) bits.push_back(std::bit_cast<std::uint64_t>(v));
  return bits;
}

void expect_same_bits(const StructureFactorValues& a, const StructureFactorValues& b) {
  EXPECT_EQ(bits_of(a.real), bits_of(b.real));
  EXPECT_EQ(bits_of(a.imag), bits_of(b.imag));
  EXPECT_EQ(bits_of(a.squared_modulus), bits_of(b.squared_modulus));
  EXPECT_EQ(bits_of(a.intensity), bits_of(b.intensity));
  EXPECT_EQ(bits_of(a.q_squared_inverse_angstrom2), bits_of(b.q_squared_inverse_angstrom2));
  EXPECT_EQ(bits_of(a.s_inverse_angstrom), bits_of(b.s_inverse_angstrom));
}

void expect_same_bits(const StructureFactorDenseResult& a, const StructureFactorDenseResult& b) {
  expect_same_bits(a.values, b.values);
  EXPECT_EQ(bits_of(a.d_real), bits_of(b.d_real));
  EXPECT_EQ(bits_of(a.d_imag), bits_of(b.d_imag));
  EXPECT_EQ(bits_of(a.d_intensity), bits_of(b.d_intensity));
  EXPECT_EQ(a.site_count, b.site_count);
}

template <class Result>
void expect_same_outcome(const std::expected<Result, StructureFactorBatchError>& shared,
                         const std::expected<Result, StructureFactorBatchError>& separate) {
  ASSERT_EQ(shared.has_value(), separate.has_value());
  if (shared) {
    expect_same_bits(*shared, *separate);
  } else {
    EXPECT_EQ(shared.error(), separate.error());
  }
}

// The intensity gradient sums every reflection's share; it is formed by
// blocks and chunks of reflections on a pool and must come out as one pass
// in reflection order forms it: the same bits on 1, 3 and 8 workers over
// 6,000 reflections of 16 sites (three blocks), the anisotropic site's
// displacement entry untouched, and the weighted sum of the dense
// derivatives to rounding.
TEST(StructureFactorDerivatives, IntensityVjpHasTheSameBitsOnEveryWorkerCount) {
  const SpaceGroup p1bar = group(2);
  Structure s;
  s.cell = {5.1, 6.3, 7.2, 84.0, 97.0, 101.0};
  for (int h = 1; h <= 20; ++h) {
    for (int k = -10; k < 10; ++k) {
      for (int l = 0; l < 15; ++l) s.hkl.push_back({h, k, l});
    }
  }
  for (std::size_t i = 0; i < 16; ++i) {
    const double t = static_cast<double>(i);
    s.add_site({0.05 + 0.057 * t, 0.9 - 0.043 * t, 0.11 + 0.031 * t}, 1.0 - 0.02 * t, 0.004 + 0.001 * t,
               {6.0 + t, 2.0 + 0.1 * t, 1.0}, i % 5 == 0 ? 0.8 : 0.0);
  }
  s.mask[3] = true;
  s.u_aniso[3] = {0.012, 0.02, 0.015, 0.001, 0.0, 0.002};
  const std::size_t rc = s.hkl.size();
  std::vector<double> weights(rc);
  for (std::size_t r = 0; r < rc; ++r) weights[r] = std::sin(0.37 * static_cast<double>(r)) + 0.25;
  const StructureFactorBatch batch = s.batch();
  const auto one = calculate_structure_factor_intensity_vjp_with_context(s.cell, p1bar, batch, weights, ExecutionContext{});
  ASSERT_TRUE(one) << one.error().message();
  for (const std::size_t workers : {3, 8}) {
    SCOPED_TRACE(testing::Message() << workers << " workers");
    const auto many = calculate_structure_factor_intensity_vjp_with_context(s.cell, p1bar, batch, weights,
                                                                            *ExecutionContext::create(workers));
    ASSERT_TRUE(many) << many.error().message();
    EXPECT_EQ(bits_of(many->gradient), bits_of(one->gradient));
    expect_same_bits(many->values, one->values);
  }
  const std::size_t n = s.xyz.size();
  const std::size_t pc = structure_parameter_count(n);
  ASSERT_EQ(one->gradient.size(), pc);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(one->gradient[6 + 4 * n + 3]), 0u);
  const auto dense = calculate_structure_factor_dense(s.cell, p1bar, batch);
  ASSERT_TRUE(dense);
  expect_same_bits(one->values, dense->values);
  for (std::size_t p = 0; p < pc; ++p) {
    double expected = 0.0;
    double size = 0.0;
    for (std::size_t r = 0; r < rc; ++r) {
      expected += weights[r] * dense->d_intensity[p * rc + r];
      size += std::fabs(weights[r] * dense->d_intensity[p * rc + r]);
    }
    EXPECT_NEAR(one->gradient[p], expected, 1e-12 * (1.0 + size)) << p;
  }
}

// Batches of one structure that differ in scale, multiplicities and
// corrections (the wavelength components of a phase) share one evaluation of
// F and give the bits of separate calculations: 1, 2 and 3 batches, with the
// Friedel mate (P2₁2₁2₁ with f″) and without (Pnma, or no f″), on 1, 3 and 8
// workers, every column and a selection.
TEST(PowderStructureFactors, SharedAmplitudesGiveTheBitsOfSeparateBatches) {
  std::vector<ExecutionContext> contexts = {ExecutionContext{}, *ExecutionContext::create(3),
                                            *ExecutionContext::create(8)};
  for (const int number : {19, 62}) {
    const SpaceGroup g = group(number);
    for (const double resonant : {0.0, 1.5}) {
      // 40 reflections: three chunks on a pool.
      Structure base;
      base.cell = {5.1, 6.3, 7.2, 90, 90, 90};
      for (int r = 0; r < 40; ++r) base.hkl.push_back({1 + r % 7, r % 5 - 2, r % 11});
      base.add_site({0.1, 0.2, 0.3}, 1.0, 0.01, {6.0, 3.0, 2.0}, resonant);
      base.add_site({0.45, 0.25, 0.7}, 0.7, 0.0, {20.0, 1.5, 5.0});
      base.mask[1] = true;
      base.u_aniso[1] = {0.012, 0.02, 0.015, 0.001, 0.0, 0.002};
      std::array<Structure, 3> structures = {base, base, base};
      structures[1].scale = 0.37;
      structures[1].lorentz = false;
      structures[2].scale = 2.5;
      structures[2].multiplicity.assign(base.hkl.size(), 4);
      std::vector<StructureFactorBatch> batches;
      for (Structure& s : structures) batches.push_back(s.batch());
      std::vector<bool> chosen(structure_parameter_count(2), true);
      chosen[1] = chosen[8] = chosen[13] = false;
      const std::unique_ptr<bool[]> flags(new bool[chosen.size()]);
      std::copy(chosen.begin(), chosen.end(), flags.get());
      const std::span<const bool> selection(flags.get(), chosen.size());
      for (const std::size_t count : {1, 2, 3}) {
        const std::span<const StructureFactorBatch> some(batches.data(), count);
        for (const ExecutionContext& context : contexts) {
          SCOPED_TRACE(testing::Message() << "group " << number << ", f'' " << resonant << ", " << count
                                          << " batches, " << context.workers() << " workers");
          const auto values = calculate_powder_structure_factor_values_shared(base.cell, g, some, context);
          const auto all = calculate_powder_structure_factor_selected_shared(base.cell, g, some, context, std::nullopt);
          const auto selected = calculate_powder_structure_factor_selected_shared(base.cell, g, some, context, selection);
          ASSERT_EQ(values.size(), count);
          ASSERT_EQ(all.size(), count);
          ASSERT_EQ(selected.size(), count);
          for (std::size_t k = 0; k < count; ++k) {
            expect_same_outcome(values[k], calculate_powder_structure_factor_values_with_context(base.cell, g, some[k],
                                                                                                 ExecutionContext{}));
            expect_same_outcome(all[k], calculate_powder_structure_factor_selected_with_context(
                                            base.cell, g, some[k], ExecutionContext{}, std::nullopt));
            expect_same_outcome(selected[k], calculate_powder_structure_factor_selected_with_context(
                                                 base.cell, g, some[k], ExecutionContext{}, selection));
          }
          // The components' intensities differ: the test would not see a batch
          // given another's.
          ASSERT_TRUE(values[0]) << values[0].error().message();
          if (count > 1) {
            EXPECT_NE(values[0]->intensity, values[1]->intensity);
          }
        }
      }
    }
  }
}

// Batches that cannot share, or that fail, come out as they would alone:
// other scattering values or coordinates are evaluated apart, a failing
// batch keeps its own error beside the others' results, and a failing first
// batch leaves every batch to itself.
TEST(PowderStructureFactors, SharedBatchesThatDifferOrFail) {
  const SpaceGroup g = group(19);
  const auto four = ExecutionContext::create(4);
  ASSERT_TRUE(four);
  Structure base;
  base.cell = {5.1, 6.3, 7.2, 90, 90, 90};
  for (int r = 0; r < 20; ++r) base.hkl.push_back({1 + r % 7, r % 5 - 2, r % 11});
  base.add_site({0.1, 0.2, 0.3}, 1.0, 0.01, {6.0, 3.0, 2.0}, 0.9);
  const auto keep = [](Structure&) {};
  struct Case {
    const char* name;
    void (*change)(Structure&);
    std::size_t at;  // the changed batch
    bool shares;     // whether it still shares the first batch's amplitudes
    // A change of the batch's own lists, lengths included.
    void (*change_batch)(StructureFactorBatch&) = nullptr;
  };
  const std::vector<Case> cases = {
      {"other scattering", [](Structure& s) { s.form[0][0] = 6.5; }, 1, false},
      {"other coordinates", [](Structure& s) { s.xyz[0][2] = 0.31; }, 1, false},
      {"other tolerance", [](Structure& s) { s.tolerance = 2e-4; }, 2, false},
      {"negative scale", [](Structure& s) { s.scale = -1.0; }, 1, true},
      {"zero multiplicity", [](Structure& s) { s.multiplicity.assign(s.hkl.size(), 0); }, 2, true},
      {"negative scale first", [](Structure& s) { s.scale = -1.0; }, 0, true},
      {"negative occupancy first", [](Structure& s) { s.occupancy[0] = -0.5; }, 0, true},
      {"short multiplicities", keep, 1, true,
       [](StructureFactorBatch& b) { b.multiplicity = b.multiplicity.first(b.multiplicity.size() - 1); }},
      {"short corrections first", keep, 0, true,
       [](StructureFactorBatch& b) { b.correction = b.correction.first(3); }},
      {"short scattering", keep, 1, false,
       [](StructureFactorBatch& b) { b.scattering_real = {b.scattering_real.data(), b.scattering_real.size() - 1}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::array<Structure, 3> structures = {base, base, base};
    structures[1].scale = 0.5;
    c.change(structures[c.at]);
    std::vector<StructureFactorBatch> batches;
    for (Structure& s : structures) batches.push_back(s.batch());
    if (c.change_batch) c.change_batch(batches[c.at]);
    const auto values = calculate_powder_structure_factor_values_shared(base.cell, g, batches, *four);
    const auto dense = calculate_powder_structure_factor_selected_shared(base.cell, g, batches, *four, std::nullopt);
    for (std::size_t k = 0; k < batches.size(); ++k) {
      expect_same_outcome(values[k],
                          calculate_powder_structure_factor_values_with_context(base.cell, g, batches[k], *four));
      expect_same_outcome(dense[k], calculate_powder_structure_factor_selected_with_context(base.cell, g, batches[k],
                                                                                            *four, std::nullopt));
    }
    EXPECT_EQ(shares_amplitudes(batches[0], batches[c.at]), c.shares);
  }
  // A selection of the wrong length fails every batch, as alone.
  std::array<Structure, 2> pair = {base, base};
  std::vector<StructureFactorBatch> batches = {pair[0].batch(), pair[1].batch()};
  const std::array<bool, 3> short_selection = {true, false, true};
  const auto dense = calculate_powder_structure_factor_selected_shared(base.cell, g, batches, *four, short_selection);
  for (const auto& result : dense) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), StructureFactorBatchError::Kind::TangentLengthMismatch);
  }
}

}  // namespace
}  // namespace velkarinth::crystallography
