// The heterogeneous-analyte fit on a realistic concentration series: six
// curves of 1,200 points each, a little deterministic noise, starting values
// a factor of 2 to 3 away from the truth.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/curve_lookup.h"
#include "heterogeneous/heterogenous_analyte_fitting.h"
#include "kinfit.h"

namespace {

using kinfit::HeterogenousAnalyteFitting;
using Params = HeterogenousFittingModelParameters;
using Progress = HeterogenousFittingProcessVizualizationModel;

constexpr int kCurves = 6;
constexpr int kPointsPerCurve = 1200;
constexpr int32_t kMaxIterations = 500;
constexpr double kAssociationStart = 60.5;
constexpr double kDissociationStart = 660.5;
constexpr double kKa1 = 5.0e5, kKd1 = 8.0e-3, kKa2 = 4.0e4, kKd2 = 6.0e-4, kRmax = 120.0;
constexpr double kFraction = 0.7;

// Sensorgrams sampled once a second, the association from 60.5 s, the
// dissociation from 660.5 s, decaying from the level the library estimates.
struct Series {
    Series() {
        uint32_t state = 2024u;
        auto noise = [&state] {
            state = state * 1664525u + 1013904223u;
            return (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.1;
        };
        points.resize(kCurves);
        curves.resize(kCurves);
        for (int c = 0; c < kCurves; ++c) {
            const double concentration = 3.125e-9 * std::pow(2.0, c);
            const double bulk = 0.2 * (c + 1);
            std::vector<CurvePoint> &curve = points[static_cast<std::size_t>(c)];
            for (int i = 0; i < kPointsPerCurve; ++i) {
                const double t = static_cast<double>(i);
                double y = 0.0;
                if (t > kAssociationStart) {
                    const double tau = t - kAssociationStart;
                    const double k1 = kKa1 * concentration + kKd1;
                    const double k2 = kKa2 * concentration + kKd2;
                    y = kRmax *
                            (kFraction * kKa1 * concentration / k1 * (1.0 - std::exp(-k1 * tau)) +
                             (1.0 - kFraction) * kKa2 * concentration / k2 *
                                 (1.0 - std::exp(-k2 * tau))) +
                        bulk;
                }
                curve.push_back({static_cast<float>(t), static_cast<float>(y + noise())});
            }
            FittingCurveModel element{};
            element.PointCount = kPointsPerCurve;
            element.Points = curve.data();
            element.Concentration = concentration;
            const double level =
                kinfit::EstimateDissociationLevel(element, kAssociationStart, kDissociationStart);
            for (CurvePoint &p : curve) {
                const double t = static_cast<double>(p.Time);
                if (t <= kDissociationStart) continue;
                const double s = t - kDissociationStart;
                p.Response =
                    static_cast<float>((level - bulk) * (kFraction * std::exp(-kKd1 * s) +
                                                         (1.0 - kFraction) * std::exp(-kKd2 * s)) +
                                       noise());
            }
            curves[static_cast<std::size_t>(c)] = element;
            levels.push_back(level);
        }
        const std::size_t snapshots = (kMaxIterations + 4) / 5;
        global.assign(5, std::vector<float>(snapshots));
        perCurve.assign(3, std::vector<float>(snapshots * kCurves));
    }

    // The record with the starting values, over a fresh copy of the curves.
    Params Start(std::vector<FittingCurveModel> &work) const {
        work = curves;
        Params record{};
        record.CurveCount = kCurves;
        record.Curves = work.data();
        record.AssociationStart = kAssociationStart;
        record.DissociationStart = kDissociationStart;
        record.RmaxGlobal = 1;
        record.Ka1 = 2.5 * kKa1;
        record.Kd1 = 0.4 * kKd1;
        record.Ka2 = 0.4 * kKa2;
        record.Kd2 = 2.5 * kKd2;
        record.Rmax = 0.5 * kRmax;
        record.Fraction = kFraction;
        return record;
    }

    Progress ProgressRecord() {
        Progress progress{};
        progress.Kd1History = global[0].data();
        progress.Ka1History = global[1].data();
        progress.Kd2History = global[2].data();
        progress.Ka2History = global[3].data();
        progress.RmaxHistory = global[4].data();
        progress.CurveRmaxHistory = perCurve[0].data();
        progress.CurveBulkHistory = perCurve[1].data();
        progress.CurveShiftHistory = perCurve[2].data();
        return progress;
    }

    std::vector<std::vector<CurvePoint>> points;
    std::vector<FittingCurveModel> curves;
    std::vector<double> levels;
    std::vector<std::vector<float>> global;
    std::vector<std::vector<float>> perCurve;
};

Series &Data() {
    static Series series;
    return series;
}

// The model's hooks, forwarded one by one, counting the sums of squares:
// one before the iteration and one per iteration.
class CountingFitting final : public kinfit::HeterogenousFittingBase {
public:
    double InitialDamping() override { return model_.InitialDamping(); }
    int32_t GlobalParameterCount() override { return model_.GlobalParameterCount(); }
    int32_t LocalParameterCount() override { return model_.LocalParameterCount(); }
    Params CopyModel(Params source) override { return model_.CopyModel(source); }
    void ReduceSystem(Params record, const kinfit::Matrix &alpha, const kinfit::Vector &beta,
                      kinfit::Matrix &A, kinfit::Vector &b) override {
        model_.ReduceSystem(record, alpha, beta, A, b);
    }
    void PrepareInitialValues(Params &record) override { model_.PrepareInitialValues(record); }
    void EnforceConstraints(Params &record) override { model_.EnforceConstraints(record); }
    void AdjustLocalParameters(Params &record) override { model_.AdjustLocalParameters(record); }
    void ReportProgress(Progress &progress, const Params &current, const Params &trial) override {
        model_.ReportProgress(progress, current, trial);
    }
    void ComputeStandardErrors(Params &record, const double *levels) override {
        model_.ComputeStandardErrors(record, levels);
    }
    void ApplyIncrement(Params &record, const double *increment) override {
        model_.ApplyIncrement(record, increment);
    }
    void BuildNormalEquations(const Params &record, const double *levels, kinfit::Matrix &alpha,
                              kinfit::Vector &beta) override {
        model_.BuildNormalEquations(record, levels, alpha, beta);
    }
    double SumOfSquares(const Params &record, const double *levels) override {
        ++sums;
        return model_.SumOfSquares(record, levels);
    }

    int sums = 0;

private:
    HeterogenousAnalyteFitting model_;
};

// Iterations the fit from the starting values takes; the fit is
// deterministic, so one counted run tells it for every timed one.
int CountIterations() {
    Series &data = Data();
    std::vector<FittingCurveModel> work;
    Params record = data.Start(work);
    Progress progress = data.ProgressRecord();
    CountingFitting counting;
    counting.Fit(record, 1e-9, kMaxIterations, progress);
    return counting.sums - 1;
}

constexpr double kTotalPoints = static_cast<double>(kCurves) * kPointsPerCurve;

void BM_HeterogeneousFit(benchmark::State &state) {
    Series &data = Data();
    const int iterations = CountIterations();
    std::vector<FittingCurveModel> work;
    for (auto _ : state) {
        Params record = data.Start(work);
        Progress progress = data.ProgressRecord();
        FittingOfHeterogenousAnalyteModel(&record, 1e-9, kMaxIterations, &progress);
        benchmark::DoNotOptimize(record);
        benchmark::ClobberMemory();
    }
    state.counters["iterations"] = iterations;
    state.counters["per_point_iteration"] = benchmark::Counter(
        iterations * kTotalPoints,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HeterogeneousFit)->Unit(benchmark::kMillisecond);

void BM_HeterogeneousNormalEquations(benchmark::State &state) {
    Series &data = Data();
    std::vector<FittingCurveModel> work;
    const Params record = data.Start(work);
    HeterogenousAnalyteFitting model;
    const std::size_t n = 5 + kCurves;
    kinfit::Matrix alpha(n, kinfit::Vector(n));
    kinfit::Vector beta(n);
    for (auto _ : state) {
        for (kinfit::Vector &row : alpha) row.assign(n, 0.0);
        beta.assign(n, 0.0);
        model.BuildNormalEquations(record, data.levels.data(), alpha, beta);
        benchmark::DoNotOptimize(alpha.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_point"] = benchmark::Counter(
        kTotalPoints, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HeterogeneousNormalEquations)->Unit(benchmark::kMicrosecond);

void BM_HeterogeneousSumOfSquares(benchmark::State &state) {
    Series &data = Data();
    std::vector<FittingCurveModel> work;
    const Params record = data.Start(work);
    HeterogenousAnalyteFitting model;
    for (auto _ : state) benchmark::DoNotOptimize(model.SumOfSquares(record, data.levels.data()));
    state.counters["per_point"] = benchmark::Counter(
        kTotalPoints, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HeterogeneousSumOfSquares)->Unit(benchmark::kMicrosecond);

}  // namespace
