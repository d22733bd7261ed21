// Whole fits of the single-cycle model, beside BM_StandardFit on the same
// number of curves and points: six surfaces, each a curve of five injections
// of rising concentration (60 s of baseline, 120 s injections every 200 s,
// a long final dissociation) over the same 1,200 s, with the same noise and
// starting values a factor of 3 from the generating ones.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "series.h"
#include "singlecycle/single_cycle_fitting.h"

namespace {

using kinfit::SingleCycleFitting;
using kinfit::SingleCycleRecord;
using kinfit::bench::kIterationLimit;
using kinfit::bench::kTolerance;
using kinfit::bench::Noise;

constexpr double kConcentrations[] = {1.25e-9, 2.5e-9, 5e-9, 10e-9, 20e-9};
constexpr double kBulks[] = {0.2, 0.4, 0.8, 1.6, 3.2};

class SingleCycleSeries {
public:
    SingleCycleSeries(int curveCount, int pointCount, bool twoState = false)
        : points_(static_cast<std::size_t>(curveCount)),
          curves_(static_cast<std::size_t>(curveCount)) {
        std::vector<SingleCycleInjection> schedule;
        for (int k = 0; k < 5; ++k)
            schedule.push_back(
                {60.0 + 200.0 * k, 180.0 + 200.0 * k, kConcentrations[k], kBulks[k], 0.0});
        truth_.CurveCount = curveCount;
        truth_.RmaxGlobal = true;
        truth_.BulkPerInjection = true;
        truth_.Ka = kinfit::bench::kKa;
        truth_.Kd = kinfit::bench::kKd;
        truth_.Rmax = kinfit::bench::kRmax;
        if (twoState) {
            // A change of the complex that shows within the injections.
            truth_.TwoState = true;
            truth_.Kd = 2e-2;
            truth_.Ka2 = 8e-3;
            truth_.Kd2 = 2e-3;
        }
        truth_.schedules.assign(static_cast<std::size_t>(curveCount), schedule);
        const double step = kinfit::bench::kSpan / pointCount;
        Noise noise(0.5);
        for (std::size_t c = 0; c < points_.size(); ++c) {
            for (int i = 0; i < pointCount; ++i)
                points_[c].push_back({static_cast<float>((i + 0.5) * step), 0.0f});
            curves_[c].PointCount = pointCount;
            curves_[c].Points = points_[c].data();
        }
        truth_.Curves = curves_.data();
        std::vector<double> response(static_cast<std::size_t>(pointCount));
        for (int32_t c = 0; c < curveCount; ++c) {
            SingleCycleFitting::CurveResponse(truth_, c, kinfit::SingleCycleLocalCount(truth_),
                                              response.data(), nullptr);
            for (std::size_t i = 0; i < response.size(); ++i)
                points_[static_cast<std::size_t>(c)][i].Response =
                    static_cast<float>(response[i] + noise());
        }
    }

    // The record at the starting values.
    SingleCycleRecord &Reset() {
        record_ = truth_;
        record_.Ka = truth_.Ka * 3.0;
        record_.Kd = truth_.Kd / 3.0;
        record_.Rmax = truth_.Rmax / 3.0;
        record_.Ka2 = truth_.Ka2 * 2.0;
        record_.Kd2 = truth_.Kd2 * 2.0;
        for (auto &schedule : record_.schedules)
            for (SingleCycleInjection &injection : schedule) injection.Bulk = 0.0;
        return record_;
    }

    double PointCount() const {
        return static_cast<double>(points_.size() * points_.front().size());
    }

private:
    std::vector<std::vector<CurvePoint>> points_;
    std::vector<FittingCurveModel> curves_;
    SingleCycleRecord truth_;
    SingleCycleRecord record_;
};

void BM_SingleCycleFit(benchmark::State &state) {
    SingleCycleSeries series(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                             state.range(3) != 0);
    int iterations = 0;
    for (auto _ : state) {
        SingleCycleRecord &record = series.Reset();
        SingleCycleFitting model(record);
        model.reuseExponentials = state.range(2) != 0;
        SingleCycleProgress progress{};
        iterations = model.Fit(record, kTolerance, kIterationLimit, progress).iterations;
        benchmark::DoNotOptimize(&record);
        benchmark::ClobberMemory();
    }
    using benchmark::Counter;
    state.counters["iterations"] = iterations;
    state.counters["points"] = series.PointCount();
    state.counters["per_point_iteration"] = Counter(
        series.PointCount() * iterations, Counter::kIsIterationInvariantRate | Counter::kInvert);
}

// Arguments: curves, points per curve, whether the normal equations reuse
// the exponentials of the sum of squares at the same rate constants (one-to-
// one only), whether the mechanism is two-state.
BENCHMARK(BM_SingleCycleFit)
    ->Args({6, 1200, 1, 0})
    ->Args({6, 1200, 0, 0})
    ->Args({6, 1200, 1, 1})
    ->Unit(benchmark::kMillisecond);

}  // namespace
