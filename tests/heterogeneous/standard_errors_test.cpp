// Standard errors of the heterogeneous-analyte model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/curve_lookup.h"
#include "heterogeneous/heterogenous_analyte_fitting.h"
#include "heterogeneous/synthetic.h"
#include "support/test_support.h"

namespace kinfit::test {
namespace {

using Model = HeterogenousAnalyteFitting;
using Params = HeterogenousFittingModelParameters;

constexpr double kGarbage = -123.0;

bool IsQuietNaN(double value) {
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return std::isnan(value) && (bits & (uint64_t{1} << 51)) != 0;
}

// The inverse of a small symmetric matrix by Gauss–Jordan with partial
// pivoting, independent of the library's inversion.
Matrix PivotedInverse(Matrix a) {
    const std::size_t n = a.size();
    Matrix inv(n, Vector(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) inv[i][i] = 1.0;
    for (std::size_t k = 0; k < n; ++k) {
        std::size_t pivot = k;
        for (std::size_t i = k + 1; i < n; ++i)
            if (std::fabs(a[i][k]) > std::fabs(a[pivot][k])) pivot = i;
        std::swap(a[k], a[pivot]);
        std::swap(inv[k], inv[pivot]);
        const double p = a[k][k];
        for (std::size_t j = 0; j < n; ++j) {
            a[k][j] /= p;
            inv[k][j] /= p;
        }
        for (std::size_t i = 0; i < n; ++i) {
            if (i == k) continue;
            const double f = a[i][k];
            for (std::size_t j = 0; j < n; ++j) {
                a[i][j] -= f * a[k][j];
                inv[i][j] -= f * inv[k][j];
            }
        }
    }
    return inv;
}

// Three noisy two-component curves of 100, 200 and 50 points; the middle
// one's association starts after its last point, so its Bulk acts on nothing.
class HeterogeneousErrors : public ::testing::Test {
protected:
    void SetUp() override {
        const TwoComponentTruth truth{2.0e5, 5.0e-3, 2.0e4, 5.0e-4, 0.4, 50.5, 250.5};
        const int counts[] = {100, 200, 50};
        const double concentrations[] = {2.0e-8, 8.0e-8, 3.2e-7};
        for (int i = 0; i < 3; ++i) {
            const TwoComponentCurve shape{concentrations[i], 60.0, 1.0, i == 1 ? 1000.0 : 0.0};
            AddTwoComponentCurve(
                curves_, truth, shape, Times(0.0, 500.0, counts[i]),
                [](std::size_t k) { return 0.05 * std::sin(1.7 * static_cast<double>(k)); });
        }
        for (std::size_t i = 0; i < 3; ++i) {
            curves_[i].Bulk = 1.0;
            curves_[i].Rmax = 60.0;
            curves_[i].ShiftError = kGarbage;
            curves_[i].RmaxError = kGarbage;
            curves_[i].BulkError = kGarbage;
        }
        curves_.Attach(record_, truth.associationStart, truth.dissociationStart);
        record_.Ka1 = truth.ka1;
        record_.Kd1 = truth.kd1;
        record_.Ka2 = truth.ka2;
        record_.Kd2 = truth.kd2;
        record_.Fraction = truth.fraction;
        record_.Rmax = 60.0;
        record_.Ka1Error = record_.Kd1Error = record_.Ka2Error = record_.Kd2Error =
            record_.RmaxError = kGarbage;
        for (int32_t i = 0; i < record_.CurveCount; ++i)
            levels_.push_back(EstimateDissociationLevel(record_.Curves[i], record_.AssociationStart,
                                                        record_.DissociationStart));
    }

    std::vector<double> Errors() const {
        std::vector<double> e = {record_.Ka1Error, record_.Kd1Error, record_.Ka2Error,
                                 record_.Kd2Error, record_.RmaxError};
        for (int32_t i = 0; i < record_.CurveCount; ++i) {
            const double bulkError = record_.Curves[i].BulkError;  // copied out of the packed curve
            e.push_back(bulkError);
        }
        return e;
    }

    CurveSet curves_;
    Params record_{};
    std::vector<double> levels_;
    Model model_;
};

TEST_F(HeterogeneousErrors, DivisorIsTheLastCurvesPointsLessTheFreeParameters) {
    // Free: the four rate constants and the Bulk of curves 1 and 2, m = 6,
    // so the residual variance is the sum over all points divided by 50 − 6.
    curves_[0].BulkFixed = 1;
    const double s2 = model_.SumOfSquares(record_, levels_.data()) / 44.0;
    model_.ComputeStandardErrors(record_, levels_.data());

    // The Bulk on which no point depends gets the variance factor 1.
    EXPECT_TRUE(IsClose(std::sqrt(s2), curves_[1].BulkError, 0.0));
    // Fixed parameters, the shared Rmax among them, have the error 0.
    EXPECT_TRUE(IsClose(0.0, record_.RmaxError, 0.0));
    EXPECT_TRUE(IsClose(0.0, curves_[0].BulkError, 0.0));

    // The others are the diagonal of the inverted reduced matrix.
    Matrix alpha(8, Vector(8, 0.0));
    Vector beta(8, 0.0);
    model_.BuildNormalEquations(record_, levels_.data(), alpha, beta);
    Matrix A;
    Vector b;
    model_.ReduceSystem(record_, alpha, beta, A, b);
    ASSERT_EQ(A.size(), 6u);
    A[4][4] = 1.0;
    const Matrix inverse = PivotedInverse(A);
    const double expected[] = {record_.Ka1Error, record_.Kd1Error, record_.Ka2Error,
                               record_.Kd2Error, curves_[2].BulkError};
    const std::size_t rows[] = {0, 1, 2, 3, 5};
    for (std::size_t i = 0; i < 5; ++i)
        EXPECT_TRUE(IsClose(std::sqrt(s2 * inverse[rows[i]][rows[i]]) / expected[i], 1.0, 1e-6))
            << "row " << rows[i];

    // Only the Bulk errors are written in the curves.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(IsClose(kGarbage, curves_[i].ShiftError, 0.0));
        EXPECT_TRUE(IsClose(kGarbage, curves_[i].RmaxError, 0.0));
    }
}

TEST_F(HeterogeneousErrors, NothingFreeGivesZeros) {
    record_.Ka1Fixed = record_.Kd1Fixed = record_.Ka2Fixed = record_.Kd2Fixed = 1;
    record_.RmaxGlobal = 0;
    for (std::size_t i = 0; i < 3; ++i) curves_[i].BulkFixed = 1;
    model_.ComputeStandardErrors(record_, levels_.data());
    for (double e : Errors()) EXPECT_TRUE(SameBits(e, 0.0)) << e;
}

TEST_F(HeterogeneousErrors, GlobalsFixedLeaveOnlyBulkErrors) {
    record_.Ka1Fixed = record_.Kd1Fixed = record_.Ka2Fixed = record_.Kd2Fixed = 1;
    record_.RmaxGlobal = 0;
    curves_[2].BulkFixed = 1;
    model_.ComputeStandardErrors(record_, levels_.data());
    const std::vector<double> e = Errors();
    for (std::size_t j = 0; j < 5; ++j) EXPECT_EQ(e[j], 0.0) << "global " << j;
    EXPECT_GT(e[5], 0.0);
    EXPECT_GT(e[6], 0.0);
    EXPECT_EQ(e[7], 0.0);
}

TEST_F(HeterogeneousErrors, NoDegreesOfFreedomGiveQuietNaNEverywhere) {
    // The last curve holds exactly as many points as there are free
    // parameters, and then fewer: every error field, fixed ones included,
    // is a quiet NaN.
    record_.RmaxGlobal = 1;
    record_.Ka1Fixed = 1;
    curves_[1].BulkFixed = 1;
    for (int32_t lastCount : {6, 3, 0}) {
        SCOPED_TRACE(lastCount);
        curves_[2].PointCount = lastCount;
        model_.ComputeStandardErrors(record_, levels_.data());
        for (double e : Errors()) EXPECT_TRUE(IsQuietNaN(e)) << e;
        EXPECT_TRUE(IsClose(kGarbage, curves_[0].ShiftError, 0.0));
        EXPECT_TRUE(IsClose(kGarbage, curves_[2].RmaxError, 0.0));
    }
    // One point more than free parameters gives numbers again.
    curves_[2].PointCount = 7;
    model_.ComputeStandardErrors(record_, levels_.data());
    EXPECT_TRUE(IsClose(0.0, record_.Ka1Error, 0.0));
    EXPECT_FALSE(std::isnan(Errors()[1]));
}

TEST(HeterogeneousErrorsWithoutCurves, AreQuietNaN) {
    Params record{};
    record.Ka1 = record.Ka2 = 1.0e5;
    record.Kd1 = record.Kd2 = 1.0e-3;
    record.Ka1Fixed = record.Kd1Fixed = record.Ka2Fixed = record.Kd2Fixed = 1;
    Model model;
    model.ComputeStandardErrors(record, nullptr);
    for (double e :
         {record.Ka1Error, record.Kd1Error, record.Ka2Error, record.Kd2Error, record.RmaxError})
        EXPECT_TRUE(IsQuietNaN(e)) << e;
}

}  // namespace
}  // namespace kinfit::test
