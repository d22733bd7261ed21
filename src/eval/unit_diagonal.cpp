// The normal matrix scaled to a unit diagonal, as the covariance of a fit
// takes its inverse: the checks before it and the scaling in one pass.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "kinfit_eval.h"

extern "C" KINFIT_EVAL_API int32_t KinfitEvalUnitDiagonal(const double *matrix, int32_t size,
                                                          double *scaled, double *scale) {
    const std::size_t n = size > 0 ? static_cast<std::size_t>(size) : 0;
    for (std::size_t i = 0; i < n; ++i)
        if (!(matrix[i * n + i] > 0.0)) return KINFIT_EVAL_NOT_POSITIVE;
    for (std::size_t i = 0; i < n * n; ++i)
        if (!std::isfinite(matrix[i])) return KINFIT_EVAL_NOT_FINITE;
    try {
        const std::unique_ptr<double[]> root(new double[n]);
        for (std::size_t i = 0; i < n; ++i) root[i] = std::sqrt(matrix[i * n + i]);
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t j = 0; j < n; ++j) {
                const double s = root[i] * root[j];
                scale[i * n + j] = s;
                scaled[i * n + j] = matrix[i * n + j] / s;
            }
        }
    } catch (const std::bad_alloc &) {
        return KINFIT_EVAL_OUT_OF_MEMORY;
    }
    return KINFIT_EVAL_OK;
}
