// The phases, the operation order of the sums of squares and what the
// normal equations take from each point, for the three one-site models.
#include <cmath>
#include <vector>

#include "onesite/dissociation_fitting.h"
#include "onesite/masstransport_fitting.h"
#include "onesite/standard_fitting.h"
#include "support/test_support.h"

namespace kinfit::test {
namespace {

constexpr double kT0 = 10.0;  // association start; shifts are 0 unless set
constexpr double kTd = 50.0;

// One record over the given curves with mid-range parameters.
FittingParametersModel Record(CurveSet &curves) {
    FittingParametersModel record{};
    // Ties the record to the curve set, so the tests add their curves before calling this, and the
    // set has to outlive the record.
    curves.Attach(record, kT0, kTd);
    record.Ka = 2e5;
    record.Kd = 3e-3;
    record.Rmax = 120.0;
    record.Kt = 4e7;
    // The shared capacity of 120 is in force, while AddCurve gives each curve an Rmax of 80. A
    // model that read the curve's value by mistake would miss the expected numbers.
    record.RmaxGlobal = 1;
    return record;
}

FittingCurveModel &AddCurve(CurveSet &curves, const std::vector<CurvePoint> &points,
                            double concentration, double bulk) {
    FittingCurveModel &curve = curves.AddPoints(points, concentration);
    curve.Bulk = bulk;
    curve.Rmax = 80.0;
    return curve;
}

struct Normal {
    // n counts the unknowns: the shared ones first, then those of each curve in turn. That makes 3
    // + 3 per curve for the standard model, 4 + 3 per curve with mass transport and 1 + 1 per
    // curve for the dissociation.
    explicit Normal(std::size_t n) : alpha(n, Vector(n, 0.0)), beta(n, 0.0) {}
    Matrix alpha;
    Vector beta;
};

// Adds one derivative row to the full system the way a correct build does,
// for checks of what a point contributes.
void AddRow(Normal &normal, const std::vector<std::size_t> &position, const double *row, double r) {
    // position[j] is the place in the system of the row's column j. Points have to be added in the
    // order the library visits them, because the results are compared bit for bit.
    for (std::size_t j = 0; j < position.size(); ++j) {
        normal.beta[position[j]] += r * row[j];
        for (std::size_t k = 0; k < position.size(); ++k)
            normal.alpha[position[j]][position[k]] += row[j] * row[k];
    }
}

// Compares without tolerance, so the expected system must be built with the same operations in the
// same order; an algebraically equal formula may round differently and fail.
void ExpectSameSystem(const Normal &expected, const Normal &actual) {
    for (std::size_t i = 0; i < expected.beta.size(); ++i) {
        EXPECT_EQ(expected.beta[i], actual.beta[i]) << "beta " << i;
        for (std::size_t j = 0; j < expected.beta.size(); ++j)
            EXPECT_EQ(expected.alpha[i][j], actual.alpha[i][j]) << "alpha " << i << " " << j;
    }
}

TEST(StandardModelTest, SumOfSquaresFollowsThePhasesInOrder) {
    // Before t0, at t0 (before the association), inside it, at td (still
    // association) and after td.
    const std::vector<CurvePoint> points = {{9.0f, 0.1f},  {11.5f, 0.3f}, {20.0f, 55.5f},
                                            {51.5f, 60.f}, {52.0f, 58.f}, {300.f, 20.f}};
    CurveSet curves;
    // Both points lie before the association start, so this curve adds only squared responses. It
    // also puts the tested curve at index 1, where it must pick up the level 61 and not 3.
    AddCurve(curves, {{1.0f, 0.2f}, {5.0f, 0.7f}}, 1e-8, 0.0);
    FittingCurveModel &curve = AddCurve(curves, points, 5e-8, 2.5);
    curve.Shift = 1.5;  // t0 = 11.5 and td = 51.5 fall on points
    FittingParametersModel record = Record(curves);
    record.DissociationStart = 51.5;
    const double levels[] = {3.0, 61.0};

    const double ka = record.Ka, kd = record.Kd, R = record.Rmax, C = 5e-8, B = 2.5;
    // The shift moves the association start only, from 10 to 11.5; td is taken from the record as
    // it stands.
    const double t0 = kT0 + 1.5, td = 51.5, L = 61.0;
    // Here s = 2e5 · 5e-8 + 3e-3 = 0.013, which gives a plateau of 120 · 0.01 / 0.013, about 92.3.
    const double s = ka * C + kd;
    const double plateau = R * C * ka / s;
    double expected = 0.0;
    for (const CurvePoint &p : points) {
        // Both comparisons include their limit: the point at 11.5 still counts as before the
        // association and the one at 51.5 as association, so 52 is the first dissociation point.
        const double t = static_cast<double>(p.Time);
        const double y = static_cast<double>(p.Response);
        double r2;
        if (t <= t0) {
            r2 = static_cast<double>(p.Response * p.Response);
        } else if (t <= td) {
            const double r = y - plateau * (1.0 - std::exp((t0 - t) * s)) - B;
            r2 = r * r;
        } else {
            const double r = y - std::exp((td - t) * kd) * (L - B);
            r2 = r * r;
        }
        expected += r2;
    }
    // Each curve gets its own subtotal and the subtotals are then added. One running total over
    // all points could round differently and break the exact comparison.
    const double first = static_cast<double>(0.2f * 0.2f) + static_cast<double>(0.7f * 0.7f);

    StandardFitting model;
    EXPECT_EQ(first + expected, model.SumOfSquares(record, levels));
    EXPECT_EQ(expected, StandardFitting::CurveSumOfSquares(record, curve, L, R));
    // The single-precision square matters: 0.1f·0.1f in float differs from
    // its double square.
    EXPECT_NE(static_cast<double>(0.1f) * static_cast<double>(0.1f),
              static_cast<double>(0.1f * 0.1f));
}

TEST(StandardModelTest, PointAtTheAssociationStartEntersTheNormalEquationsWithTheBulk) {
    CurveSet curves;
    AddCurve(curves, {{9.5f, 4.0f}, {10.0f, 2.0f}}, 5e-8, 1.5);
    FittingParametersModel record = Record(curves);
    const double levels[] = {0.0};

    StandardFitting model;
    Normal actual(6);
    // The two functions treat the association start differently: the system uses the point at t0
    // with a model value equal to the bulk, whereas the sum of squares takes its plain square.
    model.BuildNormalEquations(record, levels, actual.alpha, actual.beta);

    // Only the point at t0 is used, with f = B and the row (0, 0, 0, −a·R, 1, 0).
    const double a = record.Ka * 5e-8;
    // At t0 the factor 1 − exp(0) is 0, which removes the derivatives by both rates and both
    // capacities. The shift remains with −0.01 · 120 = −1.2. The residual of 0.5 then gives beta
    // −0.6 for the shift and 0.5 for the bulk.
    const double row[] = {0.0, 0.0, 0.0, -a * 120.0, 1.0, 0.0};
    Normal expected(6);
    AddRow(expected, {0, 1, 2, 3, 4, 5}, row, 2.0 - 1.5);
    ExpectSameSystem(expected, actual);
    // The sum of squares counts both points as before the association.
    EXPECT_EQ(static_cast<double>(4.0f * 4.0f) + static_cast<double>(2.0f * 2.0f),
              model.SumOfSquares(record, levels));
}

TEST(StandardModelTest, TimeAtTheDissociationStartIsAnAssociationTime) {
    CurveSet curves;
    // The curve needs no points, because ModelResponse is given the time directly.
    AddCurve(curves, {}, 5e-8, 1.5);
    const FittingParametersModel record = Record(curves);
    double atTd[StandardFitting::kRowSize];
    double before[StandardFitting::kRowSize];
    // The association formula gives about 39 here, the dissociation formula 500 − 1.5 = 498.5, so
    // the bound of 100 tells the two apart.
    const double f = StandardFitting::ModelResponse(record, curves[0], kTd, 500.0, 120.0, atTd);
    // The level 500 would dominate a dissociation value.
    EXPECT_LT(f, 100.0);
    // The sign of the bulk derivative is a second witness: +1 in the association, but −1 for a
    // dissociation value at td.
    EXPECT_EQ(1.0, atTd[4]);
    // The nearest double below td is certainly association, so a nearly equal value shows that
    // there is no jump at td itself.
    const double g = StandardFitting::ModelResponse(record, curves[0], std::nextafter(kTd, 0.0),
                                                    500.0, 120.0, before);
    EXPECT_TRUE(IsClose(g, f, 1e-12));
}

TEST(StandardModelTest, CurvesWithoutUsedPointsAddNothing) {
    StandardFitting model;
    CurveSet none;
    FittingParametersModel empty = Record(none);
    // Without curves there is no level to look up, so a null pointer is a valid argument here and
    // in the call below.
    EXPECT_EQ(0.0, model.SumOfSquares(empty, nullptr));
    // Three unknowns remain without curves: the shared Ka, Kd and Rmax.
    Normal zero(3);
    model.BuildNormalEquations(empty, nullptr, zero.alpha, zero.beta);
    ExpectSameSystem(Normal(3), zero);

    CurveSet early;
    // The last point, at 9.9, is still before the start at 10, so the system must stay entirely
    // zero although the curve has data.
    AddCurve(early, {{1.f, 0.1f}, {2.f, 0.3f}, {9.9f, 0.7f}}, 5e-8, 1.5);
    FittingParametersModel record = Record(early);
    const double levels[] = {1.0};
    Normal system(6);
    model.BuildNormalEquations(record, levels, system.alpha, system.beta);
    ExpectSameSystem(Normal(6), system);
}

TEST(MasstransportModelTest, PreviousResponseIsMeasuredInTheNormalEquationsAndModelledInTheSum) {
    CurveSet curves;
    // Skipped before t0; then y = 10, 20, 30 in the association.
    AddCurve(curves, {{5.f, 99.f}, {12.f, 10.f}, {14.f, 20.f}, {16.f, 30.f}}, 5e-8, 1.5);
    FittingParametersModel record = Record(curves);
    const double levels[] = {40.0};
    MasstransportFitting model;

    Normal actual(7);
    model.BuildNormalEquations(record, levels, actual.alpha, actual.beta);
    Normal expected(7);
    double row[MasstransportFitting::kRowSize];
    // The normal equations use the measured response of the point before, but the first used point
    // starts from 0: the 99 of the skipped point must not leak in.
    const double previous[] = {0.0, 10.0, 20.0};
    const double times[] = {12.0, 14.0, 16.0};
    const double ys[] = {10.0, 20.0, 30.0};
    for (int i = 0; i < 3; ++i) {
        const double f = MasstransportFitting::ModelResponse(record, curves[0], times[i], 40.0,
                                                             120.0, previous[i], row);
        AddRow(expected, {0, 1, 2, 3, 4, 5, 6}, row, ys[i] - f);
    }
    ExpectSameSystem(expected, actual);

    // Sum: 99² before t0 (P = 0 after it), then P is each model value.
    const double ka = record.Ka, kd = record.Kd, kt = record.Kt, R = 120.0, C = 5e-8, B = 1.5;
    const double s = ka * C + kd;
    double P = 0.0;
    // The point before t0 does count here with its square of 9801, yet it leaves P at 0 for the
    // next point.
    double sum = 99.0 * 99.0;
    for (int i = 0; i < 3; ++i) {
        // Transport slows the rate by 1 + Ka·(R − P)/Kt, which for P = 0 is 1 + 2.4e7/4e7 = 1.6
        // and falls as P rises. The terms are grouped this way because the exact comparison below
        // depends on the rounding.
        const double modelValue =
            (R * C / (C + kd / ka)) *
                (1.0 - std::exp((kT0 - times[i]) * s / (1.0 + ka * (R - P) / kt))) +
            B;
        sum += (ys[i] - modelValue) * (ys[i] - modelValue);
        // The value handed on is the whole model response with its bulk, not the measured one. The
        // points therefore have to be evaluated in time order.
        P = modelValue;
    }
    EXPECT_EQ(sum, model.SumOfSquares(record, levels));
}

TEST(MasstransportModelTest, PointAtTheAssociationStart) {
    CurveSet curves;
    AddCurve(curves, {{10.f, 0.1f}}, 5e-8, 1.5);
    FittingParametersModel record = Record(curves);
    const double levels[] = {0.0};
    MasstransportFitting model;
    // Squared in double, unlike the standard model.
    EXPECT_EQ(static_cast<double>(0.1f) * static_cast<double>(0.1f),
              model.SumOfSquares(record, levels));

    Normal actual(7);
    model.BuildNormalEquations(record, levels, actual.alpha, actual.beta);
    // With no previous response the shift derivative is that of the standard model divided by 1.6:
    // A = 1.2 and K = 6.4e7 give −1.2 · 4e7 / 6.4e7 = −0.75.
    const double A = record.Ka * 5e-8 * 120.0;
    const double K = record.Kt + record.Ka * 120.0;
    const double row[] = {0.0, 0.0, 0.0, 0.0, -A * record.Kt / K, 1.0, 0.0};
    Normal expected(7);
    AddRow(expected, {0, 1, 2, 3, 4, 5, 6}, row, static_cast<double>(0.1f) - 1.5);
    ExpectSameSystem(expected, actual);
}

TEST(MasstransportModelTest, ApproachesTheStandardModelAsTransportGetsFast) {
    CurveSet curves;
    AddCurve(curves, {{12.f, 30.f}, {30.f, 60.f}, {50.f, 70.f}, {80.f, 50.f}}, 5e-8, 1.5);
    FittingParametersModel record = Record(curves);
    // So large a Kt makes 1 + Ka·(R − P)/Kt round to exactly 1, and the previous response of 25
    // passed below loses its influence.
    record.Kt = 1e30;
    const double levels[] = {72.0};
    for (double t : {12.0, 30.0, 50.0, 80.0}) {
        double mass[MasstransportFitting::kRowSize];
        double standard[StandardFitting::kRowSize];
        const double f =
            MasstransportFitting::ModelResponse(record, curves[0], t, 72.0, 120.0, 25.0, mass);
        const double g =
            StandardFitting::ModelResponse(record, curves[0], t, 72.0, 120.0, standard);
        EXPECT_TRUE(IsClose(g, f, 1e-12)) << t;
        // Each pair holds the mass transport column and then the matching standard column. Column
        // 3, the derivative by Kt, has no counterpart and is left out.
        const int pairs[][2] = {{0, 0}, {1, 1}, {2, 2}, {4, 3}, {5, 4}, {6, 5}};
        for (const auto &pair : pairs)
            EXPECT_TRUE(IsClose(standard[pair[1]], mass[pair[0]], 1e-9)) << t << " " << pair[0];
    }
    // The formulas are grouped differently in the two models, so their sums agree closely but need
    // not be identical to the last bit.
    MasstransportFitting mass;
    StandardFitting standard;
    EXPECT_TRUE(
        IsClose(standard.SumOfSquares(record, levels), mass.SumOfSquares(record, levels), 1e-12));
}

TEST(DissociationModelTest, FitsFromTheLastPointNotAfterTheDissociationStart) {
    CurveSet curves;
    // j0 is the point at 49, slightly before td; the two before it are left out.
    AddCurve(curves, {{40.f, 1.f}, {45.f, 2.f}, {49.f, 30.f}, {60.f, 20.f}, {90.f, 10.f}}, 0.0,
             2.0);
    // Ends before td: only its last point counts.
    AddCurve(curves, {{20.f, 7.f}, {30.f, 8.f}}, 0.0, 1.0);
    // Ends exactly at td: E = 1 and the model is L − B.
    AddCurve(curves, {{20.f, 7.f}, {50.f, 9.f}}, 0.0, 0.5);
    FittingParametersModel record = Record(curves);
    record.Kd = 0.01;
    // One level per curve, in the order the curves were added.
    const double levels[] = {31.0, 9.0, 12.0};

    double expected0 = 0.0;
    // The point at 49 is one time unit before td, so its factor exp(0.01) exceeds 1: the model
    // gives about 29.29 against the measured 30.
    for (const auto &p : {std::pair<double, double>{49.0, 30.0}, {60.0, 20.0}, {90.0, 10.0}}) {
        const double r = p.second - (31.0 - 2.0) * std::exp(0.01 * (kTd - p.first));
        expected0 += r * r;
    }
    // Twenty time units before td the model is 8 · exp(0.2), about 9.77, which leaves a residual
    // near −1.77. The curve's point at 20 must not enter.
    const double r1 = 8.0 - (9.0 - 1.0) * std::exp(0.01 * (kTd - 30.0));
    const double r2 = 9.0 - (12.0 - 0.5);
    DissociationFitting model;
    EXPECT_EQ(expected0 + r1 * r1 + r2 * r2, model.SumOfSquares(record, levels));

    // Index 0 is Kd and indices 1 to 3 are the bulks of the three curves.
    Normal system(4);
    model.BuildNormalEquations(record, levels, system.alpha, system.beta);
    // Only Kd couples the curves.
    for (std::size_t i = 1; i < 4; ++i)
        for (std::size_t j = 1; j < 4; ++j)
            if (i != j) {
                EXPECT_EQ(0.0, system.alpha[i][j]);
            }
    // Curve 2 adds dB = −1 and dK = 0 from its single point at td.
    EXPECT_EQ(1.0, system.alpha[3][3]);
    EXPECT_EQ(0.0, system.alpha[0][3]);
    // The residual r2 = 9 − 11.5 = −2.5 times the bulk derivative of −1 gives +2.5.
    EXPECT_EQ(-r2, system.beta[3]);
    // The Kd row and column must mirror each other, so a build that filled only one triangle would
    // fail here.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(system.alpha[0][i], system.alpha[i][0]);

    // Without decay the exponential is 1 and the response stays at 31 − 2 = 29 for any time. The
    // Kd derivative does not vanish with Kd: at t = 90 it is (50 − 90) · 29 = −1160.
    record.Kd = 0.0;
    double row[2];
    EXPECT_EQ(29.0, DissociationFitting::ModelResponse(record, curves[0], 90.0, 31.0, row));
    EXPECT_EQ((kTd - 90.0) * 29.0, row[0]);
    EXPECT_EQ(-1.0, row[1]);
}

}  // namespace
}  // namespace kinfit::test
