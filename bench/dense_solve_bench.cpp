// The dense steps whose cost grows with the cube of the free parameters: the
// solve of every iteration and the inversion for the standard errors, on
// well-conditioned symmetric matrices of the size a fit of many curves
// makes (two global parameters and three per curve).
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>

#include "engine/linear_algebra.h"

namespace {

// A symmetric, diagonally dominant n×n matrix and a right-hand side.
kinfit::Matrix TestMatrix(std::size_t n) {
    kinfit::Matrix A(n, kinfit::Vector(n));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j)
            A[i][j] = i == j ? 2.0 * static_cast<double>(n) : 1.0 / static_cast<double>(1 + i + j);
    return A;
}

void BM_SolveLinearSystem(benchmark::State &state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const kinfit::Matrix A = TestMatrix(n);
    const kinfit::Vector b(n, 1.0);
    for (auto _ : state) {
        std::unique_ptr<double[]> x = kinfit::SolveLinearSystem(A, b);
        benchmark::DoNotOptimize(x.get());
    }
}

void BM_InvertMatrix(benchmark::State &state) {
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    const kinfit::Matrix original = TestMatrix(n);
    kinfit::Matrix A;
    for (auto _ : state) {
        A = original;
        kinfit::InvertMatrix(A);
        benchmark::DoNotOptimize(A.data());
    }
}

// 20: six curves; 146: 48 curves; 386: 128 curves.
BENCHMARK(BM_SolveLinearSystem)->Arg(20)->Arg(146)->Arg(386)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InvertMatrix)->Arg(20)->Arg(146)->Arg(386)->Unit(benchmark::kMicrosecond);

}  // namespace
