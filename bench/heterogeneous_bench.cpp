// The heterogeneous-analyte fit on a realistic concentration series (see
// series.h), its unavoidable exponentials, and its two per-point hooks alone.
#include <benchmark/benchmark.h>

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
    // The first range is the curve count and the second the points per curve, in the order of the
    // Args pairs at the end.
    return HeterogeneousSeries(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}

void BM_HeterogeneousFit(benchmark::State &state) {
    HeterogeneousSeries series = MakeSeries(state);
    // The class is fitted once, untimed, to count iterations; the lambda is what gets timed. Both
    // must describe the same model, or the time per iteration would be divided by a foreign count.
    kinfit::bench::FitBenchmark<HeterogenousAnalyteFitting>(
        state, series, [](Params &record, Progress &progress) {
            FittingOfHeterogenousAnalyteModel(&record, kTolerance, kIterationLimit, &progress);
        });
}
void BM_HeterogeneousFloor(benchmark::State &state) {
    HeterogeneousSeries series = MakeSeries(state);
    // Repeats the counting fit on its own series, so this benchmark can run without
    // BM_HeterogeneousFit.
    kinfit::bench::FloorBenchmark<HeterogenousAnalyteFitting>(state, series);
}

void BM_HeterogeneousNormalEquations(benchmark::State &state) {
    HeterogeneousSeries series = MakeSeries(state);
    // The timed loop also zeroes the matrix and vector before each build, because the hook is
    // measured on cleared sums.
    kinfit::bench::NormalEquationsBenchmark<HeterogenousAnalyteFitting>(state, series);
}
void BM_HeterogeneousSumOfSquares(benchmark::State &state) {
    HeterogeneousSeries series = MakeSeries(state);
    kinfit::bench::SumOfSquaresBenchmark<HeterogenousAnalyteFitting>(state, series);
}

// Whole fits report milliseconds, single passes over the points microseconds.
BENCHMARK(BM_HeterogeneousFit)->Args({6, 1200})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeterogeneousFloor)->Args({6, 1200})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HeterogeneousNormalEquations)->Args({6, 1200})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HeterogeneousSumOfSquares)->Args({6, 1200})->Unit(benchmark::kMicrosecond);

}  // namespace
