/*
 * Eliminates the normal equations curve by curve, as replacements for the two function pointers of
 * FittingBase::LinearAlgebra. LayoutFromFreePositions turns the free positions into block
 * boundaries, and that layout reaches SolveArrowhead and ArrowheadInverseDiagonal through
 * `context`. Both call Eliminate, which folds every curve's block into a small system in the
 * globals, settle the globals there and carry the result back to the curves. Nothing is kept
 * between calls, since the damping changes A. The layout must describe the same free positions, in
 * the same order, as A.
 */
#include "eval/arrowhead_solve.h"

#include <stdexcept>

namespace kinfit::eval {

namespace {

// A small dense block, row after row.
struct Block {
    std::size_t rows = 0;
    std::size_t columns = 0;
    std::vector<double> values;
    // Zero filling matters: ArrowheadInverseDiagonal writes only the ones of its identity. With r
    // = 0 the block is empty and the loops over it do nothing.
    Block(std::size_t r, std::size_t c) : rows(r), columns(c), values(r * c, 0.0) {}
    double &operator()(std::size_t i, std::size_t j) { return values[i * columns + j]; }
    double operator()(std::size_t i, std::size_t j) const { return values[i * columns + j]; }
};

// Overwrites X (k×m) by L⁻¹·X for the k×k block of A at `start`, by
// Gaussian elimination without pivoting, as the dense solve does: the
// normal matrices are symmetric positive definite, damped in the solve.
void SolveBlock(const Matrix &A, std::size_t start, std::size_t k, Block &X) {
    Block L(k, k);
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < k; ++j) L(i, j) = A[start + i][start + j];
    const std::size_t m = X.columns;
    // Forward pass. For the block [4 2; 2 3] and X = (8, 7), pivot 4 gives L(0,1) = 0.5 and X =
    // (2, 7); row 1 becomes pivot 2 with X = 3, then 1.5.
    for (std::size_t p = 0; p < k; ++p) {
        const double pivot = L(p, p);
        for (std::size_t j = p + 1; j < k; ++j) L(p, j) = L(p, j) / pivot;
        for (std::size_t c = 0; c < m; ++c) X(p, c) = X(p, c) / pivot;
        for (std::size_t i = p + 1; i < k; ++i) {
            const double factor = L(i, p);
            for (std::size_t j = p + 1; j < k; ++j) L(i, j) = L(i, j) - L(p, j) * factor;
            for (std::size_t c = 0; c < m; ++c) X(i, c) = X(i, c) - X(p, c) * factor;
        }
    }
    // The rows were already divided by their pivots, so no division is left. Going upwards, row i
    // uses only finished rows j > i; the example ends with 2 − 0.5·1.5 = 1.25, so X = (1.25, 1.5).
    for (std::size_t i = k; i-- > 0;)
        for (std::size_t j = i + 1; j < k; ++j)
            for (std::size_t c = 0; c < m; ++c) X(i, c) = X(i, c) - L(i, j) * X(j, c);
}

// What the solve and the inverse share: for every curve Wc = Lc⁻¹·Bc, and
// the Schur complement S.
struct Elimination {
    std::vector<Block> w;  // Wc, kc×g
    Matrix complement;     // S, g×g
};

Elimination Eliminate(const Matrix &A, const ArrowheadLayout &layout) {
    const std::size_t g = layout.globals;
    Elimination e;
    e.complement.assign(g, Vector(g, 0.0));
    for (std::size_t i = 0; i < g; ++i)
        for (std::size_t j = 0; j < g; ++j) e.complement[i][j] = A[i][j];
    e.w.reserve(layout.blockSize.size());
    for (std::size_t c = 0; c < layout.blockSize.size(); ++c) {
        const std::size_t start = layout.blockStart[c];
        const std::size_t k = layout.blockSize[c];
        Block w(k, g);
        // Bc comes from the curve's own rows. Its mirror image in the globals' rows is never read,
        // so A has to be symmetric.
        for (std::size_t i = 0; i < k; ++i)
            for (std::size_t j = 0; j < g; ++j) w(i, j) = A[start + i][j];
        SolveBlock(A, start, k, w);
        // S −= Bcᵀ·Wc
        for (std::size_t i = 0; i < g; ++i)
            for (std::size_t j = 0; j < g; ++j) {
                double sum = 0.0;
                // A still holds the original Bc here, while w has been overwritten by Wc; the
                // product needs one of each.
                for (std::size_t r = 0; r < k; ++r) sum += A[start + r][i] * w(r, j);
                e.complement[i][j] -= sum;
            }
        e.w.push_back(std::move(w));
    }
    return e;
}

}  // namespace

// With G = 2, L = 3 and positions 0, 2, 4, 8 there is one global; curve 0 starts at 1 with size 2,
// curve 1 at 3 with size 0, and curve 2 at 3 with size 1.
ArrowheadLayout LayoutFromFreePositions(const std::vector<std::size_t> &positions,
                                        int32_t globalCount, int32_t localCount) {
    ArrowheadLayout layout;
    const std::size_t G = static_cast<std::size_t>(globalCount);
    const std::size_t L = static_cast<std::size_t>(localCount);
    std::size_t i = 0;
    while (i < positions.size() && positions[i] < G) ++i;
    layout.globals = i;
    std::size_t curve = 0;
    for (; i < positions.size(); ++i) {
        // Tested before the next line, where the unsigned subtraction would wrap and L = 0 would
        // divide by zero.
        if (positions[i] < G || L == 0)
            throw std::invalid_argument("globals do not come first in the reduced order");
        const std::size_t owner = (positions[i] - G) / L;
        // `curve` blocks exist so far; the position belongs to the last one
        // or to a later curve.
        if (owner + 1 < curve)
            throw std::invalid_argument("curves out of order in the reduced order");
        // Skipped curves get empty blocks, so a block's index stays its curve's index. Curves
        // after the last free local get no block at all.
        while (curve <= owner) {
            layout.blockStart.push_back(i);
            layout.blockSize.push_back(0);
            ++curve;
        }
        ++layout.blockSize.back();
    }
    return layout;
}

// For A = [2 1; 1 1], b = (3, 2) and one global: y = 2, S = 2 − 1 = 1, r = 3 − 2 = 1, so x = (1, 2
// − 1·1) = (1, 1).
std::unique_ptr<double[]> SolveArrowhead(const Matrix &A, const Vector &b, const void *context) {
    const ArrowheadLayout &layout = *static_cast<const ArrowheadLayout *>(context);
    const std::size_t g = layout.globals;
    const std::size_t n = A.size();
    const Elimination e = Eliminate(A, layout);
    // yc = Lc⁻¹·bc; the globals' right-hand side r = bg − Σ Bcᵀ·yc.
    std::vector<Block> y;
    y.reserve(layout.blockSize.size());
    Vector r(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(g));
    for (std::size_t c = 0; c < layout.blockSize.size(); ++c) {
        const std::size_t start = layout.blockStart[c];
        const std::size_t k = layout.blockSize[c];
        Block yc(k, 1);
        for (std::size_t i = 0; i < k; ++i) yc(i, 0) = b[start + i];
        // The block is eliminated again because Eliminate returns Wc but not the factors.
        SolveBlock(A, start, k, yc);
        for (std::size_t j = 0; j < g; ++j) {
            double sum = 0.0;
            for (std::size_t i = 0; i < k; ++i) sum += A[start + i][j] * yc(i, 0);
            r[j] -= sum;
        }
        y.push_back(std::move(yc));
    }
    std::unique_ptr<double[]> x(new double[n]);
    // SolveLinearSystem needs at least one row. Without free globals the curves are independent
    // and xc is simply yc.
    if (g > 0) {
        const std::unique_ptr<double[]> xg = SolveLinearSystem(e.complement, r);
        for (std::size_t j = 0; j < g; ++j) x[j] = xg[j];
    }
    // xc = yc − Wc·xg
    for (std::size_t c = 0; c < layout.blockSize.size(); ++c) {
        const std::size_t start = layout.blockStart[c];
        for (std::size_t i = 0; i < layout.blockSize[c]; ++i) {
            double value = y[c](i, 0);
            for (std::size_t j = 0; j < g; ++j) value -= e.w[c](i, j) * x[j];
            x[start + i] = value;
        }
    }
    return x;
}

// For A = [2 1; 1 1] with one global, S⁻¹ = 1 and W = 1, giving the diagonal (1, 1 + 1·1·1) = (1,
// 2).
Vector ArrowheadInverseDiagonal(const Matrix &A, const void *context) {
    const ArrowheadLayout &layout = *static_cast<const ArrowheadLayout *>(context);
    const std::size_t g = layout.globals;
    const Elimination e = Eliminate(A, layout);
    Matrix sInverse = e.complement;
    if (g > 0) InvertMatrix(sInverse);
    Vector diagonal(A.size(), 0.0);
    for (std::size_t j = 0; j < g; ++j) diagonal[j] = sInverse[j][j];
    // (A⁻¹)cc = Lc⁻¹ + Wc·S⁻¹·Wcᵀ
    for (std::size_t c = 0; c < layout.blockSize.size(); ++c) {
        const std::size_t start = layout.blockStart[c];
        const std::size_t k = layout.blockSize[c];
        Block identity(k, k);
        for (std::size_t i = 0; i < k; ++i) identity(i, i) = 1.0;
        SolveBlock(A, start, k, identity);
        const Block &w = e.w[c];
        for (std::size_t i = 0; i < k; ++i) {
            double value = identity(i, i);
            // Adds what the uncertainty of the globals contributes to this local; with g = 0 the
            // block's own inverse stands alone.
            for (std::size_t p = 0; p < g; ++p)
                for (std::size_t q = 0; q < g; ++q) value += w(i, p) * sInverse[p][q] * w(i, q);
            diagonal[start + i] = value;
        }
    }
    return diagonal;
}

}  // namespace kinfit::eval
