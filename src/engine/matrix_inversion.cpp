// Gauss–Jordan inversion carried out on A and the identity side by side,
// without pivoting. Every row operation runs over all n columns.
#include <cstddef>
#include <vector>

#include "engine/linear_algebra.h"

namespace kinfit {

namespace {

// row[c] = row[c] − factor·pivotRow[c] for every column.
void SubtractMultiple(double *row, const double *pivotRow, double factor, std::size_t n) {
    for (std::size_t c = 0; c < n; ++c) row[c] = row[c] - factor * pivotRow[c];
}

}  // namespace

void InvertMatrix(Matrix &A) {
    const std::size_t n = A.size();
    // Both sides as rows of n in one block each; everything is allocated
    // before A is touched.
    std::vector<double> a(n * n);
    std::vector<double> inverse(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) a[i * n + j] = A[i][j];
        inverse[i * n + i] = 1.0;
    }

    for (std::size_t k = 0; k < n; ++k) {
        double *ak = a.data() + k * n;
        double *ik = inverse.data() + k * n;
        const double pivot = ak[k];
        for (std::size_t j = 0; j < n; ++j) ak[j] = ak[j] / pivot;
        for (std::size_t j = 0; j < n; ++j) ik[j] = ik[j] / pivot;
        for (std::size_t i = k + 1; i < n; ++i) {
            const double factor = a[i * n + k];
            SubtractMultiple(a.data() + i * n, ak, factor, n);
            SubtractMultiple(inverse.data() + i * n, ik, factor, n);
        }
    }
    for (std::size_t k = n; k-- > 1;) {
        const double *ak = a.data() + k * n;
        const double *ik = inverse.data() + k * n;
        for (std::size_t j = k; j-- > 0;) {
            const double factor = a[j * n + k];
            SubtractMultiple(a.data() + j * n, ak, factor, n);
            SubtractMultiple(inverse.data() + j * n, ik, factor, n);
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) A[i][j] = inverse[i * n + j];
}

}  // namespace kinfit
