/*
 * Checks how constraints turn a parameter set into a shorter free vector and back, with expected
 * values worked out by hand. The helpers build keys, specs and terms; most tests then create a
 * ConstraintTransform and run its pack, unpack and derivative_matrix. Constraints are resolved in
 * list order, so the order in which a test passes them is part of what it checks. Failures are
 * compared by exact message or by error kind, which also fixes which check wins when input breaks
 * several rules. The last test covers the row-major matrix-vector product on its own.
 */
#include "workflows/refinement/constraint_transform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace velkarinth::workflows {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Keys differ only in their last part, which is why the expected messages read m[o].name.
ParameterKey key(const std::string& name) { return ParameterKey::create("m", "o", name).value(); }

// Without explicit bounds a parameter is unbounded, so unpack cannot reject it for its range.
ParameterSpec spec(const std::string& name, double value, bool refine, double scale = 1.0, double lower = -kInf,
                   double upper = kInf) {
  return ParameterSpec::create(key(name), "1", value, lower, upper, scale, refine).value();
}

LinearTerm term(const std::string& source, double coefficient) {
  return LinearTerm::create(key(source), coefficient).value();
}

// B and D free (scales 0.5 and 2); A = 2B + 1; C = A − 3D; E fixed at 7.
// The spec values are consistent with the constraints.
struct Chain {
  // The order here, A to E, is also the row order of the derivative matrix and of
  // unpack_in_set_order.
  ParameterSet set = ParameterSet::create({spec("A", 3.0, true), spec("B", 1.0, true, 0.5), spec("C", -9.0, true),
                                           spec("D", 4.0, true, 2.0), spec("E", 7.0, true)})
                         .value();
  Constraint a = AffineConstraint::create(key("A"), key("B"), 2.0, 1.0).value();
  Constraint c = LinearConstraint::create(key("C"), {term("A", 1.0), term("D", -3.0)}, 0.0).value();
  Constraint e = FixedConstraint::create(key("E"), 7.0).value();
};

TEST(ConstraintTransform, ChainDerivativeMatrixEqualsCentralDifferences) {
  const Chain chain;
  // a has to come before c because C reads A.
  const auto transform = ConstraintTransform::create(chain.set, {chain.a, chain.c, chain.e});
  ASSERT_TRUE(transform) << transform.error().message();
  // A, C and E are marked for refinement too, but a constraint target is computed and so is not
  // free.
  EXPECT_EQ(transform->free_keys(), (std::vector<ParameterKey>{key("B"), key("D")}));

  const std::vector<double> free = transform->pack().value();
  // Packing divides by the scale: B gives 1 / 0.5 = 2 and D gives 4 / 2 = 2.
  EXPECT_EQ(free, (std::vector<double>{2.0, 2.0}));
  EXPECT_EQ(transform->unpack(free, false).value(), chain.set.values());

  const RowMajorMatrix matrix = transform->derivative_matrix().value();
  ASSERT_EQ(matrix.rows, 5u);
  ASSERT_EQ(matrix.columns, 2u);
  // The map is affine, so a central difference has no truncation error at any step size, and the
  // tolerance only has to cover rounding.
  const double h = 1e-3;
  for (std::size_t j = 0; j < 2; ++j) {
    std::vector<double> up = free, down = free;
    up[j] += h;
    down[j] -= h;
    const auto plus = transform->unpack_in_set_order(up, false).value();
    const auto minus = transform->unpack_in_set_order(down, false).value();
    for (std::size_t r = 0; r < 5; ++r) EXPECT_NEAR(matrix(r, j), (plus[r] - minus[r]) / (2 * h), 1e-9) << r << "," << j;
  }
  // Rows A to E, columns B and D, taken with respect to the scaled free values. A = 2B + 1 gives 2
  // × 0.5 = 1, C = A − 3D gives 1 and -3 × 2 = -6, and the fixed E gives zeros.
  EXPECT_EQ(matrix.values, (std::vector<double>{1.0, 0.0, 0.5, 0.0, 1.0, -6.0, 0.0, 2.0, 0.0, 0.0}));

  // The same constraints fail when C precedes A: the list is not sorted by dependency.
  const auto reversed = ConstraintTransform::create(chain.set, {chain.c, chain.a, chain.e});
  ASSERT_FALSE(reversed);
  EXPECT_EQ(reversed.error().message(), "constraint for m[o].C depends on unresolved source m[o].A");
}

TEST(ConstraintTransform, UnconstrainedAndFixedParameters) {
  const ParameterSet set =
      ParameterSet::create({spec("x", 3.0, true, 0.1), spec("k", 5.0, false), spec("y", -2.0, true, 4.0)}).value();
  const auto plain = ConstraintTransform::create(set, {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->free_keys(), (std::vector<ParameterKey>{key("x"), key("y")}));
  const std::vector<double> free = plain->pack().value();
  // The quotient is written out so that both sides round alike; y gives -2 / 4 = -0.5.
  EXPECT_EQ(free, (std::vector<double>{3.0 / 0.1, -0.5}));
  const ParameterValues round_trip = plain->unpack(free, false).value();
  // Dividing by 0.1 and multiplying back may round, hence a tolerance here and exact equality for
  // k.
  EXPECT_NEAR(round_trip.at(key("x")), 3.0, 1e-15);
  EXPECT_EQ(round_trip.at(key("k")), 5.0);  // neither free nor constrained: its spec value
  const RowMajorMatrix diagonal = plain->derivative_matrix().value();
  // Rows x, k, y and columns x, y: k keeps a row, all zero, although it has no column.
  EXPECT_EQ(diagonal.values, (std::vector<double>{0.1, 0.0, 0.0, 0.0, 0.0, 4.0}));

  // A parameter that is not refined may be a source; a refined target is not free.
  const auto tied = ConstraintTransform::create(set, {AffineConstraint::create(key("y"), key("k"), -1.0, 0.0).value()});
  ASSERT_TRUE(tied);
  EXPECT_EQ(tied->free_keys(), (std::vector<ParameterKey>{key("x")}));
  // The single free value belongs to x; y follows as -1 × 5 + 0 from the spec value of k.
  EXPECT_EQ(tied->unpack(std::vector<double>{1.0}, false).value().at(key("y")), -5.0);

  const auto none_free = ConstraintTransform::create(
      ParameterSet::create({spec("k", 1.0, false), spec("f", 2.0, true)}).value(),
      {FixedConstraint::create(key("f"), 3.0).value()});
  ASSERT_TRUE(none_free);
  const RowMajorMatrix empty = none_free->derivative_matrix().value();
  // Rows count all parameters, so the matrix is 2 × 0 rather than 0 × 0.
  EXPECT_EQ(empty.rows, 2u);
  EXPECT_EQ(empty.columns, 0u);
  EXPECT_TRUE(empty.values.empty());
  // The constraint value 3 replaces the spec value 2, even with an empty free vector.
  EXPECT_EQ(none_free->unpack(std::vector<double>{}, false).value().at(key("f")), 3.0);
}

TEST(ConstraintTransform, ConstructionErrorsInOrder) {
  const ParameterSet set = ParameterSet::create({spec("a", 0.0, true), spec("b", 0.0, true), spec("c", 0.0, true)}).value();
  const auto affine = [](const char* target, const char* source) {
    return Constraint(AffineConstraint::create(key(target), key(source), 1.0, 0.0).value());
  };
  struct Case {
    std::vector<Constraint> constraints;
    std::string message;
  };
  // A source that is itself a target must have been resolved earlier in the list. That rejects the
  // cycle a ← b, b ← a at its first constraint, and in the last case it names b rather than a,
  // since a is unconstrained.
  const Case cases[] = {
      {{affine("z", "a")}, "constraint target m[o].z is not a parameter"},
      // Targets are tested in a first pass, before the unknown source.
      {{affine("a", "b"), affine("a", "zz")}, "parameter m[o].a is constrained more than once"},
      {{affine("a", "zz")}, "constraint source m[o].zz is not a parameter"},
      {{affine("a", "b"), affine("b", "a")}, "constraint for m[o].a depends on unresolved source m[o].b"},
      {{Constraint(LinearConstraint::create(key("c"), {term("a", 1.0), term("b", 1.0)}, 0.0).value()), affine("b", "a")},
       "constraint for m[o].c depends on unresolved source m[o].b"},
  };
  for (const auto& c : cases) {
    const auto transform = ConstraintTransform::create(set, c.constraints);
    ASSERT_FALSE(transform) << c.message;
    EXPECT_EQ(transform.error().message(), c.message);
  }
}

// Where a call breaks two rules at once, the expected error shows which check runs first. A
// self-reference and an empty source list are both reported ahead of a NaN.
TEST(Constraints, RecordChecks) {
  EXPECT_EQ(FixedConstraint::create(key("a"), kNaN).error().message(), "constraint values and coefficients must be finite");
  EXPECT_EQ(LinearTerm::create(key("a"), kInf).error().kind(), ConstraintError::Kind::NonFiniteValue);
  EXPECT_EQ(AffineConstraint::create(key("a"), key("a"), kNaN, 0.0).error().message(),
            "constraint target m[o].a cannot be its own source");
  EXPECT_EQ(AffineConstraint::create(key("a"), key("b"), 1.0, -kInf).error().kind(), ConstraintError::Kind::NonFiniteValue);
  EXPECT_EQ(LinearConstraint::create(key("a"), {}, kNaN).error().message(), "linear constraints require at least one source");
  EXPECT_EQ(LinearConstraint::create(key("a"), {term("b", 1.0)}, kNaN).error().kind(), ConstraintError::Kind::NonFiniteValue);
  EXPECT_EQ(LinearConstraint::create(key("a"), {term("b", 1.0), term("a", 2.0)}, 0.0).error().message(),
            "constraint target m[o].a cannot be its own source");
  EXPECT_EQ(LinearConstraint::create(key("a"), {term("b", 1.0), term("c", 1.0), term("b", 2.0)}, 0.0).error().message(),
            "linear constraint repeats source m[o].b");

  const Constraint fixed = FixedConstraint::create(key("a"), 1.0).value();
  const Constraint linear = LinearConstraint::create(key("c"), {term("b", 1.0)}, 0.0).value();
  EXPECT_EQ(constraint_kind_name(fixed), "fixed");
  EXPECT_EQ(constraint_kind_name(Constraint(AffineConstraint::create(key("a"), key("b"), 1.0, 0.0).value())), "affine");
  EXPECT_EQ(constraint_kind_name(linear), "linear");
  EXPECT_EQ(constraint_target(linear), key("c"));
  // Equality covers the value as well as the target and the kind.
  EXPECT_NE(fixed, Constraint(FixedConstraint::create(key("a"), 2.0).value()));
}

TEST(ConstraintTransform, UnpackAndPackErrors) {
  const ParameterSet set = ParameterSet::create({spec("x", 1.0, true, 1.0, 0.0, 10.0), spec("y", 1.0, true, 1.0, 0.0, 10.0),
                                                 spec("t", 2.0, true, 1.0, 0.0, 10.0)})
                               .value();
  // t = 2x with all bounds [0, 10], so an x above 5 is valid itself but pushes t out of range. The
  // free vector is (x, y).
  const auto transform =
      ConstraintTransform::create(set, {AffineConstraint::create(key("t"), key("x"), 2.0, 0.0).value()}).value();

  const auto short_vector = transform.unpack(std::vector<double>{1.0}, false);
  ASSERT_FALSE(short_vector);
  EXPECT_EQ(short_vector.error().message(), "free vector length 1 does not match expected length 2");
  // Clamping does not rescue NaN; the finite check applies with it switched on too.
  EXPECT_EQ(transform.unpack(std::vector<double>{1.0, kNaN}, true).error().message(),
            "free parameter values must be finite");

  EXPECT_EQ(transform.unpack(std::vector<double>{1.0, 12.0}, false).error().message(),
            "expanded value 12 for m[o].y lies outside its bounds");
  const ParameterValues clamped = transform.unpack(std::vector<double>{1.0, 12.0}, true).value();
  EXPECT_EQ(clamped.at(key("y")), 10.0);
  // Clamping never moves a constraint target back into its bounds.
  EXPECT_EQ(transform.unpack(std::vector<double>{6.0, 1.0}, true).error().message(),
            "expanded value 12 for m[o].t lies outside its bounds");
  // The first failing parameter in set order is reported.
  EXPECT_EQ(transform.unpack(std::vector<double>{-1.0, -2.0}, false).error().message(),
            "expanded value -1 for m[o].x lies outside its bounds");

  EXPECT_EQ(transform.pack_values({{key("x"), 1.0}, {key("t"), 3.0}}).error().message(),
            "missing value for free parameter m[o].y");
  // Keys that are not free parameters are ignored, even unknown ones, and the result follows the
  // free order.
  EXPECT_EQ(transform.pack_values({{key("x"), 1.0}, {key("y"), 2.0}, {key("zz"), 3.0}}).value(),
            (std::vector<double>{1.0, 2.0}));
  // Value and scale are each finite, but 1e300 / 1e-300 overflows to infinity, so both packing
  // calls must test the quotient.
  const auto tiny_scale = ConstraintTransform::create(
      ParameterSet::create({spec("s", 1e300, true, 1e-300)}).value(), {});
  EXPECT_EQ(tiny_scale->pack().error().message(), "free parameter values must be finite");
  EXPECT_EQ(tiny_scale->pack_values({{key("s"), 1e300}}).error().kind(), ConstraintError::Kind::NonFiniteFreeValue);
}

TEST(RowMajorProduct, CompleteRowsAndShortVectors) {
  const std::vector<double> values = {1, 2, 3, 4, 5, 6, 7};  // two complete rows of three, one value left over
  // 1 × 1 + 2 × 10 = 21 and 4 × 1 + 5 × 10 = 54: a short vector drops the last column, and the
  // leftover 7 forms no row.
  EXPECT_EQ(row_major_product(values, 3, std::vector<double>{1.0, 10.0}), (std::vector<double>{21.0, 54.0}));
  // The surplus 100 has no column to meet, which leaves 1 + 2 + 3 = 6 and 4 + 5 + 6 = 15.
  EXPECT_EQ(row_major_product(values, 3, std::vector<double>{1.0, 1.0, 1.0, 100.0}), (std::vector<double>{6.0, 15.0}));
  const std::vector<double> empty_vector_result = row_major_product(values, 3, std::vector<double>{});
  ASSERT_EQ(empty_vector_result.size(), 2u);
  // Needs signbit because 0.0 == -0.0 would let a comparison pass for either sign.
  EXPECT_TRUE(std::signbit(empty_vector_result[0]));  // a row without terms is -0
  // Two values cannot fill a row of three, so there is no row at all.
  EXPECT_TRUE(row_major_product(std::vector<double>{1.0, 2.0}, 3, std::vector<double>{1.0}).empty());
}

}  // namespace
}  // namespace velkarinth::workflows
