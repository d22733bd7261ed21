// Costs of the engine: a whole bi-exponential fit and its per-point passes,
// the solve and the inversion by system size, and the dissociation-level
// estimate by curve length. Inputs are built outside the timed loops.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "biexponential/association_biexponential_fitting.h"
#include "engine/curve_lookup.h"
#include "engine/linear_algebra.h"
#include "kinfit.h"

namespace kinfit {
namespace {

using Params = FittingBiExponentialModelParameters;

// Host data for the bi-exponential cases: `curveCount` curves of
// `pointsPerCurve` points, association over the first two thirds of each.
class BiExponentialData {
public:
    BiExponentialData(int curveCount, int pointsPerCurve) {
        Params truth{};
        truth.K1 = 0.05;
        truth.K2 = 0.004;
        truth.FirstPercent = 35.0;
        truth.PlateauResponse = 50.0;
        truth.StartResponse = 2.0;
        for (int c = 0; c < curveCount; ++c) {
            std::vector<CurvePoint> points;
            for (int i = 0; i < pointsPerCurve; ++i) {
                const double t = 0.5 * i;
                const double y = t <= 600.0
                                     ? BiExponentialResponse(truth, t, nullptr) * (1.0 + 0.1 * c)
                                     : 20.0 * std::exp(-0.01 * (t - 600.0));
                points.push_back({static_cast<float>(t), static_cast<float>(y)});
            }
            points_.push_back(std::move(points));
        }
        curves_.resize(points_.size());
        for (std::size_t c = 0; c < points_.size(); ++c) {
            curves_[c] = FittingCurveModel{};
            curves_[c].PointCount = static_cast<int32_t>(points_[c].size());
            curves_[c].Points = points_[c].data();
        }
        record_ = Params{};
        record_.CurveCount = curveCount;
        record_.Curves = curves_.data();
        record_.AssociationStart = 0.0;
        record_.DissociationStart = 600.0;
        record_.K1 = 0.02;
        record_.K2 = 0.002;
        record_.FirstPercent = 50.0;
        record_.PlateauResponse = 40.0;
        record_.StartResponseLimit = 1e6;
    }

    // A fresh record at the starting values; the curves are shared.
    Params Start() const { return record_; }
    std::int64_t PointCount() const {
        std::int64_t count = 0;
        for (const auto &points : points_) count += static_cast<std::int64_t>(points.size());
        return count;
    }

private:
    std::vector<std::vector<CurvePoint>> points_;
    std::vector<FittingCurveModel> curves_;
    Params record_{};
};

constexpr double kTolerance = 1e-10;
constexpr int32_t kIterationLimit = 100;

// Levenberg–Marquardt iterations of the fit: the smallest limit that gives
// the same result as the full fit.
int IterationsOfFit(const BiExponentialData &data) {
    Params full = data.Start();
    FittingOfBiExponentialModel(&full, kTolerance, kIterationLimit);
    for (int32_t limit = 0; limit < kIterationLimit; ++limit) {
        Params record = data.Start();
        FittingOfBiExponentialModel(&record, kTolerance, limit);
        if (std::memcmp(&record, &full, sizeof record) == 0) return limit;
    }
    return kIterationLimit;
}

void BM_BiExponentialFit(benchmark::State &state) {
    const BiExponentialData data(3, static_cast<int>(state.range(0)));
    const int iterations = IterationsOfFit(data);
    for (auto _ : state) {
        Params record = data.Start();
        FittingOfBiExponentialModel(&record, kTolerance, kIterationLimit);
        benchmark::DoNotOptimize(record);
    }
    state.counters["lm_iterations"] = iterations;
    // Time per Levenberg–Marquardt iteration and throughput in fitted points.
    state.counters["s_per_lm_iteration"] = benchmark::Counter(
        iterations, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["points_per_s"] =
        benchmark::Counter(static_cast<double>(data.PointCount()) * iterations,
                           benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_BiExponentialFit)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_BiExponentialNormalEquations(benchmark::State &state) {
    const BiExponentialData data(3, static_cast<int>(state.range(0)));
    const Params record = data.Start();
    AssociationBiExponentialFitting model;
    Matrix alpha(5, Vector(5));
    Vector beta(5);
    for (auto _ : state) {
        for (Vector &row : alpha) std::fill(row.begin(), row.end(), 0.0);
        std::fill(beta.begin(), beta.end(), 0.0);
        model.BuildNormalEquations(record, nullptr, alpha, beta);
        benchmark::DoNotOptimize(alpha.data());
        benchmark::DoNotOptimize(beta.data());
    }
    state.counters["s_per_point"] = benchmark::Counter(
        static_cast<double>(data.PointCount()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BiExponentialNormalEquations)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_BiExponentialSumOfSquares(benchmark::State &state) {
    const BiExponentialData data(3, static_cast<int>(state.range(0)));
    const Params record = data.Start();
    AssociationBiExponentialFitting model;
    for (auto _ : state) benchmark::DoNotOptimize(model.SumOfSquares(record, nullptr));
    state.counters["s_per_point"] = benchmark::Counter(
        static_cast<double>(data.PointCount()),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BiExponentialSumOfSquares)->Arg(2000)->Unit(benchmark::kMicrosecond);

// A = aᵀa + I, well conditioned, of size n.
Matrix PositiveDefinite(std::size_t n) {
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    Matrix a(n, Vector(n));
    for (Vector &row : a)
        for (double &v : row) v = entry(rng);
    Matrix A(n, Vector(n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t k = 0; k < n; ++k)
            for (std::size_t j = 0; j < n; ++j) A[i][j] += a[k][i] * a[k][j];
    for (std::size_t i = 0; i < n; ++i) A[i][i] += 1.0;
    return A;
}

void BM_SolveLinearSystem(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Matrix A = PositiveDefinite(n);
    const Vector b(n, 1.0);
    // The solver takes its inputs by value: the copies are part of its cost.
    for (auto _ : state) {
        std::unique_ptr<double[]> x = SolveLinearSystem(A, b);
        benchmark::DoNotOptimize(x.get());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_SolveLinearSystem)
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->Arg(512)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oNCubed);

void BM_InvertMatrix(benchmark::State &state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const Matrix A = PositiveDefinite(n);
    Matrix work = A;
    // Inversion works in place: each pass restores the matrix first, a copy
    // of n² entries into the existing rows, against the n³ of the inversion.
    for (auto _ : state) {
        for (std::size_t i = 0; i < n; ++i) std::copy(A[i].begin(), A[i].end(), work[i].begin());
        InvertMatrix(work);
        benchmark::DoNotOptimize(work.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_InvertMatrix)
    ->Arg(8)
    ->Arg(32)
    ->Arg(128)
    ->Arg(512)
    ->Unit(benchmark::kMicrosecond)
    ->Complexity(benchmark::oNCubed);

// The estimate looks back at most 20 smoothed points: its cost should not
// grow with the length of the curve beyond the two binary searches.
void BM_EstimateDissociationLevel(benchmark::State &state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    std::vector<CurvePoint> points(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i);
        points[i] = {t, 10.0f + 0.001f * t};
    }
    FittingCurveModel curve{};
    curve.PointCount = static_cast<int32_t>(count);
    curve.Points = points.data();
    const double associationStart = 0.1 * static_cast<double>(count);
    const double dissociationStart = 0.7 * static_cast<double>(count);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            EstimateDissociationLevel(curve, associationStart, dissociationStart));
}
BENCHMARK(BM_EstimateDissociationLevel)->Arg(2000)->Arg(1000000);

}  // namespace
}  // namespace kinfit
