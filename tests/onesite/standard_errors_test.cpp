// Standard errors of the one-site models against an independent
// computation, and the cases without a residual variance.
#include <cmath>
#include <limits>
#include <vector>

#include "onesite/dissociation_fitting.h"
#include "onesite/standard_fitting.h"
#include "support/test_support.h"

namespace kinfit::test {
namespace {

constexpr double kTd = 100.0;

// Two decaying curves with a small deterministic misfit; the last has 8
// points, all of them used.
struct DecayFixture {
    DecayFixture() {
        const double flat[] = {80.0, 40.0};
        for (int c = 0; c < 2; ++c) {
            std::vector<CurvePoint> points;
            const int count = c == 0 ? 6 : 8;
            for (int i = 0; i < count; ++i) {
                const double t = kTd + 10.0 * i;
                const double y =
                    (flat[c] - 2.0) * std::exp(-0.01 * (t - kTd)) + 0.3 * std::sin(1.7 * i + c);
                points.push_back({static_cast<float>(t), static_cast<float>(y)});
            }
            FittingCurveModel &curve = curves.AddPoints(points);
            curve.Bulk = 2.0 + 0.1 * c;
            curve.Shift = -1.0;
            curve.Rmax = 50.0;
        }
        curves.Attach(record, 0.0, kTd);
        record.Ka = 1e5;
        record.Kd = 0.0105;
        record.Rmax = 100.0;
        record.Kt = 1e8;
        levels[0] = 80.0;
        levels[1] = 40.0;
    }
    CurveSet curves;
    FittingParametersModel record{};
    double levels[2];
};

// Inverse of a symmetric 3×3 matrix by cofactors.
std::vector<double> InverseDiagonal3(const double m[3][3]) {
    const double c00 = m[1][1] * m[2][2] - m[1][2] * m[2][1];
    const double c11 = m[0][0] * m[2][2] - m[0][2] * m[2][0];
    const double c22 = m[0][0] * m[1][1] - m[0][1] * m[1][0];
    const double det = m[0][0] * c00 - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    return {c00 / det, c11 / det, c22 / det};
}

TEST(StandardErrorsTest, DissociationModelMatchesAnIndependentComputation) {
    DecayFixture fx;
    // Jacobian over Kd, Bulk 0, Bulk 1 and the residual sum.
    double jtj[3][3] = {};
    double sum = 0.0;
    for (std::size_t c = 0; c < 2; ++c) {
        const FittingCurveModel &curve = fx.curves[c];
        const double A = fx.levels[c] - curve.Bulk;
        for (const CurvePoint &p : fx.curves.Points(c)) {
            const double t = static_cast<double>(p.Time);
            const double E = std::exp(-fx.record.Kd * (t - kTd));
            const double row[3] = {(kTd - t) * A * E, c == 0 ? -E : 0.0, c == 1 ? -E : 0.0};
            for (int i = 0; i < 3; ++i)
                for (int j = 0; j < 3; ++j) jtj[i][j] += row[i] * row[j];
            const double r = static_cast<double>(p.Response) - A * E;
            sum += r * r;
        }
    }
    const std::vector<double> v = InverseDiagonal3(jtj);
    const double s2 = sum / (8.0 - 3.0);

    DissociationFitting model;
    model.ComputeStandardErrors(fx.record, fx.levels);
    EXPECT_TRUE(IsClose(std::sqrt(s2 * v[0]), fx.record.KdError, 1e-9));
    EXPECT_TRUE(IsClose(std::sqrt(s2 * v[1]), fx.curves[0].BulkError, 1e-9));
    EXPECT_TRUE(IsClose(std::sqrt(s2 * v[2]), fx.curves[1].BulkError, 1e-9));
    // Parameters that are not free get 0.
    EXPECT_EQ(0.0, +fx.record.KaError);
    EXPECT_EQ(0.0, +fx.record.RmaxError);
    EXPECT_EQ(0.0, +fx.record.KtError);
    for (std::size_t c = 0; c < 2; ++c) {
        EXPECT_EQ(0.0, +fx.curves[c].ShiftError);
        EXPECT_EQ(0.0, +fx.curves[c].RmaxError);
    }
}

TEST(StandardErrorsTest, FixedRateLeavesADiagonalSystemOfBulks) {
    DecayFixture fx;
    fx.record.KdFixed = 1;
    const auto before = Bytes(fx.record);
    DissociationFitting model;
    const double sum = model.SumOfSquares(fx.record, fx.levels);
    model.ComputeStandardErrors(fx.record, fx.levels);

    EXPECT_EQ(0.0, +fx.record.KdError);
    for (std::size_t c = 0; c < 2; ++c) {
        double squares = 0.0;
        for (const CurvePoint &p : fx.curves.Points(c)) {
            const double E = std::exp(fx.record.Kd * (kTd - static_cast<double>(p.Time)));
            squares += E * E;
        }
        EXPECT_TRUE(IsClose(std::sqrt(sum / (8.0 - 2.0) / squares), fx.curves[c].BulkError, 1e-12));
    }
    // Only error fields were written.
    FittingParametersModel restored = fx.record;
    restored.KaError = 0.0;
    restored.KdError = 0.0;
    restored.RmaxError = 0.0;
    restored.KtError = 0.0;
    EXPECT_EQ(before, Bytes(restored));
    EXPECT_EQ(0.0105, +fx.record.Kd);
    EXPECT_EQ(2.1, +fx.curves[1].Bulk);
}

TEST(StandardErrorsTest, ParameterWithoutUsedPointsGetsTheResidualDeviation) {
    CurveSet curves;
    // Curve 0 lies wholly before its association: its rows are zero.
    FittingCurveModel &early = curves.Add(
        Times(0.0, 9.0, 10), [](double) { return 0.5; }, 1e-8);
    early.Rmax = 100.0;
    FittingCurveModel &late = curves.Add(
        Times(0.0, 200.0, 101),
        [](double t) { return t <= 10.0 ? 0.0 : 60.0 * (1.0 - std::exp(-0.02 * (t - 10.0))); },
        1e-7);
    late.Rmax = 100.0;
    FittingParametersModel record{};
    curves.Attach(record, 10.0, 150.0);
    record.Ka = 1e5;
    record.Kd = 1e-3;
    record.Rmax = 100.0;
    const double levels[] = {0.5, 50.0};

    StandardFitting model;
    model.ComputeStandardErrors(record, levels);
    // m = Ka, Kd and three per curve.
    const double deviation = std::sqrt(model.SumOfSquares(record, levels) / (101.0 - 8.0));
    EXPECT_EQ(deviation, +curves[0].ShiftError);
    EXPECT_EQ(deviation, +curves[0].BulkError);
    EXPECT_EQ(deviation, +curves[0].RmaxError);
    EXPECT_TRUE(std::isfinite(curves[1].RmaxError));
    EXPECT_GT(+curves[1].RmaxError, 0.0);
    // The shared Rmax is not free here, Kt never is in this model.
    EXPECT_EQ(0.0, +record.RmaxError);
    EXPECT_EQ(0.0, +record.KtError);
}

// With no positive divisor (the last curve has no more points than there are
// free parameters, or there is no curve) every error field is the quiet NaN
// itself, the same bits whatever the inverse held and whatever the compiler.
TEST(StandardErrorsTest, WithoutResidualDegreesOfFreedomEveryErrorIsNaN) {
    DecayFixture fx;
    // The last curve keeps 3 points: N − m = 0.
    fx.curves[1].PointCount = 3;
    DissociationFitting model;
    model.ComputeStandardErrors(fx.record, fx.levels);
    for (double error : {fx.record.KaError, fx.record.KdError, fx.record.RmaxError,
                         fx.record.KtError, fx.curves[0].ShiftError, fx.curves[0].BulkError,
                         fx.curves[0].RmaxError, fx.curves[1].BulkError})
        EXPECT_TRUE(SameBits(std::numeric_limits<double>::quiet_NaN(), error)) << error;

    FittingParametersModel none{};
    none.Ka = 1e5;
    none.Kd = 1e-3;
    none.RmaxGlobal = 1;
    none.KaError = none.KdError = none.RmaxError = none.KtError = 1.0;
    StandardFitting standard;
    standard.ComputeStandardErrors(none, nullptr);
    for (double error : {none.KaError, none.KdError, none.RmaxError, none.KtError})
        EXPECT_TRUE(SameBits(std::numeric_limits<double>::quiet_NaN(), error)) << error;
}

}  // namespace
}  // namespace kinfit::test
