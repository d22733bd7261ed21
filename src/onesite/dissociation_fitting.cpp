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

double DissociationFitting::CurveSumOfSquares(const Params &record, const FittingCurveModel &curve,
                                              double level) {
    const double kd = record.Kd;
    const double td = record.DissociationStart;
    const double A = level - curve.Bulk;
    const CurvePoint *points = curve.Points;
    const int32_t pointCount = curve.PointCount;
    // The first point taken may lie slightly before td.
    double sum = 0.0;
    for (int32_t i = FindTimeIndex(curve, td); i < pointCount; ++i) {
        const double t = static_cast<double>(points[i].Time);
        const double r = static_cast<double>(points[i].Response) - A * std::exp(kd * (td - t));
        sum += r * r;
    }
    return sum;
}

double DissociationFitting::SumOfSquares(const Params &record, const double *levels) {
    const FittingCurveModel *curves = record.Curves;
    double total = 0.0;
    for (int32_t c = 0; c < record.CurveCount; ++c)
        total += CurveSumOfSquares(record, curves[c], levels[c]);
    return total;
}

void DissociationFitting::BuildNormalEquations(const Params &record, const double *levels,
                                               Matrix &alpha, Vector &beta) {
    const FittingCurveModel *curves = record.Curves;
    Vector &kdRow = alpha[0];
    double row[2];
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        const FittingCurveModel &curve = curves[c];
        const double level = levels[c];
        const std::size_t local = 1 + static_cast<std::size_t>(c);
        Vector &bulkRow = alpha[local];
        const CurvePoint *points = curve.Points;
        const int32_t pointCount = curve.PointCount;
        for (int32_t i = FindTimeIndex(curve, record.DissociationStart); i < pointCount; ++i) {
            const double t = static_cast<double>(points[i].Time);
            const double r = static_cast<double>(points[i].Response) -
                             ModelResponse(record, curve, t, level, row);
            const double dK = row[0];
            const double dB = row[1];
            beta[0] += r * dK;
            beta[local] += r * dB;
            kdRow[0] += dK * dK;
            bulkRow[0] += dB * dK;
            kdRow[local] += dB * dK;
            bulkRow[local] += dB * dB;
        }
    }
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
