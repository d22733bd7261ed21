// The solve of the damped normal equations and the inversion behind the
// standard errors: exact results where the arithmetic is exact, rounding-level
// agreement on well-conditioned random systems, and the non-finite results of
// a zero pivot, which neither function avoids.
#include "engine/linear_algebra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <random>

#include "support/test_support.h"

namespace kinfit {
namespace {

using test::SameBits;

// Checks SolveLinearSystem and InvertMatrix against answers found independently of them. Where the
// expected value can be reproduced operation by operation, the tests compare bits or exact values,
// so they also pin the order of the elimination steps and the use of division. For random systems,
// RandomSpd supplies matrices with a known lower eigenvalue bound, ConditionBound turns each
// matrix into a tolerance, and Multiply and Norm measure the error. Solve adapts the returned
// array to a Vector for nearly all the solver tests. The last test ties the two functions together
// by solving for the columns of the inverse. Generators are seeded with constants, so a failure
// repeats.
constexpr double kEpsilon = std::numeric_limits<double>::epsilon();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A = aᵀa + I with the entries of a uniform in [−1, 1]: symmetric positive
// definite with every eigenvalue at least 1.
Matrix RandomSpd(std::size_t n, std::mt19937 &rng) {
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    Matrix a(n, Vector(n));
    for (Vector &row : a)
        for (double &v : row) v = entry(rng);
    Matrix A(n, Vector(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) {
            // Starting the diagonal sums at 1 adds the identity, which lifts each eigenvalue of
            // aᵀa, none of them negative, to at least 1. ConditionBound relies on this.
            double sum = i == j ? 1.0 : 0.0;
            for (std::size_t k = 0; k < n; ++k) sum += a[k][i] * a[k][j];
            A[i][j] = sum;
        }
    }
    return A;
}

// An upper bound of the condition number of RandomSpd's matrices: the largest
// absolute row sum bounds the largest eigenvalue, the smallest is at least 1.
double ConditionBound(const Matrix &A) {
    // A condition number is never below 1, so 1 is a valid floor and also the result for an empty
    // matrix.
    double bound = 1.0;
    for (const Vector &row : A) {
        double sum = 0.0;
        for (double v : row) sum += std::fabs(v);
        bound = std::fmax(bound, sum);
    }
    return bound;
}

// The row count of A sets the length of the result and the length of x sets how many columns are
// read, so each row needs at least x.size() entries.
Vector Multiply(const Matrix &A, const Vector &x) {
    Vector y(A.size(), 0.0);
    for (std::size_t i = 0; i < A.size(); ++i)
        for (std::size_t j = 0; j < x.size(); ++j) y[i] += A[i][j] * x[j];
    return y;
}

double Norm(const Vector &v) {
    double sum = 0.0;
    for (double x : v) sum += x * x;
    return std::sqrt(sum);
}

// The solver's array carries no length of its own, so the row count of A supplies it. The values
// are copied out before the unique_ptr frees the array on return.
Vector Solve(const Matrix &A, const Vector &b) {
    const std::unique_ptr<double[]> x = SolveLinearSystem(A, b);
    return Vector(x.get(), x.get() + A.size());
}

// Sizes of the random round trips: every small system a fit produces, and a
// few of the size of many curves with local parameters.
const std::size_t kRandomSizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 33, 64, 128};

// ---------------------------------------------------------------------------
// SolveLinearSystem

TEST(SolveLinearSystem, SingleEquationIsOneDivision) {
    // The third pair overflows: 1e10 / 1e-300 would be 1e310, beyond the range of a double, so the
    // expected value is infinity and the solver has to return it too.
    const std::pair<double, double> cases[] = {{3.0, 1.0}, {-0.7, 5.0}, {1e-300, 1e10}, {0.1, 0.3}};
    for (const auto &[a, b] : cases) {
        const Vector x = Solve({{a}}, {b});
        EXPECT_TRUE(SameBits(b / a, x[0])) << "a = " << a << " b = " << b << " x = " << x[0];
    }
}

TEST(SolveLinearSystem, DiagonalSystemDividesEachRowByItsPivot) {
    // Divisions, not products with a reciprocal: each of these quotients
    // differs from b · (1/a).
    const Matrix A = {{3.0, 0.0, 0.0}, {0.0, 0.1, 0.0}, {0.0, 0.0, -7.0}};
    const Vector b = {5.0, 0.7, 1.1};
    // Guards the choice of inputs. If a quotient happened to equal the product with the
    // reciprocal, the comparison below would pass for either way of computing it.
    for (std::size_t i = 0; i < 3; ++i) ASSERT_NE(b[i] / A[i][i], b[i] * (1.0 / A[i][i]));
    const Vector x = Solve(A, b);
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_TRUE(SameBits(b[i] / A[i][i], x[i])) << "row " << i << ": " << x[i];
}

TEST(SolveLinearSystem, DyadicSystemSolvesExactly) {
    // A = L·U with dyadic factors: every step of the elimination is exact.
    const Matrix A = {{2.0, 4.0, 2.0}, {1.0, 6.0, 9.0}, {2.0, 5.0, 6.0}};
    const Vector b = {0.0, 16.0, 10.0};
    // By hand: dividing row 0 by 2 gives (1, 2, 1 | 0), which leaves (4, 8 | 16) and (1, 4 | 10)
    // below. Dividing by 4 gives (1, 2 | 4) and leaves 2·x2 = 6. So x2 = 3, x1 = 4 − 2·3 = −2 and
    // x0 = 0 − 1·3 − 2·(−2) = 1.
    const Vector x = Solve(A, b);
    EXPECT_EQ(1.0, x[0]);
    EXPECT_EQ(-2.0, x[1]);
    EXPECT_EQ(3.0, x[2]);
}

TEST(SolveLinearSystem, TwoByTwoFollowsTheEliminationOrderBitForBit) {
    // Normalise the pivot row by division, eliminate below, divide the last
    // right-hand side, substitute back.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> entry(0.5, 2.0);
    for (int trial = 0; trial < 50; ++trial) {
        const double a = entry(rng), b = entry(rng), c = entry(rng), d = entry(rng) + 3.0;
        const double e = entry(rng), f = entry(rng);
        // From here to x0 the grouping matters, not just the algebra: b·c/a, for example, can
        // round differently from (b/a)·c, and the comparison is by bits. Regrouping these lines
        // would change what the test demands of the solver.
        const double u = b / a;
        const double e1 = e / a;
        const double d1 = d - u * c;
        const double f1 = (f - c * e1) / d1;
        const double x0 = e1 - u * f1;
        const Vector x = Solve({{a, b}, {c, d}}, {e, f});
        EXPECT_TRUE(SameBits(x0, x[0])) << "expected: " << x0 << " actual: " << x[0];
        EXPECT_TRUE(SameBits(f1, x[1])) << "expected: " << f1 << " actual: " << x[1];
    }
}

TEST(SolveLinearSystem, BackSubstitutionRunsFromTheLastColumnTowardsTheDiagonal) {
    // An upper triangular system: the elimination changes nothing below the
    // diagonal, and x0 = (b0/a00 − u02·x2) − u01·x1 in this order.
    std::mt19937 rng(9);
    std::uniform_real_distribution<double> entry(0.5, 2.0);
    int orderMattered = 0;
    for (int trial = 0; trial < 50; ++trial) {
        // Elements of a braced list are evaluated left to right, so the draws fill the matrix row
        // by row in a fixed order.
        const Matrix A = {{entry(rng), entry(rng), entry(rng)},
                          {0.0, entry(rng), entry(rng)},
                          {0.0, 0.0, entry(rng)}};
        const Vector b = {entry(rng), entry(rng), entry(rng)};
        const double u01 = A[0][1] / A[0][0], u02 = A[0][2] / A[0][0], u12 = A[1][2] / A[1][1];
        const double x2 = b[2] / A[2][2];
        const double x1 = b[1] / A[1][1] - u12 * x2;
        const double x0 = b[0] / A[0][0] - u02 * x2 - u01 * x1;
        // Counts the trials in which subtracting in the opposite order rounds to a different x0.
        // Only those trials can tell the two orders apart.
        orderMattered += x0 != b[0] / A[0][0] - u01 * x1 - u02 * x2;
        const Vector x = Solve(A, b);
        EXPECT_TRUE(SameBits(x0, x[0])) << "expected: " << x0 << " actual: " << x[0];
        EXPECT_TRUE(SameBits(x1, x[1])) << "expected: " << x1 << " actual: " << x[1];
        EXPECT_TRUE(SameBits(x2, x[2])) << "expected: " << x2 << " actual: " << x[2];
    }
    // Without at least one such trial, the bit comparisons above would hold for either order and
    // prove nothing about it.
    EXPECT_GT(orderMattered, 0);
}

// With the steps of the two-by-two test, u = 1/0 and e1 = 1/0 are infinite, d1 = 0 − ∞ = −∞, f1 =
// −∞/−∞ is NaN, and x0 becomes NaN through f1. A row exchange would give the finite answer (2, 1).
TEST(SolveLinearSystem, ZeroLeadingPivotGivesNonFiniteValues) {
    // Invertible, but only with a row exchange, which never happens.
    const Vector x = Solve({{0.0, 1.0}, {1.0, 0.0}}, {1.0, 2.0});
    EXPECT_FALSE(std::isfinite(x[0])) << x[0];
    EXPECT_FALSE(std::isfinite(x[1])) << x[1];
}

TEST(SolveLinearSystem, LeavesTheCallersSystemUnchanged) {
    std::mt19937 rng(11);
    const Matrix original = RandomSpd(6, rng);
    const Vector originalB = {1.0, -2.0, 3.0, -4.0, 5.0, -6.0};
    // The solver gets separate copies, because comparing its arguments with themselves could not
    // reveal an elimination done in place.
    const Matrix A = original;
    const Vector b = originalB;
    (void)Solve(A, b);
    for (std::size_t i = 0; i < A.size(); ++i) {
        EXPECT_TRUE(SameBits(originalB[i], b[i])) << "b[" << i << "]";
        for (std::size_t j = 0; j < A.size(); ++j)
            EXPECT_TRUE(SameBits(original[i][j], A[i][j])) << "A[" << i << "][" << j << "]";
    }
}

TEST(SolveLinearSystem, IgnoresEntriesBeyondTheRowCount) {
    std::mt19937 rng(13);
    const Matrix A = RandomSpd(4, rng);
    const Vector b = {0.5, 1.5, -2.5, 3.5};
    Matrix wideA = A;
    // Rows now have 7 entries but there are still 4 of them, so the system size must come from the
    // row count. A NaN that entered the arithmetic would spread into the results and break the bit
    // comparison.
    for (Vector &row : wideA) row.insert(row.end(), {kNaN, 1e300, -7.0});
    Vector longB = b;
    longB.insert(longB.end(), {kNaN, 2.0});
    const Vector x = Solve(A, b);
    const std::unique_ptr<double[]> wide = SolveLinearSystem(wideA, longB);
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_TRUE(SameBits(x[i], wide[i])) << "x[" << i << "]: " << x[i] << " vs " << wide[i];
}

TEST(SolveLinearSystem, RandomPositiveDefiniteSystemsRoundTrip) {
    std::mt19937 rng(20240601);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    for (const std::size_t n : kRandomSizes) {
        for (int trial = 0; trial < 5; ++trial) {
            const Matrix A = RandomSpd(n, rng);
            Vector expected(n);
            for (double &v : expected) v = entry(rng);
            const Vector b = Multiply(A, expected);
            const Vector x = Solve(A, b);

            Vector error(n);
            for (std::size_t i = 0; i < n; ++i) error[i] = x[i] - expected[i];
            const double relative = Norm(error) / Norm(expected);
            // The tolerance grows with the size and the conditioning. For n = 1 and A = 1.25 it is
            // 10 · 1 · 2.2e-16 · 1.25, about 2.8e-15. It also has to absorb the rounding in b,
            // which Multiply computes from the expected solution.
            const double bound = 10.0 * static_cast<double>(n) * kEpsilon * ConditionBound(A);
            EXPECT_LE(relative, bound) << "n = " << n << " trial " << trial;

            // Backward error: the residual is at rounding level of A·x.
            const Vector Ax = Multiply(A, x);
            Vector residual(n);
            for (std::size_t i = 0; i < n; ++i) residual[i] = Ax[i] - b[i];
            EXPECT_LE(Norm(residual),
                      10.0 * static_cast<double>(n) * kEpsilon * Norm(b) * ConditionBound(A))
                << "n = " << n << " trial " << trial;
        }
    }
}

// ---------------------------------------------------------------------------
// InvertMatrix

TEST(InvertMatrix, EmptyMatrixStaysEmpty) {
    Matrix A;
    InvertMatrix(A);
    EXPECT_TRUE(A.empty());
}

TEST(InvertMatrix, SingleEntryBecomesItsReciprocal) {
    // Unlike the solver's case with 1e-300, the reciprocal here is about 1e300 and still finite.
    for (const double a : {3.0, -0.1, 1e-300, 7.0}) {
        Matrix A = {{a}};
        InvertMatrix(A);
        EXPECT_TRUE(SameBits(1.0 / a, A[0][0])) << "a = " << a << ": " << A[0][0];
    }
}

TEST(InvertMatrix, DiagonalEntriesBecomeReciprocalsAndTheRestStaysZero) {
    const Vector diagonal = {3.0, -0.1, 7.0, 0.25};
    Matrix A(4, Vector(4, 0.0));
    for (std::size_t i = 0; i < 4; ++i) A[i][i] = diagonal[i];
    InvertMatrix(A);
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j) {
            const double expected = i == j ? 1.0 / diagonal[i] : 0.0;
            // Compared by value, not by bits: a zero divided by the negative pivot −0.1 is −0,
            // which equals 0 but has a different sign bit.
            EXPECT_EQ(expected, A[i][j]) << "A[" << i << "][" << j << "]";
        }
}

TEST(InvertMatrix, DyadicInverseIsExact) {
    // Determinant 16 and dyadic steps: the inverse is adj(A)/16 exactly.
    Matrix A = {{2.0, 4.0, 2.0}, {1.0, 6.0, 9.0}, {2.0, 5.0, 6.0}};
    // Sixteenths are exact in binary, so exact comparison is fair. As a check, row 0 of A times
    // column 0 is (2·(−9) + 4·12 + 2·(−7))/16 = 16/16 = 1.
    const Matrix expected = {{-9.0 / 16, -14.0 / 16, 24.0 / 16},
                             {12.0 / 16, 8.0 / 16, -16.0 / 16},
                             {-7.0 / 16, -2.0 / 16, 8.0 / 16}};
    InvertMatrix(A);
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j)
            EXPECT_EQ(expected[i][j], A[i][j]) << "A[" << i << "][" << j << "]";
}

// This matrix is its own inverse, so finite entries would show that rows had been exchanged. None
// of the four entries may be finite.
TEST(InvertMatrix, ZeroLeadingPivotGivesNonFiniteEntries) {
    Matrix A = {{0.0, 1.0}, {1.0, 0.0}};
    InvertMatrix(A);
    for (std::size_t i = 0; i < 2; ++i)
        for (std::size_t j = 0; j < 2; ++j)
            EXPECT_FALSE(std::isfinite(A[i][j])) << "A[" << i << "][" << j << "] = " << A[i][j];
}

TEST(InvertMatrix, LeavesEntriesBeyondTheRowCountUntouched) {
    std::mt19937 rng(17);
    const Matrix square = RandomSpd(3, rng);
    Matrix wide = square;
    for (Vector &row : wide) row.insert(row.end(), {kNaN, -5.0});
    Matrix inverse = square;
    InvertMatrix(inverse);
    InvertMatrix(wide);
    for (std::size_t i = 0; i < 3; ++i) {
        // Stops the test if a row was resized, since indices 3 and 4 are read below.
        ASSERT_EQ(5u, wide[i].size());
        for (std::size_t j = 0; j < 3; ++j) EXPECT_TRUE(SameBits(inverse[i][j], wide[i][j]));
        // NaN compares unequal to itself, so an equality check could not confirm that it is still
        // there.
        EXPECT_TRUE(std::isnan(wide[i][3]));
        EXPECT_EQ(-5.0, wide[i][4]);
    }
}

TEST(InvertMatrix, RandomPositiveDefiniteMatricesInvert) {
    std::mt19937 rng(20240602);
    for (const std::size_t n : kRandomSizes) {
        for (int trial = 0; trial < 3; ++trial) {
            const Matrix A = RandomSpd(n, rng);
            // The inversion overwrites its argument, while A itself is still needed for the
            // product, the bound and the solves below.
            Matrix inverse = A;
            InvertMatrix(inverse);
            const double bound = 10.0 * static_cast<double>(n) * kEpsilon * ConditionBound(A);
            double worst = 0.0;
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t j = 0; j < n; ++j) {
                    double product = 0.0;
                    for (std::size_t k = 0; k < n; ++k) product += A[i][k] * inverse[k][j];
                    worst = std::fmax(worst, std::fabs(product - (i == j ? 1.0 : 0.0)));
                }
            EXPECT_LE(worst, bound) << "A·A⁻¹ − I, n = " << n << " trial " << trial;

            // Each column of the inverse solves A·x = e_j.
            for (std::size_t j = 0; j < n; ++j) {
                Vector unit(n, 0.0);
                unit[j] = 1.0;
                const Vector column = Solve(A, unit);
                for (std::size_t i = 0; i < n; ++i)
                    EXPECT_TRUE(test::IsClose(column[i], inverse[i][j], bound))
                        << "n = " << n << " entry " << i << "," << j;
            }
        }
    }
}

}  // namespace
}  // namespace kinfit
