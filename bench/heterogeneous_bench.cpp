// The heterogeneous-analyte fit on a realistic concentration series (see
// series.h), its unavoidable exponentials, and its two per-point hooks alone.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <vector>

#include "fit_benchmark.h"
#include "heterogeneous/heterogenous_analyte_fitting.h"
#include "kinfit.h"
#include "series.h"

namespace {

using kinfit::HeterogenousAnalyteFitting;
using kinfit::bench::HeterogeneousSeries;
using kinfit::bench::kIterationLimit;
using kinfit::bench::kTolerance;
using Params = HeterogenousFittingModelParameters;
using Progress = HeterogenousFittingProcessVizualizationModel;

// Arguments: curves, points per curve.
HeterogeneousSeries MakeSeries(const benchmark::State &state) {
    return HeterogeneousSeries(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}

void BM_HeterogeneousFit(benchmark::State &state) {
    HeterogeneousSeries series = MakeSeries(state);
    kinfit::bench::FitBenchmark<HeterogenousAnalyteFitting>(
        state, series, [](Params &record, Progress &progress) {
            FittingOfHeterogenousAnalyteModel(&record, kTolerance, kIterationLimit, &progress);
        });
}
void BM_HeterogeneousFloor(benchmark::State &state) {
    HeterogeneousSeries series = MakeSeries(state);
    kinfit::bench::FloorBenchmark<HeterogenousAnalyteFitting>(state, series);
}

void BM_HeterogeneousNormalEquations(benchmark::State &state) {
    HeterogeneousSeries series = MakeSeries(state);
    const Params &record = series.Reset();
    const std::vector<double> levels = series.Levels();
    HeterogenousAnalyteFitting model;
    const std::size_t n = 5 + static_cast<std::size_t>(record.CurveCount);
    kinfit::Matrix alpha(n, kinfit::Vector(n));
    kinfit::Vector beta(n);
    for (auto _ : state) {
        for (kinfit::Vector &row : alpha) row.assign(n, 0.0);
        beta.assign(n, 0.0);
        model.BuildNormalEquations(record, levels.data(), alpha, beta);
        benchmark::DoNotOptimize(alpha.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_point"] = benchmark::Counter(
        static_cast<double>(series.PointCount()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_HeterogeneousSumOfSquares(benchmark::State &state) {
    HeterogeneousSeries series = MakeSeries(state);
    const Params &record = series.Reset();
    const std::vector<double> levels = series.Levels();
    HeterogenousAnalyteFitting model;
    for (auto _ : state) benchmark::DoNotOptimize(model.SumOfSquares(record, levels.data()));
    state.counters["per_point"] = benchmark::Counter(
        static_cast<double>(series.PointCount()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_HeterogeneousFit)->Args({6, 1200})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeterogeneousFloor)->Args({6, 1200})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeterogeneousNormalEquations)->Args({6, 1200})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeterogeneousSumOfSquares)->Args({6, 1200})->Unit(benchmark::kMicrosecond);

}  // namespace
