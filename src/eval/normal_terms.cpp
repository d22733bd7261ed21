// A curve's terms of the normal equations at the fitted values, from the
// derivative rows its curve function wrote: what the statistics of a fit
// need of each curve, without handing the rows back to the caller.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kinfit_eval.h"

extern "C" KINFIT_EVAL_API int32_t KinfitEvalNormalTerms(
    const double *derivatives, const double *response, const double *residual, int32_t rows,
    int32_t width, const int32_t *columns, int32_t count, double *product, double *gradient) {
    const std::size_t k = count > 0 ? static_cast<std::size_t>(count) : 0;
    for (std::size_t i = 0; i < k * k; ++i) product[i] = 0.0;
    for (std::size_t i = 0; i < k; ++i) gradient[i] = 0.0;
    int32_t used = 0;
    const std::size_t stride = width > 0 ? static_cast<std::size_t>(width) : 0;
    for (int32_t r = 0; r < rows; ++r) {
        if (std::isnan(response[r])) continue;
        ++used;
        const double *row = derivatives + static_cast<std::size_t>(r) * stride;
        const double e = residual[r];
        // Each sum runs over the rows in order from 0.0, as a dot product of
        // the columns does.
        for (std::size_t i = 0; i < k; ++i) {
            const double di = row[columns[i]];
            gradient[i] += di * e;
            double *line = product + i * k;
            for (std::size_t j = 0; j <= i; ++j) line[j] += di * row[columns[j]];
        }
    }
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < i; ++j) product[j * k + i] = product[i * k + j];
    return used;
}
