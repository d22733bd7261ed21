// The exponentials a sum of squares keeps for the normal equations change
// nothing: every fit gives the same bytes in the record, the curve elements
// and the progress arrays with the reuse switched on and off, across
// rejections, resets and clamps, marks that fall exactly on points, a
// dissociation start or a response that is not a number, and curves sampled
// at the same times or at their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "biexponential/association_biexponential_fitting.h"
#include "engine/exponential_cache.h"
#include "heterogeneous/heterogenous_analyte_fitting.h"
#include "onesite/dissociation_fitting.h"
#include "onesite/masstransport_fitting.h"
#include "onesite/standard_fitting.h"
#include "support/test_support.h"

namespace kinfit::test {
namespace {

enum class Shape { kOneSite, kTwoComponent, kBiExponential };

// How a fit is set up. Marks on points put the association and dissociation
// starts exactly on sample times; with fixed shifts the association start
// stays there, so a point lies exactly at t0 in every iteration.
struct Scenario {
    const char *name;
    int curves;
    int points;
    bool marksOnPoints;
    bool shiftsFixed;
    bool sharedRmax;
    bool farStart;  // starting values that make increments reset or clamp
    int32_t maxIterations;
    double tolerance;
    bool nanDissociationStart;
    bool staggered;    // each curve sampled at its own times, not on a common grid
    bool nanResponse;  // one response of the last curve is not a number
};

const Scenario kScenarios[] = {
    {"converging", 4, 300, false, false, false, false, 200, 1e-6, false, false, false},
    {"shared_capacity", 3, 240, false, false, true, false, 200, 1e-6, false, false, false},
    {"marks_on_points", 3, 240, true, true, false, false, 200, 1e-6, false, false, false},
    {"marks_on_points_shifts_free", 3, 240, true, false, true, false, 200, 1e-6, false, false,
     false},
    {"far_start", 3, 240, false, false, false, true, 200, 1e-6, false, false, false},
    {"far_start_shared", 2, 200, false, false, true, true, 60, 0.0, false, false, false},
    {"iteration_limit", 2, 200, false, false, false, false, 7, 0.0, false, false, false},
    {"nan_dissociation_start", 2, 120, false, false, false, false, 12, 1e-6, true, false, false},
    {"staggered_times", 3, 240, false, false, false, false, 200, 1e-6, false, true, false},
    {"nan_response", 3, 240, false, false, false, false, 30, 1e-6, false, false, true},
};

// Sampled curves with a little deterministic noise, one concentration each.
CurveSet MakeCurves(Shape shape, const Scenario &s, double ta, double td) {
    CurveSet set;
    uint32_t state = 12345u;
    const auto noise = [&state] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return (static_cast<double>(state) / 4294967296.0 - 0.5) * 0.8;
    };
    for (int c = 0; c < s.curves; ++c) {
        const double C = 100e-9 / std::pow(2.0, c);
        const double t0 = ta - 0.3 * c;
        const double span = static_cast<double>(s.points);
        // Staggered curves share no time with the curve before; the others
        // share every one.
        const double offset = s.staggered ? 0.25 * c : 0.0;
        const std::vector<double> times = Times(offset, span - 1.0 + offset, s.points);
        std::vector<CurvePoint> points;
        for (const double t : times) {
            double y = 0.0;
            if (shape == Shape::kBiExponential) {
                y = 5.0 +
                    80.0 * (0.6 * (1.0 - std::exp(-0.02 * t)) + 0.4 * (1.0 - std::exp(-0.002 * t)));
            } else if (t > t0) {
                const double s1 = 2e5 * C + 2e-3;
                const double top =
                    100.0 * 2e5 * C / s1 * (1.0 - std::exp(-(std::fmin(t, td) - t0) * s1));
                y = t <= td ? top + 0.5 * c : top * std::exp(-2e-3 * (t - td));
                if (shape == Shape::kTwoComponent && t > td)
                    y *= 0.9 + 0.1 * std::exp(-0.01 * (t - td));
            }
            points.push_back({static_cast<float>(t), static_cast<float>(y + noise())});
        }
        if (s.nanResponse && c == s.curves - 1)
            points[points.size() - 3].Response = std::numeric_limits<float>::quiet_NaN();
        set.AddPoints(std::move(points), C);
    }
    return set;
}

struct Marks {
    double associationStart, dissociationStart;
};

Marks MarksOf(const Scenario &s) {
    const double ta = s.marksOnPoints ? std::floor(0.25 * s.points) : 0.25 * s.points + 0.5;
    double td = s.marksOnPoints ? std::floor(0.6 * s.points) : 0.6 * s.points + 0.5;
    if (s.nanDissociationStart) td = std::numeric_limits<double>::quiet_NaN();
    return {ta, td};
}

// Every byte a fit writes: the record, the curve elements and the progress
// arrays. Pointers differ between the two runs' buffers and are left out.
struct Outcome {
    std::vector<unsigned char> record, curves, history;
};

bool operator==(const Outcome &a, const Outcome &b) {
    return a.record == b.record && a.curves == b.curves && a.history == b.history;
}

template <class T>
void Append(std::vector<unsigned char> &bytes, const T *values, std::size_t count) {
    static_assert(std::is_arithmetic_v<T>, "records go through AppendRecord");
    const auto *from = reinterpret_cast<const unsigned char *>(values);
    bytes.insert(bytes.end(), from, from + count * sizeof(T));
}

void ClearPointers(FittingCurveModel &curve) { curve.Points = nullptr; }
void ClearPointers(FittingParametersModel &record) { record.Curves = nullptr; }
void ClearPointers(HeterogenousFittingModelParameters &record) { record.Curves = nullptr; }
void ClearPointers(FittingBiExponentialModelParameters &record) { record.Curves = nullptr; }
void ClearPointers(FittingProcessVisualizationModel &progress) {
    progress.KdHistory = progress.KaHistory = progress.RmaxHistory = progress.KtHistory = nullptr;
    progress.CurveRmaxHistory = progress.CurveShiftHistory = progress.CurveBulkHistory = nullptr;
}
void ClearPointers(HeterogenousFittingProcessVizualizationModel &progress) {
    progress.Kd1History = progress.Ka1History = progress.Kd2History = progress.Ka2History = nullptr;
    progress.RmaxHistory = progress.CurveRmaxHistory = progress.CurveBulkHistory =
        progress.CurveShiftHistory = nullptr;
}

// A record with its pointers cleared.
template <class T>
void AppendRecord(std::vector<unsigned char> &bytes, T value) {
    ClearPointers(value);
    const auto *from = reinterpret_cast<const unsigned char *>(&value);
    bytes.insert(bytes.end(), from, from + sizeof(T));
}
// All curve elements of a set.
void AppendCurves(std::vector<unsigned char> &bytes, CurveSet &set) {
    for (int32_t c = 0; c < set.Count(); ++c) AppendRecord(bytes, set[static_cast<std::size_t>(c)]);
}

// History arrays for every snapshot the fit can take.
struct History {
    History(const Scenario &s, std::size_t globals)
        : global(globals * Snapshots(s), -1.f), local(3 * Snapshots(s) * s.curves, -1.f) {}
    static std::size_t Snapshots(const Scenario &s) {
        return static_cast<std::size_t>(s.maxIterations + 4) / 5;
    }
    float *Global(const Scenario &s, std::size_t k) { return global.data() + k * Snapshots(s); }
    float *Local(const Scenario &s, std::size_t k) {
        return local.data() + k * Snapshots(s) * static_cast<std::size_t>(s.curves);
    }
    std::vector<float> global, local;
};

template <class Model>
Outcome FitOneSite(const Scenario &s, bool reuse) {
    const Marks marks = MarksOf(s);
    CurveSet set =
        MakeCurves(Shape::kOneSite, s, marks.associationStart,
                   std::isnan(marks.dissociationStart) ? 0.6 * s.points : marks.dissociationStart);
    FittingParametersModel record{};
    set.Attach(record, marks.associationStart, marks.dissociationStart);
    record.RmaxGlobal = s.sharedRmax ? 1 : 0;
    record.Ka = s.farStart ? 9e6 : 7e4;
    record.Kd = s.farStart ? 0.09 : 6e-3;
    record.Rmax = 33.0;
    record.Kt = 3e8;
    record.KdMin = 1e-7;
    record.KtMin = 1e7;
    record.KtMax = 1e12;
    for (int c = 0; c < s.curves; ++c) {
        set[static_cast<std::size_t>(c)].Rmax = 33.0;
        set[static_cast<std::size_t>(c)].ShiftFixed = s.shiftsFixed ? 1 : 0;
    }
    History history(s, 4);
    FittingProcessVisualizationModel progress{};
    progress.KaHistory = history.Global(s, 0);
    progress.KdHistory = history.Global(s, 1);
    progress.RmaxHistory = history.Global(s, 2);
    progress.KtHistory = history.Global(s, 3);
    progress.CurveRmaxHistory = history.Local(s, 0);
    progress.CurveShiftHistory = history.Local(s, 1);
    progress.CurveBulkHistory = history.Local(s, 2);

    Model model;
    model.reuseExponentials = reuse;
    model.Fit(record, s.tolerance, s.maxIterations, progress);

    Outcome out;
    AppendRecord(out.record, record);
    AppendRecord(out.record, progress);
    AppendCurves(out.curves, set);
    Append(out.history, history.global.data(), history.global.size());
    Append(out.history, history.local.data(), history.local.size());
    return out;
}

Outcome FitHeterogeneous(const Scenario &s, bool reuse) {
    const Marks marks = MarksOf(s);
    CurveSet set =
        MakeCurves(Shape::kTwoComponent, s, marks.associationStart,
                   std::isnan(marks.dissociationStart) ? 0.6 * s.points : marks.dissociationStart);
    HeterogenousFittingModelParameters record{};
    set.Attach(record, marks.associationStart, marks.dissociationStart);
    record.RmaxGlobal = s.sharedRmax ? 1 : 0;
    record.Ka1 = s.farStart ? 1e7 : 6e5;
    record.Kd1 = 3e-3;
    record.Ka2 = 3e4;
    record.Kd2 = s.farStart ? 0.09 : 1e-3;
    record.Rmax = 60.0;
    record.Fraction = 0.7;
    for (int c = 0; c < s.curves; ++c) {
        set[static_cast<std::size_t>(c)].Rmax = 90.0;
        // The shift moves the association start of each curve; with marks on
        // points a whole shift keeps it there.
        set[static_cast<std::size_t>(c)].Shift = s.marksOnPoints ? -1.0 * c : -0.3 * c;
    }
    History history(s, 5);
    HeterogenousFittingProcessVizualizationModel progress{};
    progress.Ka1History = history.Global(s, 0);
    progress.Kd1History = history.Global(s, 1);
    progress.Ka2History = history.Global(s, 2);
    progress.Kd2History = history.Global(s, 3);
    progress.RmaxHistory = history.Global(s, 4);
    progress.CurveRmaxHistory = history.Local(s, 0);
    progress.CurveBulkHistory = history.Local(s, 1);
    progress.CurveShiftHistory = history.Local(s, 2);

    HeterogenousAnalyteFitting model;
    model.reuseExponentials = reuse;
    model.Fit(record, s.tolerance, s.maxIterations, progress);

    Outcome out;
    AppendRecord(out.record, record);
    AppendRecord(out.record, progress);
    AppendCurves(out.curves, set);
    Append(out.history, history.global.data(), history.global.size());
    Append(out.history, history.local.data(), history.local.size());
    return out;
}

Outcome FitBiExponential(const Scenario &s, bool reuse) {
    const Marks marks = MarksOf(s);
    CurveSet set = MakeCurves(Shape::kBiExponential, s, 0.0, 0.0);
    FittingBiExponentialModelParameters record{};
    // The window opens at a sample time when the marks lie on points.
    set.Attach(record, s.marksOnPoints ? 3.0 : 2.5, marks.dissociationStart);
    record.StartResponse = 1.0;
    record.PlateauResponse = 50.0;
    record.FirstPercent = s.farStart ? 95.0 : 40.0;
    record.K1 = 0.05;
    record.K2 = s.farStart ? 0.05 : 5e-4;
    record.StartResponseFixed = s.shiftsFixed ? 1 : 0;
    record.StartResponseLimit = s.farStart ? 3.0 : 1e9;
    FittingProcessVisualizationModel progress{};

    AssociationBiExponentialFitting model;
    model.reuseExponentials = reuse;
    model.Fit(record, s.tolerance, s.maxIterations, progress);

    Outcome out;
    AppendRecord(out.record, record);
    AppendCurves(out.curves, set);
    return out;
}

class ExponentialReuseTest : public ::testing::TestWithParam<Scenario> {};

TEST_P(ExponentialReuseTest, StandardFitIsTheSameBytes) {
    EXPECT_TRUE(FitOneSite<StandardFitting>(GetParam(), true) ==
                FitOneSite<StandardFitting>(GetParam(), false));
}

TEST_P(ExponentialReuseTest, DissociationFitIsTheSameBytes) {
    EXPECT_TRUE(FitOneSite<DissociationFitting>(GetParam(), true) ==
                FitOneSite<DissociationFitting>(GetParam(), false));
}

TEST_P(ExponentialReuseTest, MasstransportFitIsTheSameBytes) {
    // This model keeps nothing (its two hooks use different previous
    // responses); the switch must not matter either.
    EXPECT_TRUE(FitOneSite<MasstransportFitting>(GetParam(), true) ==
                FitOneSite<MasstransportFitting>(GetParam(), false));
}

TEST_P(ExponentialReuseTest, HeterogeneousFitIsTheSameBytes) {
    EXPECT_TRUE(FitHeterogeneous(GetParam(), true) == FitHeterogeneous(GetParam(), false));
}

TEST_P(ExponentialReuseTest, BiExponentialFitIsTheSameBytes) {
    EXPECT_TRUE(FitBiExponential(GetParam(), true) == FitBiExponential(GetParam(), false));
}

INSTANTIATE_TEST_SUITE_P(Fits, ExponentialReuseTest, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario> &param) {
                             return std::string(param.param.name);
                         });

// The store itself: values come back only for the same point array and keys
// equal bit for bit, and only while a session is active.
class ExponentialCacheTest : public ::testing::Test {
protected:
    ExponentialCacheTest() {
        set.AddPoints({{0.f, 1.f}, {1.f, 2.f}, {2.f, 3.f}});
        set.AddPoints({{0.f, 1.f}, {1.f, 2.f}});
    }
    CurveSet set;
    ExponentialCache cache;
    const ExponentialCache::Keys keys{1.0, 2.0, 3.0, 0.0, 0.0, 0.0};
};

TEST_F(ExponentialCacheTest, KeepsNothingOutsideASession) {
    EXPECT_FALSE(cache.Prepare(set.Curves(), set.Count(), 1));
    EXPECT_EQ(cache.Find(0, set[0], keys), nullptr);
}

TEST_F(ExponentialCacheTest, FindsWhatWasFiledUnderTheSameKeysOnly) {
    const ExponentialCache::Session session(cache, true);
    ASSERT_TRUE(cache.Prepare(set.Curves(), set.Count(), 2));
    EXPECT_EQ(cache.Find(0, set[0], keys), nullptr);
    double *slots = cache.File(0, keys);
    for (int i = 0; i < 6; ++i) slots[i] = 0.5 * i;
    ASSERT_NE(cache.Find(0, set[0], keys), nullptr);
    EXPECT_EQ(cache.Find(0, set[0], keys)[5], 2.5);
    // The other curve was never filed.
    EXPECT_EQ(cache.Find(1, set[1], keys), nullptr);

    ExponentialCache::Keys negativeZero = keys;
    negativeZero[3] = -0.0;
    EXPECT_EQ(cache.Find(0, set[0], negativeZero), nullptr);
    FittingCurveModel other = set[1];
    other.PointCount = set[0].PointCount;
    EXPECT_EQ(cache.Find(0, other, keys), nullptr);

    // A record over the same curves keeps what was filed.
    ASSERT_TRUE(cache.Prepare(set.Curves(), set.Count(), 2));
    EXPECT_NE(cache.Find(0, set[0], keys), nullptr);
    // Other curves start afresh.
    ASSERT_TRUE(cache.Prepare(set.Curves() + 1, 1, 2));
    EXPECT_EQ(cache.Find(0, set[1], keys), nullptr);
}

TEST_F(ExponentialCacheTest, ForgetsEverythingWhenTheSessionEnds) {
    {
        const ExponentialCache::Session session(cache, true);
        ASSERT_TRUE(cache.Prepare(set.Curves(), set.Count(), 1));
        cache.File(0, keys);
        ASSERT_NE(cache.Find(0, set[0], keys), nullptr);
    }
    EXPECT_EQ(cache.Find(0, set[0], keys), nullptr);
    EXPECT_FALSE(cache.Prepare(set.Curves(), set.Count(), 1));
    const ExponentialCache::Session off(cache, false);
    EXPECT_FALSE(cache.Prepare(set.Curves(), set.Count(), 1));
}

}  // namespace
}  // namespace kinfit::test
