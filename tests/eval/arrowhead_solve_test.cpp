// The block-arrowhead solve against the dense elimination and inversion it
// replaces, on random positive definite systems of that structure, and the
// layout a model's own reduction gives.
#include "eval/arrowhead_solve.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/linear_algebra.h"
#include "onesite/standard_fitting.h"

namespace {

using kinfit::Matrix;
using kinfit::Vector;
using kinfit::eval::ArrowheadLayout;

// A sum of outer products of rows that touch the globals and one block.
Matrix RandomArrowhead(const ArrowheadLayout &layout, std::size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<double> normal;
    Matrix A(n, Vector(n, 0.0));
    for (std::size_t c = 0; c < layout.blockSize.size(); ++c) {
        std::vector<std::size_t> touched;
        for (std::size_t j = 0; j < layout.globals; ++j) touched.push_back(j);
        for (std::size_t i = 0; i < layout.blockSize[c]; ++i)
            touched.push_back(layout.blockStart[c] + i);
        for (int row = 0; row < 20; ++row) {
            std::vector<double> d(touched.size());
            for (double &v : d) v = normal(random);
            for (std::size_t p = 0; p < touched.size(); ++p)
                for (std::size_t q = 0; q < touched.size(); ++q)
                    A[touched[p]][touched[q]] += d[p] * d[q];
        }
    }
    return A;
}

TEST(ArrowheadSolve, AgreesWithTheDenseSolveAndInverse) {
    // Globals, then blocks of 3, 0, 2 and 3 free locals (curve 1 has none).
    const std::vector<std::size_t> positions = {0, 1, 3, 4, 5, 9, 11, 12, 13, 14};
    const ArrowheadLayout layout = kinfit::eval::LayoutFromFreePositions(positions, 3, 3);
    ASSERT_EQ(layout.globals, 2u);
    ASSERT_EQ(layout.blockSize, (std::vector<std::size_t>{3, 0, 2, 3}));
    const std::size_t n = positions.size();
    for (unsigned seed = 1; seed <= 5; ++seed) {
        const Matrix A = RandomArrowhead(layout, n, seed);
        Vector b(n);
        for (std::size_t i = 0; i < n; ++i) b[i] = std::sin(static_cast<double>(i + seed));
        const auto dense = kinfit::SolveLinearSystem(A, b);
        const auto blocks = kinfit::eval::SolveArrowhead(A, b, &layout);
        Matrix inverse = A;
        kinfit::InvertMatrix(inverse);
        const Vector diagonal = kinfit::eval::ArrowheadInverseDiagonal(A, &layout);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_NEAR(blocks[i], dense[i], 1e-12 * std::fabs(dense[i]) + 1e-14) << i;
            EXPECT_NEAR(diagonal[i], inverse[i][i], 1e-12 * inverse[i][i]) << i;
        }
    }
}

TEST(ArrowheadSolve, LayoutComesFromTheModelsReduction) {
    // Three curves with their own capacities; curve 1's shift and curve 2's
    // bulk fixed, Kd fixed.
    std::vector<FittingCurveModel> curves(3);
    curves[1].ShiftFixed = 1;
    curves[2].BulkFixed = 1;
    FittingParametersModel record{};
    record.CurveCount = 3;
    record.Curves = curves.data();
    record.KdFixed = 1;
    record.RmaxGlobal = 0;
    kinfit::StandardFitting model;
    const ArrowheadLayout layout = kinfit::eval::ProbeLayout(model, record);
    EXPECT_EQ(layout.globals, 1u);
    EXPECT_EQ(layout.blockStart, (std::vector<std::size_t>{1, 4, 6}));
    EXPECT_EQ(layout.blockSize, (std::vector<std::size_t>{3, 2, 2}));
}

TEST(ArrowheadSolve, RefusesAnOrderWithoutBlocks) {
    EXPECT_THROW(kinfit::eval::LayoutFromFreePositions({0, 4, 1}, 3, 3), std::invalid_argument);
    EXPECT_THROW(kinfit::eval::LayoutFromFreePositions({0, 7, 4}, 3, 3), std::invalid_argument);
}

}  // namespace
