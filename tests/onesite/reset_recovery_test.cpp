// A fit with per-curve capacities that passes through a reset of the rates
// goes on from the reset values and converges: the reset leaves the shared
// Rmax, which is not fitted then, as it was.
#include <string>
#include <vector>

#include "onesite/standard_fitting.h"
#include "onesite/synthetic_series.h"
#include "support/test_support.h"

namespace kinfit::test {
namespace {

// The standard model with a count of the resets that reach the host's
// record. With `zeroSharedRmax` it also zeroes the shared Rmax on every reset
// as a reset that ignores RmaxGlobal would.
class CountingStandardFitting final : public CommonFitting {
public:
    int32_t GlobalParameterCount() override { return model_.GlobalParameterCount(); }
    int32_t LocalParameterCount() override { return model_.LocalParameterCount(); }
    void ReduceSystem(Params record, const Matrix &alpha, const Vector &beta, Matrix &A,
                      Vector &b) override {
        model_.ReduceSystem(record, alpha, beta, A, b);
    }
    void ApplyIncrement(Params &record, const double *increment) override {
        model_.ApplyIncrement(record, increment);
    }
    void BuildNormalEquations(const Params &record, const double *levels, Matrix &alpha,
                              Vector &beta) override {
        model_.BuildNormalEquations(record, levels, alpha, beta);
    }
    double SumOfSquares(const Params &record, const double *levels) override {
        return model_.SumOfSquares(record, levels);
    }
    void EnforceConstraints(Params &record) override {
        const bool reset = record.Ka <= 0.0 || record.Rmax <= 0.0;
        CommonFitting::EnforceConstraints(record);
        if (!reset) return;
        if (&record == host) ++acceptedResets;
        if (zeroSharedRmax) record.Rmax = 0.0;
    }

    const Params *host = nullptr;
    bool zeroSharedRmax = false;
    int acceptedResets = 0;

private:
    StandardFitting model_;
};

// A five-curve series with per-curve capacities whose rates are far below
// the start Ka = 1000, Kd = 0.01: the first steps overshoot Ka below 0.
SeriesTruth SlowSeries() {
    SeriesTruth truth = FiveCurveTruth();
    truth.ka = 50.0;
    truth.kd = 1e-3;
    truth.concentrations = {2.5e-5, 5e-5, 1e-4, 2e-4, 4e-4};
    truth.capacities = {90, 95, 100, 105, 110};
    return truth;
}

struct Outcome {
    int acceptedResets;
    FittingParametersModel record;
    std::vector<FittingCurveModel> curves;
};

Outcome FitFrom(const SeriesTruth &truth, double ka, double kd, bool zeroSharedRmax) {
    Series series;
    MakeOneSiteSeries(truth, series);
    FittingParametersModel &record = series.record;
    record.RmaxGlobal = 0;
    record.Ka = ka;
    record.Kd = kd;
    record.Rmax = 1.0;
    record.KdMin = 1e-7;
    record.KtMin = 1e7;
    record.KtMax = 1e12;
    for (std::size_t c = 0; c < 5; ++c) series.curves[c].Rmax = 100.0;
    ProgressBuffers buffers(60, 5);
    CountingStandardFitting model;
    model.host = &record;
    model.zeroSharedRmax = zeroSharedRmax;
    model.Fit(record, 1e-10, 300, buffers.progress);
    Outcome outcome{model.acceptedResets, record, {}};
    // Without the addresses of the host's arrays, which differ from run to run.
    for (std::size_t c = 0; c < 5; ++c) {
        outcome.curves.push_back(series.curves[c]);
        outcome.curves.back().Points = nullptr;
    }
    outcome.record.Curves = nullptr;
    return outcome;
}

TEST(ResetRecoveryTest, PerCurveFitGoesOnAfterAResetAndConverges) {
    const SeriesTruth truth = SlowSeries();
    const Outcome outcome = FitFrom(truth, 1000.0, 0.01, false);
    ASSERT_GE(outcome.acceptedResets, 1);
    EXPECT_EQ(1.0, +outcome.record.Rmax);
    EXPECT_TRUE(IsClose(1.0, outcome.record.Ka / truth.ka, 1e-5)) << outcome.record.Ka;
    EXPECT_TRUE(IsClose(1.0, outcome.record.Kd / truth.kd, 1e-5)) << outcome.record.Kd;
    for (std::size_t c = 0; c < 5; ++c) {
        EXPECT_TRUE(IsClose(1.0, outcome.curves[c].Rmax / truth.capacities[c], 1e-5)) << c;
        EXPECT_NEAR(truth.bulks[c], outcome.curves[c].Bulk, 1e-4) << c;
    }

    // Zeroing the shared Rmax as well leaves every later update resetting:
    // the rates stay at their reset values.
    const Outcome frozen = FitFrom(truth, 1000.0, 0.01, true);
    EXPECT_EQ(10000.0, +frozen.record.Ka);
    EXPECT_EQ(0.0001, +frozen.record.Kd);
}

TEST(ResetRecoveryTest, FitsThatNeverResetAreTheSameEitherWay) {
    SeriesTruth truth = FiveCurveTruth();
    truth.capacities = {80, 90, 100, 110, 120};
    const Outcome kept = FitFrom(truth, 6e4, 6e-3, false);
    const Outcome zeroed = FitFrom(truth, 6e4, 6e-3, true);
    ASSERT_EQ(0, kept.acceptedResets);
    EXPECT_EQ(Bytes(kept.record), Bytes(zeroed.record));
    for (std::size_t c = 0; c < 5; ++c) EXPECT_EQ(Bytes(kept.curves[c]), Bytes(zeroed.curves[c]));
}

}  // namespace
}  // namespace kinfit::test
