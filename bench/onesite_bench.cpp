// Whole fits of the one-site models on realistic concentration series (see
// series.h), and the exponentials each fit cannot avoid, timed alone.
#include <benchmark/benchmark.h>

#include "fit_benchmark.h"
#include "kinfit.h"
#include "onesite/dissociation_fitting.h"
#include "onesite/masstransport_fitting.h"
#include "onesite/standard_fitting.h"
#include "series.h"

namespace {

using kinfit::bench::FitBenchmark;
using kinfit::bench::FloorBenchmark;
using kinfit::bench::kIterationLimit;
using kinfit::bench::kTolerance;
using kinfit::bench::OneSiteSeries;
using Params = FittingParametersModel;
using Progress = FittingProcessVisualizationModel;

// Arguments: curves, points per curve.
OneSiteSeries MakeSeries(const benchmark::State &state, double kt = 0.0) {
    // Only the mass-transport benchmarks pass a kt; the others keep the default of 0.
    return OneSiteSeries(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), kt);
}

void BM_StandardFit(benchmark::State &state) {
    OneSiteSeries series = MakeSeries(state);
    // Tolerance and iteration limit are the ones CountFit uses, so the iteration count of the
    // untimed fit holds for the timed ones.
    FitBenchmark<kinfit::StandardFitting>(state, series, [](Params &record, Progress &progress) {
        FittingOfStandardModel(&record, kTolerance, kIterationLimit, &progress);
    });
}
void BM_StandardFloor(benchmark::State &state) {
    OneSiteSeries series = MakeSeries(state);
    FloorBenchmark<kinfit::StandardFitting>(state, series);
}

void BM_MasstransportFit(benchmark::State &state) {
    // The same kt must be used in BM_MasstransportFloor, since its floor is counted from a fit of
    // its own series.
    OneSiteSeries series = MakeSeries(state, kinfit::bench::kKt);
    FitBenchmark<kinfit::MasstransportFitting>(
        state, series, [](Params &record, Progress &progress) {
            FittingOfMasstransportModel(&record, kTolerance, kIterationLimit, &progress);
        });
}
void BM_MasstransportFloor(benchmark::State &state) {
    OneSiteSeries series = MakeSeries(state, kinfit::bench::kKt);
    FloorBenchmark<kinfit::MasstransportFitting>(state, series);
}

void BM_DissociationFit(benchmark::State &state) {
    OneSiteSeries series = MakeSeries(state);
    // Set before FitBenchmark starts, because that takes the record, the exponents and the point
    // count from the series. BM_DissociationFloor sets it too, so that both work on the same kind
    // of series.
    series.dissociationOnly = true;
    FitBenchmark<kinfit::DissociationFitting>(
        state, series, [](Params &record, Progress &progress) {
            FittingOfDissociationModel(&record, kTolerance, kIterationLimit, &progress);
        });
}
void BM_DissociationFloor(benchmark::State &state) {
    OneSiteSeries series = MakeSeries(state);
    // Must precede FloorBenchmark, which fits the series at once to learn the iteration count.
    series.dissociationOnly = true;
    FloorBenchmark<kinfit::DissociationFitting>(state, series);
}

// The two per-point hooks of the standard model alone, outside a fit (so
// every exponential is computed).
void BM_StandardSumOfSquares(benchmark::State &state) {
    // The hook is called repeatedly on one unchanged record at its starting values; no fit moves
    // the parameters.
    OneSiteSeries series = MakeSeries(state);
    kinfit::bench::SumOfSquaresBenchmark<kinfit::StandardFitting>(state, series);
}
void BM_StandardNormalEquations(benchmark::State &state) {
    OneSiteSeries series = MakeSeries(state);
    kinfit::bench::NormalEquationsBenchmark<kinfit::StandardFitting>(state, series);
}

// The second size has 48 × 600 = 28800 points against 6 × 1200 = 7200, but its free parameters
// grow from 2 + 3 × 6 = 20 to 2 + 3 × 48 = 146. The cubic cost of the solve therefore weighs far
// more there than the per-point work.
BENCHMARK(BM_StandardFit)->Args({6, 1200})->Args({48, 600})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardFloor)->Args({6, 1200})->Args({48, 600})->Unit(benchmark::kMillisecond);
// The hooks run at the small size only, where the standard fit runs too.
BENCHMARK(BM_StandardSumOfSquares)->Args({6, 1200})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StandardNormalEquations)->Args({6, 1200})->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MasstransportFit)->Args({6, 1200})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MasstransportFloor)->Args({6, 1200})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DissociationFit)->Args({6, 1200})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DissociationFloor)->Args({6, 1200})->Unit(benchmark::kMillisecond);

}  // namespace
