// Time per fit of the standard model as the work grows along each axis:
// points per curve (100 … 100,000 at six curves) and number of curves
// (1 … 256 at 600 points). The whole sweep runs only with
// KINFIT_BENCH_SCALING=full in the environment (bench/scaling.py sets it);
// otherwise two small sizes of each axis keep a smoke run short.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "fit_benchmark.h"
#include "kinfit.h"
#include "onesite/standard_fitting.h"
#include "series.h"

namespace {

using kinfit::bench::OneSiteSeries;

// Fits of `curves` curves of `points` points, reporting besides the usual
// counters the time per iteration and the number of free parameters. The
// iteration count is the problem's own (some sizes never bring the
// increment below the tolerance and run to the limit), so the time per
// iteration is what shows how the cost grows.
void ScalingFit(benchmark::State &state, int curves, int points) {
    OneSiteSeries series(curves, points);
    const kinfit::bench::FitCounts counts =
        kinfit::bench::CountFit<kinfit::StandardFitting>(series);
    for (auto _ : state) {
        FittingParametersModel &record = series.Reset();
        FittingOfStandardModel(&record, kinfit::bench::kTolerance, kinfit::bench::kIterationLimit,
                               &series.ProgressRecord());
        benchmark::DoNotOptimize(&record);
        benchmark::ClobberMemory();
    }
    using benchmark::Counter;
    const double total = static_cast<double>(series.PointCount());
    state.counters["curves"] = curves;
    state.counters["points"] = total;
    // Ka, Kd and per curve Shift, Bulk and Rmax.
    state.counters["free_parameters"] = 2 + 3 * curves;
    state.counters["iterations"] = counts.iterations;
    state.counters["per_iteration"] =
        Counter(counts.iterations, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["per_point_iteration"] =
        Counter(total * counts.iterations, Counter::kIsIterationInvariantRate | Counter::kInvert);
}

const bool kRegistered = [] {
    const char *mode = std::getenv("KINFIT_BENCH_SCALING");
    const bool full = mode != nullptr && std::strcmp(mode, "full") == 0;
    const std::vector<int> points =
        full ? std::vector<int>{100, 200, 500, 1000, 2000, 5000, 10000, 20000, 50000, 100000}
             : std::vector<int>{100, 1000};
    const std::vector<int> curves =
        full ? std::vector<int>{1, 2, 4, 8, 16, 32, 64, 128, 256} : std::vector<int>{1, 8};
    for (const int p : points)
        benchmark::RegisterBenchmark("BM_ScalingPoints", ScalingFit, 6, p)
            ->Arg(p)
            ->Unit(benchmark::kMillisecond);
    for (const int c : curves)
        benchmark::RegisterBenchmark("BM_ScalingCurves", ScalingFit, c, 600)
            ->Arg(c)
            ->Unit(benchmark::kMillisecond);
    return true;
}();

}  // namespace
