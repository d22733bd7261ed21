// The figures of one curve that the assessment of a fit looks at: from the
// model responses and residuals the curve functions wrote, the scatter of
// the measured responses about their mean, the signs of the residuals and
// the largest squared residual; from the data, the level the association
// reaches above the baseline.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

#include "kinfit_eval.h"

namespace {

// A sum as NumPy's sum of a contiguous array takes it: blocks of 8192
// values in order, each summed pairwise (eight running sums under 128
// values), so that these figures equal those of the package's NumPy code.
double PairwiseSum(const double *a, std::size_t n) {
    if (n < 8) {
        double sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) sum += a[i];
        return sum;
    }
    if (n <= 128) {
        double r[8];
        for (std::size_t j = 0; j < 8; ++j) r[j] = a[j];
        std::size_t i = 8;
        for (; i < n - n % 8; i += 8)
            for (std::size_t j = 0; j < 8; ++j) r[j] += a[i + j];
        double sum = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) sum += a[i];
        return sum;
    }
    std::size_t half = n / 2;
    half -= half % 8;
    return PairwiseSum(a, half) + PairwiseSum(a + half, n - half);
}

double NumpySum(const std::vector<double> &values) {
    const std::size_t block = 8192;
    double sum = 0.0;
    for (std::size_t i = 0; i < values.size(); i += block)
        sum += PairwiseSum(values.data() + i, std::min(block, values.size() - i));
    return sum;
}

}  // namespace

extern "C" KINFIT_EVAL_API int32_t KinfitEvalCurveChecks(const double *response,
                                                         const double *residual, int32_t points,
                                                         double *figures) {
    try {
        const std::size_t n = points > 0 ? static_cast<std::size_t>(points) : 0;
        std::vector<double> measured(n);
        std::size_t kept = 0;
        std::int64_t signs = 0, positive = 0, runs = 0;
        double largest = 0.0, at = -1.0;
        int previous = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const double e = residual[i];
            // Kept and counted without branches: the residuals' signs change
            // at random.
            measured[kept] = response[i] + e;
            kept += !std::isnan(response[i]);
            const bool counted = std::isfinite(e) && e != 0.0;
            const int sign = e > 0.0 ? 1 : -1;
            signs += counted;
            positive += counted & (sign > 0);
            runs += counted & (sign != previous);
            previous = counted ? sign : previous;
            const double square = std::isnan(e) ? 0.0 : e * e;
            if (square > largest) {
                largest = square;
                at = static_cast<double>(i);
            }
        }
        measured.resize(kept);
        double scatter = 0.0;
        if (!measured.empty()) {
            const double mean = NumpySum(measured) / static_cast<double>(measured.size());
            for (double &y : measured) {
                const double deviation = y - mean;
                y = deviation * deviation;
            }
            scatter = NumpySum(measured);
        }
        figures[0] = static_cast<double>(measured.size());
        figures[1] = scatter;
        figures[2] = static_cast<double>(signs);
        figures[3] = static_cast<double>(positive);
        figures[4] = static_cast<double>(runs);
        figures[5] = largest;
        figures[6] = at;
        return KINFIT_EVAL_OK;
    } catch (const std::bad_alloc &) {
        return KINFIT_EVAL_OUT_OF_MEMORY;
    }
}

namespace {

// The median of [first, last) as the package's NumPy code takes it: the
// middle value, or the mean of the two middle values (their sum halved). The
// values are reordered.
double Median(double *first, double *last) {
    const std::size_t n = static_cast<std::size_t>(last - first);
    double *middle = first + n / 2;
    std::nth_element(first, middle, last);
    const double upper = *middle;
    if (n % 2 == 1) return upper;
    const double lower = *std::max_element(first, middle);
    return (lower + upper) / 2.0;
}

}  // namespace

extern "C" KINFIT_EVAL_API int32_t
KinfitEvalAssociationLevel(const double *time, const double *response, int32_t points,
                           double associationStart, double dissociationStart, double *level) {
    try {
        const std::size_t n = points > 0 ? static_cast<std::size_t>(points) : 0;
        std::vector<double> inside, before;
        inside.reserve(n);
        before.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(response[i])) continue;
            if (time[i] > associationStart && time[i] <= dissociationStart)
                inside.push_back(response[i]);
            else if (time[i] <= associationStart)
                before.push_back(response[i]);
        }
        if (inside.empty()) {
            *level = std::numeric_limits<double>::quiet_NaN();
            return KINFIT_EVAL_OK;
        }
        const std::size_t tail = std::max<std::size_t>(1, inside.size() / 10);
        double *end = inside.data() + inside.size();
        const double base =
            before.empty() ? 0.0 : Median(before.data(), before.data() + before.size());
        *level = Median(end - tail, end) - base;
        return KINFIT_EVAL_OK;
    } catch (const std::bad_alloc &) {
        return KINFIT_EVAL_OUT_OF_MEMORY;
    }
}
