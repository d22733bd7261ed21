// Gaussian elimination with back substitution, no pivoting, no scaling.
#include <cstddef>

#include "engine/linear_algebra.h"

namespace kinfit {

std::unique_ptr<double[]> SolveLinearSystem(Matrix A, Vector b) {
    const std::size_t n = A.size();
    // Normalised pivot rows; only the part right of the diagonal is used.
    Matrix U(n, Vector(n, 0.0));

    for (std::size_t k = 0; k + 1 < n; ++k) {
        const Vector &pivotRow = A[k];
        Vector &u = U[k];
        // True divisions by the current pivot, not a reciprocal product.
        for (std::size_t j = k + 1; j < n; ++j) u[j] = pivotRow[j] / pivotRow[k];
        b[k] = b[k] / pivotRow[k];
        for (std::size_t i = k + 1; i < n; ++i) {
            Vector &row = A[i];
            const double factor = row[k];
            for (std::size_t j = k + 1; j < n; ++j) row[j] = row[j] - u[j] * factor;
            b[i] = b[i] - factor * b[k];
        }
    }
    b[n - 1] = b[n - 1] / A[n - 1][n - 1];

    std::unique_ptr<double[]> x(new double[n]);
    for (std::size_t i = n; i-- > 0;) {
        double xi = b[i];
        const Vector &u = U[i];
        // From the last column towards the diagonal.
        for (std::size_t j = n - 1; j > i; --j) xi = xi - u[j] * x[j];
        x[i] = xi;
    }
    return x;
}

}  // namespace kinfit
