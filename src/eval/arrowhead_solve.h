// The block-arrowhead solve of a global fit's normal equations. A curve's
// local parameters touch only that curve's points, so the reduced normal
// matrix has the form
//
//     [ Agg  B0ᵀ  B1ᵀ  … ]   g free globals first,
//     [ B0   L0   0    … ]   then the free locals of curve 0, curve 1, …
//     [ B1   0    L1   … ]
//
// and is solved through the Schur complement of the globals,
// S = Agg − Σ Bcᵀ·Lc⁻¹·Bc, in O(N) work instead of the dense elimination's
// O(N³). The results agree with the dense solve to rounding, not bit for
// bit: the operations differ.
#ifndef KINFIT_EVAL_ARROWHEAD_SOLVE_H
#define KINFIT_EVAL_ARROWHEAD_SOLVE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/linear_algebra.h"

namespace kinfit::eval {

// Where the blocks lie in the reduced order.
struct ArrowheadLayout {
    std::size_t globals = 0;              // g
    std::vector<std::size_t> blockStart;  // first reduced position of each curve's block
    std::vector<std::size_t> blockSize;   // its free locals (0 for none)
};

// The layout from the full positions of the free parameters, in reduced
// order: positions below `globalCount` are globals, the others belong to
// curve (position − G) / L. Throws std::invalid_argument unless the globals
// come first and the curves follow in increasing order.
ArrowheadLayout LayoutFromFreePositions(const std::vector<std::size_t> &positions,
                                        int32_t globalCount, int32_t localCount);

// Solves A·x = b for the layout (passed as `context`); A is read only in
// its arrowhead blocks.
std::unique_ptr<double[]> SolveArrowhead(const Matrix &A, const Vector &b, const void *context);

// The diagonal of A⁻¹ for the layout (passed as `context`).
Vector ArrowheadInverseDiagonal(const Matrix &A, const void *context);

// The layout of a model's reduced system, asked from the model itself: its
// ReduceSystem applied to a system whose right-hand side holds each full
// position's index returns the free positions in reduced order.
template <class Model, class Params>
ArrowheadLayout ProbeLayout(Model &model, const Params &record) {
    const int32_t globalCount = model.GlobalParameterCount();
    const int32_t localCount = model.LocalParameterCount();
    const std::size_t n =
        static_cast<std::size_t>(globalCount) +
        static_cast<std::size_t>(localCount) * static_cast<std::size_t>(record.CurveCount);
    Matrix alpha(n, Vector(n, 0.0));
    Vector beta(n);
    for (std::size_t i = 0; i < n; ++i) {
        alpha[i][i] = 1.0;
        beta[i] = static_cast<double>(i);
    }
    Matrix A;
    Vector b;
    model.ReduceSystem(record, alpha, beta, A, b);
    std::vector<std::size_t> positions;
    positions.reserve(A.size());
    for (std::size_t i = 0; i < A.size(); ++i) positions.push_back(static_cast<std::size_t>(b[i]));
    return LayoutFromFreePositions(positions, globalCount, localCount);
}

}  // namespace kinfit::eval

#endif
