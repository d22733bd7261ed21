// Gauss–Jordan inversion carried out on A and the identity side by side,
// without pivoting. Every row operation runs over all n columns.
#include <cstddef>

#include "engine/linear_algebra.h"

namespace kinfit {

void InvertMatrix(Matrix &A) {
    const std::size_t n = A.size();
    Matrix I(n, Vector(n, 0.0));
    for (std::size_t i = 0; i < n; ++i) I[i][i] = 1.0;

    for (std::size_t k = 0; k < n; ++k) {
        Vector &ak = A[k];
        Vector &ik = I[k];
        const double pivot = ak[k];
        for (std::size_t j = 0; j < n; ++j) {
            ak[j] = ak[j] / pivot;
            ik[j] = ik[j] / pivot;
        }
        for (std::size_t i = k + 1; i < n; ++i) {
            Vector &ai = A[i];
            Vector &ii = I[i];
            const double factor = ai[k];
            for (std::size_t j = 0; j < n; ++j) {
                ai[j] = ai[j] - factor * ak[j];
                ii[j] = ii[j] - factor * ik[j];
            }
        }
    }
    for (std::size_t k = n; k-- > 1;) {
        const Vector &ak = A[k];
        const Vector &ik = I[k];
        for (std::size_t j = k; j-- > 0;) {
            Vector &aj = A[j];
            Vector &ij = I[j];
            const double factor = aj[k];
            for (std::size_t c = 0; c < n; ++c) {
                aj[c] = aj[c] - factor * ak[c];
                ij[c] = ij[c] - factor * ik[c];
            }
        }
    }
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < n; ++j) A[i][j] = I[i][j];
}

}  // namespace kinfit
