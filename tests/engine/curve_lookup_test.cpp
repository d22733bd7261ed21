// Time lookup, smoothing and the dissociation-start level on curves held in
// heap arrays of exactly their point count, so that a sanitizer build reports
// any read outside a curve.
#include "engine/curve_lookup.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/host_curves.h"

namespace kinfit {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// One curve in an exactly sized point array. `Unreadable` curves claim points
// but own none, to show that a function reads no point.
class ExactCurve {
public:
    ExactCurve(const std::vector<float> &times, const std::vector<float> &responses) {
        std::vector<CurvePoint> points;
        for (std::size_t i = 0; i < times.size(); ++i) points.push_back({times[i], responses[i]});
        host_.Add(points);
    }
    static ExactCurve Unreadable(int32_t declaredCount) {
        ExactCurve curve({}, {});
        curve.host_[0].PointCount = declaredCount;
        return curve;
    }
    const FittingCurveModel &operator*() const { return host_[0]; }

    // Mean of the raw responses of points first … last, summed in double.
    double Mean(std::size_t first, std::size_t last) const {
        const CurvePoint *points = host_[0].Points;
        double sum = 0.0;
        for (std::size_t i = first; i <= last; ++i) sum += static_cast<double>(points[i].Response);
        return sum / static_cast<double>(last - first + 1);
    }

private:
    test::HostCurves host_;
};

std::vector<float> Range(int count, float first = 0.0f, float step = 1.0f) {
    std::vector<float> values;
    for (int i = 0; i < count; ++i) values.push_back(first + step * static_cast<float>(i));
    return values;
}

// Responses whose smoothed values (the running means from point 0, as long
// as the index stays within the smoothing window) are the given ones.
std::vector<float> ResponsesWithRunningMeans(const std::vector<double> &means) {
    std::vector<float> responses;
    for (std::size_t i = 0; i < means.size(); ++i) {
        const double previous = i == 0 ? 0.0 : static_cast<double>(i) * means[i - 1];
        responses.push_back(static_cast<float>(static_cast<double>(i + 1) * means[i] - previous));
    }
    return responses;
}

// ---------------------------------------------------------------------------
// FindTimeIndex

TEST(FindTimeIndex, CurvesOfFewerThanTwoPointsGiveZeroWithoutReadingAPoint) {
    for (const int32_t count : {0, 1, -1, std::numeric_limits<int32_t>::min()}) {
        const ExactCurve curve = ExactCurve::Unreadable(count);
        for (const double time : {-1.0, 0.0, 5.0, kNaN})
            EXPECT_EQ(0, FindTimeIndex(*curve, time)) << count << " points, time " << time;
    }
}

TEST(FindTimeIndex, FindsTheLastPointNotAfterTheTime) {
    struct Case {
        std::vector<float> times;
        double time;
        int32_t expected;
    };
    const std::vector<float> five = {1, 2, 3, 4, 5};
    const Case cases[] = {
        {five, 0.5, 0},
        {five, 1.0, 0},
        {five, 1.5, 0},
        {five, 2.0, 1},
        {five, 3.0, 2},
        {five, 4.5, 3},
        {five, 5.0, 4},
        {five, 6.0, 4},
        {five, -kInf, 0},
        {five, kInf, 4},
        {five, kNaN, 0},
        {{1, 2}, 1.5, 0},
        {{1, 2}, 2.0, 1},
        {{1, 2}, 3.0, 1},
        // Several points at the time: the first of them.
        {{1, 2, 2, 3}, 2.0, 1},
        {{1, 2, 2, 2, 2, 2, 3}, 2.0, 1},
        {{1, 1}, 1.0, 0},
        // The point's float time is widened, not the time narrowed: the
        // double 0.1 lies before the float 0.1.
        {{0.0f, 0.1f, 0.2f}, 0.1, 0},
        {{0.0f, 0.1f, 0.2f}, static_cast<double>(0.1f), 1},
    };
    for (const Case &c : cases) {
        const ExactCurve curve(c.times, std::vector<float>(c.times.size(), 0.0f));
        EXPECT_EQ(c.expected, FindTimeIndex(*curve, c.time))
            << "time " << c.time << " on " << c.times.size() << " points";
    }
}

TEST(FindTimeIndex, EveryPointAndEveryGapOfALongCurve) {
    for (const int count : {2, 3, 64, 99, 100}) {
        const ExactCurve curve(Range(count), std::vector<float>(static_cast<std::size_t>(count)));
        for (int k = 0; k < count; ++k) {
            EXPECT_EQ(k, FindTimeIndex(*curve, k)) << count << " points, at point " << k;
            EXPECT_EQ(k, FindTimeIndex(*curve, k + 0.5)) << count << " points, after " << k;
        }
    }
}

// ---------------------------------------------------------------------------
// SmoothedPoint

TEST(SmoothedPoint, AveragesThePointAndUpToTenBeforeIt) {
    std::vector<float> responses;
    for (int i = 0; i < 30; ++i) responses.push_back(static_cast<float>(i * i));
    const ExactCurve curve(Range(30, 0.25f, 0.5f), responses);
    struct Case {
        int32_t index;
        std::size_t first;
    };
    for (const Case c : {Case{0, 0}, Case{4, 0}, Case{9, 0}, Case{10, 0}, Case{11, 1}, Case{25, 15},
                         Case{29, 19}}) {
        const std::pair<float, float> point = SmoothedPoint(*curve, c.index, 10);
        const auto index = static_cast<std::size_t>(c.index);
        EXPECT_EQ((*curve).Points[index].Time, point.first) << "index " << c.index;
        EXPECT_EQ(static_cast<float>(curve.Mean(c.first, index)), point.second)
            << "index " << c.index << " averages points " << c.first << " … " << c.index;
    }
}

TEST(SmoothedPoint, SumsInDoublePrecision) {
    // In float, 1e8 + 1 is 1e8 and the mean would be 0.
    const ExactCurve curve({0, 1, 2}, {1e8f, 1.0f, -1e8f});
    EXPECT_EQ(static_cast<float>(1.0 / 3.0), SmoothedPoint(*curve, 2, 10).second);
}

// ---------------------------------------------------------------------------
// EstimateDissociationLevel

struct LevelCase {
    std::string name;
    std::vector<float> times;
    std::vector<float> responses;
    double associationStart;
    double dissociationStart;
    // The level is the mean of the raw responses of points first … last.
    std::size_t first;
    std::size_t last;
};

std::vector<LevelCase> LevelCases() {
    const std::vector<float> forty = Range(40);
    std::vector<float> gentle, falling, steep;
    for (int i = 0; i < 40; ++i) {
        gentle.push_back(10.0f + 0.001f * static_cast<float>(i));
        falling.push_back(100.0f - 5.0f * static_cast<float>(i));
        steep.push_back(5.0f * static_cast<float>(i));
    }
    // Running means rising by 0.06, 0.04, 0.04 towards point 4: the retained
    // sums 0.14 and 0.08 over d − 1 = 2 and 1 both fail (over d, 0.14 / 3
    // would pass).
    const std::vector<float> divisor = ResponsesWithRunningMeans({1.0, 1.0, 1.06, 1.10, 1.14, 0.5});
    // Rising by 0.2, then 0.01 and 0.01: only the last two slopes are flat.
    const std::vector<float> shrink = ResponsesWithRunningMeans({1.0, 1.0, 1.2, 1.21, 1.22, 0.5});

    return {
        {"DissociationDirectlyAfterAssociation", Range(11), gentle, 4.0, 5.0, 4, 4},
        {"DissociationAtAssociation", Range(11), gentle, 5.0, 5.0, 4, 4},
        {"DissociationBeforeAssociation", Range(11), gentle, 8.0, 5.0, 4, 4},
        {"FlatLooksBackNineteenPoints", forty, gentle, 0.0, 30.0, 11, 29},
        {"FallingPassesAtOnce", forty, falling, 0.0, 30.0, 11, 29},
        {"AssociationStartBoundsTheLookBack", forty, gentle, 24.0, 30.0, 25, 29},
        {"SteepRiseKeepsOnePoint", forty, steep, 0.0, 30.0, 29, 29},
        {"SlopeSumIsDividedByOneLess", Range(6), divisor, 0.0, 4.0, 3, 3},
        {"ShrinksToTheFlatEnd", Range(6), shrink, 0.0, 4.0, 2, 3},
        // Two points at time 3 with the same running mean: 0/0 makes the sum
        // NaN, which passes no test.
        {"UndefinedSlopeKeepsOnePoint",
         {0, 1, 2, 3, 3, 4, 5, 6},
         {1, 3, 1, 7, 3, 2, 0, 0},
         0.0,
         4.0,
         4,
         4},
        {"DissociationAfterTheLastPoint", Range(10), gentle, 0.0, 100.0, 1, 8},
        // The dissociation start before the second point: the first response.
        {"DissociationBeforeTheSecondPoint", {0, 1, 2}, {0.1f, 1, 1}, 0.0, 0.5, 0, 0},
        {"DissociationBeforeTheFirstPoint", {0, 1, 2}, {0.1f, 1, 1}, -5.0, -1.0, 0, 0},
        {"OnePoint", {2}, {0.1f}, 0.0, 5.0, 0, 0},
    };
}

class EstimateDissociationLevelTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(EstimateDissociationLevelTest, AveragesTheExpectedStretch) {
    const LevelCase &c = GetParam();
    const ExactCurve curve(c.times, c.responses);
    const double level = EstimateDissociationLevel(*curve, c.associationStart, c.dissociationStart);
    EXPECT_EQ(curve.Mean(c.first, c.last), level)
        << "expected the mean of points " << c.first << " … " << c.last;
}

INSTANTIATE_TEST_SUITE_P(Curves, EstimateDissociationLevelTest, ::testing::ValuesIn(LevelCases()),
                         [](const ::testing::TestParamInfo<LevelCase> &param) {
                             return param.param.name;
                         });

TEST(EstimateDissociationLevel, IsZeroWithoutPoints) {
    for (const int32_t count : {0, -1, std::numeric_limits<int32_t>::min()}) {
        const ExactCurve curve = ExactCurve::Unreadable(count);
        EXPECT_EQ(0.0, EstimateDissociationLevel(*curve, 0.0, 10.0)) << count << " points";
    }
}

}  // namespace
}  // namespace kinfit
