// Free positions, increments, start-value ranges, constraints, snapshots
// and record copies of the heterogeneous-analyte model.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "heterogeneous/heterogenous_analyte_fitting.h"
#include "support/test_support.h"

namespace kinfit::test {
namespace {

using Model = HeterogenousAnalyteFitting;
using Params = HeterogenousFittingModelParameters;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Byte image of a curve array.
std::vector<unsigned char> Bytes(const std::vector<FittingCurveModel> &curves) {
    std::vector<unsigned char> bytes(curves.size() * sizeof(FittingCurveModel));
    if (!curves.empty()) std::memcpy(bytes.data(), curves.data(), bytes.size());
    return bytes;
}
using kinfit::test::Bytes;

// A record with three curves (no points needed) and distinct values.
class HeterogeneousRecord : public ::testing::Test {
protected:
    void SetUp() override {
        curves_.resize(3);
        for (std::size_t i = 0; i < curves_.size(); ++i) {
            curves_[i] = FittingCurveModel{};
            curves_[i].Bulk = 10.0 * static_cast<double>(i + 1);
            curves_[i].Rmax = 50.0 + static_cast<double>(i);
            curves_[i].Shift = 0.25 * static_cast<double>(i);
        }
        record_.CurveCount = 3;
        record_.Curves = curves_.data();
        record_.Ka1 = 1.0e5;
        record_.Kd1 = 1.0e-3;
        record_.Ka2 = 2.0e4;
        record_.Kd2 = 3.0e-4;
        record_.Rmax = 80.0;
        record_.Fraction = 0.5;
    }

    // The value at a full position.
    double At(std::size_t j) const {
        switch (j) {
            case Model::kKa1:
                return record_.Ka1;
            case Model::kKd1:
                return record_.Kd1;
            case Model::kKa2:
                return record_.Ka2;
            case Model::kKd2:
                return record_.Kd2;
            case Model::kRmax:
                return record_.Rmax;
            default:
                return curves_[j - 5].Bulk;
        }
    }

    std::vector<FittingCurveModel> curves_;
    Params record_{};
    Model model_;
};

struct FlagCase {
    const char *name;
    uint8_t ka1Fixed, kd1Fixed, ka2Fixed, kd2Fixed, rmaxGlobal;
    uint8_t bulkFixed[3];
    std::vector<std::size_t> free;  // expected reduced order, as full positions
};

const FlagCase kFlagCases[] = {
    {"everything free", 0, 0, 0, 0, 1, {0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7}},
    {"per-curve capacities", 0, 0, 0, 0, 0, {0, 0, 0}, {0, 1, 2, 3, 5, 6, 7}},
    {"mixed", 1, 0, 0, 1, 1, {1, 0, 0}, {1, 2, 4, 6, 7}},
    {"second component held", 0, 0, 1, 1, 0, {0, 1, 0}, {0, 1, 5, 7}},
    {"only bulk values", 1, 1, 1, 1, 0, {0, 1, 0}, {5, 7}},
    {"nothing free", 1, 1, 1, 1, 0, {1, 1, 1}, {}},
};

TEST_F(HeterogeneousRecord, ReducedOrderAndIncrementsAgree) {
    const std::size_t n = 8;
    Matrix alpha(n, Vector(n));
    Vector beta(n);
    for (std::size_t j = 0; j < n; ++j) {
        beta[j] = 1000.0 + static_cast<double>(j);
        for (std::size_t k = 0; k < n; ++k) alpha[j][k] = static_cast<double>(100 * j + k);
    }
    for (const FlagCase &c : kFlagCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        record_.Ka1Fixed = c.ka1Fixed;
        record_.Kd1Fixed = c.kd1Fixed;
        record_.Ka2Fixed = c.ka2Fixed;
        record_.Kd2Fixed = c.kd2Fixed;
        record_.RmaxGlobal = c.rmaxGlobal;
        for (std::size_t i = 0; i < 3; ++i) curves_[i].BulkFixed = c.bulkFixed[i];
        const std::size_t m = c.free.size();

        // Whatever the outputs held before is replaced.
        Matrix A(2, Vector(11, -1.0));
        Vector b(9, -1.0);
        model_.ReduceSystem(record_, alpha, beta, A, b);
        ASSERT_EQ(A.size(), m);
        ASSERT_EQ(b.size(), m);
        for (std::size_t i = 0; i < m; ++i) {
            EXPECT_EQ(b[i], beta[c.free[i]]);
            ASSERT_EQ(A[i].size(), m);
            for (std::size_t j = 0; j < m; ++j) EXPECT_EQ(A[i][j], alpha[c.free[i]][c.free[j]]);
        }

        // The i-th increment entry lands on the i-th free position.
        std::vector<double> before(n);
        for (std::size_t j = 0; j < n; ++j) before[j] = At(j);
        const FittingCurveModel curveBefore[3] = {curves_[0], curves_[1], curves_[2]};
        std::vector<double> increment(m);
        for (std::size_t i = 0; i < m; ++i) increment[i] = static_cast<double>(i + 1);
        model_.ApplyIncrement(record_, increment.data());
        for (std::size_t j = 0; j < n; ++j) {
            double expected = before[j];
            for (std::size_t i = 0; i < m; ++i)
                if (c.free[i] == j) expected = increment[i] + before[j];
            EXPECT_EQ(At(j), expected) << "position " << j;
        }
        // Nothing but Bulk changes in a curve.
        for (std::size_t i = 0; i < 3; ++i) {
            FittingCurveModel expected = curveBefore[i];
            expected.Bulk = curves_[i].Bulk;
            EXPECT_EQ(Bytes(curves_[i]), Bytes(expected)) << "curve " << i;
        }
    }
}

// One scalar of the record, for tables of single-field rules.
enum class Field { kKa1, kKd1, kKa2, kKd2, kRmax, kCurveRmax, kBulk };

void Set(Params &record, Field field, double value, bool fixed) {
    const uint8_t flag = fixed ? 1 : 0;
    switch (field) {
        case Field::kKa1:
            record.Ka1 = value;
            record.Ka1Fixed = flag;
            break;
        case Field::kKd1:
            record.Kd1 = value;
            record.Kd1Fixed = flag;
            break;
        case Field::kKa2:
            record.Ka2 = value;
            record.Ka2Fixed = flag;
            break;
        case Field::kKd2:
            record.Kd2 = value;
            record.Kd2Fixed = flag;
            break;
        case Field::kRmax:
            record.Rmax = value;
            break;
        case Field::kCurveRmax:
            record.Curves[1].Rmax = value;
            break;
        case Field::kBulk:
            record.Curves[1].Bulk = value;
            record.Curves[1].BulkFixed = flag;
            break;
    }
}

double Get(const Params &record, Field field) {
    switch (field) {
        case Field::kKa1:
            return record.Ka1;
        case Field::kKd1:
            return record.Kd1;
        case Field::kKa2:
            return record.Ka2;
        case Field::kKd2:
            return record.Kd2;
        case Field::kRmax:
            return record.Rmax;
        case Field::kCurveRmax:
            return record.Curves[1].Rmax;
        case Field::kBulk:
            return record.Curves[1].Bulk;
    }
    return kNaN;
}

struct RangeCase {
    const char *name;
    Field field;
    bool fixed;
    uint8_t rmaxGlobal;
    double input;
    double expected;
};

const RangeCase kStartCases[] = {
    {"Ka1 below 1", Field::kKa1, false, 1, 0.5, 10.0},
    {"Ka1 of 1", Field::kKa1, false, 1, 1.0, 1.0},
    {"Ka1 at the upper limit", Field::kKa1, false, 1, 11000000.0, 11000000.0},
    {"Ka1 above the limit", Field::kKa1, false, 1, 11000001.0, 1000000.0},
    {"fixed Ka1 below 1", Field::kKa1, true, 1, 0.5, 0.5},
    {"Ka1 NaN", Field::kKa1, false, 1, kNaN, kNaN},
    {"Ka2 above the limit", Field::kKa2, false, 1, 5.0e7, 1000000.0},
    {"Ka2 negative", Field::kKa2, false, 1, -3.0, 10.0},
    {"Kd1 of 0", Field::kKd1, false, 1, 0.0, 0.0000001},
    {"Kd1 of 0.5", Field::kKd1, false, 1, 0.5, 0.1},
    {"Kd1 at 0.1", Field::kKd1, false, 1, 0.1, 0.1},
    {"fixed Kd1 of 0.5", Field::kKd1, true, 1, 0.5, 0.5},
    {"Kd2 below the range", Field::kKd2, false, 1, 1e-9, 0.0000001},
    {"Kd2 NaN", Field::kKd2, false, 1, kNaN, kNaN},
    {"shared Rmax below 10", Field::kRmax, false, 1, 5.0, 10.0},
    {"shared Rmax above 1000", Field::kRmax, false, 1, 2000.0, 1000.0},
    {"shared Rmax NaN", Field::kRmax, false, 1, kNaN, kNaN},
    {"shared Rmax not in use", Field::kRmax, false, 0, 5.0, 5.0},
    {"curve Rmax below 10", Field::kCurveRmax, false, 0, 5.0, 10.0},
    {"curve Rmax above 1000", Field::kCurveRmax, false, 0, 2000.0, 1000.0},
    {"curve Rmax not in use", Field::kCurveRmax, false, 1, 5.0, 5.0},
    {"Bulk of 1000", Field::kBulk, false, 1, 1000.0, 1000.0},
    {"Bulk of -1000", Field::kBulk, false, 1, -1000.0, -1000.0},
    {"Bulk above 1000", Field::kBulk, false, 1, 1000.5, 0.0},
    {"Bulk below -1000", Field::kBulk, false, 1, -1001.0, 0.0},
    {"fixed Bulk above 1000", Field::kBulk, true, 1, 5000.0, 5000.0},
    {"Bulk NaN", Field::kBulk, false, 1, kNaN, kNaN},
};

TEST_F(HeterogeneousRecord, StartValuesMoveIntoTheirRanges) {
    for (const RangeCase &c : kStartCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        record_.RmaxGlobal = c.rmaxGlobal;
        Set(record_, c.field, c.input, c.fixed);
        std::vector<FittingCurveModel> expectedCurves = curves_;
        Params expected = record_;
        expected.Curves = expectedCurves.data();
        model_.PrepareInitialValues(record_);
        EXPECT_TRUE(IsClose(c.expected, Get(record_, c.field), 0.0));
        // Nothing else moves, in the record or in any curve.
        Set(expected, c.field, Get(record_, c.field), c.fixed);
        expected.Curves = record_.Curves;
        EXPECT_EQ(Bytes(expected), Bytes(record_));
        EXPECT_EQ(Bytes(expectedCurves), Bytes(curves_));
    }
}

const RangeCase kBoundCases[] = {
    {"Ka1 above 1e9", Field::kKa1, false, 1, 2.0e9, 1.0e9},
    {"Ka1 at 1e9", Field::kKa1, false, 1, 1.0e9, 1.0e9},
    {"fixed Ka1 above 1e9", Field::kKa1, true, 1, 2.0e9, 2.0e9},
    {"Ka2 above 1e9", Field::kKa2, false, 1, 5.0e12, 1.0e9},
    {"Kd1 above 1e10", Field::kKd1, false, 1, 2.0e10, 1.0e10},
    {"Kd1 below its lower bound", Field::kKd1, false, 1, 0.2, 0.5},
    {"Kd1 negative", Field::kKd1, false, 1, -0.1, 0.5},
    {"fixed Kd1 below its lower bound", Field::kKd1, true, 1, 0.2, 0.2},
    {"Kd1 NaN", Field::kKd1, false, 1, kNaN, kNaN},
    {"Kd2 above its lower bound", Field::kKd2, false, 1, 0.3, 0.3},
    {"shared Rmax is not bounded", Field::kRmax, false, 1, 1.0e6, 1.0e6},
    {"curve Rmax is not bounded", Field::kCurveRmax, false, 0, 5000.0, 5000.0},
    {"Bulk is not bounded", Field::kBulk, false, 1, -1.0e5, -1.0e5},
};

TEST_F(HeterogeneousRecord, BoundsAfterAnIncrement) {
    for (const RangeCase &c : kBoundCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        record_.Kd1Min = 0.5;
        record_.Kd2Min = 0.01;
        record_.RmaxGlobal = c.rmaxGlobal;
        Set(record_, c.field, c.input, c.fixed);
        model_.EnforceConstraints(record_);
        EXPECT_TRUE(IsClose(c.expected, Get(record_, c.field), 0.0));
    }
}

TEST_F(HeterogeneousRecord, LowerBoundWinsOverTheUpperOne) {
    // A lower bound above 1e10 replaces every free Kd1, however small or
    // large; a NaN lower bound is never taken.
    record_.Kd1Min = 2.0e10;
    for (double kd1 : {1e-6, 3.0e10, 1e300}) {
        record_.Kd1 = kd1;
        model_.EnforceConstraints(record_);
        EXPECT_TRUE(IsClose(2.0e10, record_.Kd1, 0.0));
    }
    record_.Kd2Min = kNaN;
    record_.Kd2 = 0.25;
    model_.EnforceConstraints(record_);
    EXPECT_TRUE(IsClose(0.25, record_.Kd2, 0.0));
}

struct ResetCase {
    const char *name;
    uint8_t rmaxGlobal;
    bool ka1Fixed, kd2Fixed;
    double ka1, ka2, rmax;
    bool resets;
};

const ResetCase kResetCases[] = {
    {"Ka1 of 0", 1, false, false, 0.0, 2.0e4, 80.0, true},
    {"Ka2 negative, Ka1 and Kd2 held", 1, true, true, 1.0e5, -5.0, 80.0, true},
    {"held Ka1 of 0 still resets", 1, true, false, 0.0, 2.0e4, 80.0, true},
    {"shared Rmax driven to 0", 1, false, false, 1.0e5, 2.0e4, 0.0, true},
    {"shared Rmax negative", 1, false, false, 1.0e5, 2.0e4, -3.0, true},
    {"per-curve capacities, Ka1 negative", 0, false, false, -1.0, 2.0e4, 80.0, true},
    {"per-curve capacities, host's shared Rmax of 0", 0, false, false, 1.0e5, 2.0e4, 0.0, true},
    {"NaN Ka1", 1, false, false, kNaN, 2.0e4, 80.0, false},
    {"NaN shared Rmax", 0, false, false, 1.0e5, 2.0e4, kNaN, false},
    {"all positive", 0, false, false, 1.0e-300, 2.0e4, 1.0e-300, false},
};

TEST_F(HeterogeneousRecord, ResetOnNonPositiveRateOrCapacity) {
    for (const ResetCase &c : kResetCases) {
        SCOPED_TRACE(c.name);
        SetUp();
        record_.RmaxGlobal = c.rmaxGlobal;
        record_.Ka1Fixed = c.ka1Fixed ? 1 : 0;
        record_.Kd2Fixed = c.kd2Fixed ? 1 : 0;
        record_.Ka1 = c.ka1;
        record_.Ka2 = c.ka2;
        record_.Rmax = c.rmax;
        // Bounds that would move Kd1 and Kd2 if they were applied.
        record_.Kd1Min = 0.5;
        record_.Kd2Min = 0.5;
        const Params before = record_;
        const std::vector<FittingCurveModel> curvesBefore = curves_;
        model_.EnforceConstraints(record_);

        if (!c.resets) {
            EXPECT_TRUE(IsClose(c.ka1, record_.Ka1, 0.0));
            EXPECT_TRUE(IsClose(0.5, record_.Kd1, 0.0));
            EXPECT_TRUE(IsClose(0.5, record_.Kd2, 0.0));
            EXPECT_EQ(Bytes(curvesBefore), Bytes(curves_));
            continue;
        }
        // Free rate constants take the reset values and no bound is applied.
        EXPECT_TRUE(IsClose(c.ka1Fixed ? c.ka1 : 10000.0, record_.Ka1, 0.0));
        EXPECT_TRUE(IsClose(10000.0, record_.Ka2, 0.0));
        EXPECT_TRUE(IsClose(0.0001, record_.Kd1, 0.0));
        EXPECT_TRUE(IsClose(c.kd2Fixed ? before.Kd2 : 0.0001, record_.Kd2, 0.0));
        // The shared Rmax is never changed by the reset; with per-curve
        // capacities the curves' Rmax fields become 0.
        EXPECT_TRUE(SameBits(c.rmax, record_.Rmax));
        for (std::size_t i = 0; i < 3; ++i) {
            FittingCurveModel expected = curvesBefore[i];
            if (c.rmaxGlobal == 0) expected.Rmax = 0.0;
            EXPECT_EQ(Bytes(expected), Bytes(curves_[i])) << "curve " << i;
        }
        EXPECT_TRUE(IsClose(before.Fraction, record_.Fraction, 0.0));
    }
}

// History arrays sized for `snapshots` snapshots of `curveCount` curves,
// filled with a value no snapshot writes.
struct Histories {
    Histories(int snapshots, int curveCount)
        : global(5, std::vector<float>(static_cast<std::size_t>(snapshots), -7.0f)),
          perCurve(3, std::vector<float>(static_cast<std::size_t>(snapshots * curveCount), -7.0f)) {
        progress.Ka1History = global[0].data();
        progress.Kd1History = global[1].data();
        progress.Ka2History = global[2].data();
        progress.Kd2History = global[3].data();
        progress.RmaxHistory = global[4].data();
        progress.CurveRmaxHistory = perCurve[0].data();
        progress.CurveBulkHistory = perCurve[1].data();
        progress.CurveShiftHistory = perCurve[2].data();
    }
    std::vector<std::vector<float>> global;
    std::vector<std::vector<float>> perCurve;
    HeterogenousFittingProcessVizualizationModel progress{};
};

TEST_F(HeterogeneousRecord, SnapshotOfTheTrialValues) {
    Histories h(3, 3);
    h.progress.SnapshotCount = 2;
    std::vector<FittingCurveModel> trialCurves = curves_;
    Params trial = record_;
    trial.Curves = trialCurves.data();
    trial.Ka1 = 0.1 + 1e-12;  // rounded to the nearest float
    trial.Kd1 = 1e300;        // beyond the float range
    trial.Ka2 = 3.0;
    trial.Kd2 = 4.0;
    trial.Rmax = 5.0;
    for (std::size_t i = 0; i < 3; ++i) {
        trialCurves[i].Rmax = 100.0 + static_cast<double>(i);
        trialCurves[i].Bulk = 200.0 + static_cast<double>(i);
        trialCurves[i].Shift = 300.0 + static_cast<double>(i);
    }
    model_.ReportProgress(h.progress, record_, trial);

    const int32_t count = h.progress.SnapshotCount;
    EXPECT_EQ(count, 3);
    EXPECT_EQ(h.global[0][2], static_cast<float>(0.1 + 1e-12));
    EXPECT_EQ(h.global[1][2], std::numeric_limits<float>::infinity());
    EXPECT_EQ(h.global[2][2], 3.0f);
    EXPECT_EQ(h.global[3][2], 4.0f);
    EXPECT_EQ(h.global[4][2], 5.0f);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(h.perCurve[0][6 + i], 100.0f + static_cast<float>(i));
        EXPECT_EQ(h.perCurve[1][6 + i], 200.0f + static_cast<float>(i));
        EXPECT_EQ(h.perCurve[2][6 + i], 300.0f + static_cast<float>(i));
    }
    // Earlier snapshots are left alone.
    for (const auto &history : h.global) EXPECT_EQ(history[1], -7.0f);
    for (const auto &history : h.perCurve)
        for (std::size_t slot = 0; slot < 6; ++slot) EXPECT_EQ(history[slot], -7.0f);
}

TEST_F(HeterogeneousRecord, SnapshotWithoutCurves) {
    Histories h(1, 0);
    record_.CurveCount = 0;
    record_.Curves = nullptr;
    model_.ReportProgress(h.progress, record_, record_);
    const int32_t count = h.progress.SnapshotCount;
    EXPECT_EQ(count, 1);
    EXPECT_EQ(h.global[4][0], 80.0f);
}

TEST_F(HeterogeneousRecord, CopyIsDeepForCurvesAndSharesPoints) {
    CurvePoint point{1.0f, 2.0f};
    curves_[2].Points = &point;
    curves_[2].PointCount = 1;
    std::memset(record_.Reserved1, 0x5A, sizeof record_.Reserved1);
    std::memset(record_.Reserved2, 0xC3, sizeof record_.Reserved2);
    const std::vector<unsigned char> curvesBefore = Bytes(curves_);

    Params copy = model_.CopyModel(record_);
    const CurveArray owned(copy.Curves);
    const FittingCurveModel *copied = copy.Curves;
    EXPECT_NE(copied, curves_.data());
    Params sameAsSource = copy;
    sameAsSource.Curves = record_.Curves;
    EXPECT_EQ(Bytes(sameAsSource), Bytes(record_));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(Bytes(owned[i]), Bytes(curves_[i]));
    const CurvePoint *shared = owned[2].Points;
    EXPECT_EQ(shared, &point);

    owned[0].Bulk = -1.0;
    owned[1].Rmax = -1.0;
    EXPECT_EQ(Bytes(curves_), curvesBefore);
}

TEST(HeterogeneousCopy, NegativeCurveCountFailsAsAnAllocation) {
    Model model;
    Params record{};
    record.CurveCount = -1;
    EXPECT_THROW(model.CopyModel(record), std::bad_alloc);
}

}  // namespace
}  // namespace kinfit::test
