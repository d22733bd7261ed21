// Every allocation of a fit, of a solve and of an inversion made to fail in
// turn: the standard allocation failure reaches the caller, nothing that was
// allocated stays behind, and the host's data are untouched.
#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <vector>

#include "allocation/counting_allocator.h"
#include "engine/linear_algebra.h"
#include "kinfit.h"
#include "support/host_curves.h"
#include "support/test_support.h"

namespace kinfit {
namespace {

using test::Bytes;
using test::FailEachAllocationInTurn;
using test::LiveAllocations;

Matrix Positive(std::size_t n) {
    Matrix A(n, Vector(n, 0.5));
    for (std::size_t i = 0; i < n; ++i) A[i][i] = 2.0 + static_cast<double>(i);
    return A;
}

TEST(AllocationFailure, BiExponentialFitReleasesEverything) {
    test::HostCurves curves;
    for (const int count : {30, 45})
        curves.Add(test::Times(0.0, 30.0, count), [](double t) {
            return 10.0 - 6.0 * std::exp(-0.2 * t) - 4.0 * std::exp(-0.03 * t);
        });
    FittingBiExponentialModelParameters prepared{};
    curves.Attach(prepared, 0.0, 25.0);
    prepared.K1 = 0.1;
    prepared.K2 = 0.01;
    prepared.FirstPercent = 50.0;
    prepared.PlateauResponse = 8.0;
    prepared.StartResponseLimit = 1e6;
    const auto curveBytes = Bytes(curves[0]);
    const auto pointBytes = Bytes(curves[1].Points[44]);

    const long allocations = FailEachAllocationInTurn(
        [&] {
            FittingBiExponentialModelParameters record = prepared;
            FittingOfBiExponentialModel(&record, 0.0, 6);
        },
        [&] {
            EXPECT_EQ(curveBytes, Bytes(curves[0]));
            EXPECT_EQ(pointBytes, Bytes(curves[1].Points[44]));
        });
    // The fitting object, the levels, and per iteration the normal
    // equations, the reduced and saved systems, the solver's storage and the
    // trial's curves.
    EXPECT_GT(allocations, 6 * 10);
}

TEST(AllocationFailure, NegativeCurveCountReleasesEverything) {
    FittingBiExponentialModelParameters record{};
    record.CurveCount = -3;
    const long live = LiveAllocations();
    EXPECT_THROW(FittingOfBiExponentialModel(&record, 1e-6, 10), std::bad_alloc);
    EXPECT_EQ(live, LiveAllocations());
}

TEST(AllocationFailure, SolveReleasesEverything) {
    const Matrix A = Positive(5);
    const Vector b = {1, 2, 3, 4, 5};
    const long allocations =
        FailEachAllocationInTurn([&] { (void)SolveLinearSystem(A, b); }, [] {});
    EXPECT_GT(allocations, 0);  // the working storage is allocated, and each point failed
}

TEST(AllocationFailure, InversionFailsBeforeTheMatrixChanges) {
    const Matrix A = Positive(4);
    Matrix work = A;
    const long allocations = FailEachAllocationInTurn(
        [&] {
            work = A;  // same sizes: no allocation
            InvertMatrix(work);
        },
        [&] { EXPECT_EQ(A, work); });
    EXPECT_GT(allocations, 0);
}

}  // namespace
}  // namespace kinfit
