// A curve's normal-equation terms against the sums written out, over the
// points of its window only, for a subset of the columns in any order.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kinfit_eval.h"

namespace {

TEST(NormalTerms, SumsTheWindowRowsOfTheChosenColumns) {
    // Column counts of each way the sums are kept: few columns, up to 32,
    // and more.
    const int32_t rows = 7, width = 41;
    std::vector<double> d(static_cast<std::size_t>(rows * width));
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = 0.5 + static_cast<double>(i % 7) * 0.25 + static_cast<double>(i % 13) * 1e-3;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Points 0 and 3 lie outside the window; their residuals must not count.
    const std::vector<double> response{nan, 1.0, 2.0, nan, 3.0, 4.0, 5.0};
    const std::vector<double> residual{100.0, 0.5, -1.5, 100.0, 2.0, 0.125, -3.0};
    for (int32_t count : {1, 2, 3, 5, 6, 8, 9, 31, 32, 33, 40}) {
        std::vector<int32_t> columns;
        for (int32_t i = 0; i < count; ++i) columns.push_back((i * 17 + 3) % width);
        const std::size_t k = static_cast<std::size_t>(count);
        std::vector<double> product(k * k, -1.0), gradient(k, -1.0);
        EXPECT_EQ(KinfitEvalNormalTerms(d.data(), response.data(), residual.data(), rows, width,
                                        columns.data(), count, product.data(), gradient.data()),
                  5);
        for (std::size_t i = 0; i < k; ++i) {
            double g = 0.0;
            for (int32_t r : {1, 2, 4, 5, 6}) g += d[r * width + columns[i]] * residual[r];
            EXPECT_EQ(gradient[i], g) << count << ": " << i;
            for (std::size_t j = 0; j < k; ++j) {
                double p = 0.0;
                for (int32_t r : {1, 2, 4, 5, 6})
                    p += d[r * width + columns[i]] * d[r * width + columns[j]];
                EXPECT_EQ(product[i * k + j], p) << count << ": " << i << "," << j;
            }
        }
    }
}

TEST(NormalTerms, AnEmptyWindowGivesZeros) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> d{1.0, 2.0, 3.0, 4.0}, response{nan, nan}, residual{1.0, 1.0};
    const std::vector<int32_t> columns{0, 1};
    std::vector<double> product(4, 7.0), gradient(2, 7.0);
    EXPECT_EQ(KinfitEvalNormalTerms(d.data(), response.data(), residual.data(), 2, 2,
                                    columns.data(), 2, product.data(), gradient.data()),
              0);
    for (double v : product) EXPECT_EQ(v, 0.0);
    for (double v : gradient) EXPECT_EQ(v, 0.0);
}

}  // namespace

TEST(FittedTerms, RefusesRecordKindsItDoesNotEvaluateWithoutWriting) {
    // The single-cycle record and an unknown id: nothing may be written.
    std::vector<double> out(8, 7.0);
    std::vector<int64_t> offsets(2, 7);
    const int32_t free[] = {0};
    for (int32_t model : {KINFIT_EVAL_SINGLE_CYCLE, 999}) {
        EXPECT_EQ(
            KinfitEvalFittedTerms(model, nullptr, free, 1, out.data(), out.data(), offsets.data(),
                                  out.data(), out.data(), out.data(), nullptr, out.data()),
            KINFIT_EVAL_UNKNOWN_MODEL);
        for (double v : out) EXPECT_EQ(v, 7.0);
        for (int64_t v : offsets) EXPECT_EQ(v, 7);
    }
}
