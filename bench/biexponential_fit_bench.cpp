// The bi-exponential association fit on replicate curves (see series.h) and
// its unavoidable exponentials.
#include <benchmark/benchmark.h>

#include "biexponential/association_biexponential_fitting.h"
#include "fit_benchmark.h"
#include "kinfit.h"
#include "series.h"

namespace {

using kinfit::AssociationBiExponentialFitting;
using kinfit::bench::BiExponentialSeries;
using kinfit::bench::kIterationLimit;
using kinfit::bench::kTolerance;

// Arguments: curves, points per curve.
BiExponentialSeries MakeSeries(const benchmark::State &state) {
    // The two ranges are the pair given to Args below: {6, 1200} makes 6 curves of 1200 points.
    return BiExponentialSeries(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
}

void BM_BiExponentialFit(benchmark::State &state) {
    BiExponentialSeries series = MakeSeries(state);
    // FitBenchmark runs the model class once to count iterations, then times the export in the
    // lambda. The counts divide the measured time, so both must run the same fit.
    kinfit::bench::FitBenchmark<AssociationBiExponentialFitting>(
        state, series,
        [](FittingBiExponentialModelParameters &record, FittingProcessVisualizationModel &) {
            // This export is called without a progress record, so the lambda leaves that parameter
            // unnamed.
            FittingOfBiExponentialModel(&record, kTolerance, kIterationLimit);
        });
}
void BM_BiExponentialFloor(benchmark::State &state) {
    BiExponentialSeries series = MakeSeries(state);
    kinfit::bench::FloorBenchmark<AssociationBiExponentialFitting>(state, series);
}

// Fit and floor share their arguments, which keeps their per_point_iteration counters comparable.
BENCHMARK(BM_BiExponentialFit)->Args({6, 1200})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BiExponentialFloor)->Args({6, 1200})->Unit(benchmark::kMillisecond);

}  // namespace
