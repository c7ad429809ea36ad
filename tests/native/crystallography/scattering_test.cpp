/*
 * Checks the compiled X-ray and neutron scattering tables and the prepared evaluators built from
 * them. The table tests work from raw rows up to lookups: order and counts first, then a hash of
 * the rebuilt table text, then single rows and metadata. The evaluator tests follow the path a
 * caller takes: create turns species keys into unique rows plus one row index per site, and
 * evaluate turns scattering vector lengths into values and slopes. Both steps return a result that
 * may hold an error, so the tests cover the accepted ranges and the exact messages too.
 */
#include "crystallography/scattering.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace velkarinth::crystallography {
namespace {

using Keys = std::vector<std::string_view>;

// XOR comes before the multiplication, which is what separates FNV-1a from FNV-1; swapping the two
// lines changes every non-empty hash. Empty text returns the start value.
std::uint64_t fnv1a64(std::string_view text) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char ch : text) {
    // The cast keeps a byte above 0x7f from being sign-extended where char is signed, which would
    // flip the upper 56 bits of the hash.
    h ^= static_cast<unsigned char>(ch);
    // Unsigned overflow wraps modulo 2^64, and the algorithm relies on that.
    h *= 0x100000001b3ULL;
  }
  return h;
}

// Python's repr of a double: the shortest round trip, like fmt's "{}", but
// with ".0" on integral values.
std::string python_repr(double value) {
  std::string text = fmt::format("{}", value);
  // 6 becomes "6.0", while "0.39024" and "1e-07" stay as they are. Only finite values are suited:
  // "inf" has neither '.' nor 'e' and would become "inf.0".
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

template <class Row, std::size_t N>
void expect_sorted_unique(const std::array<Row, N>& table) {
  // A strict less-than between neighbours proves both order and uniqueness, since it carries over
  // to all pairs. Equal keys fail as well as swapped ones.
  for (std::size_t i = 1; i < N; ++i) EXPECT_LT(table[i - 1].key, table[i].key) << table[i].key;
}

TEST(ScatteringTables, CountsOrderAndProvenance) {
  EXPECT_EQ(kXrayTable.size(), 211u);
  EXPECT_EQ(kNeutronTable.size(), 367u);
  expect_sorted_unique(kXrayTable);
  expect_sorted_unique(kNeutronTable);
  // Compares row addresses, so it reads the position in the table. Keys sort as text, not by mass
  // number: '1' is less than '9', so Mo-100 comes before Mo-92.
  EXPECT_LT(neutron_row("Mo-100"), neutron_row("Mo-92"));

  const auto provenance = scattering_table_provenance();
  EXPECT_EQ(provenance[0].label, "XrayDB Waasmaier-Kirfel");
  EXPECT_EQ(provenance[1].label, "periodictable bound coherent neutron lengths");
  EXPECT_EQ(provenance[0].row_count, 211u);
  EXPECT_EQ(provenance[1].row_count, 367u);
  for (const auto& p : provenance) {
    EXPECT_EQ(p.identifier.size(), 40u);
    EXPECT_EQ(p.digest.size(), 64u);
    // Both fields are joined so that one loop checks all 104 characters; upper-case hex digits
    // fail.
    for (const char ch : std::string(p.identifier) + std::string(p.digest)) {
      EXPECT_TRUE((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f')) << ch;
    }
  }
}

// The fingerprint is FNV-1a 64 of the canonical text that the generator
// writes; rebuilding that text from the compiled rows checks that data and
// constants belong together.
TEST(ScatteringTables, FingerprintsMatchTheCompiledRows) {
  std::string xray;
  for (const auto& r : kXrayTable) {
    // Field order, separators, number format and the closing newline all enter the hash, so a
    // change to any of them must be made in the generator as well.
    xray += fmt::format("{}|{}|{},{},{},{},{}|{},{},{},{},{}|{}\n", r.key, r.z, python_repr(r.a[0]),
                        python_repr(r.a[1]), python_repr(r.a[2]), python_repr(r.a[3]), python_repr(r.a[4]),
                        python_repr(r.b[0]), python_repr(r.b[1]), python_repr(r.b[2]), python_repr(r.b[3]),
                        python_repr(r.b[4]), python_repr(r.c));
  }
  EXPECT_EQ(fnv1a64(xray), kXrayTableProvenance.fingerprint);
  std::string neutron;
  for (const auto& r : kNeutronTable) {
    // An absent value or a false flag is written as "-", so each line keeps seven fields. The Al
    // row, for example, starts with "Al|13|-|" because it has no mass number, and ends with
    // "|Al-27".
    neutron += fmt::format("{}|{}|{}|{}|{}|{}|{}\n", r.key, r.z,
                           r.mass_number ? std::to_string(*r.mass_number) : "-", python_repr(r.b_coh_fm),
                           r.uncertainty_fm ? python_repr(*r.uncertainty_fm) : "-", r.energy_dependent ? "E" : "-",
                           r.alias ? std::string(*r.alias) : "-");
  }
  EXPECT_EQ(fnv1a64(neutron), kNeutronTableProvenance.fingerprint);
}

TEST(ScatteringTables, XrayRowsAndElectronCounts) {
  const XrayTableRow* o = xray_row("O");
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->a, (std::array<double, 5>{2.960427, 2.508818, 0.637853, 0.722838, 1.142756}));
  EXPECT_EQ(o->b, (std::array<double, 5>{14.182259, 5.936858, 0.112726, 34.958481, 0.39024}));
  EXPECT_EQ(o->c, 0.027014);
  // Amplitudes may be negative, so code using the rows must not assume a sum of positive terms.
  EXPECT_LT(xray_row("Ag2+")->a[3], 0.0);

  // f(0) is close to the electron count of the species.
  struct Case {
    std::string_view key;
    double f0;
  };
  for (const Case& c : {Case{"O", 7.9997}, Case{"O2-", 9.9984}, Case{"Fe3+", 22.9992}}) {
    const auto prepared = PreparedXrayScattering::create(Keys{c.key});
    ASSERT_TRUE(prepared);
    const auto batch = prepared->evaluate(std::vector<double>{0.0});
    ASSERT_TRUE(batch);
    // For O the five amplitudes add up to 7.972692, and c = 0.027014 brings that to 7.999706. The
    // tolerance is half a unit in the fourth decimal of the expected values.
    EXPECT_NEAR(batch->scattering_real[0], c.f0, 5e-5) << c.key;
    // The derivative of each Gaussian in s has a factor s, so the slope at zero is exactly zero
    // and needs no tolerance.
    EXPECT_EQ(batch->d_scattering_real_d_s[0], 0.0);
  }
  // With terms a·exp(-b·s²), s² = 0.25 gives about 0.0854 + 0.5687 + 0.6201 + 0.0001 + 1.0365 +
  // 0.0270 = 2.3379.
  const auto oxygen = PreparedXrayScattering::create(Keys{"O"})->evaluate(std::vector<double>{0.5});
  EXPECT_NEAR(oxygen->scattering_real[0], 2.338, 5e-4);

  EXPECT_EQ(xray_species_metadata("Cval")->z, 6);
  EXPECT_EQ(xray_species_metadata("Siva")->z, 14);
  EXPECT_EQ(xray_species_metadata("Ag1+")->z, 47);
  EXPECT_EQ(xray_species_metadata("O2-")->key, "O2-");
  EXPECT_FALSE(xray_species_metadata("o2-"));
}

TEST(ScatteringTables, LookupIsExact) {
  EXPECT_NE(xray_row("O2-"), nullptr);
  EXPECT_NE(xray_row("Fe3+"), xray_row("Fe"));
  // Near misses of real keys: charge written the other way round, wrong case, stray blanks, a
  // missing sign, a trailing newline. The lookup neither trims nor normalises, so callers must
  // pass the key exactly as tabulated.
  for (const std::string_view key : {"O-2", "o2-", "O2- ", " O", "", "Fe3", "Cval\n"}) {
    EXPECT_EQ(xray_row(key), nullptr) << key;
  }
  EXPECT_EQ(neutron_row("Fe3+"), nullptr);
  EXPECT_EQ(neutron_row("ni"), nullptr);
}

TEST(ScatteringTables, NeutronMetadata) {
  const auto o = neutron_species_metadata("O");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->b_coh_fm, 5.8037);
  // A bound coherent length can be negative, so the sign must survive table generation and lookup.
  EXPECT_EQ(neutron_row("H")->b_coh_fm, -3.7409);
  EXPECT_EQ(*neutron_row("Si")->uncertainty_fm, 0.00022);
  EXPECT_EQ(neutron_row("V")->b_coh_fm, -0.443);
  EXPECT_EQ(*neutron_row("V")->uncertainty_fm, 0.014);
  EXPECT_EQ(*neutron_row("Ni")->uncertainty_fm, 0.1);
  EXPECT_TRUE(neutron_row("Sm")->energy_dependent);
  EXPECT_EQ(*neutron_row("Sm")->uncertainty_fm, 0.05);

  const auto al = neutron_species_metadata("Al");
  EXPECT_EQ(al->z, 13);
  // An element row has no mass number even when its values come from one isotope; the alias names
  // that isotope instead.
  EXPECT_FALSE(al->mass_number);
  EXPECT_EQ(*al->alias, "Al-27");
  const auto al27 = neutron_species_metadata("Al-27");
  EXPECT_EQ(*al27->mass_number, 27);
  EXPECT_FALSE(al27->alias);
  EXPECT_FALSE(neutron_species_metadata("Ar-40")->uncertainty_fm);
  EXPECT_FALSE(neutron_species_metadata("Ag")->alias);
  EXPECT_TRUE(neutron_species_metadata("Gd")->energy_dependent);
  EXPECT_FALSE(neutron_species_metadata("Gd3+"));

  std::size_t aliases = 0;
  std::size_t energy_dependent = 0;
  std::size_t without_uncertainty = 0;
  for (const auto& row : kNeutronTable) {
    aliases += row.alias.has_value();
    energy_dependent += row.energy_dependent;
    without_uncertainty += !row.uncertainty_fm.has_value();
    // The hyphen in the key and the mass number must occur together: "Al-27" has both, "Al" has
    // neither.
    EXPECT_EQ(row.mass_number.has_value(), row.key.find('-') != std::string_view::npos) << row.key;
    if (row.alias) {
      // An element row standing for an isotope carries exactly its values.
      const NeutronTableRow* isotope = neutron_row(*row.alias);
      ASSERT_NE(isotope, nullptr);
      EXPECT_EQ(isotope->b_coh_fm, row.b_coh_fm);
      // Aliases do not chain, so a single lookup reaches the isotope row.
      EXPECT_FALSE(isotope->alias);
    }
  }
  EXPECT_EQ(aliases, 29u);
  EXPECT_EQ(energy_dependent, 13u);
  // The one row without an uncertainty is Ar-40, checked above.
  EXPECT_EQ(without_uncertainty, 1u);
}

TEST(PreparedScattering, DeduplicatesInOrderOfFirstAppearance) {
  const auto prepared = PreparedXrayScattering::create(Keys{"O", "Si", "O"});
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->unique_species_count(), 2u);
  // Pointers are compared, not contents: the prepared object refers to the table's own rows.
  EXPECT_EQ(prepared->unique_rows()[0], xray_row("O"));
  EXPECT_EQ(prepared->unique_rows()[1], xray_row("Si"));
  // Each entry is an index into unique_rows, one per input site, so the second O points back to
  // row 0.
  EXPECT_EQ(prepared->site_rows(), (std::vector<std::size_t>{0, 1, 0}));

  const std::vector<std::string> owned{"O", "Si", "O"};
  const auto from_owned = PreparedXrayScattering::create(owned);
  EXPECT_EQ(from_owned->site_rows(), prepared->site_rows());
}

TEST(PreparedScattering, PreparationErrorsTakeTheFirstFailingSite) {
  const auto xray = PreparedXrayScattering::create(Keys{"O", "Xx", "Yy"});
  ASSERT_FALSE(xray);
  // "Yy" is unknown too, but the error names only the earlier site.
  EXPECT_EQ(xray.error().message(), "unknown X-ray scattering species \"Xx\"");
  // Quotes, backslashes and newlines from the key appear escaped, so the message stays on one
  // line.
  EXPECT_EQ(PreparedXrayScattering::create(Keys{"a\"b\\c\n"}).error().message(),
            "unknown X-ray scattering species \"a\\\"b\\\\c\\n\"");
  // Gd is refused only for neutrons, where its length depends on energy; the X-ray table has no
  // such restriction.
  EXPECT_TRUE(PreparedXrayScattering::create(Keys{"Gd"}));

  const auto gd = PreparedNeutronScattering::create(Keys{"O", "Gd", "Fe3+"});
  ASSERT_FALSE(gd);
  EXPECT_EQ(gd.error().kind(), ScatteringError::Kind::EnergyDependentNeutronSpecies);
  EXPECT_EQ(gd.error().message(), "neutron species \"Gd\" requires an energy-dependent model");
  const auto ion = PreparedNeutronScattering::create(Keys{"Fe3+", "Gd"});
  EXPECT_EQ(ion.error().message(), "unknown neutron scattering species \"Fe3+\"");

  const auto empty = PreparedNeutronScattering::create(Keys{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->site_count(), 0u);
}

TEST(PreparedScattering, XrayBatchIsPointMajorWithAnalyticSlope) {
  const auto prepared = PreparedXrayScattering::create(Keys{"O", "Fe3+", "O", "Ag2+"});
  const std::vector<double> s{0.0, 0.1, 0.5, 1.7, 6.0};
  const auto batch = prepared->evaluate(s);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->point_count, 5u);
  EXPECT_EQ(batch->site_count, 4u);
  EXPECT_FALSE(batch->is_neutron);
  ASSERT_EQ(batch->scattering_real.size(), 20u);
  const double h = 1e-6;
  for (std::size_t p = 0; p < s.size(); ++p) {
    // Sites 0 and 2 are both O and share one row, so their values must agree bit for bit.
    EXPECT_EQ(batch->scattering_real[p * 4 + 0], batch->scattering_real[p * 4 + 2]);
    for (std::size_t j = 0; j < 4; ++j) {
      EXPECT_EQ(batch->scattering_imag[p * 4 + j], 0.0);
      EXPECT_EQ(batch->d_scattering_imag_d_s[p * 4 + j], 0.0);
    }
    // The end points are left out because s - h would be negative at 0 and s + h would exceed 6,
    // and evaluate rejects both.
    if (s[p] > 0.0 && s[p] < 6.0) {
      const double up = s[p] + h;
      const double down = s[p] - h;
      const auto plus = prepared->evaluate(std::vector<double>{up});
      const auto minus = prepared->evaluate(std::vector<double>{down});
      for (std::size_t j = 0; j < 4; ++j) {
        // Dividing by up - down uses the spacing left after rounding, which may differ slightly
        // from 2h.
        const double numeric = (plus->scattering_real[j] - minus->scattering_real[j]) / (up - down);
        EXPECT_NEAR(batch->d_scattering_real_d_s[p * 4 + j], numeric, 1e-6 * (1.0 + std::fabs(numeric)));
      }
    }
  }
  const XrayTableRow& o = *xray_row("O");
  // Exact equality depends on the order of addition: c is added right after the first amplitude.
  // Floating-point addition is not associative, so reordering the evaluator's sum can break this
  // check.
  EXPECT_EQ(batch->scattering_real[0], o.a[0] + o.c + o.a[1] + o.a[2] + o.a[3] + o.a[4]);
}

TEST(PreparedScattering, ScatteringVectorRange) {
  const auto xray = PreparedXrayScattering::create(Keys{"O"});
  const auto neutron = PreparedNeutronScattering::create(Keys{"O", "Si"});
  // The smallest double above 6, which shows that the X-ray limit itself is included and nothing
  // beyond it is.
  const double above_six = std::nextafter(6.0, 7.0);
  EXPECT_TRUE(xray->evaluate(std::vector<double>{6.0}));
  EXPECT_TRUE(xray->evaluate(std::vector<double>{-0.0}));
  // Neutron evaluation has no upper limit on s, and negative zero counts as zero in both
  // evaluators.
  EXPECT_TRUE(neutron->evaluate(std::vector<double>{100.0, -0.0}));
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  const auto inf = std::numeric_limits<double>::infinity();
  for (const double bad : {above_six, -0.001, nan, inf}) {
    // One bad point rejects the whole batch, although 0.1 is valid.
    const auto result = xray->evaluate(std::vector<double>{0.1, bad});
    ASSERT_FALSE(result) << bad;
    EXPECT_EQ(result.error().message(),
              "scattering vector s must be finite and non-negative, and X-ray s must not exceed 6 inverse angstrom");
  }
  for (const double bad : {-0.001, nan, inf}) EXPECT_FALSE(neutron->evaluate(std::vector<double>{bad})) << bad;
}

TEST(PreparedScattering, NeutronBatchAndEmptySites) {
  const auto neutron = PreparedNeutronScattering::create(Keys{"Na", "Cl", "Na"});
  const auto batch = neutron->evaluate(std::vector<double>{0.0, 0.7});
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->is_neutron);
  // The three site values repeat for both points because the neutron length does not depend on s;
  // hence the zero slopes below.
  EXPECT_EQ(batch->scattering_real, (std::vector<double>{3.63, 9.5792, 3.63, 3.63, 9.5792, 3.63}));
  EXPECT_EQ(batch->d_scattering_real_d_s, std::vector<double>(6, 0.0));

  const auto none = PreparedXrayScattering::create(Keys{})->evaluate(std::vector<double>{0.1, 0.2, 0.3});
  ASSERT_TRUE(none);
  // The point count is kept even though 3 points times 0 sites leaves the value arrays empty.
  EXPECT_EQ(none->point_count, 3u);
  EXPECT_EQ(none->site_count, 0u);
  EXPECT_TRUE(none->scattering_real.empty());
}

}  // namespace
}  // namespace velkarinth::crystallography
