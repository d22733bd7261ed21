/*
 * Fits binding curves whose rates are slowed by transport to the surface, with the slowing at each
 * point taken from the response P of the point before it. ModelResponse gives the response and its
 * derivatives at one point, BuildNormalEquations sums these into the full matrix and vector, and
 * ReduceSystem cuts them down to the free parameters. ApplyIncrement then reads a step in that
 * same reduced order. CurveSumOfSquares evaluates the same two phases without derivatives. Because
 * P passes from point to point, the points of a curve must be processed in time order.
 */
#include "onesite/masstransport_fitting.h"

#include <cmath>
#include <cstddef>

namespace kinfit {

// Fills `row` in the order Ka, Kd, shared Rmax, Kt, Shift, Bulk, curve Rmax. P and `level` are
// held constant in the derivatives, although both may themselves depend on the parameters.
double MasstransportFitting::ModelResponse(const Params &record, const FittingCurveModel &curve,
                                           double t, double level, double capacity, double previous,
                                           double *row) {
    const double ka = record.Ka;
    const double kd = record.Kd;
    const double kt = record.Kt;
    const double td = record.DissociationStart;
    const double bulk = curve.Bulk;
    const double C = curve.Concentration;
    const double R = capacity;
    const double P = previous;
    // K/Kt is the mass-transport factor 1 + Ka·(R − P)/Kt.
    const double K = kt + ka * (R - P);

    if (t > td) {
        // A larger K slows the decay. With Kt = 1e7, Ka = 1e5, R = 100 and P = 0, K is 2e7 and the
        // rate is half of Kd; at P = 100, K equals Kt and the full rate applies.
        const double E = std::exp(kd * kt * (td - t) / K);
        const double u = t - td;
        const double D = (level - bulk) * E;
        row[0] = kd * kt * (R - P) * u * D / (K * K);
        row[1] = -kt * u * D / K;
        row[2] = kd * kt * ka * u * D / (K * K);
        row[3] = kd * ka * (P - R) * u * D / (K * K);
        // The decay is timed from td, not from the shifted start, so Shift has no effect in this
        // phase.
        row[4] = 0.0;
        row[5] = -E;
        row[6] = row[2];
        return D;
    }

    const double t0 = record.AssociationStart + curve.Shift;
    const double a = ka * C;
    const double s = a + kd;
    const double A = ka * C * R;
    // x is zero or negative from t0 on, so E falls from 1 towards 0 and the response at t0 is
    // exactly the bulk.
    const double x = t0 - t;
    const double E = std::exp(s * kt * x / K);
    row[0] = C * R * (kd * (1.0 - E) * (K * K) - s * ka * kt * x * E * (C * K - s * (R - P))) /
             ((s * s) * (K * K));
    row[1] = -A * ((1.0 - E) * K + s * kt * x * E) / ((s * s) * K);
    row[2] = C * ka * ((1.0 - E) * (K * K) + ka * R * s * kt * x * E) / (s * (K * K));
    row[3] = A * ka * (t - t0) * (R - P) * E / (K * K);
    row[4] = -A * kt * E / K;
    row[5] = 1.0;
    // row[2] and row[6] hold the same derivative by the capacity; the free mask decides which of
    // the two positions is fitted.
    row[6] = row[2];
    return (A / s) * (1.0 - E) + bulk;
}

double MasstransportFitting::CurveSumOfSquares(const Params &record, const FittingCurveModel &curve,
                                               double level, double capacity) {
    const double ka = record.Ka;
    const double kd = record.Kd;
    const double kt = record.Kt;
    const double td = record.DissociationStart;
    const double t0 = record.AssociationStart + curve.Shift;
    const double bulk = curve.Bulk;
    const double C = curve.Concentration;
    const double R = capacity;
    const double s = ka * C + kd;
    // This equals A / s in ModelResponse with Ka divided out. For C = 1e-8, Ka = 1e5 and Kd = 1e-3
    // both terms of the denominator are 1e-8, so the plateau is R / 2.
    const double plateau = R * C / (C + kd / ka);

    const CurvePoint *points = curve.Points;
    const int32_t pointCount = curve.PointCount;
    double previous = 0.0;
    double sum = 0.0;
    for (int32_t i = 0; i < pointCount; ++i) {
        const double t = static_cast<double>(points[i].Time);
        double model = 0.0;
        // After td always a dissociation point; a point at exactly t0 lies
        // before the association.
        if (t > td)
            model = (level - bulk) * std::exp((td - t) * kd / (1.0 + ka * (R - previous) / kt));
        else if (t > t0)
            model =
                plateau * (1.0 - std::exp((t0 - t) * s / (1.0 + ka * (R - previous) / kt))) + bulk;
        // Points up to t0 count too, with a model value of 0, so their whole response enters the
        // sum.
        const double r = static_cast<double>(points[i].Response) - model;
        sum += r * r;
        // P is the model's own last value here, whereas BuildNormalEquations uses the measured
        // response.
        previous = model;
    }
    return sum;
}

double MasstransportFitting::SumOfSquares(const Params &record, const double *levels) {
    const FittingCurveModel *curves = record.Curves;
    double total = 0.0;
    for (int32_t c = 0; c < record.CurveCount; ++c)
        total += CurveSumOfSquares(record, curves[c], levels[c], CurveCapacity(record, curves[c]));
    return total;
}

// Adds to alpha and beta, so both must arrive sized for the full vector and zeroed.
void MasstransportFitting::BuildNormalEquations(const Params &record, const double *levels,
                                                Matrix &alpha, Vector &beta) {
    const FittingCurveModel *curves = record.Curves;
    const std::size_t n = beta.size();
    // The row pointers stay valid because no row of alpha is resized while the sums are built.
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
        // With 4 globals and 3 locals per curve, the locals of curve 1 land at positions 7, 8 and
        // 9.
        for (int j = kGlobalCount; j < kRowSize; ++j)
            position[j] = local + static_cast<std::size_t>(j - kGlobalCount);
        double *rows[kRowSize];
        for (int j = 0; j < kRowSize; ++j)
            rows[j] = j < kGlobalCount ? globalRows[j] : alpha[position[j]].data();

        const CurvePoint *points = curve.Points;
        const int32_t pointCount = curve.PointCount;
        double previous = 0.0;
        for (int32_t i = 0; i < pointCount; ++i) {
            const double t = static_cast<double>(points[i].Time);
            // Skipped points leave P as it is; a point at exactly t0 is used.
            if (t < t0) continue;
            const double y = static_cast<double>(points[i].Response);
            const double f = ModelResponse(record, curve, t, level, capacity, previous, row);
            const double r = y - f;
            previous = y;
            for (int j = 0; j < kRowSize; ++j) {
                beta[position[j]] += r * row[j];
                double *target = rows[j];
                // Positions increase along the row, so starting at k = j fills only the diagonal
                // and the entries above it. Entries between locals of different curves get no
                // contribution, as a point depends on its own curve alone.
                for (int k = j; k < kRowSize; ++k) target[position[k]] += row[j] * row[k];
            }
        }
    }

    // Copies the upper half to the lower one, which ReduceToFreePositions needs because it reads
    // full rows.
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) alpha[j][i] = alpha[i][j];
}

void MasstransportFitting::ReduceSystem(Params record, const Matrix &alpha, const Vector &beta,
                                        Matrix &A, Vector &b) {
    std::vector<unsigned char> free = CapacityModelFreeMask(record, kGlobalCount);
    // The shared mask leaves Kt clear; without this line Kt would drop out of the system while
    // ApplyIncrement still took an increment for it, shifting all later ones.
    free[3] = record.KtFixed == 0;
    ReduceToFreePositions(free, alpha, beta, A, b);
}

void MasstransportFitting::ApplyIncrement(Params &record, const double *increment) {
    // k follows the free marks in ReduceSystem. With Kd fixed, separate capacities and Ka and Kt
    // free, Ka takes increment 0, Kt takes 1 and the curves start at 2.
    std::size_t k = 0;
    if (record.KaFixed == 0) record.Ka = record.Ka + increment[k++];
    if (record.KdFixed == 0) record.Kd = record.Kd + increment[k++];
    if (record.RmaxGlobal != 0) record.Rmax = record.Rmax + increment[k++];
    if (record.KtFixed == 0) record.Kt = record.Kt + increment[k++];
    ApplyCurveIncrements(record, increment, k);
}

}  // namespace kinfit
