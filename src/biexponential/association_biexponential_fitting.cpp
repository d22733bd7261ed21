#include "biexponential/association_biexponential_fitting.h"

#include <cmath>
#include <limits>

namespace kinfit {

namespace {

// A point takes part when AssociationStart <= t <= DissociationStart; a NaN
// time fails both tests.
bool InWindow(const FittingBiExponentialModelParameters &record, double t) {
    return record.AssociationStart <= t && t <= record.DissociationStart;
}

}  // namespace

double BiExponentialResponse(const FittingBiExponentialModelParameters &record, double t,
                             double *row) {
    const double r0 = record.StartResponse;
    const double p = record.FirstPercent;
    const double amplitude = record.PlateauResponse - r0;
    const double e1 = std::exp(-record.K1 * t);
    const double e2 = std::exp(-record.K2 * t);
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

AssociationBiExponentialFitting::Params AssociationBiExponentialFitting::CopyModel(
    Params source) {
    return CopyRecordWithCurves(source);
}

void AssociationBiExponentialFitting::ReduceSystem(Params, const Matrix &alpha,
                                                   const Vector &beta, Matrix &A, Vector &b) {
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
    const int32_t n = GlobalParameterCount();
    const int32_t curveCount = record.CurveCount;
    const FittingCurveModel *curves = record.Curves;
    double row[5];
    for (int32_t c = 0; c < curveCount; ++c) {
        const CurvePoint *points = curves[c].Points;
        const int32_t pointCount = curves[c].PointCount;
        for (int32_t i = 0; i < pointCount; ++i) {
            const double t = static_cast<double>(points[i].Time);
            if (!InWindow(record, t)) continue;
            const double r = static_cast<double>(points[i].Response) -
                             BiExponentialResponse(record, t, row);
            for (int32_t k = 0; k < n; ++k) {
                beta[static_cast<std::size_t>(k)] += r * row[k];
                Vector &alphaRow = alpha[static_cast<std::size_t>(k)];
                for (int32_t l = 0; l < n; ++l) alphaRow[static_cast<std::size_t>(l)] += row[l] * row[k];
            }
        }
    }
}

double AssociationBiExponentialFitting::SumOfSquares(const Params &record, const double *) {
    const int32_t curveCount = record.CurveCount;
    const FittingCurveModel *curves = record.Curves;
    double total = 0.0;
    for (int32_t c = 0; c < curveCount; ++c) {
        const CurvePoint *points = curves[c].Points;
        const int32_t pointCount = curves[c].PointCount;
        double curveSum = 0.0;
        for (int32_t i = 0; i < pointCount; ++i) {
            const double t = static_cast<double>(points[i].Time);
            if (!InWindow(record, t)) continue;
            const double r = static_cast<double>(points[i].Response) -
                             BiExponentialResponse(record, t, nullptr);
            curveSum += r * r;
        }
        total += curveSum;
    }
    return total;
}

void AssociationBiExponentialFitting::ComputeStandardErrors(Params &record,
                                                            const double *levels) {
    const double sum = SumOfSquares(record, levels);
    // N is the point count of the last curve alone, window or not.
    const int32_t lastCount =
        record.CurveCount > 0 ? record.Curves[record.CurveCount - 1].PointCount : 0;
    // With N <= 5 there is no residual variance: the error is a quiet NaN.
    record.ResidualError = lastCount > 5
                               ? std::sqrt(sum / static_cast<double>(lastCount - 5))
                               : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace kinfit
