// The assessment's figures of one curve against the same figures counted
// out by hand on a small curve with points outside the window, a zero and
// an infinite residual.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "kinfit_eval.h"

namespace {

TEST(CurveChecks, CountsTheWindowTheSignsAndTheLargestSquare) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // Residuals NaN outside the window (points 0 and 6), as fits leave them.
    const std::vector<double> response{nan, 1.0, 2.0, 3.0, 4.0, 5.0, nan};
    const std::vector<double> residual{nan, 0.5, 0.0, -1.0, -2.0, 3.0, nan};
    double figures[7];
    ASSERT_EQ(KinfitEvalCurveChecks(response.data(), residual.data(), 7, figures), KINFIT_EVAL_OK);
    EXPECT_EQ(figures[0], 5.0);
    // Measured 1.5, 2, 2, 2, 8: mean 3.1.
    double scatter = 0.0;
    for (double y : {1.5, 2.0, 2.0, 2.0, 8.0}) scatter += (y - 3.1) * (y - 3.1);
    EXPECT_NEAR(figures[1], scatter, 1e-12);
    EXPECT_EQ(figures[2], 4.0);  // the 0 is no sign
    EXPECT_EQ(figures[3], 2.0);
    EXPECT_EQ(figures[4], 3.0);  // +, − −, +
    EXPECT_EQ(figures[5], 9.0);
    EXPECT_EQ(figures[6], 5.0);

    const std::vector<double> spike{0.1, inf, -0.2};
    const std::vector<double> model{1.0, 1.0, 1.0};
    ASSERT_EQ(KinfitEvalCurveChecks(model.data(), spike.data(), 3, figures), KINFIT_EVAL_OK);
    EXPECT_EQ(figures[2], 2.0);  // an infinite residual has no sign that counts
    EXPECT_TRUE(std::isinf(figures[5]));
    EXPECT_EQ(figures[6], 1.0);
}

TEST(CurveChecks, AnEmptyWindowHasNoFigures) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> response{nan, nan}, residual{nan, nan};
    double figures[7];
    ASSERT_EQ(KinfitEvalCurveChecks(response.data(), residual.data(), 2, figures), KINFIT_EVAL_OK);
    EXPECT_EQ(figures[0], 0.0);
    EXPECT_EQ(figures[1], 0.0);
    EXPECT_EQ(figures[2], 0.0);
    EXPECT_EQ(figures[5], 0.0);
    EXPECT_EQ(figures[6], -1.0);
}

}  // namespace

namespace {

TEST(AssociationLevel, MediansOfTheTailAndTheBaseline) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Baseline 1, 3, NaN, 2 (median 2); association 20 points of 10 … 29
    // (the last tenth: 28, 29, median 28.5).
    std::vector<double> t{0.0, 1.0, 2.0, 3.0}, y{1.0, 3.0, nan, 2.0};
    for (int k = 0; k < 20; ++k) {
        t.push_back(4.0 + k);
        y.push_back(10.0 + k);
    }
    double level = 0.0;
    ASSERT_EQ(KinfitEvalAssociationLevel(t.data(), y.data(), static_cast<int32_t>(t.size()), 3.0,
                                         23.0, &level),
              KINFIT_EVAL_OK);
    EXPECT_EQ(level, 28.5 - 2.0);
    // No point before the association: the baseline is 0.
    ASSERT_EQ(KinfitEvalAssociationLevel(t.data() + 4, y.data() + 4, 20, 3.0, 23.0, &level),
              KINFIT_EVAL_OK);
    EXPECT_EQ(level, 28.5);
    // No point inside it.
    ASSERT_EQ(KinfitEvalAssociationLevel(t.data(), y.data(), 4, 3.0, 23.0, &level), KINFIT_EVAL_OK);
    EXPECT_TRUE(std::isnan(level));
}

}  // namespace
