// The solver and the inversion work on contiguous copies; their results are
// the same bits as the elimination written plainly on rows of vectors, as
// the algorithm states it, for regular, singular and non-finite input.
#include "engine/linear_algebra.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace kinfit::test {
namespace {

// Gaussian elimination without pivoting into a zero-filled matrix of
// normalised pivot rows, then back substitution from the last column.
std::vector<double> PlainSolve(Matrix A, Vector b) {
    const std::size_t n = A.size();
    Matrix U(n, Vector(n, 0.0));
    for (std::size_t k = 0; k + 1 < n; ++k) {
        for (std::size_t j = k + 1; j < n; ++j) U[k][j] = A[k][j] / A[k][k];
        b[k] = b[k] / A[k][k];
        for (std::size_t i = k + 1; i < n; ++i) {
            for (std::size_t j = k + 1; j < n; ++j) A[i][j] = A[i][j] - U[k][j] * A[i][k];
            b[i] = b[i] - A[i][k] * b[k];
        }
    }
    b[n - 1] = b[n - 1] / A[n - 1][n - 1];
    std::vector<double> x(n);
    for (std::size_t i = n; i-- > 0;) {
        x[i] = b[i];
        for (std::size_t j = n - 1; j > i; --j) x[i] = x[i] - U[i][j] * x[j];
    }
    return x;
}

// Gauss–Jordan on A and the identity side by side, every row operation over
// all n columns.
Matrix PlainInverse(Matrix A) {
    const std::size_t n = A.size();
    Matrix I(n, Vector(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) I[i][i] = 1.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double p = A[k][k];
        for (std::size_t j = 0; j < n; ++j) {
            A[k][j] = A[k][j] / p;
            I[k][j] = I[k][j] / p;
        }
        for (std::size_t i = k + 1; i < n; ++i) {
            const double f = A[i][k];
            for (std::size_t j = 0; j < n; ++j) {
                A[i][j] = A[i][j] - f * A[k][j];
                I[i][j] = I[i][j] - f * I[k][j];
            }
        }
    }
    for (std::size_t k = n; k-- > 1;)
        for (std::size_t j = k; j-- > 0;) {
            const double f = A[j][k];
            for (std::size_t c = 0; c < n; ++c) {
                A[j][c] = A[j][c] - f * A[k][c];
                I[j][c] = I[j][c] - f * I[k][c];
            }
        }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) A[i][j] = I[i][j];
    return A;
}

bool SameBits(const double *a, const double *b, std::size_t n) {
    return std::memcmp(a, b, n * sizeof(double)) == 0;
}

// Matrices of every kind the driver can hand over: random and symmetric
// positive definite ones of many sizes, rows longer than n, a zero pivot,
// infinities, NaN and signed zeros.
struct Case {
    Matrix A;
    Vector b;
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    uint64_t state = 88172645463325252ull;
    const auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5;
    };
    for (std::size_t n : {1, 2, 3, 5, 8, 13, 20, 33, 64}) {
        Case general{Matrix(n, Vector(n)), Vector(n)};
        Case spd{Matrix(n, Vector(n, 0.0)), Vector(n)};
        Matrix g(n, Vector(n));
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                general.A[i][j] = next() * (i == j ? 10.0 : 1.0);
                g[i][j] = next();
            }
            general.b[i] = next();
            spd.b[i] = next();
        }
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) {
                for (std::size_t k = 0; k < n; ++k) spd.A[i][j] += g[k][i] * g[k][j];
                if (i == j) spd.A[i][j] += 1.0;
            }
        cases.push_back(general);
        cases.push_back(spd);
    }
    Case longer = cases[6];
    for (Vector &row : longer.A) row.push_back(1e300);
    longer.b.push_back(-7.0);
    cases.push_back(longer);
    cases.push_back({{{0.0, 1.0}, {1.0, 0.0}}, {1.0, 2.0}});
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    cases.push_back({{{2.0, inf, 0.0}, {1.0, 3.0, -0.0}, {0.0, 1.0, 4.0}}, {1.0, -0.0, 2.0}});
    cases.push_back({{{2.0, 1.0, 0.0}, {nan, 3.0, 1.0}, {0.0, 1.0, 4.0}}, {1.0, 0.0, 2.0}});
    cases.push_back({{{-0.0, 0.0}, {0.0, -0.0}}, {-0.0, 0.0}});
    return cases;
}

TEST(ContiguousLinearAlgebraTest, SolveGivesThePlainEliminationBitForBit) {
    for (const Case &c : Cases()) {
        const Matrix A = c.A;
        const Vector b = c.b;
        const std::unique_ptr<double[]> x = SolveLinearSystem(A, b);
        const std::vector<double> expected = PlainSolve(c.A, c.b);
        EXPECT_TRUE(SameBits(x.get(), expected.data(), expected.size())) << "n = " << A.size();
        // The caller's system is untouched.
        for (std::size_t i = 0; i < A.size(); ++i)
            EXPECT_TRUE(SameBits(A[i].data(), c.A[i].data(), A[i].size()));
        EXPECT_TRUE(SameBits(b.data(), c.b.data(), b.size()));
    }
}

TEST(ContiguousLinearAlgebraTest, InverseGivesThePlainGaussJordanBitForBit) {
    for (const Case &c : Cases()) {
        Matrix A = c.A;
        InvertMatrix(A);
        const Matrix expected = PlainInverse(c.A);
        for (std::size_t i = 0; i < A.size(); ++i)
            EXPECT_TRUE(SameBits(A[i].data(), expected[i].data(), A[i].size()))
                << "n = " << A.size() << ", row " << i;
    }
}

}  // namespace
}  // namespace kinfit::test
