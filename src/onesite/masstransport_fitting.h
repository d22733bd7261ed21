// The one-site model limited by mass transport: the standard model whose
// observed rates are slowed by the factor 1 + Ka·(R − P)/Kt, with Kt the
// mass-transport coefficient and P the response carried over from the
// previous point of the curve.
//
// Association, t0 < t ≤ td:  f = (Ka·C·R / s)·(1 − exp(−s·(t − t0) / F)) + B,
// dissociation, t > td:      f = (L − B)·exp(−Kd·(t − td) / F),
// with s = Ka·C + Kd and F = 1 + Ka·(R − P)/Kt.
#ifndef KINFIT_ONESITE_MASSTRANSPORT_FITTING_H
#define KINFIT_ONESITE_MASSTRANSPORT_FITTING_H

#include "onesite/common_fitting.h"

namespace kinfit {

class MasstransportFitting final : public CommonFitting {
public:
    // Full vector: Ka, Kd, shared Rmax, Kt, then Shift, Bulk, Rmax of each
    // curve.
    static constexpr int32_t kGlobalCount = 4;
    static constexpr int32_t kLocalCount = 3;
    // Width of a derivative row: Ka, Kd, shared Rmax, Kt, Shift, Bulk,
    // curve Rmax.
    static constexpr int kRowSize = 7;

    int32_t GlobalParameterCount() override { return kGlobalCount; }
    int32_t LocalParameterCount() override { return kLocalCount; }
    void ReduceSystem(Params record, const Matrix &alpha, const Vector &beta, Matrix &A,
                      Vector &b) override;
    void ApplyIncrement(Params &record, const double *increment) override;
    // The previous response P of each used point is the measured response of
    // the used point before it (0 for the first).
    void BuildNormalEquations(const Params &record, const double *levels, Matrix &alpha,
                              Vector &beta) override;
    // The previous response P of each point is the model value at the point
    // before it (0 for the first).
    double SumOfSquares(const Params &record, const double *levels) override;

    // Model response of `curve` at time t with level L, capacity R and
    // previous response P, and its seven partial derivatives (P and L held
    // constant) in `row`. A time equal to td belongs to the association; t0
    // is not consulted.
    static double ModelResponse(const Params &record, const FittingCurveModel &curve, double t,
                                double level, double capacity, double previous, double *row);
    // Sum of squared residuals over every point of `curve`, P carried over
    // from the model value at the point before.
    static double CurveSumOfSquares(const Params &record, const FittingCurveModel &curve,
                                    double level, double capacity);
};

}  // namespace kinfit

#endif
