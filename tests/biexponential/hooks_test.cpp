// The hooks of the bi-exponential association model, called directly: the
// fitted window, the model and its derivatives, the normal equations, the
// per-component increment rules and the residual error.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "biexponential/association_biexponential_fitting.h"
#include "support/host_curves.h"
#include "support/test_support.h"

namespace kinfit {
namespace {

using test::Bytes;
using test::HostCurves;
using test::IsClose;
using test::SameBits;
using Params = FittingBiExponentialModelParameters;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The five parameters in the order of the parameter vector.
struct Values {
    double k1, k2, firstPercent, plateau, start;
};

// Params{} zeroes every field not set here, so the record has no curves and its start response is
// not fixed. The limit of 1e300 is far above the values used here, so the start response is in
// effect unlimited unless a test sets a lower limit.
Params Record(const Values &v) {
    Params record{};
    record.K1 = v.k1;
    record.K2 = v.k2;
    record.FirstPercent = v.firstPercent;
    record.PlateauResponse = v.plateau;
    record.StartResponse = v.start;
    record.StartResponseLimit = 1e300;
    return record;
}

// Reads and writes the parameter at position k of the vector.
double Get(const Params &record, std::size_t k) {
    switch (k) {
        case kK1:
            return record.K1;
        case kK2:
            return record.K2;
        case kFirstPercent:
            return record.FirstPercent;
        case kPlateauResponse:
            return record.PlateauResponse;
        // Stands for kStartResponse, the last position. A k beyond the vector would also end up
        // here instead of failing, so callers must keep k below 5.
        default:
            return record.StartResponse;
    }
}
void Set(Params &record, std::size_t k, double value) {
    switch (k) {
        case kK1:
            record.K1 = value;
            break;
        case kK2:
            record.K2 = value;
            break;
        case kFirstPercent:
            record.FirstPercent = value;
            break;
        case kPlateauResponse:
            record.PlateauResponse = value;
            break;
        // As in Get, the default is kStartResponse. The value is stored as it is, without the
        // range rules of ApplyIncrement, so that tests can step a little to either side of a
        // value.
        default:
            record.StartResponse = value;
            break;
    }
}

// The response rises from 2 towards 50, an amplitude of 48: 40 percent of it, 19.2, comes with
// rate 0.3 and the other 28.8 with rate 0.02.
const Values kTypical = {0.3, 0.02, 40.0, 50.0, 2.0};

// A measured curve near the typical model with a wobble, so that residuals
// are not zero.
std::vector<CurvePoint> Wobbly(double first, double last, int count) {
    std::vector<CurvePoint> points;
    const Params model = Record(kTypical);
    for (double t : test::Times(first, last, count)) {
        // The wobble stays between -1 and 1 and is zero at t = 0. Being no solution of the model,
        // it keeps the sums of squares and the gradients in these tests away from zero.
        const double y = BiExponentialResponse(model, t, nullptr) + std::sin(3.0 * t);
        points.push_back({static_cast<float>(t), static_cast<float>(y)});
    }
    return points;
}

class BiExponentialHooks : public ::testing::Test {
protected:
    // Each Build starts from new storage filled with zeros, so a system holds the sums of one
    // record only and two systems can be compared directly.
    struct NormalEquations {
        Matrix alpha = Matrix(5, Vector(5, 0.0));
        Vector beta = Vector(5, 0.0);
    };
    NormalEquations Build(const Params &record) {
        NormalEquations system;
        model_.BuildNormalEquations(record, nullptr, system.alpha, system.beta);
        return system;
    }

    AssociationBiExponentialFitting model_;
};

// ---------------------------------------------------------------------------
// Constants, copies and the hooks that do nothing

TEST_F(BiExponentialHooks, ConstantsAndHooksWithoutEffect) {
    EXPECT_EQ(0.01, model_.InitialDamping());
    EXPECT_EQ(5, model_.GlobalParameterCount());
    // All five parameters are shared by all curves and none belongs to a single curve, which is
    // why the systems in these tests have the fixed size 5 by 5.
    EXPECT_EQ(0, model_.LocalParameterCount());

    HostCurves curves;
    curves.Add(Wobbly(0.0, 10.0, 8));
    Params record = Record(kTypical);
    curves.Attach(record, 0.0, 10.0);
    // The snapshot includes the Curves pointer, so a hook that replaced the curve array would show
    // up as well as one that changed a value.
    const std::vector<unsigned char> before = Bytes(record);
    model_.PrepareInitialValues(record);
    model_.EnforceConstraints(record);
    model_.AdjustLocalParameters(record);
    EXPECT_EQ(before, Bytes(record));

    FittingProcessVisualizationModel progress;
    // Filling with a nonzero pattern makes a write of zeros visible too; in a zeroed object it
    // would go unnoticed.
    std::memset(&progress, 0xA5, sizeof progress);
    const std::vector<unsigned char> progressBefore = Bytes(progress);
    model_.ReportProgress(progress, record, record);
    EXPECT_EQ(progressBefore, Bytes(progress));
}

TEST_F(BiExponentialHooks, CopyModelCopiesTheRecordAndItsCurvesButSharesThePoints) {
    HostCurves curves;
    // The two curves differ in length and in the field set here, so a copy that mixed them up or
    // repeated one of them would fail the comparison per curve.
    curves.Add(Wobbly(0.0, 10.0, 8)).Concentration = 1.5;
    curves.Add(Wobbly(0.0, 10.0, 12)).Rmax = 3.0;
    Params source = Record(kTypical);
    curves.Attach(source, 1.0, 9.0);
    source.StartResponseFixed = 1;
    source.ResidualError = 0.125;
    const std::vector<unsigned char> sourceBefore = Bytes(source);

    Params copy = model_.CopyModel(source);
    // Takes over the copied curve array right after the call, ahead of ASSERT_NE, which leaves the
    // test at once when it fails.
    const CurveArray owned(copy.Curves);
    EXPECT_EQ(sourceBefore, Bytes(source));
    // The pointers are read into locals first because the comparison macros bind their arguments
    // by reference, and in a packed record a pointer field may lie at an unaligned address.
    const FittingCurveModel *sourceCurves = source.Curves;
    const FittingCurveModel *copyCurves = copy.Curves;
    ASSERT_NE(sourceCurves, copyCurves);
    // The curve pointer is the one field that has to differ. With the source's pointer put back,
    // the whole records can be compared as bytes, without naming each field.
    Params relinked = copy;
    relinked.Curves = source.Curves;
    EXPECT_EQ(sourceBefore, Bytes(relinked)) << "all other bytes are copied";
    for (int32_t c = 0; c < 2; ++c) {
        // The bytes of a curve include its Points pointer, so this comparison already requires
        // shared points; the check below states that rule with its own message.
        EXPECT_EQ(Bytes(source.Curves[c]), Bytes(copy.Curves[c])) << "curve " << c;
        const CurvePoint *sourcePoints = source.Curves[c].Points;
        const CurvePoint *copyPoints = copy.Curves[c].Points;
        EXPECT_EQ(sourcePoints, copyPoints) << "the points are shared";
    }
}

TEST_F(BiExponentialHooks, ReduceSystemKeepsAllFivePositions) {
    NormalEquations full;
    for (std::size_t i = 0; i < 5; ++i) {
        // Every entry gets its own value, and alpha is deliberately not symmetric: alpha[1][3] is
        // 13 but alpha[3][1] is 31. A swapped, shifted or transposed position therefore shows.
        full.beta[i] = -static_cast<double>(i) - 0.5;
        for (std::size_t j = 0; j < 5; ++j) full.alpha[i][j] = static_cast<double>(10 * i + j);
    }
    // Whatever the outputs held before is replaced.
    Matrix A(7, Vector(9, kNaN));
    // A starts as 7 by 9, too large, and b with 2 entries, too small, so the hook has to resize in
    // both directions. A NaN is not equal to anything, so an old entry left in place would fail
    // the comparison.
    Vector b(2, kNaN);
    model_.ReduceSystem(Params{}, full.alpha, full.beta, A, b);
    EXPECT_EQ(full.alpha, A);
    EXPECT_EQ(full.beta, b);
}

// ---------------------------------------------------------------------------
// The model

TEST_F(BiExponentialHooks, StartsAtTheStartResponseAndApproachesThePlateau) {
    for (const Values &v :
         {kTypical, Values{1.5, 0.001, 0.0, -3.0, 7.25}, Values{0.01, 2.0, 100.0, 1e3, -1e3}}) {
        double row[5];
        // Exact equality is right here: exp(0) is 1, so both exponential terms are zero and only
        // the start response is added.
        EXPECT_EQ(v.start, BiExponentialResponse(Record(v), 0.0, row));
        // At t = 0 only the start response acts.
        EXPECT_EQ(0.0, row[kK1]);
        // EXPECT_EQ compares with ==, so a negative zero passes. The second set produces one: its
        // amplitude is -3 - 7.25 = -10.25, and 0 times a negative number is -0.0.
        EXPECT_EQ(0.0, row[kK2]);
        EXPECT_EQ(0.0, row[kFirstPercent]);
        EXPECT_EQ(0.0, row[kPlateauResponse]);
        EXPECT_EQ(1.0, row[kStartResponse]);
        // At t = 1e5 even the smallest rate, 0.001, leaves a factor of exp(-100), about 4e-44.
        // What the tolerance of 1e-13 allows for is rounding only.
        EXPECT_TRUE(IsClose(v.plateau, BiExponentialResponse(Record(v), 1e5, nullptr), 1e-13));
    }
}

TEST_F(BiExponentialHooks, ResponseAndDerivativesKeepTheirOrderOfOperations) {
    // Fitted values must not depend on the compiler: the model and its row
    // are evaluated term by term in this order. Grouping the sum otherwise
    // gives other bits for some of these points.
    std::mt19937 rng(5);
    // The fixed seed repeats the same trials on every run, so a failure can be reproduced.
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    int orderMattered = 0;
    for (int trial = 0; trial < 200; ++trial) {
        // A braced list is evaluated from left to right, so the draws reach the parameters in a
        // fixed order. With plain function arguments the order would be up to the compiler.
        const Values v = {unit(rng), 0.1 * unit(rng), 100.0 * unit(rng), 100.0 * unit(rng),
                          10.0 * unit(rng)};
        const double t = 50.0 * unit(rng);
        const double d = v.plateau - v.start;
        const double e1 = std::exp(-v.k1 * t), e2 = std::exp(-v.k2 * t);
        const double p = v.firstPercent, q = 100.0 - v.firstPercent;
        const double first = (1.0 - e1) * (p * d * 0.01), second = (1.0 - e2) * (q * d * 0.01);
        const double f = first + v.start + second;
        // Counts the trials in which the other grouping of the sum gives a different double.
        orderMattered += f != first + (v.start + second);
        // The exact derivatives of f in vector order. The one for FirstPercent is a difference
        // because a larger p takes the same share away from q = 100 - p. The last one is 1 minus
        // the plateau's, since raising both responses by the same amount raises the whole curve by
        // that amount.
        const double expected[5] = {e1 * 0.01 * p * t * d, e2 * 0.01 * q * t * d,
                                    0.01 * (1.0 - e1) * d - 0.01 * (1.0 - e2) * d,
                                    q * 0.01 * (1.0 - e2) + 0.01 * (1.0 - e1) * p,
                                    1.0 - q * 0.01 * (1.0 - e2) - 0.01 * (1.0 - e1) * p};
        double row[5];
        EXPECT_TRUE(SameBits(f, BiExponentialResponse(Record(v), t, row))) << "t = " << t;
        for (std::size_t k = 0; k < 5; ++k)
            EXPECT_TRUE(SameBits(expected[k], row[k])) << "position " << k << " at t = " << t;
    }
    // Without at least one such trial the comparison of bits would pass for either grouping and
    // prove nothing about the order.
    EXPECT_GT(orderMattered, 0);
}

TEST_F(BiExponentialHooks, DerivativesMatchCentralDifferences) {
    // The second and third sets fall instead of rise, with amplitudes -10.25 and -2, and put the
    // percentage near each end of its range. The third also makes K1 the slower rate. Sign errors
    // and swapped exponentials would show there.
    const Values sets[] = {kTypical, {1.5, 0.001, 3.0, -3.0, 7.25}, {0.05, 0.8, 97.0, 10.0, 12.0}};
    for (const Values &v : sets) {
        for (const double t : {0.5, 3.0, 17.0, 60.0}) {
            const Params record = Record(v);
            double row[5];
            BiExponentialResponse(record, t, row);
            for (std::size_t k = 0; k < 5; ++k) {
                // The step is relative for large values and at least 1e-6 for small ones: 5e-5 for
                // a plateau of 50, but 1e-6 for a rate of 0.001. A step much smaller than that
                // would lose the difference in rounding.
                const double h = 1e-6 * std::fmax(1.0, std::fabs(Get(record, k)));
                Params up = record, down = record;
                Set(up, k, Get(record, k) + h);
                Set(down, k, Get(record, k) - h);
                const double difference = (BiExponentialResponse(up, t, nullptr) -
                                           BiExponentialResponse(down, t, nullptr)) /
                                          (2.0 * h);
                EXPECT_TRUE(IsClose(difference, row[k], 1e-6))
                    << "position " << k << " at t = " << t << ", K1 = " << v.k1;
            }
        }
    }
}

TEST_F(BiExponentialHooks, WithAllOfTheAmplitudeInTheFirstExponentialK2HasNoInfluence) {
    HostCurves curves;
    curves.Add(Wobbly(0.0, 40.0, 30));
    // With 100 percent in the first exponential the share of the second is 100 - 100 = 0, so its
    // term and the derivative by K2 are exactly zero at every point, whatever K2 is.
    Params record = Record({0.3, 0.02, 100.0, 50.0, 2.0});
    curves.Attach(record, 0.0, 40.0);
    Params otherK2 = record;
    otherK2.K2 = 5.0;
    EXPECT_TRUE(
        SameBits(model_.SumOfSquares(record, nullptr), model_.SumOfSquares(otherK2, nullptr)));

    // The zero derivative makes the row and the column of K2 zero, and with them the matrix
    // singular. The checks are exact because every summed product has a zero factor.
    const NormalEquations system = Build(record);
    EXPECT_EQ(0.0, system.beta[kK2]);
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(0.0, system.alpha[kK2][k]) << k;
        EXPECT_EQ(0.0, system.alpha[k][kK2]) << k;
    }
    // Guards against an empty window, for which all the zeros above would hold without showing
    // anything about K2.
    EXPECT_GT(system.alpha[kK1][kK1], 0.0);
}

// ---------------------------------------------------------------------------
// The fitted window

TEST_F(BiExponentialHooks, FitsThePointsOfTheWindowWithBothEndsIncluded) {
    // With R0 = R∞ = 0 the model is exactly 0, so each point adds its squared
    // response, a distinct power of four that shows which points counted.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    HostCurves curves;
    // The NaN time lies in no window and must be left out; had it been counted, NaN would have
    // spread into the normal equations below. The neighbours of 2 and 8 made with nextafter are
    // the closest floats outside the window.
    curves.Add({{nan, 1},
                {1.5f, 2},
                {std::nextafter(2.0f, 0.0f), 4},
                {2.0f, 8},
                {5.0f, 16},
                {8.0f, 32},
                {std::nextafter(8.0f, 9.0f), 64},
                {9.0f, 128}});
    curves.Add({{2.5f, 0.5f}, {10.0f, 256}});
    Params record = Record({0.3, 0.02, 40.0, 0.0, 0.0});
    curves.Attach(record, 2.0, 8.0);
    // The points at 2, 5 and 8 add 8², 16² and 32², and the one at 2.5 in the second curve adds
    // 0.5². The total of 1344.25 is exact in double, and one wrong point more or less would change
    // it.
    EXPECT_EQ(64.0 + 256.0 + 1024.0 + 0.25, model_.SumOfSquares(record, nullptr));

    // The normal equations see the same points: a curve of only those gives
    // the same sums, bit for bit.
    HostCurves inside;
    inside.Add({{2.0f, 8}, {5.0f, 16}, {8.0f, 32}});
    inside.Add({{2.5f, 0.5f}});
    // Here the typical values are needed: with both responses 0 the amplitude is 0, and the
    // derivatives by the rates and by the percentage would vanish, leaving most of the system
    // untested.
    Params insideRecord = Record(kTypical);
    inside.Attach(insideRecord, 2.0, 8.0);
    Params full = Record(kTypical);
    curves.Attach(full, 2.0, 8.0);
    const NormalEquations expected = Build(insideRecord);
    const NormalEquations actual = Build(full);
    EXPECT_EQ(expected.alpha, actual.alpha);
    EXPECT_EQ(expected.beta, actual.beta);
    EXPECT_TRUE(
        SameBits(model_.SumOfSquares(insideRecord, nullptr), model_.SumOfSquares(full, nullptr)));
}

TEST_F(BiExponentialHooks, WithoutCurvesOrPointsTheSumsAreZero) {
    HostCurves curves;
    Params record = Record(kTypical);
    curves.Attach(record, 0.0, 10.0);
    EXPECT_EQ(0.0, model_.SumOfSquares(record, nullptr));
    // The first check had no curve at all; this one has a curve without points. Attach runs again
    // so that the record refers to the list as it is now.
    curves.Add(std::vector<CurvePoint>{});
    curves.Attach(record, 0.0, 10.0);
    EXPECT_EQ(0.0, model_.SumOfSquares(record, nullptr));
    const NormalEquations system = Build(record);
    EXPECT_EQ(Matrix(5, Vector(5, 0.0)), system.alpha);
    EXPECT_EQ(Vector(5, 0.0), system.beta);
}

// ---------------------------------------------------------------------------
// Normal equations

TEST_F(BiExponentialHooks, NormalEquationsAreTheGaussNewtonSystemOfTheSumOfSquares) {
    HostCurves curves;
    curves.Add(Wobbly(-5.0, 60.0, 40));
    curves.Add(Wobbly(0.0, 120.0, 25));
    Params record = Record(kTypical);
    // The window cuts into both curves: the first begins before 0 and the second goes on after 80.
    // The sums checked below therefore depend on the window as well.
    curves.Attach(record, 0.0, 80.0);
    const NormalEquations system = Build(record);

    // Symmetry is required to the last bit, so the two triangles may not be summed in ways that
    // round differently.
    for (std::size_t k = 0; k < 5; ++k)
        for (std::size_t l = 0; l < 5; ++l)
            EXPECT_TRUE(SameBits(system.alpha[k][l], system.alpha[l][k])) << k << "," << l;

    // beta is minus half the gradient of the sum of squares.
    for (std::size_t k = 0; k < 5; ++k) {
        const double h = 1e-6 * std::fmax(1.0, std::fabs(Get(record, k)));
        Params up = record, down = record;
        Set(up, k, Get(record, k) + h);
        Set(down, k, Get(record, k) - h);
        // With S the sum of (y - f)², the derivative of S by a parameter is -2 times the sum of (y
        // - f) times the derivative of f. Multiplying by -0.5 leaves the sum that beta holds. A
        // wrong sign in beta would turn the increments away from the minimum.
        const double gradient =
            (model_.SumOfSquares(up, nullptr) - model_.SumOfSquares(down, nullptr)) / (2.0 * h);
        EXPECT_TRUE(IsClose(-0.5 * gradient, system.beta[k], 1e-5)) << "position " << k;
    }

    // vᵀ·alpha·v is the sum over the window points of the squared change of
    // the model along v.
    const double directions[][5] = {
        {1, 0, 0, 0, 0}, {0, 0, 1, 0, 0}, {1, -1, 0.5, 2, -3}, {0.1, 0.01, 1, 1, 1}};
    // The first two directions pick out single diagonal entries, alpha[kK1][kK1] and
    // alpha[kFirstPercent][kFirstPercent]. The mixed ones also bring in the entries off the
    // diagonal, with both signs.
    for (const auto &v : directions) {
        double quadratic = 0.0;
        for (std::size_t k = 0; k < 5; ++k)
            for (std::size_t l = 0; l < 5; ++l) quadratic += v[k] * system.alpha[k][l] * v[l];
        // One step serves all components because it is scaled by v: along the third direction K1
        // moves by 1e-6 and K2 by -1e-6, which keeps K2 = 0.02 well above zero.
        const double h = 1e-6;
        Params up = record, down = record;
        for (std::size_t k = 0; k < 5; ++k) {
            Set(up, k, Get(record, k) + h * v[k]);
            Set(down, k, Get(record, k) - h * v[k]);
        }
        double expected = 0.0;
        for (int32_t c = 0; c < record.CurveCount; ++c) {
            const FittingCurveModel &curve = record.Curves[c];
            for (int32_t i = 0; i < curve.PointCount; ++i) {
                const double t = static_cast<double>(curve.Points[i].Time);
                // Repeats the window rule in the test itself, with both ends included, so that the
                // expected sum does not rely on the code being tested.
                if (t < record.AssociationStart || t > record.DissociationStart) continue;
                const double change = (BiExponentialResponse(up, t, nullptr) -
                                       BiExponentialResponse(down, t, nullptr)) /
                                      (2.0 * h);
                expected += change * change;
            }
        }
        EXPECT_TRUE(IsClose(expected, quadratic, 1e-5)) << "direction " << v[0] << "," << v[1];
    }
}

// ---------------------------------------------------------------------------
// Increments

struct IncrementCase {
    // Becomes part of the test's name, so it must be unique and hold only letters, digits and
    // underscores.
    std::string name;
    Values start;
    uint8_t startFixed;
    // An upper bound that the new start response must stay strictly below.
    double limit;
    Values delta;
    // Which components are taken; a taken one becomes delta + value.
    bool taken[5];
};

class ApplyIncrementTest : public ::testing::TestWithParam<IncrementCase> {};

TEST_P(ApplyIncrementTest, TriesEachComponentOnItsOwn) {
    const IncrementCase &c = GetParam();
    Params record = Record(c.start);
    record.StartResponseFixed = c.startFixed;
    record.StartResponseLimit = c.limit;
    Params before = record;
    // Uses Record and Get only to turn the named delta values into an array in the order of the
    // vector; the other fields of this record play no part.
    const Params deltaRecord = Record(c.delta);
    double delta[5];
    for (std::size_t k = 0; k < 5; ++k) delta[k] = Get(deltaRecord, k);

    AssociationBiExponentialFitting model;
    model.ApplyIncrement(record, delta);
    for (std::size_t k = 0; k < 5; ++k) {
        // A dropped component keeps its old value and does not hold back the others. In
        // RateToZeroIsDropped both rates would become 0 and stay as they were, while the
        // percentage still goes from 40 to 45.
        const double expected = c.taken[k] ? delta[k] + Get(before, k) : Get(before, k);
        // Comparing bits lets a NaN result match the expected NaN, which == would reject; the
        // plateau of NanComponentsAreDropped needs this.
        EXPECT_TRUE(SameBits(expected, Get(record, k)))
            << "position " << k << ": expected " << expected << ", got " << Get(record, k);
        // Takes the five results over into the old record, so that the comparison after the loop
        // can differ only in the remaining fields.
        Set(before, k, Get(record, k));
    }
    EXPECT_EQ(Bytes(before), Bytes(record)) << "nothing else changes";
}

// Brings the typical start response 2 exactly to the double below 10.
const double kToJustBelowTen = std::nextafter(10.0, 0.0) - 2.0;

// The cases sit on the edges of the rules. A rate must end above 0, so 0.3 - 0.3 is dropped. A
// percentage may reach 0 and 100 themselves: 99.5 + 0.5 is taken, 100 + 0.5 is not. The start
// response must end below the limit: 2 + 8 = 10 is dropped at limit 10, and so is 20 - 5 = 15,
// although it moves towards the limit. The plateau has no bound, so even 50 minus infinity is
// taken.
INSTANTIATE_TEST_SUITE_P(
    Components, ApplyIncrementTest,
    ::testing::Values(
        IncrementCase{"AllTaken", kTypical, 0, 10.0, {0.1, 0.01, 5, 1, 0.5}, {1, 1, 1, 1, 1}},
        IncrementCase{
            "RateToZeroIsDropped", kTypical, 0, 10.0, {-0.3, -0.02, 5, 1, 0.5}, {0, 0, 1, 1, 1}},
        IncrementCase{
            "NegativeRatesAreDropped", kTypical, 0, 10.0, {-1, -1, -5, 1, 0.5}, {0, 0, 1, 1, 1}},
        IncrementCase{"PercentStaysAtOneHundred",
                      {0.3, 0.02, 100, 50, 2},
                      0,
                      10.0,
                      {0, 0, 0, 0, 0},
                      {1, 1, 1, 1, 1}},
        IncrementCase{"PercentDownToZero",
                      {0.3, 0.02, 100, 50, 2},
                      0,
                      10.0,
                      {0, 0, -100, 0, 0},
                      {1, 1, 1, 1, 1}},
        IncrementCase{"PercentUpToOneHundred",
                      {0.3, 0.02, 99.5, 50, 2},
                      0,
                      10.0,
                      {0, 0, 0.5, 0, 0},
                      {1, 1, 1, 1, 1}},
        IncrementCase{"PercentAboveOneHundredIsDropped",
                      {0.3, 0.02, 100, 50, 2},
                      0,
                      10.0,
                      {0.1, 0.01, 0.5, 1, 1},
                      {1, 1, 0, 1, 1}},
        IncrementCase{"PercentBelowZeroIsDropped",
                      {0.3, 0.02, 0, 50, 2},
                      0,
                      10.0,
                      {0, 0, -1e-300, 0, 0},
                      {1, 1, 0, 1, 1}},
        IncrementCase{
            "StartAtTheLimitIsDropped", kTypical, 0, 10.0, {0, 0, 0, 0, 8}, {1, 1, 1, 1, 0}},
        IncrementCase{"StartJustBelowTheLimitIsTaken",
                      kTypical,
                      0,
                      10.0,
                      {0, 0, 0, 0, kToJustBelowTen},
                      {1, 1, 1, 1, 1}},
        IncrementCase{"StartStaysAboveTheLimit",
                      {0.3, 0.02, 40, 50, 20},
                      0,
                      10.0,
                      {0, 0, 0, 0, -5},
                      {1, 1, 1, 1, 0}},
        IncrementCase{
            "FixedStartNeverMoves", kTypical, 1, 10.0, {0.1, 0.01, 5, 1, 0.5}, {1, 1, 1, 1, 0}},
        IncrementCase{"NanLimitTakesNoStart", kTypical, 0, kNaN, {0, 0, 0, 0, -1}, {1, 1, 1, 1, 0}},
        // A NaN fails every test; the plateau is taken whatever it becomes.
        IncrementCase{"NanComponentsAreDropped",
                      kTypical,
                      0,
                      10.0,
                      {kNaN, kNaN, kNaN, kNaN, kNaN},
                      {0, 0, 0, 1, 0}},
        IncrementCase{
            "InfiniteComponents", kTypical, 0, 10.0, {kInf, 0, 0, -kInf, 0}, {1, 1, 1, 1, 1}}),
    [](const ::testing::TestParamInfo<IncrementCase> &param) { return param.param.name; });

// ---------------------------------------------------------------------------
// Residual error

TEST(BiExponentialResidualError, DividesByTheLastCurvesPointCountLessFive) {
    struct Case {
        std::vector<int> pointCounts;
        // 0: no residual variance, the error is NaN.
        int divisor;
    };
    // Only the last curve decides: {25, 40} gives 40 - 5 = 35, the reverse order 25 - 5 = 20, and
    // {25, 5} gives 0 in spite of the 25 points before it. Counts below five and an empty list
    // belong to the NaN cases too.
    const Case cases[] = {
        {{25}, 20}, {{25, 40}, 35}, {{40, 25}, 20}, {{6}, 1},     {{5}, 0},
        {{3}, 0},   {{0}, 0},       {{}, 0},        {{25, 5}, 0},
    };
    for (const Case &c : cases) {
        HostCurves curves;
        // Half of every curve lies outside the window; it still counts.
        for (const int count : c.pointCounts) curves.Add(Wobbly(0.0, 20.0, count));
        Params record = Record(kTypical);
        curves.Attach(record, 0.0, 10.0);
        AssociationBiExponentialFitting model;
        // The sum takes in only the points inside the window, while the divisor comes from the
        // full point count, so the two cover different sets of points.
        const double sum = model.SumOfSquares(record, nullptr);
        Params before = record;
        model.ComputeStandardErrors(record, nullptr);
        // The NaN is set explicitly, because plain division would not give it in each case: a
        // positive sum over 0 is infinite.
        const double expected = c.divisor > 0 ? std::sqrt(sum / c.divisor) : kNaN;
        // NaN results are matched with isnan, since two NaNs may differ in their sign and payload
        // bits.
        EXPECT_TRUE(SameBits(expected, record.ResidualError) ||
                    (std::isnan(expected) && std::isnan(record.ResidualError)))
            << c.pointCounts.size() << " curves: expected " << expected << ", got "
            << record.ResidualError;
        // Takes the one permitted change over into the snapshot, so that any other changed byte
        // makes the next comparison fail.
        before.ResidualError = record.ResidualError;
        EXPECT_EQ(Bytes(before), Bytes(record)) << "only ResidualError is written";
    }
}

}  // namespace
}  // namespace kinfit
