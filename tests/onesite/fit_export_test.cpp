// The three one-site exports end to end on host records: recovery of the
// generating values of noiseless series, the iteration limit of 0, what a
// call leaves untouched and where snapshots go.
#include <cmath>
#include <string>
#include <vector>

#include "engine/curve_lookup.h"
#include "kinfit.h"
#include "onesite/synthetic_series.h"
#include "support/test_support.h"

namespace kinfit::test {
namespace {

using Export = void (*)(FittingParametersModel *, double, int32_t,
                        FittingProcessVisualizationModel *);

// Pairs a fit function with the short name that shows up in test names and failure messages. The
// function pointer type forces the exports to share one signature, so a single parameterised test
// body can run them all.
struct NamedExport {
    const char *name;
    Export fit;
};

const NamedExport kExports[] = {{"standard", FittingOfStandardModel},
                                {"masstransport", FittingOfMasstransportModel},
                                {"dissociation", FittingOfDissociationModel}};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NamedExport. Without it a failing parameter would be printed as raw bytes, pointer values
// included.
void PrintTo(const NamedExport &e, std::ostream *os) { *os << e.name; }

// Starting values a factor of about 3 from the truth of FiveCurveTruth.
void SetStart(FittingParametersModel &record, uint8_t shared) {
    // Chooses between one capacity for the whole record (nonzero) and one capacity per curve (0).
    // In the second case the caller still has to set the starting Rmax of each curve itself.
    record.RmaxGlobal = shared;
    record.Ka = 6e4;
    record.Kd = 6e-3;
    // With per-curve capacities the shared Rmax is not fitted but must be
    // positive, or every update resets the rates.
    record.Rmax = shared != 0 ? 50.0 : 1.0;
    // The start lies inside the limits set below, 1e7 to 1e12, and so does the 5e7 that the mass
    // transport test has to reach.
    record.Kt = 1.5e8;
    record.KdMin = 1e-7;
    record.KtMin = 1e7;
    record.KtMax = 1e12;
}

// Rates and capacities are divided by the truth before the comparison, so 1e-5 is a relative
// tolerance and works alike for a large Ka and a small Kd. A truth value of 0 would not work here.
void ExpectRecovered(const SeriesTruth &truth, Series &series, bool shared) {
    const FittingParametersModel &r = series.record;
    EXPECT_TRUE(IsClose(1.0, r.Ka / truth.ka, 1e-5)) << r.Ka;
    EXPECT_TRUE(IsClose(1.0, r.Kd / truth.kd, 1e-5)) << r.Kd;
    // capacities[0] stands for all curves, so a truth passed with shared set must give each curve
    // the same capacity.
    if (shared) {
        EXPECT_TRUE(IsClose(1.0, r.Rmax / truth.capacities[0], 1e-5)) << r.Rmax;
    }
    for (std::size_t c = 0; c < truth.concentrations.size(); ++c) {
        const FittingCurveModel &curve = series.curves[c];
        if (!shared) {
            EXPECT_TRUE(IsClose(1.0, curve.Rmax / truth.capacities[c], 1e-5)) << c;
        }
        // Shift and bulk get an absolute tolerance, because unlike the rates they may be zero or
        // negative.
        EXPECT_NEAR(truth.shifts[c], curve.Shift, 1e-4) << c;
        EXPECT_NEAR(truth.bulks[c], curve.Bulk, 1e-4) << c;
        // Only finiteness is asked of the error estimates. Noiseless data leave almost no
        // residual, so there is no useful size to compare them with.
        EXPECT_TRUE(std::isfinite(curve.ShiftError) && std::isfinite(curve.BulkError)) << c;
    }
    EXPECT_TRUE(std::isfinite(r.KaError) && std::isfinite(r.KdError));
}

TEST(FitExportTest, StandardModelRecoversASharedCapacity) {
    const SeriesTruth truth = FiveCurveTruth();
    Series series;
    MakeOneSiteSeries(truth, series);
    SetStart(series.record, 1);
    // Room for 40 snapshots of 5 curves. The fit below may take up to 200 iterations, so the upper
    // bound on SnapshotCount checks that it stays within the buffers.
    ProgressBuffers buffers(40, 5);
    FittingOfStandardModel(&series.record, 1e-10, 200, &buffers.progress);
    ExpectRecovered(truth, series, true);
    // The unary plus produces a copy, so the reference parameters of the comparison macro bind to
    // a temporary and not to a packed field. The same trick is used throughout these tests.
    EXPECT_GE(+buffers.progress.SnapshotCount, 1);
    EXPECT_LE(+buffers.progress.SnapshotCount, 40);
    // Parameters that are not fitted report an error of 0: this model has no Kt, and with a shared
    // capacity the curve's own Rmax is no unknown.
    EXPECT_EQ(0.0, +series.record.KtError);
    EXPECT_EQ(0.0, +series.curves[0].RmaxError);
}

TEST(FitExportTest, StandardModelRecoversPerCurveCapacities) {
    SeriesTruth truth = FiveCurveTruth();
    // Five different capacities, so a fit that mixed up the curves or fell back to one common
    // value could not pass.
    truth.capacities = {80, 90, 100, 110, 120};
    Series series;
    MakeOneSiteSeries(truth, series);
    SetStart(series.record, 0);
    // The common start of 300 is between 2.5 times (120) and 3.75 times (80) the true capacity.
    for (std::size_t c = 0; c < 5; ++c) series.curves[c].Rmax = 300.0;
    ProgressBuffers buffers(40, 5);
    FittingOfStandardModel(&series.record, 1e-10, 200, &buffers.progress);
    ExpectRecovered(truth, series, false);
    // The shared Rmax takes no part in this fit: its error is 0 and it still holds the 1.0 from
    // SetStart.
    EXPECT_EQ(0.0, +series.record.RmaxError);
    EXPECT_EQ(1.0, +series.record.Rmax);
}

TEST(FitExportTest, MasstransportModelRecoversTheTransportCoefficient) {
    SeriesTruth truth = FiveCurveTruth();
    truth.kt = 5e7;  // slows binding by up to 1 + Ka·Rmax/Kt = 1.4
    Series series;
    MakeOneSiteSeries(truth, series);
    // Kt starts at 1.5e8, three times the truth of 5e7 set above.
    SetStart(series.record, 1);
    ProgressBuffers buffers(40, 5);
    FittingOfMasstransportModel(&series.record, 1e-10, 200, &buffers.progress);
    ExpectRecovered(truth, series, true);
    EXPECT_TRUE(IsClose(1.0, series.record.Kt / truth.kt, 1e-5)) << series.record.Kt;
    EXPECT_TRUE(std::isfinite(series.record.KtError));
}

// Curves that rise to a flat level and then decay from it less their bulk:
// the level the library estimates is exactly that flat level.
TEST(FitExportTest, DissociationModelRecoversTheRateAndTheBulks) {
    // td lies halfway between the samples at 360 and 361, so the decay has to be evaluated
    // slightly before its own start: at t = 360 the factor is exp(4e-3 · 0.5), about 1.002.
    const double td = 360.5, kd = 4e-3;
    const double flat[] = {40, 50, 60, 70};
    const double bulks[] = {1.5, 2.5, -1.0, 4.0};
    CurveSet curves;
    for (std::size_t c = 0; c < 4; ++c) {
        std::vector<CurvePoint> points;
        for (int i = 0; i <= 900; ++i) {
            const double t = i;
            // Zero up to 60, then a straight rise that reaches the flat level at 260, for instance
            // half of it at t = 160. The points from 260 to 359 are flat.
            double y = t <= 60.0 ? 0.0 : flat[c] * std::fmin(1.0, (t - 60.0) / 200.0);
            // From the last point before td on, the decay.
            if (t >= 360.0) y = (flat[c] - bulks[c]) * std::exp(kd * (td - t));
            points.push_back({static_cast<float>(t), static_cast<float>(y)});
        }
        FittingCurveModel &curve = curves.AddPoints(points);
        // Exact equality is possible because the flat values are whole numbers that float holds
        // without rounding. The test stops here on a mismatch, since the data fix only level minus
        // bulk: with an amplitude of 38.5, a level of 40 gives the bulk 1.5, and a level off by 1
        // would move the bulk by 1.
        ASSERT_EQ(flat[c], EstimateDissociationLevel(curve, 60.5, td));
    }
    FittingParametersModel record{};
    curves.Attach(record, 60.5, td);
    SetStart(record, 1);
    // Replaces the Kd from SetStart, so that the start is three times this test's own rate.
    record.Kd = 3.0 * kd;
    ProgressBuffers buffers(20, 4);
    FittingOfDissociationModel(&record, 1e-10, 100, &buffers.progress);

    EXPECT_TRUE(IsClose(1.0, record.Kd / kd, 1e-6)) << record.Kd;
    for (std::size_t c = 0; c < 4; ++c) {
        EXPECT_NEAR(bulks[c], curves[c].Bulk, 1e-4) << c;
        EXPECT_TRUE(std::isfinite(curves[c].BulkError));
        // Neither the shift nor Ka occurs in the decay, so their errors are 0 and Ka keeps its
        // starting value.
        EXPECT_EQ(0.0, +curves[c].ShiftError);
    }
    EXPECT_EQ(6e4, +record.Ka);
    EXPECT_EQ(0.0, +record.KaError);
}

class EachExportTest : public ::testing::TestWithParam<NamedExport> {};

// What a fit may not write: the host's inputs, the points and the reserved
// bytes of the progress record.
struct Inputs {
    // Copies the values instead of keeping references, so an instance taken before the fit can be
    // compared with one taken after it. Ka, Kd, Rmax, Kt, Shift and Bulk are left out on purpose,
    // because a fit may change them.
    explicit Inputs(Series &series, const FittingProcessVisualizationModel &progress) {
        const FittingParametersModel &r = series.record;
        head = {static_cast<double>(r.CurveCount),
                r.AssociationStart,
                r.DissociationStart,
                r.KdMin,
                r.KtMin,
                r.KtMax};
        curvesPointer = r.Curves;
        flags = {r.KaFixed, r.KdFixed, r.RmaxGlobal, r.KtFixed};
        for (int32_t c = 0; c < r.CurveCount; ++c) {
            const FittingCurveModel &curve = r.Curves[c];
            perCurve.push_back({static_cast<double>(curve.PointCount), curve.Concentration,
                                static_cast<double>(curve.ShiftFixed),
                                static_cast<double>(curve.BulkFixed)});
            // The pointer is first copied to a local, because push_back takes its argument by
            // reference and the field is packed.
            const CurvePoint *at = curve.Points;
            pointers.push_back(at);
            points.push_back(series.curves.Points(static_cast<std::size_t>(c)));
        }
        std::memcpy(reserved1, progress.Reserved1, sizeof reserved1);
        reserved2 = progress.Reserved2;
    }
    bool operator==(const Inputs &o) const {
        // Guards the loop below, which indexes both point lists with the same c.
        if (points.size() != o.points.size()) return false;
        for (std::size_t c = 0; c < points.size(); ++c)
            if (std::memcmp(points[c].data(), o.points[c].data(),
                            points[c].size() * sizeof(CurvePoint)) != 0)
                return false;
        return head == o.head && curvesPointer == o.curvesPointer && flags == o.flags &&
               perCurve == o.perCurve && pointers == o.pointers &&
               std::memcmp(reserved1, o.reserved1, sizeof reserved1) == 0 &&
               reserved2 == o.reserved2;
    }

    std::vector<double> head;
    const FittingCurveModel *curvesPointer;
    std::vector<uint8_t> flags;
    std::vector<std::vector<double>> perCurve;
    std::vector<const CurvePoint *> pointers;
    std::vector<std::vector<CurvePoint>> points;
    unsigned char reserved1[8];
    unsigned char reserved2;
};

TEST_P(EachExportTest, LeavesTheInputsAndFixedLocalsAsPassed) {
    Series series;
    MakeOneSiteSeries(FiveCurveTruth(), series);
    SetStart(series.record, 1);
    // Fixing Kt matters for the mass transport export, which would otherwise fit it; the other two
    // models do not contain it.
    series.record.KtFixed = 1;
    series.curves[2].ShiftFixed = 1;
    series.curves[2].BulkFixed = 1;
    series.curves[2].Shift = -0.5;
    series.curves[2].Bulk = 3.0;
    ProgressBuffers buffers(6, 5);
    // Nonzero patterns, so that clearing the reserved bytes would be noticed as well as
    // overwriting them.
    std::memset(buffers.progress.Reserved1, 0xC3, sizeof buffers.progress.Reserved1);
    buffers.progress.Reserved2 = 0x3C;
    // Has to be taken after all the setup above, or the test's own assignments would count as
    // changes made by the fit.
    const Inputs before(series, buffers.progress);

    GetParam().fit(&series.record, 1e-10, 30, &buffers.progress);

    EXPECT_TRUE(before == Inputs(series, buffers.progress));
    EXPECT_EQ(-0.5, +series.curves[2].Shift);
    EXPECT_EQ(3.0, +series.curves[2].Bulk);
    EXPECT_EQ(1.5e8, +series.record.Kt);
    EXPECT_GE(+buffers.progress.SnapshotCount, 1);
    EXPECT_LE(+buffers.progress.SnapshotCount, 6);
}

TEST_P(EachExportTest, WithoutIterationsPreparesAndWritesErrorsOnly) {
    // A negative limit has to behave exactly like 0.
    for (int32_t limit : {0, -3}) {
        Series series;
        MakeOneSiteSeries(FiveCurveTruth(), series);
        SetStart(series.record, 1);
        // Both rates start outside the range that the preparation accepts: Ka is expected to be
        // raised from 0.5 to 10 and Kd lowered from 0.5 to 0.1. The positive shift of 2.0 is
        // expected to return to 0.
        series.record.Ka = 0.5;
        series.record.Kd = 0.5;
        series.curves[4].Shift = 2.0;
        // A marker value: an error that the fit does not write would still read 12345. Kd and the
        // bulk are checked because all three models fit them.
        series.record.KaError = series.record.KdError = 12345.0;
        for (std::size_t c = 0; c < 5; ++c) series.curves[c].BulkError = 12345.0;
        ProgressBuffers buffers(2, 5);
        // A count other than 0 reveals a fit that resets the record even though it takes no
        // snapshot.
        buffers.progress.SnapshotCount = 1;
        const auto progressBytes = Bytes(buffers.progress);
        const std::vector<float> history = buffers.shift;

        GetParam().fit(&series.record, 1e-10, limit, &buffers.progress);

        EXPECT_EQ(10.0, +series.record.Ka) << limit;
        EXPECT_EQ(0.1, +series.record.Kd) << limit;
        EXPECT_EQ(0.0, +series.curves[4].Shift) << limit;
        EXPECT_NE(12345.0, +series.record.KdError) << limit;
        for (std::size_t c = 0; c < 5; ++c) EXPECT_NE(12345.0, +series.curves[c].BulkError);
        EXPECT_EQ(progressBytes, Bytes(buffers.progress)) << limit;
        EXPECT_EQ(history, buffers.shift) << limit;
        for (float v : buffers.ka) EXPECT_EQ(ProgressBuffers::kSentinel, v);
    }
}

TEST_P(EachExportTest, SnapshotGoesBehindTheOnesBefore) {
    SeriesTruth truth = FiveCurveTruth();
    truth.concentrations.resize(3);
    Series series;
    MakeOneSiteSeries(truth, series);
    SetStart(series.record, 1);
    ProgressBuffers buffers(4, 3);
    // Pretends that two snapshots exist already. With a limit of one iteration, exactly one more
    // may follow, at index 2.
    buffers.progress.SnapshotCount = 2;

    GetParam().fit(&series.record, 1e-10, 1, &buffers.progress);

    EXPECT_EQ(3, +buffers.progress.SnapshotCount);
    // Per-curve histories are flat arrays indexed by snapshot · curves + curve, so snapshot 2 of 3
    // curves fills 2 · 3 = 6 to 8. The other entries must still hold the sentinel.
    for (std::size_t i = 0; i < buffers.shift.size(); ++i) {
        const bool written = i >= 6 && i <= 8;
        EXPECT_EQ(written, buffers.shift[i] != ProgressBuffers::kSentinel) << i;
        EXPECT_EQ(written, buffers.bulk[i] != ProgressBuffers::kSentinel) << i;
        EXPECT_EQ(written, buffers.curveRmax[i] != ProgressBuffers::kSentinel) << i;
    }
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(i == 2, buffers.kd[i] != ProgressBuffers::kSentinel);
    // The one step from a good start is accepted, so the snapshot of the
    // trial shows the record's final values.
    EXPECT_NE(6e-3, +series.record.Kd);
    // The history is kept in single precision, so the record's double is rounded the same way
    // before the exact comparison.
    EXPECT_EQ(static_cast<float>(series.record.Kd), buffers.kd[2]);
    EXPECT_EQ(static_cast<float>(series.record.Ka), buffers.ka[2]);
    EXPECT_EQ(static_cast<float>(series.record.Rmax), buffers.rmax[2]);
    EXPECT_EQ(static_cast<float>(series.record.Kt), buffers.kt[2]);
    for (std::size_t c = 0; c < 3; ++c) {
        EXPECT_EQ(static_cast<float>(series.curves[c].Shift), buffers.shift[6 + c]);
        EXPECT_EQ(static_cast<float>(series.curves[c].Bulk), buffers.bulk[6 + c]);
        EXPECT_EQ(static_cast<float>(series.curves[c].Rmax), buffers.curveRmax[6 + c]);
    }
}

// The generator returns the export's name as the test suffix. GoogleTest requires suffixes to be
// unique and made of letters, digits and underscores, which a new entry in kExports must respect.
INSTANTIATE_TEST_SUITE_P(Exports, EachExportTest, ::testing::ValuesIn(kExports),
                         [](const auto &c) { return std::string(c.param.name); });

}  // namespace
}  // namespace kinfit::test
