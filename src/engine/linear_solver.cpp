// Gaussian elimination with back substitution, no pivoting, no scaling.
#include <cstddef>
#include <vector>

#include "engine/linear_algebra.h"

namespace kinfit {

std::unique_ptr<double[]> SolveLinearSystem(const Matrix &A, const Vector &rhs) {
    const std::size_t n = A.size();
    // The working copy of A, row after row in one block. Once pivot k is
    // done, row k right of the diagonal holds the normalised pivot row U[k]
    // (row k of A is not read again, and the diagonal stays for the last
    // division).
    std::vector<double> a(n * n);
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) a[i * n + j] = A[i][j];
    std::vector<double> b(rhs.begin(), rhs.begin() + static_cast<std::ptrdiff_t>(n));

    for (std::size_t k = 0; k + 1 < n; ++k) {
        double *u = a.data() + k * n;
        const double pivot = u[k];
        // True divisions by the current pivot, not a reciprocal product.
        for (std::size_t j = k + 1; j < n; ++j) u[j] = u[j] / pivot;
        b[k] = b[k] / pivot;
        for (std::size_t i = k + 1; i < n; ++i) {
            double *row = a.data() + i * n;
            const double factor = row[k];
            for (std::size_t j = k + 1; j < n; ++j) row[j] = row[j] - u[j] * factor;
            b[i] = b[i] - factor * b[k];
        }
    }
    b[n - 1] = b[n - 1] / a[(n - 1) * n + (n - 1)];

    std::unique_ptr<double[]> x(new double[n]);
    for (std::size_t i = n; i-- > 0;) {
        double xi = b[i];
        const double *u = a.data() + i * n;
        // From the last column towards the diagonal.
        for (std::size_t j = n - 1; j > i; --j) xi = xi - u[j] * x[j];
        x[i] = xi;
    }
    return x;
}

}  // namespace kinfit
