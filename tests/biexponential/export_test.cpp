// FittingOfBiExponentialModel end to end on host records in exactly sized
// heap storage: noiseless data give back the parameters that made them, and
// the call writes the five fitted values and ResidualError and nothing else.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "biexponential/association_biexponential_fitting.h"
#include "kinfit.h"
#include "support/host_curves.h"
#include "support/test_support.h"

namespace kinfit {
namespace {

using test::Bytes;
using test::IsClose;
using test::SameBits;
using Params = FittingBiExponentialModelParameters;

constexpr double kAssociationStart = 0.0;
constexpr double kDissociationStart = 100.0;

std::vector<unsigned char> Slice(const std::vector<unsigned char> &bytes, std::size_t from,
                                 std::size_t to) {
    return std::vector<unsigned char>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

void SetValues(Params &record, double k1, double k2, double firstPercent, double plateau,
               double start) {
    record.K1 = k1;
    record.K2 = k2;
    record.FirstPercent = firstPercent;
    record.PlateauResponse = plateau;
    record.StartResponse = start;
}

class BiExponentialExport : public ::testing::Test {
protected:
    BiExponentialExport() {
        Params truth{};
        SetValues(truth, 0.25, 0.02, 35.0, 50.0, 2.0);
        // Three curves sampled at different rates, each with a sloping
        // baseline before the association start and a decay after the
        // dissociation start that the fit must leave out.
        const double steps[] = {1.0, 0.7, 1.3};
        for (const double step : steps) {
            std::vector<CurvePoint> points;
            for (double t = -10.0; t <= 150.0; t += step) {
                const float time = static_cast<float>(t);
                const double at = static_cast<double>(time);
                double y;
                if (at < kAssociationStart)
                    y = -1.0 + 0.1 * at;
                else if (at <= kDissociationStart)
                    y = BiExponentialResponse(truth, at, nullptr);
                else
                    y = 20.0 * std::exp(-0.05 * (at - kDissociationStart));
                points.push_back({time, static_cast<float>(y)});
            }
            FittingCurveModel &curve = curves_.Add(points);
            // Fields this model neither reads nor writes.
            curve.Concentration = 1e-9 * step;
            curve.ShiftFixed = 1;
            curve.Shift = 0.5;
            curve.Bulk = -0.25;
            curve.Rmax = 80.0;
            curve.ShiftError = 1.0;
            curve.BulkError = 2.0;
            curve.RmaxError = 3.0;
        }
        curves_.Attach(*record_, kAssociationStart, kDissociationStart);
        SetValues(*record_, 0.1, 0.01, 50.0, 40.0, 0.0);
        record_->StartResponseLimit = 1e6;
        record_->ResidualError = -1.0;
    }

    // The host's curve elements and points, byte for byte.
    std::vector<std::vector<unsigned char>> HostBytes() const {
        std::vector<std::vector<unsigned char>> bytes;
        for (int32_t c = 0; c < curves_.Count(); ++c) {
            const FittingCurveModel &curve = curves_[static_cast<std::size_t>(c)];
            bytes.push_back(Bytes(curve));
            for (int32_t i = 0; i < curve.PointCount; ++i) bytes.push_back(Bytes(curve.Points[i]));
        }
        return bytes;
    }

    // sqrt(S / (N − 5)) at the record's values, N = points of the last curve.
    double ResidualErrorAt(const Params &record) {
        AssociationBiExponentialFitting model;
        const int32_t last = curves_[static_cast<std::size_t>(curves_.Count() - 1)].PointCount;
        return std::sqrt(model.SumOfSquares(record, nullptr) / static_cast<double>(last - 5));
    }

    test::HostCurves curves_;
    // In a heap block of exactly the record's 85 bytes.
    std::unique_ptr<Params> record_ = std::make_unique<Params>();
};

TEST_F(BiExponentialExport, RecoversTheParametersOfNoiselessData) {
    const std::vector<unsigned char> before = Bytes(*record_);
    const auto hostBefore = HostBytes();
    FittingOfBiExponentialModel(record_.get(), 1e-10, 200);

    // The data are rounded to float; the fit recovers the parameters to
    // about that precision.
    EXPECT_TRUE(IsClose(0.25, record_->K1, 1e-6));
    EXPECT_TRUE(IsClose(0.02, record_->K2, 1e-6));
    EXPECT_TRUE(IsClose(35.0, record_->FirstPercent, 1e-6));
    EXPECT_TRUE(IsClose(50.0, record_->PlateauResponse, 1e-6));
    EXPECT_TRUE(IsClose(2.0, record_->StartResponse, 1e-6));
    EXPECT_LT(double{record_->ResidualError}, 1e-5);
    EXPECT_TRUE(SameBits(ResidualErrorAt(*record_), record_->ResidualError));

    const std::vector<unsigned char> after = Bytes(*record_);
    const std::size_t values = offsetof(Params, StartResponse);
    const std::size_t flag = offsetof(Params, StartResponseFixed);
    const std::size_t error = offsetof(Params, ResidualError);
    EXPECT_EQ(Slice(before, 0, values), Slice(after, 0, values)) << "the common head";
    EXPECT_EQ(Slice(before, flag, error), Slice(after, flag, error)) << "fixed flag and limit";
    EXPECT_EQ(hostBefore, HostBytes()) << "curve elements and points";
}

TEST_F(BiExponentialExport, WithoutIterationsWritesOnlyTheResidualError) {
    for (const int32_t limit : {0, -5}) {
        const std::vector<unsigned char> before = Bytes(*record_);
        FittingOfBiExponentialModel(record_.get(), 1e-10, limit);
        const std::vector<unsigned char> after = Bytes(*record_);
        const std::size_t error = offsetof(Params, ResidualError);
        EXPECT_EQ(Slice(before, 0, error), Slice(after, 0, error)) << "limit " << limit;
        EXPECT_TRUE(SameBits(ResidualErrorAt(*record_), record_->ResidualError))
            << "limit " << limit << ": " << record_->ResidualError;
    }
}

TEST_F(BiExponentialExport, ASecondCallStartsFromTheValuesOfTheFirst) {
    // A fresh record holding the first call's values fits exactly as the
    // second call on the same record does: nothing else carries over.
    FittingOfBiExponentialModel(record_.get(), 1e-10, 4);
    auto fresh = std::make_unique<Params>();
    curves_.Attach(*fresh, kAssociationStart, kDissociationStart);
    SetValues(*fresh, record_->K1, record_->K2, record_->FirstPercent, record_->PlateauResponse,
              record_->StartResponse);
    fresh->StartResponseLimit = record_->StartResponseLimit;

    FittingOfBiExponentialModel(record_.get(), 1e-10, 4);
    FittingOfBiExponentialModel(fresh.get(), 1e-10, 4);
    EXPECT_EQ(Bytes(*record_), Bytes(*fresh));
}

TEST_F(BiExponentialExport, AFixedStartResponseKeepsItsValue) {
    record_->StartResponse = 2.0;
    record_->StartResponseFixed = 1;
    FittingOfBiExponentialModel(record_.get(), 1e-10, 200);
    EXPECT_EQ(2.0, double{record_->StartResponse});
    EXPECT_TRUE(IsClose(0.25, record_->K1, 1e-6));
    EXPECT_TRUE(IsClose(0.02, record_->K2, 1e-6));
    EXPECT_TRUE(IsClose(35.0, record_->FirstPercent, 1e-6));
    EXPECT_TRUE(IsClose(50.0, record_->PlateauResponse, 1e-6));
}

TEST_F(BiExponentialExport, TheStartResponseStaysBelowItsLimit) {
    // The data start at 2; the limit holds the fitted start below 1.
    record_->StartResponseLimit = 1.0;
    FittingOfBiExponentialModel(record_.get(), 1e-10, 200);
    EXPECT_LT(double{record_->StartResponse}, 1.0);
    EXPECT_GT(double{record_->StartResponse}, 0.0) << "it still moved towards the data";
}

}  // namespace
}  // namespace kinfit
