// FittingOfHeterogenousAnalyteModel end to end, on records that a host
// fills and reads by byte offset.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "heterogeneous/synthetic.h"
#include "kinfit.h"
#include "support/test_support.h"

namespace kinfit::test {
namespace {

// Byte offsets of the parameter record.
enum ParamOffset : std::size_t {
    kCurveCount = 0,
    kCurves = 4,
    kAssociationStart = 12,
    kDissociationStart = 20,
    kKa1Fixed = 28,
    kKd1Fixed = 29,
    kKa2Fixed = 30,
    kKd2Fixed = 31,
    kRmaxGlobal = 32,
    kKa1 = 33,
    kKd1 = 41,
    kKa2 = 49,
    kKd2 = 57,
    kRmax = 65,
    kKa1Error = 73,
    kKd1Error = 81,
    kKa2Error = 89,
    kKd2Error = 97,
    kRmaxError = 105,
    kKd1Min = 113,
    kKd2Min = 121,
    kFraction = 129,
    kReserved1 = 137,
    kReserved2 = 145,
    kParamSize = 153,
};

// Byte offsets of a curve element.
enum CurveOffset : std::size_t {
    kPointCount = 0,
    kPoints = 4,
    kConcentration = 12,
    kShiftFixed = 20,
    kBulkFixed = 21,
    kShift = 22,
    kBulk = 30,
    kCurveRmax = 38,
    kShiftError = 46,
    kBulkError = 54,
    kCurveRmaxError = 62,
    kCurveSize = 70,
};

// Byte offsets of the progress record and its history pointers, in order:
// Kd1, Ka1, Kd2, Ka2, Rmax, then per curve Rmax, Bulk, Shift.
constexpr std::size_t kSnapshotCount = 0;
constexpr std::size_t kHistoryOffsets[8] = {12, 20, 28, 36, 44, 52, 60, 68};
constexpr std::size_t kProgressUsed = 76;

#pragma pack(push, 1)
// A host's progress buffer that is larger than the library uses.
struct ProgressBuffer {
    HeterogenousFittingProcessVizualizationModel record;
    unsigned char tail[24];
};
#pragma pack(pop)

template <class T>
void Put(void *base, std::size_t offset, T value) {
    std::memcpy(static_cast<unsigned char *>(base) + offset, &value, sizeof value);
}

template <class T>
T Take(const void *base, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char *>(base) + offset, sizeof value);
    return value;
}

std::vector<unsigned char> Span(const void *base, std::size_t offset, std::size_t size) {
    const unsigned char *p = static_cast<const unsigned char *>(base) + offset;
    return std::vector<unsigned char>(p, p + size);
}

constexpr double kGarbage = -777.0;
constexpr float kUnwritten = -9.5f;

// The host side of one call: the records, the curves and the history arrays,
// all filled by offset. Histories hold exactly ⌈maxIterations / 5⌉ snapshots.
class Host {
public:
    Host(const CurveSet &source, int32_t maxIterations)
        : curves_(static_cast<std::size_t>(source.Count())),
          snapshots_(maxIterations > 0 ? (maxIterations + 4) / 5 : 0) {
        std::memset(&progress_, 0, sizeof progress_);
        const std::size_t n = curves_.size();
        for (std::size_t i = 0; i < n; ++i) {
            points_.push_back(source.Points(i));
            void *curve = &curves_[i];
            Put<int32_t>(curve, kPointCount, static_cast<int32_t>(points_[i].size()));
            Put<const void *>(curve, kPoints, points_[i].data());
            Put<uint8_t>(curve, kShiftFixed, 1);
            Put<double>(curve, kShiftError, kGarbage);
            Put<double>(curve, kBulkError, kGarbage);
            Put<double>(curve, kCurveRmaxError, kGarbage + 1.0);
        }
        void *record = &record_;
        Put<int32_t>(record, kCurveCount, static_cast<int32_t>(n));
        Put<const void *>(record, kCurves, n == 0 ? nullptr : curves_.data());
        for (std::size_t offset : {kKa1Error, kKd1Error, kKa2Error, kKd2Error, kRmaxError})
            Put<double>(record, offset, kGarbage);
        Put<double>(record, kKd1Min, 1.0e-6);  // lower bounds well below the truth
        Put<double>(record, kKd2Min, 1.0e-7);
        std::memset(static_cast<unsigned char *>(record) + kReserved1, 0xA5, 16);

        for (std::size_t h = 0; h < 8; ++h) {
            const std::size_t count = static_cast<std::size_t>(snapshots_) * (h < 5 ? 1 : n);
            histories_.emplace_back(count, kUnwritten);
            Put<const void *>(&progress_, kHistoryOffsets[h],
                              histories_[h].empty() ? nullptr : histories_[h].data());
        }
        std::memset(static_cast<unsigned char *>(static_cast<void *>(&progress_)) + 4, 0x3C, 8);
        std::memset(progress_.tail, 0x96, sizeof progress_.tail);
    }

    void *Record() { return &record_; }
    void *Curve(std::size_t i) { return &curves_[i]; }
    const void *Record() const { return &record_; }
    const void *Curve(std::size_t i) const { return &curves_[i]; }
    void *Progress() { return &progress_; }
    std::size_t CurveCount() const { return curves_.size(); }
    int32_t Snapshots() const { return Take<int32_t>(&progress_, kSnapshotCount); }
    int Capacity() const { return snapshots_; }
    // History h (in pointer order), element k.
    float History(std::size_t h, std::size_t k) const { return histories_[h][k]; }
    std::size_t HistorySize(std::size_t h) const { return histories_[h].size(); }

    void Fit(double tolerance, int32_t maxIterations) {
        FittingOfHeterogenousAnalyteModel(&record_, tolerance, maxIterations, &progress_.record);
    }

    // The bytes that no call may change: the inputs only read, the reserved
    // areas and whatever lies beyond the progress record's 76 bytes.
    std::vector<unsigned char> Untouchable() const {
        std::vector<unsigned char> bytes;
        auto append = [&](const std::vector<unsigned char> &part) {
            bytes.insert(bytes.end(), part.begin(), part.end());
        };
        append(Span(&record_, kCurveCount, 33));  // head and flags
        append(Span(&record_, kKd1Min, kParamSize - kKd1Min));
        for (std::size_t i = 0; i < curves_.size(); ++i) {
            append(Span(&curves_[i], kPointCount, kShift + 8));
            append(Span(&curves_[i], kShiftError, 8));
            append(Span(&curves_[i], kCurveRmaxError, 8));
            append(Span(points_[i].data(), 0, points_[i].size() * sizeof(CurvePoint)));
        }
        append(Span(&progress_, 4, 8));
        append(Span(&progress_, 12, 64));  // the history pointers
        append(Span(&progress_, kProgressUsed, sizeof progress_.tail));
        return bytes;
    }

private:
    HeterogenousFittingModelParameters record_{};
    std::vector<FittingCurveModel> curves_;
    std::vector<std::vector<CurvePoint>> points_;
    ProgressBuffer progress_;
    std::vector<std::vector<float>> histories_;
    int snapshots_;
};

// A noiseless concentration series; no sample lies exactly at an
// association start.
const TwoComponentTruth kTruth{1.0e6, 1.0e-2, 1.0e5, 1.0e-3, 0.6, 61.0, 361.0};
const double kConcentrations[] = {5e-9, 2e-8, 8e-8, 3.2e-7};
const double kBulks[] = {0.5, 1.0, -0.5, 2.0};
const double kShifts[] = {0.0, 0.0, 2.0, 0.0};
const double kCapacities[] = {70.0, 80.0, 90.0, 100.0};

CurveSet Series(bool perCurveCapacity, double bulkScale = 1.0) {
    CurveSet set;
    for (std::size_t i = 0; i < 4; ++i) {
        const TwoComponentCurve shape{kConcentrations[i], perCurveCapacity ? kCapacities[i] : 80.0,
                                      kBulks[i] * bulkScale, kShifts[i]};
        AddTwoComponentCurve(set, kTruth, shape, Times(0.0, 900.0, 451));
    }
    return set;
}

// The series' curve inputs and starting values a factor of 2 to 3 off.
void FillStart(Host &host, bool perCurveCapacity) {
    void *record = host.Record();
    Put<double>(record, kAssociationStart, kTruth.associationStart);
    Put<double>(record, kDissociationStart, kTruth.dissociationStart);
    Put<uint8_t>(record, kRmaxGlobal, perCurveCapacity ? 0 : 1);
    Put<double>(record, kKa1, 3.0e6);
    Put<double>(record, kKd1, 4.0e-3);
    Put<double>(record, kKa2, 4.0e4);
    Put<double>(record, kKd2, 2.5e-3);
    Put<double>(record, kRmax, 40.0);
    Put<double>(record, kFraction, kTruth.fraction);
    for (std::size_t i = 0; i < host.CurveCount(); ++i) {
        void *curve = host.Curve(i);
        Put<double>(curve, kConcentration, kConcentrations[i]);
        Put<double>(curve, kShift, kShifts[i]);
        Put<double>(curve, kBulk, 0.0);
        Put<double>(curve, kCurveRmax, perCurveCapacity ? kCapacities[i] : 555.0);
    }
}

bool Near(double expected, double actual, double relative) {
    return std::fabs(actual - expected) <= relative * std::fabs(expected);
}

void ExpectRecovered(const Host &host, double relative) {
    const void *record = host.Record();
    EXPECT_TRUE(Near(kTruth.ka1, Take<double>(record, kKa1), relative))
        << Take<double>(record, kKa1);
    EXPECT_TRUE(Near(kTruth.kd1, Take<double>(record, kKd1), relative))
        << Take<double>(record, kKd1);
    EXPECT_TRUE(Near(kTruth.ka2, Take<double>(record, kKa2), relative))
        << Take<double>(record, kKa2);
    EXPECT_TRUE(Near(kTruth.kd2, Take<double>(record, kKd2), relative))
        << Take<double>(record, kKd2);
    for (std::size_t i = 0; i < host.CurveCount(); ++i)
        EXPECT_NEAR(Take<double>(host.Curve(i), kBulk), kBulks[i], 1e-5) << "curve " << i;
}

// Snapshots fill the histories from the front, snapshot-major per curve;
// slots after the last snapshot stay as the host left them.
void ExpectSnapshotsInPlace(const Host &host) {
    const std::size_t taken = static_cast<std::size_t>(host.Snapshots());
    ASSERT_GE(taken, 1u);
    ASSERT_LE(host.Snapshots(), host.Capacity());
    for (std::size_t h = 0; h < 8; ++h) {
        const std::size_t per = h < 5 ? 1 : host.CurveCount();
        for (std::size_t k = 0; k < host.HistorySize(h); ++k) {
            if (k < taken * per)
                EXPECT_NE(host.History(h, k), kUnwritten) << "history " << h << " slot " << k;
            else
                EXPECT_EQ(host.History(h, k), kUnwritten) << "history " << h << " slot " << k;
        }
    }
    // Shift is never fitted: each snapshot shows the host's value.
    for (std::size_t k = 0; k < taken; ++k)
        for (std::size_t i = 0; i < host.CurveCount(); ++i)
            EXPECT_EQ(host.History(7, k * host.CurveCount() + i), static_cast<float>(kShifts[i]));
}

TEST(HeterogeneousExport, RecoversTheRateConstantsWithASharedCapacity) {
    const CurveSet series = Series(false);
    const int32_t maxIterations = 200;
    Host host(series, maxIterations);
    FillStart(host, false);
    const std::vector<unsigned char> untouchable = host.Untouchable();

    host.Fit(1e-10, maxIterations);

    ExpectRecovered(host, 1e-6);
    EXPECT_TRUE(Near(80.0, Take<double>(host.Record(), kRmax), 1e-6));
    // Curve Rmax fields play no part with a shared capacity and stay.
    for (std::size_t i = 0; i < host.CurveCount(); ++i)
        EXPECT_EQ(Take<double>(host.Curve(i), kCurveRmax), 555.0);
    // Small but positive errors on noiseless data.
    const std::pair<std::size_t, std::size_t> errorOf[] = {{kKa1, kKa1Error},
                                                           {kKd1, kKd1Error},
                                                           {kKa2, kKa2Error},
                                                           {kKd2, kKd2Error},
                                                           {kRmax, kRmaxError}};
    for (const auto &[value, error] : errorOf) {
        EXPECT_GT(Take<double>(host.Record(), error), 0.0) << error;
        EXPECT_LT(Take<double>(host.Record(), error), 1e-3 * Take<double>(host.Record(), value))
            << error;
    }
    for (std::size_t i = 0; i < host.CurveCount(); ++i)
        EXPECT_LT(Take<double>(host.Curve(i), kBulkError), 1e-3);
    ExpectSnapshotsInPlace(host);
    EXPECT_EQ(host.Untouchable(), untouchable);
}

TEST(HeterogeneousExport, RecoversTheRateConstantsWithPerCurveCapacities) {
    const CurveSet series = Series(true);
    const int32_t maxIterations = 200;
    Host host(series, maxIterations);
    FillStart(host, true);
    const std::vector<unsigned char> untouchable = host.Untouchable();

    host.Fit(1e-10, maxIterations);

    ExpectRecovered(host, 1e-6);
    // The shared Rmax is no parameter: unchanged, error 0, and still shown
    // in every snapshot. The curves' capacities were never reset.
    EXPECT_EQ(Take<double>(host.Record(), kRmax), 40.0);
    EXPECT_EQ(Take<double>(host.Record(), kRmaxError), 0.0);
    for (std::size_t i = 0; i < host.CurveCount(); ++i)
        EXPECT_EQ(Take<double>(host.Curve(i), kCurveRmax), kCapacities[i]);
    for (int32_t k = 0; k < host.Snapshots(); ++k)
        EXPECT_EQ(host.History(4, static_cast<std::size_t>(k)), 40.0f);
    ExpectSnapshotsInPlace(host);
    EXPECT_EQ(host.Untouchable(), untouchable);
}

TEST(HeterogeneousExport, AFitWithPerCurveCapacitiesGoesOnAfterAReset) {
    // The curves' capacities start ten times too large, so the first step
    // drives a Ka below 0; the reset that follows fits the data better and
    // is taken over. The association then carries only the held bulk level,
    // and the decay, which runs from the estimated level, is left to Kd1.
    const CurveSet series = Series(true, 10.0);
    const int32_t maxIterations = 200;
    Host host(series, maxIterations);
    FillStart(host, true);
    void *record = host.Record();
    Put<double>(record, kKa1, 1.0e6);
    Put<double>(record, kKd1, 1.0e-3);
    Put<double>(record, kKa2, 1.0e5);
    Put<uint8_t>(record, kKd2Fixed, 1);
    Put<double>(record, kKd2, kTruth.kd2);
    Put<double>(record, kRmax, 50.0);
    for (std::size_t i = 0; i < host.CurveCount(); ++i) {
        Put<double>(host.Curve(i), kCurveRmax, 10.0 * kCapacities[i]);
        Put<double>(host.Curve(i), kBulk, 10.0 * kBulks[i]);
        Put<uint8_t>(host.Curve(i), kBulkFixed, 1);
    }

    host.Fit(1e-10, maxIterations);

    // The reset happened and was accepted: the curves' capacities are 0 and
    // the free association constants hold the reset value, on which nothing
    // depends any more.
    for (std::size_t i = 0; i < host.CurveCount(); ++i)
        EXPECT_EQ(Take<double>(host.Curve(i), kCurveRmax), 0.0) << "curve " << i;
    EXPECT_EQ(Take<double>(record, kKa1), 10000.0);
    EXPECT_EQ(Take<double>(record, kKa2), 10000.0);
    // The shared Rmax keeps the host's value, so later trials are not reset
    // again: Kd1 leaves its reset value 1e-4 and reaches the true constant,
    // and the fit ends well before the iteration limit.
    EXPECT_EQ(Take<double>(record, kRmax), 50.0);
    EXPECT_TRUE(Near(kTruth.kd1, Take<double>(record, kKd1), 1e-6)) << Take<double>(record, kKd1);
    EXPECT_EQ(Take<double>(record, kKd2), kTruth.kd2);
    EXPECT_LT(host.Snapshots(), host.Capacity());
}

TEST(HeterogeneousExport, IterationLimitOfZeroOrLessOnlyPreparesAndEstimatesErrors) {
    for (int32_t limit : {0, -3}) {
        SCOPED_TRACE(limit);
        const CurveSet series = Series(false);
        Host host(series, limit);
        FillStart(host, false);
        void *record = host.Record();
        Put<double>(record, kKa1, 0.5);      // below its start range
        Put<double>(record, kKd2, 0.5);      // above it
        Put<double>(record, kRmax, 5000.0);  // above it
        Put<double>(host.Curve(1), kBulk, 1500.0);
        Put<int32_t>(host.Progress(), kSnapshotCount, 3);
        const std::vector<unsigned char> progressBefore =
            Span(host.Progress(), 0, sizeof(ProgressBuffer));
        const std::vector<unsigned char> untouchable = host.Untouchable();

        host.Fit(1e-10, limit);

        EXPECT_EQ(Take<double>(record, kKa1), 10.0);
        EXPECT_EQ(Take<double>(record, kKd2), 0.1);
        EXPECT_EQ(Take<double>(record, kRmax), 1000.0);
        EXPECT_EQ(Take<double>(host.Curve(1), kBulk), 0.0);
        EXPECT_EQ(Take<double>(record, kKa2), 4.0e4);
        EXPECT_EQ(Span(host.Progress(), 0, sizeof(ProgressBuffer)), progressBefore);
        for (std::size_t offset : {kKa1Error, kKd1Error, kKa2Error, kKd2Error, kRmaxError})
            EXPECT_NE(Take<double>(record, offset), kGarbage) << offset;
        for (std::size_t i = 0; i < host.CurveCount(); ++i)
            EXPECT_NE(Take<double>(host.Curve(i), kBulkError), kGarbage);
        EXPECT_EQ(host.Untouchable(), untouchable);
    }
}

TEST(HeterogeneousExport, RecordWithoutCurves) {
    // Only the five global histories are written; there is no point to
    // estimate a residual variance from, so the errors are NaN.
    const CurveSet none;
    const int32_t maxIterations = 20;
    Host host(none, maxIterations);
    FillStart(host, false);
    const std::vector<unsigned char> untouchable = host.Untouchable();
    host.Fit(1e-10, maxIterations);
    EXPECT_GE(host.Snapshots(), 1);
    ExpectSnapshotsInPlace(host);
    for (std::size_t offset : {kKa1Error, kKd1Error, kKa2Error, kKd2Error, kRmaxError})
        EXPECT_TRUE(std::isnan(Take<double>(host.Record(), offset))) << offset;
    EXPECT_EQ(host.Untouchable(), untouchable);
}

}  // namespace
}  // namespace kinfit::test
