// A curve's terms of the normal equations at the fitted values, from the
// derivative rows its curve function wrote: what the statistics of a fit
// need of each curve, without handing the rows back to the caller.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "kinfit_eval.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Up to this many columns the sums are kept in local arrays, the chosen
// entries of a row gathered first; beyond it they are added in place.
constexpr std::size_t kLocalColumns = 32;

int32_t AddInPlace(const double *derivatives, const double *response, const double *residual,
                   int32_t rows, std::size_t stride, const int32_t *columns, std::size_t k,
                   double *product, double *gradient) {
    int32_t used = 0;
    for (int32_t r = 0; r < rows; ++r) {
        if (std::isnan(response[r])) continue;
        ++used;
        const double *row = derivatives + static_cast<std::size_t>(r) * stride;
        const double e = residual[r];
        for (std::size_t i = 0; i < k; ++i) {
            const double di = row[columns[i]];
            gradient[i] += di * e;
            double *line = product + i * k;
            for (std::size_t j = 0; j <= i; ++j) line[j] += di * row[columns[j]];
        }
    }
    return used;
}

// The same sums with the row's chosen entries gathered into d and the sums
// in local arrays of an even row length, two entries at a time: every entry
// still receives its own terms, one product and one addition each, in point
// order. Line i sums the entries j <= i and, to fill the last pair, at most
// one entry j = i + 1, whose sum is the one its mirror (i + 1, i) gets.
int32_t AddGathered(const double *derivatives, const double *response, const double *residual,
                    int32_t rows, std::size_t stride, const int32_t *columns, std::size_t k,
                    double *product, double *gradient) {
    const std::size_t even = k + (k & 1u);
    alignas(16) double d[kLocalColumns] = {};
    alignas(16) double steps[kLocalColumns] = {};
    alignas(16) double sums[kLocalColumns * kLocalColumns];
    for (std::size_t i = 0; i < k * even; ++i) sums[i] = 0.0;
    int32_t used = 0;
    for (int32_t r = 0; r < rows; ++r) {
        if (std::isnan(response[r])) continue;
        ++used;
        const double *row = derivatives + static_cast<std::size_t>(r) * stride;
        const double e = residual[r];
#if defined(__SSE2__)
        // Gathered a pair at a time, so that the pairs read below come from
        // one store each.
        for (std::size_t i = 0; i + 1 < k; i += 2)
            _mm_store_pd(d + i, _mm_set_pd(row[columns[i + 1]], row[columns[i]]));
        if ((k & 1u) != 0) _mm_store_pd(d + k - 1, _mm_set_pd(0.0, row[columns[k - 1]]));
        const __m128d ee = _mm_set1_pd(e);
        for (std::size_t i = 0; i < even; i += 2)
            _mm_store_pd(steps + i,
                         _mm_add_pd(_mm_load_pd(steps + i), _mm_mul_pd(_mm_load_pd(d + i), ee)));
        for (std::size_t i = 0; i < k; ++i) {
            const __m128d di = _mm_set1_pd(d[i]);
            double *line = sums + i * even;
            for (std::size_t j = 0; j <= i; j += 2)
                _mm_store_pd(line + j,
                             _mm_add_pd(_mm_load_pd(line + j), _mm_mul_pd(di, _mm_load_pd(d + j))));
        }
#else
        for (std::size_t i = 0; i < k; ++i) d[i] = row[columns[i]];
        for (std::size_t i = 0; i < k; ++i) {
            const double di = d[i];
            steps[i] += di * e;
            double *line = sums + i * even;
            for (std::size_t j = 0; j <= i; ++j) line[j] += di * d[j];
        }
#endif
    }
    for (std::size_t i = 0; i < k; ++i) {
        gradient[i] = steps[i];
        for (std::size_t j = 0; j <= i; ++j) product[i * k + j] = sums[i * even + j];
    }
    return used;
}

#if defined(__SSE2__)
// AddGathered for K columns known when compiling: the pairs of sums stay in
// registers from point to point.
template <std::size_t K>
int32_t AddFixed(const double *derivatives, const double *response, const double *residual,
                 int32_t rows, std::size_t stride, const int32_t *columns, double *product,
                 double *gradient) {
    constexpr std::size_t kPairs = (K + 1) / 2;
    // Line i holds the pairs j = 0, 2, … up to i.
    constexpr std::size_t kLinePairs[8] = {1, 1, 2, 2, 3, 3, 4, 4};
    __m128d sums[K][kPairs];
    __m128d steps[kPairs];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < K; ++i)
#pragma GCC unroll 4
        for (std::size_t j = 0; j < kPairs; ++j) sums[i][j] = _mm_setzero_pd();
#pragma GCC unroll 4
    for (std::size_t j = 0; j < kPairs; ++j) steps[j] = _mm_setzero_pd();
    int32_t c[2 * kPairs];
#pragma GCC unroll 8
    for (std::size_t i = 0; i < K; ++i) c[i] = columns[i];
    int32_t used = 0;
    for (int32_t r = 0; r < rows; ++r) {
        if (std::isnan(response[r])) continue;
        ++used;
        const double *row = derivatives + static_cast<std::size_t>(r) * stride;
        __m128d d[kPairs];
#pragma GCC unroll 4
        for (std::size_t j = 0; j < kPairs; ++j)
            d[j] = _mm_set_pd(2 * j + 1 < K ? row[c[2 * j + 1]] : 0.0, row[c[2 * j]]);
        const __m128d e = _mm_set1_pd(residual[r]);
#pragma GCC unroll 4
        for (std::size_t j = 0; j < kPairs; ++j)
            steps[j] = _mm_add_pd(steps[j], _mm_mul_pd(d[j], e));
#pragma GCC unroll 8
        for (std::size_t i = 0; i < K; ++i) {
            const __m128d di = (i & 1u) == 0 ? _mm_unpacklo_pd(d[i / 2], d[i / 2])
                                             : _mm_unpackhi_pd(d[i / 2], d[i / 2]);
#pragma GCC unroll 4
            for (std::size_t j = 0; j < kLinePairs[i]; ++j)
                sums[i][j] = _mm_add_pd(sums[i][j], _mm_mul_pd(di, d[j]));
        }
    }
    alignas(16) double pair[2];
    for (std::size_t i = 0; i < K; ++i) {
        for (std::size_t j = 0; j < kLinePairs[i]; ++j) {
            _mm_store_pd(pair, sums[i][j]);
            product[i * K + 2 * j] = pair[0];
            if (2 * j + 1 <= i) product[i * K + 2 * j + 1] = pair[1];
        }
    }
    alignas(16) double step[2 * kPairs];
    for (std::size_t j = 0; j < kPairs; ++j) _mm_store_pd(step + 2 * j, steps[j]);
    for (std::size_t i = 0; i < K; ++i) gradient[i] = step[i];
    return used;
}
#endif

}  // namespace

extern "C" KINFIT_EVAL_API int32_t KinfitEvalNormalTerms(
    const double *derivatives, const double *response, const double *residual, int32_t rows,
    int32_t width, const int32_t *columns, int32_t count, double *product, double *gradient) {
    const std::size_t k = count > 0 ? static_cast<std::size_t>(count) : 0;
    const std::size_t stride = width > 0 ? static_cast<std::size_t>(width) : 0;
    int32_t used;
#if defined(__SSE2__)
    using Fixed = int32_t (*)(const double *, const double *, const double *, int32_t, std::size_t,
                              const int32_t *, double *, double *);
    static constexpr Fixed kFixed[] = {nullptr,     AddFixed<1>, AddFixed<2>,
                                       AddFixed<3>, AddFixed<4>, AddFixed<5>,
                                       AddFixed<6>, AddFixed<7>, AddFixed<8>};
    if (k >= 1 && k <= 8) {
        used = kFixed[k](derivatives, response, residual, rows, stride, columns, product, gradient);
    } else
#endif
        if (k <= kLocalColumns) {
        used = AddGathered(derivatives, response, residual, rows, stride, columns, k, product,
                           gradient);
    } else {
        for (std::size_t i = 0; i < k * k; ++i) product[i] = 0.0;
        for (std::size_t i = 0; i < k; ++i) gradient[i] = 0.0;
        // Each sum runs over the rows in order from 0.0, as a dot product of
        // the columns does.
        used = AddInPlace(derivatives, response, residual, rows, stride, columns, k, product,
                          gradient);
    }
    for (std::size_t i = 0; i < k; ++i)
        for (std::size_t j = 0; j < i; ++j) product[j * k + i] = product[i * k + j];
    return used;
}
