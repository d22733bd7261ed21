// The frame of every whole-fit benchmark: a model wrapped so that one fit
// tells how many iterations it ran, the unavoidable exponentials of that
// many iterations timed for comparison, and the counters every fit reports.
#ifndef KINFIT_BENCH_FIT_BENCHMARK_H
#define KINFIT_BENCH_FIT_BENCHMARK_H

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/fitting_base.h"
#include "series.h"

namespace kinfit::bench {

struct FitCounts {
    int iterations = 0;
    int normalEquations = 0;
};

// A model whose fit counts its iterations and its builds of the normal
// equations (the first and those after an accepted step). Every hook is
// forwarded unchanged, so the fit is the same.
template <class Model>
class Counting final : public FittingBase<typename Model::Params, typename Model::Progress> {
public:
    using Params = typename Model::Params;
    using Progress = typename Model::Progress;

    double InitialDamping() override { return model_.InitialDamping(); }
    int32_t GlobalParameterCount() override { return model_.GlobalParameterCount(); }
    int32_t LocalParameterCount() override { return model_.LocalParameterCount(); }
    // The driver copies the record once per iteration; the standard errors'
    // own copy is made inside the wrapped model and not counted.
    Params CopyModel(Params source) override {
        ++counts.iterations;
        return model_.CopyModel(source);
    }
    void ReduceSystem(Params record, const Matrix &alpha, const Vector &beta, Matrix &A,
                      Vector &b) override {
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
    void BuildNormalEquations(const Params &record, const double *levels, Matrix &alpha,
                              Vector &beta) override {
        ++counts.normalEquations;
        model_.BuildNormalEquations(record, levels, alpha, beta);
    }
    double SumOfSquares(const Params &record, const double *levels) override {
        return model_.SumOfSquares(record, levels);
    }

    FitCounts counts;

private:
    Model model_;
};

// The counts of one fit of `series` from its starting values.
template <class Model, class Series>
FitCounts CountFit(Series &series) {
    Counting<Model> counting;
    counting.Fit(series.Reset(), kTolerance, kIterationLimit, series.ProgressRecord());
    return counting.counts;
}

// The exponentials a fit cannot avoid: every one of `exponents` (those of
// one evaluation of the model, in point order) once per iteration.
inline double ExponentialFloor(const std::vector<double> &exponents, int iterations) {
    double sum = 0.0;
    for (int k = 0; k < iterations; ++k)
        for (const double x : exponents) sum += std::exp(x);
    return sum;
}

// Seconds that ExponentialFloor takes, the best of a few runs.
inline double ExponentialFloorSeconds(const std::vector<double> &exponents, int iterations) {
    double best = 1e300;
    for (int run = 0; run < 5; ++run) {
        const auto begin = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ExponentialFloor(exponents, iterations));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
        best = std::min(best, elapsed.count());
    }
    return best;
}

// Times whole fits of `series` with `fit` (the export) and reports, besides
// the time per fit: the iterations, the builds of the normal equations, the
// time per point and iteration, and floor_ratio, the time of a fit over
// that of its unavoidable exponentials measured in the same process.
template <class Model, class Series, class Fit>
void FitBenchmark(benchmark::State &state, Series &series, Fit fit) {
    const FitCounts counts = CountFit<Model>(series);
    const std::vector<double> exponents = series.Exponents();
    const double floorSeconds = ExponentialFloorSeconds(exponents, counts.iterations);
    for (auto _ : state) {
        auto &record = series.Reset();
        fit(record, series.ProgressRecord());
        benchmark::DoNotOptimize(&record);
        benchmark::ClobberMemory();
    }
    using benchmark::Counter;
    const double points = static_cast<double>(series.PointCount());
    state.counters["iterations"] = counts.iterations;
    state.counters["normal_equations"] = counts.normalEquations;
    state.counters["points"] = points;
    state.counters["per_point_iteration"] =
        Counter(points * counts.iterations, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["floor_ratio"] =
        Counter(floorSeconds, Counter::kIsIterationInvariantRate | Counter::kInvert);
}

// The exponentials alone, at the count a fit of `series` makes them: one
// per exponential of the model, point and iteration.
template <class Model, class Series>
void FloorBenchmark(benchmark::State &state, Series &series) {
    const FitCounts counts = CountFit<Model>(series);
    const std::vector<double> exponents = series.Exponents();
    for (auto _ : state) benchmark::DoNotOptimize(ExponentialFloor(exponents, counts.iterations));
    using benchmark::Counter;
    const double calls = static_cast<double>(exponents.size()) * counts.iterations;
    state.counters["iterations"] = counts.iterations;
    state.counters["per_exp"] =
        Counter(calls, Counter::kIsIterationInvariantRate | Counter::kInvert);
    state.counters["per_point_iteration"] =
        Counter(static_cast<double>(series.PointCount()) * counts.iterations,
                Counter::kIsIterationInvariantRate | Counter::kInvert);
}

// The two per-point hooks of a model alone, outside a fit, so that every
// exponential is computed: the sum of squares, and the normal equations
// into zeroed arrays.
template <class Model, class Series>
void SumOfSquaresBenchmark(benchmark::State &state, Series &series) {
    const auto &record = series.Reset();
    const std::vector<double> levels = series.Levels();
    Model model;
    for (auto _ : state) benchmark::DoNotOptimize(model.SumOfSquares(record, levels.data()));
    state.counters["per_point"] = benchmark::Counter(
        static_cast<double>(series.PointCount()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

template <class Model, class Series>
void NormalEquationsBenchmark(benchmark::State &state, Series &series) {
    const auto &record = series.Reset();
    const std::vector<double> levels = series.Levels();
    Model model;
    const std::size_t n = static_cast<std::size_t>(model.GlobalParameterCount()) +
                          static_cast<std::size_t>(model.LocalParameterCount()) *
                              static_cast<std::size_t>(record.CurveCount);
    Matrix alpha(n, Vector(n));
    Vector beta(n);
    for (auto _ : state) {
        for (Vector &row : alpha) row.assign(n, 0.0);
        beta.assign(n, 0.0);
        model.BuildNormalEquations(record, levels.data(), alpha, beta);
        benchmark::DoNotOptimize(alpha.data());
        benchmark::ClobberMemory();
    }
    state.counters["per_point"] = benchmark::Counter(
        static_cast<double>(series.PointCount()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace kinfit::bench

#endif
