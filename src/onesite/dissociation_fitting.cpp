#include "onesite/dissociation_fitting.h"

#include <cmath>
#include <cstddef>

namespace kinfit {

double DissociationFitting::ModelResponse(const Params &record, const FittingCurveModel &curve,
                                          double t, double level, double *row) {
    const double td = record.DissociationStart;
    const double A = level - curve.Bulk;
    const double E = std::exp(record.Kd * (td - t));
    row[0] = (td - t) * A * E;
    row[1] = -E;
    return A * E;
}

namespace {

// What decides the exponentials of a curve's points: Kd and td, which also
// fix the first point taken.
ExponentialCache::Keys ExponentKeys(const FittingParametersModel &record) {
    return {record.Kd, record.DissociationStart, 0.0, 0.0, 0.0, 0.0};
}

// Sum of squared residuals of one curve from the first point at or before td
// on. `known` holds the exponentials of an evaluation under the same keys
// (or is null); otherwise they are computed, or taken from `earlier` (the
// exponent Kd·(td − t) depends on the time alone), and when `keep` is given
// written there.
double SumCurve(const FittingParametersModel &record, const FittingCurveModel &curve, double level,
                const double *known, double *keep, const EarlierCurve &earlier) {
    const double kd = record.Kd;
    const double td = record.DissociationStart;
    const double A = level - curve.Bulk;
    const CurvePoint *points = curve.Points;
    const int32_t pointCount = curve.PointCount;
    // The first point taken may lie slightly before td.
    double sum = 0.0;
    for (int32_t i = FindTimeIndex(curve, td); i < pointCount; ++i) {
        const double t = static_cast<double>(points[i].Time);
        double E;
        if (known != nullptr)
            E = known[i];
        else if (earlier.values != nullptr && i >= earlier.first && i < earlier.count &&
                 SameTime(earlier.points[i].Time, points[i].Time))
            E = earlier.values[i];
        else
            E = std::exp(kd * (td - t));
        if (keep != nullptr) keep[i] = E;
        const double r = static_cast<double>(points[i].Response) - A * E;
        sum += r * r;
    }
    return sum;
}

}  // namespace

double DissociationFitting::CurveSumOfSquares(const Params &record, const FittingCurveModel &curve,
                                              double level) {
    return SumCurve(record, curve, level, nullptr, nullptr, EarlierCurve());
}

double DissociationFitting::SumOfSquares(const Params &record, const double *levels) {
    const FittingCurveModel *curves = record.Curves;
    const bool cached = exponentials_.Prepare(curves, record.CurveCount, 1);
    const ExponentialCache::Keys keys = ExponentKeys(record);
    double total = 0.0;
    EarlierCurve earlier;
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        const FittingCurveModel &curve = curves[c];
        const double *known = nullptr;
        double *keep = nullptr;
        if (cached) {
            known = exponentials_.Find(c, curve, keys);
            if (known == nullptr) keep = exponentials_.File(c, keys);
        }
        total += SumCurve(record, curve, levels[c], known, keep, earlier);
        if (cached)
            earlier = {curve.Points, curve.PointCount, known != nullptr ? known : keep, 0.0,
                       FindTimeIndex(curve, record.DissociationStart)};
    }
    return total;
}

void DissociationFitting::BuildNormalEquations(const Params &record, const double *levels,
                                               Matrix &alpha, Vector &beta) {
    const FittingCurveModel *curves = record.Curves;
    const double td = record.DissociationStart;
    const ExponentialCache::Keys keys = ExponentKeys(record);
    // The Kd row's entries, summed in locals across all curves in point
    // order, as they would be in place.
    Vector &kdRow = alpha[0];
    double kdKd = kdRow[0];
    double kdBeta = beta[0];
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        const FittingCurveModel &curve = curves[c];
        const double A = levels[c] - curve.Bulk;
        const std::size_t local = 1 + static_cast<std::size_t>(c);
        Vector &bulkRow = alpha[local];
        // The sum of squares keeps the exponential of every point it takes,
        // and it takes the same points.
        const double *known = exponentials_.Find(c, curve, keys);
        double bulkKd = bulkRow[0];
        double kdBulk = kdRow[local];
        double bulkBulk = bulkRow[local];
        double bulkBeta = beta[local];
        const CurvePoint *points = curve.Points;
        const int32_t pointCount = curve.PointCount;
        for (int32_t i = FindTimeIndex(curve, td); i < pointCount; ++i) {
            const double t = static_cast<double>(points[i].Time);
            const double E = known != nullptr ? known[i] : std::exp(record.Kd * (td - t));
            const double dK = (td - t) * A * E;
            const double dB = -E;
            const double r = static_cast<double>(points[i].Response) - A * E;
            kdBeta += r * dK;
            bulkBeta += r * dB;
            kdKd += dK * dK;
            bulkKd += dB * dK;
            kdBulk += dB * dK;
            bulkBulk += dB * dB;
        }
        bulkRow[0] = bulkKd;
        kdRow[local] = kdBulk;
        bulkRow[local] = bulkBulk;
        beta[local] = bulkBeta;
    }
    kdRow[0] = kdKd;
    beta[0] = kdBeta;
}

void DissociationFitting::ReduceSystem(Params record, const Matrix &alpha, const Vector &beta,
                                       Matrix &A, Vector &b) {
    const std::size_t curveCount = static_cast<std::size_t>(record.CurveCount);
    std::vector<unsigned char> free(1 + curveCount);
    free[0] = record.KdFixed == 0;
    const FittingCurveModel *curves = record.Curves;
    for (std::size_t c = 0; c < curveCount; ++c) free[1 + c] = curves[c].BulkFixed == 0;
    ReduceToFreePositions(free, alpha, beta, A, b);
}

void DissociationFitting::ApplyIncrement(Params &record, const double *increment) {
    std::size_t k = 0;
    if (record.KdFixed == 0) record.Kd = record.Kd + increment[k++];
    FittingCurveModel *curves = record.Curves;
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        FittingCurveModel &curve = curves[c];
        if (curve.BulkFixed == 0) curve.Bulk = curve.Bulk + increment[k++];
    }
}

}  // namespace kinfit
