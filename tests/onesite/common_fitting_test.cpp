// The steps every one-site model shares, run through the standard model.
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "onesite/standard_fitting.h"
#include "support/test_support.h"

namespace kinfit::test {
namespace {

// The tables use this both as an input and as an expected output, to show which range tests let a
// NaN through. A NaN fails each ordered comparison, so a clamp written as "below the minimum" or
// "above the maximum" leaves it alone. It also differs from itself under ==, which is why results
// that may hold it are compared by their bits.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A record over `count` curves of two points each, with in-range values.
struct Fixture {
    // Both points, at times 0 and 1, lie in the association phase, which runs from 0 to 10. The
    // responses are all 0, because the tests here look at parameters and not at the quality of a
    // fit. A count of 0 is allowed and gives a record without curves.
    explicit Fixture(int count) {
        for (int c = 0; c < count; ++c) {
            FittingCurveModel &curve = curves.Add(
                {0.0, 1.0}, [](double) { return 0.0; }, 1e-8);
            curve.Rmax = 100.0;
        }
        // Until this call the record has no curves, so Curve() may be used only after it. Globals
        // and bounds are filled in afterwards.
        curves.Attach(record, 0.0, 10.0);
        record.Ka = 1e5;
        record.Kd = 1e-3;
        record.Rmax = 100.0;
        record.Kt = 1e8;
        // EnforceConstraints is tested against these three bounds. The starting values have an
        // upper limit of their own: kStartCases expects a Kt of 1e14 to become 1e13, although
        // KtMax here is 1e12.
        record.KdMin = 1e-7;
        record.KtMin = 1e7;
        record.KtMax = 1e12;
    }
    FittingCurveModel &Curve(std::size_t c) { return record.Curves[c]; }

    // The record refers to the curves held by this set, so the set has to live as long as the
    // record is used.
    CurveSet curves;
    FittingParametersModel record{};
    StandardFitting model;
};

TEST(CommonFittingTest, StartsWithDampingOfOneThousandth) {
    StandardFitting model;
    EXPECT_EQ(0.001, model.InitialDamping());
}

// The case tables fill this by position, so a change in the order of the fields would silently
// swap values in every row.
struct Globals {
    double ka, kd, rmax, kt;
};

// The flags do not all point the same way. A 1 in a Fixed field holds that parameter, whereas a 1
// in rmaxGlobal makes the shared Rmax a parameter of the fit. The usual row {0, 0, 1, 0} therefore
// leaves all four globals free.
struct Flags {
    uint8_t kaFixed, kdFixed, rmaxGlobal, ktFixed;
};

// Bounds and curves are left as the fixture made them, so a test that needs other bounds sets them
// separately.
void SetGlobals(FittingParametersModel &record, const Globals &g, const Flags &f) {
    record.Ka = g.ka;
    record.Kd = g.kd;
    record.Rmax = g.rmax;
    record.Kt = g.kt;
    record.KaFixed = f.kaFixed;
    record.KdFixed = f.kdFixed;
    record.RmaxGlobal = f.rmaxGlobal;
    record.KtFixed = f.ktFixed;
}

::testing::AssertionResult SameGlobals(const Globals &expected,
                                       const FittingParametersModel &record) {
    // The values are copied into plain doubles first, so the comparison and the message below both
    // work on the same ordinary variables. Comparing bits lets an expected NaN match and also
    // tells 0 from −0.
    const Globals actual{record.Ka, record.Kd, record.Rmax, record.Kt};
    if (SameBits(expected.ka, actual.ka) && SameBits(expected.kd, actual.kd) &&
        SameBits(expected.rmax, actual.rmax) && SameBits(expected.kt, actual.kt))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected Ka, Kd, Rmax, Kt: " << expected.ka << " " << expected.kd << " "
           << expected.rmax << " " << expected.kt << " actual: " << actual.ka << " " << actual.kd
           << " " << actual.rmax << " " << actual.kt;
}

struct GlobalCase {
    const char *name;
    Globals in;
    Flags flags;
    Globals out;
};

// GoogleTest finds this overload by argument-dependent lookup. Without it, a failing case would be
// printed as the raw bytes of the struct.
void PrintTo(const GlobalCase &c, std::ostream *os) { *os << c.name; }

// Ka's upper test is against 11000000 and lands on 1000000.
const GlobalCase kStartCases[] = {
    {"in_range", {1e5, 1e-3, 100, 1e8}, {0, 0, 1, 0}, {1e5, 1e-3, 100, 1e8}},
    {"ka_one_stays", {1, 1e-3, 100, 1e8}, {0, 0, 1, 0}, {1, 1e-3, 100, 1e8}},
    {"ka_below_one", {0.5, 1e-3, 100, 1e8}, {0, 0, 1, 0}, {10, 1e-3, 100, 1e8}},
    {"ka_at_upper_test_stays",
     {11000000, 1e-3, 100, 1e8},
     {0, 0, 1, 0},
     {11000000, 1e-3, 100, 1e8}},
    {"ka_between_limits_stays",
     {10500000, 1e-3, 100, 1e8},
     {0, 0, 1, 0},
     {10500000, 1e-3, 100, 1e8}},
    {"ka_above_upper_test", {11000001, 1e-3, 100, 1e8}, {0, 0, 1, 0}, {1000000, 1e-3, 100, 1e8}},
    {"ka_fixed", {0.5, 1e-3, 100, 1e8}, {1, 0, 1, 0}, {0.5, 1e-3, 100, 1e8}},
    {"ka_nan", {kNaN, 1e-3, 100, 1e8}, {0, 0, 1, 0}, {kNaN, 1e-3, 100, 1e8}},
    {"kd_above", {1e5, 0.2, 100, 1e8}, {0, 0, 1, 0}, {1e5, 0.1, 100, 1e8}},
    {"kd_below", {1e5, 1e-8, 100, 1e8}, {0, 0, 1, 0}, {1e5, 1e-7, 100, 1e8}},
    {"kd_fixed", {1e5, 5, 100, 1e8}, {0, 1, 1, 0}, {1e5, 5, 100, 1e8}},
    {"rmax_above", {1e5, 1e-3, 2000, 1e8}, {0, 0, 1, 0}, {1e5, 1e-3, 1000, 1e8}},
    {"rmax_below", {1e5, 1e-3, 5, 1e8}, {0, 0, 1, 0}, {1e5, 1e-3, 10, 1e8}},
    {"rmax_not_shared", {1e5, 1e-3, 5, 1e8}, {0, 0, 0, 0}, {1e5, 1e-3, 5, 1e8}},
    {"kt_above", {1e5, 1e-3, 100, 1e14}, {0, 0, 1, 0}, {1e5, 1e-3, 100, 1e13}},
    {"kt_below", {1e5, 1e-3, 100, 1e6}, {0, 0, 1, 0}, {1e5, 1e-3, 100, 1e7}},
    {"kt_fixed", {1e5, 1e-3, 100, 1e6}, {0, 0, 1, 1}, {1e5, 1e-3, 100, 1e6}},
};

class PrepareGlobalsTest : public ::testing::TestWithParam<GlobalCase> {};

// A starting value outside its range is moved, not always to the nearest limit: a Ka of 0.5 fails
// the lower test at 1 and becomes 10, while a Ka of exactly 1 stays. Kd, Rmax and Kt land on the
// limit they crossed, so a Kd of 0.2 becomes 0.1. A fixed parameter keeps its value, as does an
// Rmax that is not shared.
TEST_P(PrepareGlobalsTest, MovesStartingValuesIntoRange) {
    Fixture fx(1);
    SetGlobals(fx.record, GetParam().in, GetParam().flags);
    fx.model.PrepareInitialValues(fx.record);
    EXPECT_TRUE(SameGlobals(GetParam().out, fx.record));
}

// The case name becomes part of the test name, so it must be unique within its table and consist
// of letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, PrepareGlobalsTest, ::testing::ValuesIn(kStartCases),
                         [](const auto &c) { return std::string(c.param.name); });

// All three vectors need the same length. The test takes the number of curves from shifts and
// indexes the other two with it.
struct ShiftCase {
    const char *name;
    std::vector<double> shifts;  // first curve to last
    std::vector<uint8_t> fixed;
    std::vector<double> expected;
};

void PrintTo(const ShiftCase &c, std::ostream *os) { *os << c.name; }

const ShiftCase kStartShiftCases[] = {
    {"monotone_stays", {-5, -10, -20}, {0, 0, 0}, {-5, -10, -20}},
    {"rising_set_to_zero", {-20, -10, -5}, {0, 0, 0}, {0, 0, -5}},
    {"last_below_limit", {0, 0, -1500}, {0, 0, 0}, {0, 0, 0}},
    {"positive", {3, -1, -2}, {0, 0, 0}, {0, -1, -2}},
    {"limit_itself_stays", {-1000, -1000}, {0, 0}, {-1000, -1000}},
    {"fixed_bounds_predecessor", {-40, -30, -20}, {0, 1, 0}, {0, -30, -20}},
    {"fixed_out_of_range_kept", {-1, 5}, {0, 1}, {0, 5}},
};

class PrepareShiftsTest : public ::testing::TestWithParam<ShiftCase> {};

// The expected values follow from going from the last curve to the first. A free shift becomes 0
// if it is positive or lies below the shift of the next curve; the last curve is held against
// −1000 instead. For −20, −10, −5 the −5 stays, −10 is below −5 and becomes 0, and −20 becomes 0
// as well. A fixed shift is kept but still bounds the curve before it.
TEST_P(PrepareShiftsTest, KeepsFreeShiftsNotIncreasingAndNotPositive) {
    const ShiftCase &param = GetParam();
    Fixture fx(static_cast<int>(param.shifts.size()));
    for (std::size_t c = 0; c < param.shifts.size(); ++c) {
        fx.Curve(c).Shift = param.shifts[c];
        fx.Curve(c).ShiftFixed = param.fixed[c];
    }
    fx.model.PrepareInitialValues(fx.record);
    // The unary plus turns the field into a temporary. The macro takes its arguments by reference,
    // and a reference must not bind to a field of a packed struct.
    for (std::size_t c = 0; c < param.shifts.size(); ++c)
        EXPECT_EQ(param.expected[c], +fx.Curve(c).Shift) << "curve " << c;
}

INSTANTIATE_TEST_SUITE_P(Cases, PrepareShiftsTest, ::testing::ValuesIn(kStartShiftCases),
                         [](const auto &c) { return std::string(c.param.name); });

TEST(CommonFittingTest, PrepareClampsEveryCurveCapacityAndResetsWildBulks) {
    // The capacities of the curves are expected to be clamped to 10 to 1000 in both modes, even
    // when the shared Rmax is the one being fitted.
    for (uint8_t shared : {uint8_t{0}, uint8_t{1}}) {
        Fixture fx(5);
        fx.record.RmaxGlobal = shared;
        const double rmax[] = {5, 2000, 10, 1000, 500};
        // The limit of 1000 itself is allowed in both directions. nextafter gives the smallest
        // double above 1000, which is already reset. A free bulk beyond the limit goes to 0 and
        // not to the limit, while the 5000 of the last curve survives because that bulk is fixed.
        const double bulk[] = {1000, -1000, std::nextafter(1000.0, 2000.0), -1000.5, 5000};
        for (std::size_t c = 0; c < 5; ++c) {
            fx.Curve(c).Rmax = rmax[c];
            fx.Curve(c).Bulk = bulk[c];
        }
        fx.Curve(4).BulkFixed = 1;
        fx.model.PrepareInitialValues(fx.record);
        const double rmaxOut[] = {10, 1000, 10, 1000, 500};
        const double bulkOut[] = {1000, -1000, 0, 0, 5000};
        for (std::size_t c = 0; c < 5; ++c) {
            EXPECT_EQ(rmaxOut[c], +fx.Curve(c).Rmax) << "shared " << int{shared} << " curve " << c;
            EXPECT_EQ(bulkOut[c], +fx.Curve(c).Bulk) << "shared " << int{shared} << " curve " << c;
        }
    }
}

// The test gives curveRmax to both of its curves and expects curveRmaxOut from both. The three
// bounds are part of the case, so that a row can make them cross or put them above the reset
// values.
struct EnforceCase {
    const char *name;
    Globals in;
    Flags flags;
    double kdMin, ktMin, ktMax;
    double curveRmax;
    Globals out;
    double curveRmaxOut;
};

void PrintTo(const EnforceCase &c, std::ostream *os) { *os << c.name; }

// Fixed flags do not protect the globals; the reset values ignore the
// bounds; a NaN Kd or Kt passes the clamps and a NaN Ka or Rmax does not
// reset.
const EnforceCase kEnforceCases[] = {
    {"in_range",
     {1e5, 1e-3, 100, 1e8},
     {0, 0, 1, 0},
     1e-7,
     1e7,
     1e12,
     100,
     {1e5, 1e-3, 100, 1e8},
     100},
    {"ka_above",
     {2e9, 1e-3, 100, 1e8},
     {0, 0, 1, 0},
     1e-7,
     1e7,
     1e12,
     100,
     {1e9, 1e-3, 100, 1e8},
     100},
    {"fixed_ka_above",
     {2e9, 1e-3, 100, 1e8},
     {1, 0, 1, 0},
     1e-7,
     1e7,
     1e12,
     100,
     {1e9, 1e-3, 100, 1e8},
     100},
    {"small_ka_stays",
     {1e-3, 1e-3, 100, 1e8},
     {0, 0, 1, 0},
     1e-7,
     1e7,
     1e12,
     100,
     {1e-3, 1e-3, 100, 1e8},
     100},
    {"fixed_kd_below_min",
     {1e5, 1e-9, 100, 1e8},
     {0, 1, 1, 0},
     1e-7,
     1e7,
     1e12,
     100,
     {1e5, 1e-7, 100, 1e8},
     100},
    {"kd_above",
     {1e5, 1e11, 100, 1e8},
     {0, 0, 1, 0},
     1e-7,
     1e7,
     1e12,
     100,
     {1e5, 1e10, 100, 1e8},
     100},
    {"kd_nan",
     {1e5, kNaN, 100, 1e8},
     {0, 0, 1, 0},
     1e-7,
     1e7,
     1e12,
     100,
     {1e5, kNaN, 100, 1e8},
     100},
    {"kd_bounds_cross",
     {1e5, 5, 100, 1e8},
     {0, 0, 1, 0},
     1e11,
     1e7,
     1e12,
     100,
     {1e5, 1e11, 100, 1e8},
     100},
    {"rmax_above",
     {1e5, 1e-3, 2e10, 1e8},
     {0, 0, 1, 0},
     1e-7,
     1e7,
     1e12,
     100,
     {1e5, 1e-3, 1e10, 1e8},
     100},
    {"kt_above",
     {1e5, 1e-3, 100, 5e9},
     {0, 0, 1, 0},
     1e-7,
     1e8,
     1e9,
     100,
     {1e5, 1e-3, 100, 1e9},
     100},
    {"kt_below",
     {1e5, 1e-3, 100, 5e7},
     {0, 0, 1, 1},
     1e-7,
     1e8,
     1e9,
     100,
     {1e5, 1e-3, 100, 1e8},
     100},
    {"kt_nan",
     {1e5, 1e-3, 100, kNaN},
     {0, 0, 1, 0},
     1e-7,
     1e8,
     1e9,
     100,
     {1e5, 1e-3, 100, kNaN},
     100},
    {"kt_bounds_cross",
     {1e5, 1e-3, 100, 5e8},
     {0, 0, 1, 0},
     1e-7,
     1e9,
     1e8,
     100,
     {1e5, 1e-3, 100, 1e9},
     100},
    {"curve_rmax_negative",
     {1e5, 1e-3, 100, 1e8},
     {0, 0, 0, 0},
     1e-7,
     1e7,
     1e12,
     -3,
     {1e5, 1e-3, 100, 1e8},
     0},
    {"curve_rmax_above",
     {1e5, 1e-3, 100, 1e8},
     {0, 0, 0, 0},
     1e-7,
     1e7,
     1e12,
     2e10,
     {1e5, 1e-3, 100, 1e8},
     1e10},
    {"ka_nan_no_reset",
     {kNaN, 1e-3, 100, 1e8},
     {0, 0, 1, 0},
     1e-7,
     1e7,
     1e12,
     100,
     {kNaN, 1e-3, 100, 1e8},
     100},
    {"rmax_nan_no_reset",
     {1e5, 1e-3, kNaN, 1e8},
     {0, 0, 1, 0},
     1e-7,
     1e7,
     1e12,
     100,
     {1e5, 1e-3, kNaN, 1e8},
     100},
    {"reset_by_ka_shared",
     {0, 5, 100, 5e9},
     {1, 1, 1, 1},
     1e-3,
     1e8,
     1e9,
     100,
     {10000, 0.0001, 0, 10000000},
     0},
    {"reset_by_rmax_shared",
     {1e5, 1e-3, -1, 1e8},
     {0, 0, 1, 0},
     1e-3,
     1e8,
     1e9,
     100,
     {10000, 0.0001, 0, 10000000},
     0},
    // The shared Rmax is not a parameter here and keeps its value.
    {"reset_by_ka_per_curve",
     {-1, 1e-3, 50, 1e8},
     {0, 0, 0, 0},
     1e-7,
     1e7,
     1e12,
     100,
     {10000, 0.0001, 50, 10000000},
     0},
    {"reset_by_host_rmax_per_curve",
     {1e5, 1e-3, 0, 1e8},
     {0, 0, 0, 0},
     1e-7,
     1e7,
     1e12,
     100,
     {10000, 0.0001, 0, 10000000},
     0},
};

class EnforceConstraintsTest : public ::testing::TestWithParam<EnforceCase> {};

// A Ka or a record Rmax of 0 or less resets the whole set; otherwise each value is clamped. When
// the bounds cross, the lower one wins: a Kd of 5 with a KdMin of 1e11 and the fixed cap of 1e10
// ends at 1e11. A negative capacity of a single curve causes no reset and is only raised to 0.
TEST_P(EnforceConstraintsTest, ClampsOrResetsTheGlobals) {
    const EnforceCase &param = GetParam();
    Fixture fx(2);
    SetGlobals(fx.record, param.in, param.flags);
    fx.record.KdMin = param.kdMin;
    fx.record.KtMin = param.ktMin;
    fx.record.KtMax = param.ktMax;
    for (std::size_t c = 0; c < 2; ++c) fx.Curve(c).Rmax = param.curveRmax;
    fx.model.EnforceConstraints(fx.record);
    EXPECT_TRUE(SameGlobals(param.out, fx.record));
    for (std::size_t c = 0; c < 2; ++c) EXPECT_EQ(param.curveRmaxOut, +fx.Curve(c).Rmax);
    // The bounds are inputs, so neither a clamp nor a reset may change them.
    EXPECT_EQ(param.kdMin, +fx.record.KdMin);
    EXPECT_EQ(param.ktMin, +fx.record.KtMin);
    EXPECT_EQ(param.ktMax, +fx.record.KtMax);
}

INSTANTIATE_TEST_SUITE_P(Cases, EnforceConstraintsTest, ::testing::ValuesIn(kEnforceCases),
                         [](const auto &c) { return std::string(c.param.name); });

TEST(CommonFittingTest, HostRecordRmaxOfZeroResetsOnEveryCall) {
    Fixture fx(1);
    fx.record.RmaxGlobal = 0;
    fx.record.Rmax = 0.0;
    // With capacities per curve, the reset does not write the record's Rmax, so the 0 that caused
    // it is still there on the next call. Fresh values are set in each round to show that the
    // second call discards them too.
    for (int call = 0; call < 2; ++call) {
        fx.record.Ka = 3e5;
        fx.record.Kd = 0.02;
        fx.record.Kt = 1e9;
        fx.Curve(0).Rmax = 80.0;
        fx.model.EnforceConstraints(fx.record);
        EXPECT_EQ(10000.0, +fx.record.Ka);
        EXPECT_EQ(0.0001, +fx.record.Kd);
        EXPECT_EQ(10000000.0, +fx.record.Kt);
        EXPECT_EQ(0.0, +fx.Curve(0).Rmax);
    }
}

TEST(CommonFittingTest, EnforceClampsFreeBulksAndShiftsAlsoAfterAReset) {
    // A Ka of 1e5 takes the clamping path and a Ka of 0 the reset path. The expected bulks and
    // shifts are the same, so the local limits must be applied on both.
    for (double ka : {1e5, 0.0}) {
        Fixture fx(4);
        fx.record.Ka = ka;
        const double bulk[] = {2e5, -2e5, 100000, 2e5};
        const double shift[] = {3, -2e5, -100000, 3};
        for (std::size_t c = 0; c < 4; ++c) {
            fx.Curve(c).Bulk = bulk[c];
            fx.Curve(c).Shift = shift[c];
        }
        fx.Curve(3).BulkFixed = 1;
        fx.Curve(3).ShiftFixed = 1;
        fx.model.EnforceConstraints(fx.record);
        // Here a free bulk is clipped to ±100000, unlike in PrepareInitialValues, which sets it to
        // 0. Free shifts are kept between −100000 and 0. The last curve is fixed in both and keeps
        // its out-of-range 2e5 and 3.
        const double bulkOut[] = {1e5, -1e5, 100000, 2e5};
        const double shiftOut[] = {0, -1e5, -100000, 3};
        for (std::size_t c = 0; c < 4; ++c) {
            EXPECT_EQ(bulkOut[c], +fx.Curve(c).Bulk) << "Ka " << ka << " curve " << c;
            EXPECT_EQ(shiftOut[c], +fx.Curve(c).Shift) << "Ka " << ka << " curve " << c;
        }
    }
}

struct AdjustCase {
    const char *name;
    std::vector<double> shifts;
    std::vector<uint8_t> fixed;
    std::vector<double> expected;
};

void PrintTo(const AdjustCase &c, std::ostream *os) { *os << c.name; }

// The NaN row expects no change at all, since a NaN cannot be ordered and so leaves no usable
// median. The row without curves only checks that the call copes with an empty record.
const AdjustCase kAdjustCases[] = {
    {"odd_count", {-10, -30, -20}, {0, 0, 0}, {-10, -20, -20}},
    {"monotone_stays", {-1, -2, -3}, {0, 0, 0}, {-1, -2, -3}},
    // Sorted −4, −3, −2, −1: the lower middle value −3 of curve 2 anchors.
    {"even_count", {-4, -1, -3, -2}, {0, 0, 0, 0}, {-1, -1, -3, -3}},
    {"fixed_kept_and_bounds", {-30, -10, -20}, {1, 0, 0}, {-30, -10, -20}},
    {"fixed_bounds_next", {-5, -40, -30, -35}, {0, 1, 0, 0}, {-5, -40, -30, -35}},
    {"first_of_equal_anchors", {-2, -2, -1}, {0, 0, 0}, {-2, -2, -2}},
    {"single_curve", {-7}, {0}, {-7}},
    {"nan_shift_leaves_all", {kNaN, -1, -2}, {0, 0, 0}, {kNaN, -1, -2}},
    {"no_curves", {}, {}, {}},
};

class AdjustLocalParametersTest : public ::testing::TestWithParam<AdjustCase> {};

// The curve holding the median shift stays put, and the others are clipped going outwards from it,
// so that free shifts do not increase from first to last. For −10, −30, −20 the median is −20, on
// the last curve. The −30 before it is too low and is raised to −20; −10 is already above that and
// stays.
TEST_P(AdjustLocalParametersTest, ClipsShiftsToTheirNeighboursAroundTheMedian) {
    const AdjustCase &param = GetParam();
    Fixture fx(static_cast<int>(param.shifts.size()));
    for (std::size_t c = 0; c < param.shifts.size(); ++c) {
        fx.Curve(c).Shift = param.shifts[c];
        fx.Curve(c).ShiftFixed = param.fixed[c];
    }
    fx.model.AdjustLocalParameters(fx.record);
    for (std::size_t c = 0; c < param.shifts.size(); ++c)
        EXPECT_TRUE(SameBits(param.expected[c], fx.Curve(c).Shift))
            << "curve " << c << " expected " << param.expected[c] << " actual "
            << fx.Curve(c).Shift;
}

INSTANTIATE_TEST_SUITE_P(Cases, AdjustLocalParametersTest, ::testing::ValuesIn(kAdjustCases),
                         [](const auto &c) { return std::string(c.param.name); });

// History arrays pre-filled with a sentinel, sized for a few snapshots.
struct Histories {
    // There is room for four snapshots. The extra element in the per-curve arrays stays behind as
    // a sentinel and keeps them from being empty when there are no curves.
    explicit Histories(std::size_t curveCount)
        : ka(4, -1.f),
          kd(4, -1.f),
          rmax(4, -1.f),
          kt(4, -1.f),
          curveRmax(4 * curveCount + 1, -1.f),
          shift(4 * curveCount + 1, -1.f),
          bulk(4 * curveCount + 1, -1.f) {
        // The progress struct holds raw pointers into the vectors below. They must not be resized
        // afterwards, and a copy of this object would still point into the original's arrays.
        progress.KaHistory = ka.data();
        progress.KdHistory = kd.data();
        progress.RmaxHistory = rmax.data();
        progress.KtHistory = kt.data();
        progress.CurveRmaxHistory = curveRmax.data();
        progress.CurveShiftHistory = shift.data();
        progress.CurveBulkHistory = bulk.data();
    }
    std::vector<float> ka, kd, rmax, kt, curveRmax, shift, bulk;
    FittingProcessVisualizationModel progress{};
};

TEST(ReportProgressTest, WritesTheTrialAsFloatsSnapshotMajor) {
    // The two records differ in every global, so taking the values from the current record instead
    // of the trial would show.
    Fixture current(3);
    Fixture trial(3);
    trial.record.Ka = 0.1;
    trial.record.Kd = 1e300;
    trial.record.Rmax = 123.456;
    trial.record.Kt = -2.5;
    for (std::size_t c = 0; c < 3; ++c) {
        trial.Curve(c).Shift = -0.1 * static_cast<double>(c + 1);
        trial.Curve(c).Bulk = 10.0 + static_cast<double>(c);
        trial.Curve(c).Rmax = 1.0 / 3.0 + static_cast<double>(c);
    }
    Histories h(3);
    // Two snapshots already exist, so the next one goes to index 2 of the global histories and to
    // elements 2·3 + c, that is 6 to 8, of the per-curve ones.
    h.progress.SnapshotCount = 2;
    // The reserved fields get recognisable patterns, so that any write to them is noticed at the
    // end.
    std::memset(h.progress.Reserved1, 0xA5, sizeof h.progress.Reserved1);
    h.progress.Reserved2 = 0x5A;
    const auto before = Bytes(current.record);

    current.model.ReportProgress(h.progress, current.record, trial.record);

    EXPECT_EQ(3, +h.progress.SnapshotCount);
    EXPECT_EQ(0.1f, h.ka[2]);
    // 1e300 is beyond the range of a float and becomes infinity; it is not capped at the largest
    // float.
    EXPECT_EQ(std::numeric_limits<float>::infinity(), h.kd[2]);
    EXPECT_EQ(123.456f, h.rmax[2]);
    EXPECT_EQ(-2.5f, h.kt[2]);
    for (std::size_t i = 0; i < h.shift.size(); ++i) {
        const bool written = i >= 6 && i <= 8;
        // For i below 6 this wraps around to a huge unsigned number. That does no harm, as c is
        // used only where written is true.
        const std::size_t c = i - 6;
        EXPECT_EQ(written ? static_cast<float>(-0.1 * static_cast<double>(c + 1)) : -1.f,
                  h.shift[i])
            << i;
        EXPECT_EQ(written ? static_cast<float>(10.0 + static_cast<double>(c)) : -1.f, h.bulk[i])
            << i;
        EXPECT_EQ(written ? static_cast<float>(1.0 / 3.0 + static_cast<double>(c)) : -1.f,
                  h.curveRmax[i])
            << i;
    }
    for (std::size_t i : {0u, 1u, 3u}) EXPECT_EQ(-1.f, h.ka[i]);
    for (unsigned char byte : h.progress.Reserved1) EXPECT_EQ(0xA5, byte);
    EXPECT_EQ(0x5A, h.progress.Reserved2);
    EXPECT_EQ(before, Bytes(current.record));
}

TEST(ReportProgressTest, TakesTheCurveCountFromTheCurrentRecord) {
    Fixture current(2);
    Fixture trial(3);
    Histories h(3);
    // The different curve counts reveal which record sets the stride: the current one puts this
    // snapshot at element 2, the trial one would put it at 3.
    h.progress.SnapshotCount = 1;
    current.model.ReportProgress(h.progress, current.record, trial.record);
    // Two curves per snapshot: snapshot 1 fills elements 2 and 3 only.
    for (std::size_t i = 0; i < h.shift.size(); ++i)
        EXPECT_EQ(i == 2 || i == 3 ? 0.f : -1.f, h.shift[i]) << i;

    // Without curves only the globals are recorded. The count was raised to 2 by the call above,
    // so Ka goes to index 2, and element 4, where a third snapshot of two curves would begin,
    // keeps its sentinel.
    Fixture none(0);
    none.record.Ka = 7.0;
    current.model.ReportProgress(h.progress, none.record, none.record);
    EXPECT_EQ(3, +h.progress.SnapshotCount);
    EXPECT_EQ(7.f, h.ka[2]);
    EXPECT_EQ(-1.f, h.shift[4]);
}

TEST(CommonFittingTest, CopyModelOwnsItsCurvesAndSharesThePoints) {
    Fixture fx(2);
    fx.Curve(1).Bulk = 4.0;
    const auto recordBytes = Bytes(fx.record);
    const auto curveBytes = Bytes(fx.Curve(1));

    FittingParametersModel copy = fx.model.CopyModel(fx.record);
    // The copy comes with a newly allocated curve array that the caller must release. The holder
    // takes it over at once, so it is freed even if a later check ends the test early.
    CurveArray owned(copy.Curves);
    EXPECT_NE(+fx.record.Curves, +copy.Curves);
    EXPECT_EQ(Bytes(fx.Curve(1)), Bytes(owned[1]));
    EXPECT_EQ(+fx.Curve(0).Points, +owned[0].Points);
    // The curve pointer is the one field allowed to differ. Once it is set to the original's, the
    // rest can be compared byte for byte; the array itself is not lost, because owned still holds
    // it.
    copy.Curves = fx.record.Curves;
    EXPECT_EQ(recordBytes, Bytes(copy));

    owned[1].Bulk = -9.0;
    // The original curve is checked after the copy has been both changed and freed, which shows
    // that neither reaches back into the source.
    owned.reset();
    EXPECT_EQ(curveBytes, Bytes(fx.Curve(1)));
}

}  // namespace
}  // namespace kinfit::test
