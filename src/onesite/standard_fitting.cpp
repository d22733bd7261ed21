#include "onesite/standard_fitting.h"

#include <cmath>
#include <cstddef>

namespace kinfit {

double StandardFitting::ModelResponse(const Params &record, const FittingCurveModel &curve,
                                      double t, double level, double capacity, double *row) {
    const double ka = record.Ka;
    const double kd = record.Kd;
    const double td = record.DissociationStart;
    const double bulk = curve.Bulk;
    const double a = ka * curve.Concentration;
    const double R = capacity;

    if (t > td) {
        const double E = std::exp(kd * (td - t));
        row[0] = 0.0;
        row[1] = (td - t) * (level - bulk) * E;
        row[2] = 0.0;
        row[3] = 0.0;
        row[4] = -E;
        row[5] = 0.0;
        return (level - bulk) * E;
    }

    const double t0 = record.AssociationStart + curve.Shift;
    const double s = a + kd;
    const double x = t0 - t;
    const double E = std::exp(s * x);
    const double rise = (a / s) * (1.0 - E);
    row[0] = -R * curve.Concentration * (((a * x + 1.0) * E - 1.0) * kd + a * a * x * E) / (s * s);
    row[1] = -a * R * ((s * x - 1.0) * E + 1.0) / (s * s);
    row[2] = rise;
    row[3] = -a * R * E;
    row[4] = 1.0;
    row[5] = rise;
    return (a * R / s) * (1.0 - E) + bulk;
}

double StandardFitting::CurveSumOfSquares(const Params &record, const FittingCurveModel &curve,
                                          double level, double capacity) {
    const double ka = record.Ka;
    const double kd = record.Kd;
    const double td = record.DissociationStart;
    const double t0 = record.AssociationStart + curve.Shift;
    const double bulk = curve.Bulk;
    const double C = curve.Concentration;
    const double s = ka * C + kd;
    const double plateau = capacity * C * ka / s;

    const CurvePoint *points = curve.Points;
    const int32_t pointCount = curve.PointCount;
    double sum = 0.0;
    for (int32_t i = 0; i < pointCount; ++i) {
        const double t = static_cast<double>(points[i].Time);
        const float y = points[i].Response;
        if (t <= t0) {
            // Before the association the model is 0; the square is formed in
            // single precision.
            sum += static_cast<double>(y * y);
        } else if (t <= td) {
            const double r =
                static_cast<double>(y) - plateau * (1.0 - std::exp((t0 - t) * s)) - bulk;
            sum += r * r;
        } else {
            const double r = static_cast<double>(y) - std::exp((td - t) * kd) * (level - bulk);
            sum += r * r;
        }
    }
    return sum;
}

double StandardFitting::SumOfSquares(const Params &record, const double *levels) {
    const FittingCurveModel *curves = record.Curves;
    double total = 0.0;
    for (int32_t c = 0; c < record.CurveCount; ++c)
        total += CurveSumOfSquares(record, curves[c], levels[c], CurveCapacity(record, curves[c]));
    return total;
}

void StandardFitting::BuildNormalEquations(const Params &record, const double *levels,
                                           Matrix &alpha, Vector &beta) {
    const FittingCurveModel *curves = record.Curves;
    const std::size_t n = beta.size();
    // Row pointers of alpha, so that the inner loops index plain arrays.
    double *globalRows[kGlobalCount];
    for (int j = 0; j < kGlobalCount; ++j)
        globalRows[j] = alpha[static_cast<std::size_t>(j)].data();

    double row[kRowSize];
    std::size_t position[kRowSize];
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        const FittingCurveModel &curve = curves[c];
        const double level = levels[c];
        const double capacity = CurveCapacity(record, curve);
        const double t0 = record.AssociationStart + curve.Shift;
        const std::size_t local =
            static_cast<std::size_t>(kGlobalCount) +
            static_cast<std::size_t>(kLocalCount) * static_cast<std::size_t>(c);
        for (int j = 0; j < kGlobalCount; ++j) position[j] = static_cast<std::size_t>(j);
        for (int j = kGlobalCount; j < kRowSize; ++j)
            position[j] = local + static_cast<std::size_t>(j - kGlobalCount);
        double *rows[kRowSize];
        for (int j = 0; j < kRowSize; ++j)
            rows[j] = j < kGlobalCount ? globalRows[j] : alpha[position[j]].data();

        const CurvePoint *points = curve.Points;
        const int32_t pointCount = curve.PointCount;
        for (int32_t i = 0; i < pointCount; ++i) {
            const double t = static_cast<double>(points[i].Time);
            // A point at exactly t0 is used.
            if (t < t0) continue;
            const double f = ModelResponse(record, curve, t, level, capacity, row);
            const double r = static_cast<double>(points[i].Response) - f;
            // Positions increase with j, so k ≥ j covers p(j) ≤ p(k): the
            // upper triangles of both blocks and the global rows of the
            // curve's columns.
            for (int j = 0; j < kRowSize; ++j) {
                beta[position[j]] += r * row[j];
                double *target = rows[j];
                for (int k = j; k < kRowSize; ++k) target[position[k]] += row[j] * row[k];
            }
        }
    }

    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) alpha[j][i] = alpha[i][j];
}

void StandardFitting::ReduceSystem(Params record, const Matrix &alpha, const Vector &beta,
                                   Matrix &A, Vector &b) {
    const std::size_t curveCount = static_cast<std::size_t>(record.CurveCount);
    std::vector<unsigned char> free(static_cast<std::size_t>(kGlobalCount) +
                                    static_cast<std::size_t>(kLocalCount) * curveCount);
    const bool shared = record.RmaxGlobal != 0;
    free[0] = record.KaFixed == 0;
    free[1] = record.KdFixed == 0;
    free[2] = shared;
    const FittingCurveModel *curves = record.Curves;
    for (std::size_t c = 0; c < curveCount; ++c) {
        const std::size_t local = static_cast<std::size_t>(kGlobalCount) + 3 * c;
        free[local] = curves[c].ShiftFixed == 0;
        free[local + 1] = curves[c].BulkFixed == 0;
        free[local + 2] = !shared;
    }
    ReduceToFreePositions(free, alpha, beta, A, b);
}

void StandardFitting::ApplyIncrement(Params &record, const double *increment) {
    std::size_t k = 0;
    if (record.KaFixed == 0) record.Ka = record.Ka + increment[k++];
    if (record.KdFixed == 0) record.Kd = record.Kd + increment[k++];
    const bool shared = record.RmaxGlobal != 0;
    if (shared) record.Rmax = record.Rmax + increment[k++];
    FittingCurveModel *curves = record.Curves;
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        FittingCurveModel &curve = curves[c];
        if (curve.ShiftFixed == 0) curve.Shift = curve.Shift + increment[k++];
        if (curve.BulkFixed == 0) curve.Bulk = curve.Bulk + increment[k++];
        if (!shared) curve.Rmax = curve.Rmax + increment[k++];
    }
}

}  // namespace kinfit
