#include "biexponential/association_biexponential_fitting.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace kinfit {

namespace {

// A point takes part when AssociationStart <= t <= DissociationStart; a NaN
// time fails both tests.
bool InWindow(const FittingBiExponentialModelParameters &record, double t) {
    return record.AssociationStart <= t && t <= record.DissociationStart;
}

}  // namespace

namespace {

// What decides the exponentials of a curve's points: the window, which
// chooses the points, and the two rates.
ExponentialCache::Keys ExponentKeys(const FittingBiExponentialModelParameters &record) {
    return {record.AssociationStart, record.DissociationStart, record.K1, record.K2, 0.0, 0.0};
}

// The two exponentials at time t.
void Exponentials(const FittingBiExponentialModelParameters &record, double t, double *e) {
    e[0] = std::exp(-record.K1 * t);
    e[1] = std::exp(-record.K2 * t);
}

// Model value at t from its two exponentials; with `row` also the
// derivatives.
double Response(const FittingBiExponentialModelParameters &record, double t, const double *e,
                double *row) {
    const double r0 = record.StartResponse;
    const double p = record.FirstPercent;
    const double amplitude = record.PlateauResponse - r0;
    const double e1 = e[0];
    const double e2 = e[1];
    // Summed in this order: first exponential, start level, second one.
    const double f =
        (1.0 - e1) * (p * amplitude * 0.01) + r0 + (1.0 - e2) * ((100.0 - p) * amplitude * 0.01);
    if (row != nullptr) {
        row[kK1] = e1 * 0.01 * p * t * amplitude;
        row[kK2] = e2 * 0.01 * (100.0 - p) * t * amplitude;
        row[kFirstPercent] = 0.01 * (1.0 - e1) * amplitude - 0.01 * (1.0 - e2) * amplitude;
        row[kPlateauResponse] = (100.0 - p) * 0.01 * (1.0 - e2) + 0.01 * (1.0 - e1) * p;
        row[kStartResponse] = 1.0 - (100.0 - p) * 0.01 * (1.0 - e2) - 0.01 * (1.0 - e1) * p;
    }
    return f;
}

}  // namespace

double BiExponentialResponse(const FittingBiExponentialModelParameters &record, double t,
                             double *row) {
    double e[2];
    Exponentials(record, t, e);
    return Response(record, t, e, row);
}

AssociationBiExponentialFitting::Params AssociationBiExponentialFitting::CopyModel(Params source) {
    return CopyRecordWithCurves(source);
}

void AssociationBiExponentialFitting::ReduceSystem(Params, const Matrix &alpha, const Vector &beta,
                                                   Matrix &A, Vector &b) {
    // Every position stays in the system; the fixed flag and the ranges act
    // in ApplyIncrement.
    constexpr std::size_t n = 5;
    A.resize(n);
    for (std::size_t i = 0; i < n; ++i) A[i].assign(alpha[i].begin(), alpha[i].begin() + n);
    b.assign(beta.begin(), beta.begin() + n);
}

void AssociationBiExponentialFitting::ApplyIncrement(Params &record, const double *increment) {
    // Each component is tried on its own; one that fails its test leaves
    // its parameter as it was. A NaN fails every test.
    double v = increment[kK1] + record.K1;
    if (v > 0.0) record.K1 = v;
    v = increment[kK2] + record.K2;
    if (v > 0.0) record.K2 = v;
    v = increment[kFirstPercent] + record.FirstPercent;
    if (v >= 0.0 && v <= 100.0) record.FirstPercent = v;
    record.PlateauResponse = increment[kPlateauResponse] + record.PlateauResponse;
    if (record.StartResponseFixed == 0) {
        v = increment[kStartResponse] + record.StartResponse;
        if (record.StartResponseLimit > v) record.StartResponse = v;
    }
}

void AssociationBiExponentialFitting::BuildNormalEquations(const Params &record, const double *,
                                                           Matrix &alpha, Vector &beta) {
    constexpr std::size_t n = 5;
    const ExponentialCache::Keys keys = ExponentKeys(record);
    // Every entry summed in a local, over all curves in point order, as it
    // would be in place. Entries (k, l) and (l, k) receive the same products
    // (row[l]·row[k] and row[k]·row[l] are the same bits), so when they start
    // equal, as from a zeroed alpha, they stay equal and only the upper
    // triangle is summed.
    double sums[n][n];
    double sumsBeta[n];
    bool symmetric = true;
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t l = 0; l < n; ++l) sums[k][l] = alpha[k][l];
        sumsBeta[k] = beta[k];
    }
    for (std::size_t k = 0; k < n; ++k)
        for (std::size_t l = k + 1; l < n; ++l)
            if (std::memcmp(&sums[k][l], &sums[l][k], sizeof(double)) != 0) symmetric = false;
    const int32_t curveCount = record.CurveCount;
    const FittingCurveModel *curves = record.Curves;
    double row[n];
    for (int32_t c = 0; c < curveCount; ++c) {
        // The sum of squares keeps the exponentials of every point of the
        // window, the same points as here.
        const double *known = exponentials_.Find(c, curves[c], keys);
        const CurvePoint *points = curves[c].Points;
        const int32_t pointCount = curves[c].PointCount;
        for (int32_t i = 0; i < pointCount; ++i) {
            const double t = static_cast<double>(points[i].Time);
            if (!InWindow(record, t)) continue;
            double fresh[2];
            const double *e = fresh;
            if (known != nullptr)
                e = known + 2 * static_cast<std::size_t>(i);
            else
                Exponentials(record, t, fresh);
            const double r = static_cast<double>(points[i].Response) - Response(record, t, e, row);
            for (std::size_t k = 0; k < n; ++k) sumsBeta[k] += r * row[k];
            if (symmetric) {
                for (std::size_t k = 0; k < n; ++k)
                    for (std::size_t l = k; l < n; ++l) sums[k][l] += row[l] * row[k];
            } else {
                for (std::size_t k = 0; k < n; ++k)
                    for (std::size_t l = 0; l < n; ++l) sums[k][l] += row[l] * row[k];
            }
        }
    }
    for (std::size_t k = 0; k < n; ++k) {
        for (std::size_t l = 0; l < n; ++l)
            alpha[k][l] = symmetric && l < k ? sums[l][k] : sums[k][l];
        beta[k] = sumsBeta[k];
    }
}

double AssociationBiExponentialFitting::SumOfSquares(const Params &record, const double *) {
    const int32_t curveCount = record.CurveCount;
    const FittingCurveModel *curves = record.Curves;
    const bool cached = exponentials_.Prepare(curves, curveCount, 2);
    const ExponentialCache::Keys keys = ExponentKeys(record);
    double total = 0.0;
    // Both exponents depend on the time alone: at a time of the same bits the
    // curve before has the same exponentials.
    EarlierCurve earlier;
    for (int32_t c = 0; c < curveCount; ++c) {
        const double *known = nullptr;
        double *keep = nullptr;
        if (cached) {
            known = exponentials_.Find(c, curves[c], keys);
            if (known == nullptr) keep = exponentials_.File(c, keys);
        }
        const CurvePoint *points = curves[c].Points;
        const int32_t pointCount = curves[c].PointCount;
        double curveSum = 0.0;
        for (int32_t i = 0; i < pointCount; ++i) {
            const double t = static_cast<double>(points[i].Time);
            if (!InWindow(record, t)) continue;
            const std::size_t at = 2 * static_cast<std::size_t>(i);
            double fresh[2];
            const double *e = fresh;
            if (known != nullptr) {
                e = known + at;
            } else {
                if (earlier.values != nullptr && i < earlier.count &&
                    SameTime(earlier.points[i].Time, points[i].Time)) {
                    fresh[0] = earlier.values[at];
                    fresh[1] = earlier.values[at + 1];
                } else {
                    Exponentials(record, t, fresh);
                }
                if (keep != nullptr) {
                    keep[at] = fresh[0];
                    keep[at + 1] = fresh[1];
                }
            }
            const double r =
                static_cast<double>(points[i].Response) - Response(record, t, e, nullptr);
            curveSum += r * r;
        }
        total += curveSum;
        if (cached) earlier = {points, pointCount, known != nullptr ? known : keep, 0.0, 0};
    }
    return total;
}

void AssociationBiExponentialFitting::ComputeStandardErrors(Params &record, const double *levels) {
    const double sum = SumOfSquares(record, levels);
    // N is the point count of the last curve alone, window or not.
    const int32_t lastCount =
        record.CurveCount > 0 ? record.Curves[record.CurveCount - 1].PointCount : 0;
    // With N <= 5 there is no residual variance: the error is a quiet NaN.
    record.ResidualError = lastCount > 5 ? std::sqrt(sum / static_cast<double>(lastCount - 5))
                                         : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace kinfit
