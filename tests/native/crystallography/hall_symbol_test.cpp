#include "crystallography/hall_symbol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>

#include "crystallography/space_group_database.hpp"

namespace velkarinth::crystallography {
namespace {

// An operation with its translation in twelfths, reduced into [0, 12).
using TwelfthsOperation = std::tuple<IntegerRotation, std::array<int, 3>>;

std::array<int, 3> to_twelfths(const std::array<double, 3>& t) {
  std::array<int, 3> out{};
  for (int i = 0; i < 3; ++i) {
    const double x = t[i] * 12.0;
    const double n = std::round(x);
    EXPECT_NEAR(x, n, 1e-8);
    out[i] = ((static_cast<int>(n) % 12) + 12) % 12;
  }
  return out;
}

std::set<TwelfthsOperation> expanded(const HallSymbol& symbol) {
  std::set<TwelfthsOperation> ops;
  for (const auto& c : symbol.lattice_points)
    for (const auto& op : symbol.operations)
      ops.emplace(op.rotation, to_twelfths({op.translation[0] + c[0], op.translation[1] + c[1],
                                           op.translation[2] + c[2]}));
  return ops;
}

// Every listed Hall symbol parses into lattice points × operations that list
// each operation of its group once, identity and zero lattice point first
// (tests/python/test_space_group_table.py compares the sets with spglib's).
TEST(HallSymbol, EveryListedSymbolListsEachOperationOnce) {
  for (const auto& entry : kHallSettings) {
    const auto parsed = parse_hall_symbol(entry.hall_symbol);
    ASSERT_TRUE(parsed) << entry.hall_number << " " << entry.hall_symbol;
    EXPECT_EQ(expanded(*parsed).size(), parsed->lattice_points.size() * parsed->operations.size())
        << entry.hall_number << " " << entry.hall_symbol;
    ASSERT_FALSE(parsed->operations.empty());
    EXPECT_EQ(parsed->operations.front().rotation, (IntegerRotation{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}));
    EXPECT_EQ(to_twelfths(parsed->operations.front().translation), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(parsed->lattice_points.front(), (std::array<double, 3>{0, 0, 0}));
  }
}

TEST(HallSymbol, WrittenFormsOfOneSymbol) {
  // '=' for the double prime, lower-case lattice, extra blanks, an explicit
  // default axis, a zero origin shift.
  const auto reference = parse_hall_symbol("-R 3 2\"");
  ASSERT_TRUE(reference);
  for (const char* text : {"-R 3 2=", "-r 3 2\"", "  -R   3  2\"  ", "-R 3z 2\"", "-R 3 2\" (0 0 0)", "-R 3 2\" (0,0,12)"}) {
    const auto parsed = parse_hall_symbol(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(expanded(*parsed), expanded(*reference)) << text;
  }
  // P 21/c written with a screw digit instead of the letter b.
  const auto screw = parse_hall_symbol("-P 2y1c");
  const auto letters = parse_hall_symbol("-P 2ybc");
  ASSERT_TRUE(screw && letters);
  EXPECT_EQ(expanded(*screw), expanded(*letters));
}

TEST(HallSymbol, HandDerivedOperations) {
  // P 61 2 (0 0 -1), P 61 22: the six-fold screw gives (x - y, x, z + 1/6).
  const auto p6122 = parse_hall_symbol("P 61 2 (0 0 -1)");
  ASSERT_TRUE(p6122);
  EXPECT_EQ(p6122->operations.size(), 12u);
  EXPECT_TRUE(expanded(*p6122).contains({IntegerRotation{{{1, -1, 0}, {1, 0, 0}, {0, 0, 1}}}, {0, 0, 2}}));
  // I centring: two lattice points; 4_1 about z in I 41: (-y, x + 1/2, z + 1/4).
  const auto i41 = parse_hall_symbol("I 4bw");
  ASSERT_TRUE(i41);
  EXPECT_EQ(i41->lattice_points.size(), 2u);
  EXPECT_TRUE(expanded(*i41).contains({IntegerRotation{{{0, -1, 0}, {1, 0, 0}, {0, 0, 1}}}, {0, 6, 3}}));
  // R centring: (2/3, 1/3, 1/3) and (1/3, 2/3, 2/3).
  const auto r3 = parse_hall_symbol("R 3");
  ASSERT_TRUE(r3);
  ASSERT_EQ(r3->lattice_points.size(), 3u);
  EXPECT_EQ(to_twelfths(r3->lattice_points[1]), (std::array<int, 3>{8, 4, 4}));
  EXPECT_EQ(to_twelfths(r3->lattice_points[2]), (std::array<int, 3>{4, 8, 8}));
}

// The change of basis in x, y, z: V·x = P·x + p for every point.
TEST(HallSymbol, ChangeOfBasisOperators) {
  const struct {
    const char* transformed;
    const char* listed;
  } same[] = {
      {"P 31 2c (x,y,z+1/12)", "P 31 2c (0 0 1)"},
      {"P 31 2c (x, y, 1/12 + z)", "P 31 2c (0 0 1)"},
      {"P 2 2 (z,x,y)", "P 2 2"},
      {"P 2 2 (x,y,z)", "P 2 2"},
      // Monoclinic cell choices: C-centred (b1) to body-centred (b3).
      {"C 2y (x,y,x+z)", "I 2y"},
      // Obverse hexagonal axes to rhombohedral axes.
      {"R 3 (x+z,-x+y+z,-y+z)", "P 3*"},
      {"-R 3 2\" (x+z,-x+y+z,-y+z)", "-P 3* 2"},
      {"-R 3 2=c (X+Z,-X+Y+Z,-Y+Z)", "-P 3* 2n"},
  };
  for (const auto& c : same) {
    const auto transformed = parse_hall_symbol(c.transformed);
    const auto listed = parse_hall_symbol(c.listed);
    ASSERT_TRUE(transformed) << c.transformed;
    ASSERT_TRUE(listed) << c.listed;
    EXPECT_EQ(expanded(*transformed), expanded(*listed)) << c.transformed;
  }
  // Halving a: (1/2, 0, 0) becomes a centring translation.
  const auto halved = parse_hall_symbol("P 2y (x/2,y,z)");
  EXPECT_FALSE(halved);  // "x/2" is no term: coefficients come first
  const auto half_a = parse_hall_symbol("P 2y (1/2x,y,z)");
  ASSERT_TRUE(half_a);
  ASSERT_EQ(half_a->lattice_points.size(), 2u);
  EXPECT_EQ(to_twelfths(half_a->lattice_points[1]), (std::array<int, 3>{6, 0, 0}));
  for (const char* text : {
           "P 1 (2x,y,z)",      // (1/2, 0, 0) would have to be a translation of P 1
           "P 4 (x,2y,z)",      // the four-fold would not stay an integer matrix
           "P 1 (x,y,x)",       // singular
           "P 1 (x,y)",         // two rows
           "P 1 (x,y,z,x)",     // four rows
           "P 1 (x,y,z w)",     // an unknown symbol
           "P 1 (x,y,z+)",      // a sign without a term
           "P 1 (x,y,z 1/4)",   // terms without a sign between
           "P 1 (x,y,z+1/0)",   // zero denominator
       }) {
    EXPECT_FALSE(parse_hall_symbol(text)) << text;
  }
}

TEST(HallSymbol, RefusedTexts) {
  for (const char* text : {
           "",             // nothing
           "P",            // no matrix symbol
           "Q 1",          // unknown lattice symbol
           "PP 1",         // lattice symbol of two letters
           "P 5",          // no five-fold rotation
           "P 2q",         // unknown letter
           "P 2xy",        // two axes
           "P 2aa",        // a repeated translation
           "P 33",         // screw digit not below the order
           "P 4 4",        // a second four-fold has no default axis
           "P 4*",         // '*' is three-fold only
           "P 3'",         // face diagonals are two-fold only
           "P 2 2 2 2 2",  // five matrix symbols
           "P 1c",         // a pure translation outside the lattice
           "P 2 2c 2",     // inconsistent translations: (0, 0, 1/2) as a pure translation
           "A 4",          // the four-fold maps the A centring onto B
           "P 6 4x",       // generates an infinite rotation group
           "P 2 (0 0)",    // origin shift of two numbers
           "P 2 (0 0 1",   // unclosed parenthesis
           "P 2 (0 0 x)",  // not a number
       }) {
    EXPECT_FALSE(parse_hall_symbol(text)) << '"' << text << '"';
  }
}

}  // namespace
}  // namespace velkarinth::crystallography
