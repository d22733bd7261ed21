// The one-site (1:1) binding model: rate constants Ka and Kd shared by all
// curves, a capacity shared or per curve, and per curve a shift of the
// association start and a bulk offset.
//
// Association, t0 < t ≤ td:  f = (Ka·C·R / s)·(1 − exp(s·(t0 − t))) + B,
//                            s = Ka·C + Kd, t0 = AssociationStart + Shift;
// dissociation, t > td:      f = (L − B)·exp(Kd·(td − t)),
// with L the response level estimated at the dissociation start.
#ifndef KINFIT_ONESITE_STANDARD_FITTING_H
#define KINFIT_ONESITE_STANDARD_FITTING_H

#include "onesite/common_fitting.h"

namespace kinfit {

class StandardFitting final : public CommonFitting {
public:
    // Full vector: Ka, Kd, shared Rmax, then Shift, Bulk, Rmax of each curve.
    static constexpr int32_t kGlobalCount = 3;
    static constexpr int32_t kLocalCount = 3;
    // Width of a derivative row: Ka, Kd, shared Rmax, Shift, Bulk, curve Rmax.
    static constexpr int kRowSize = 6;

    int32_t GlobalParameterCount() override { return kGlobalCount; }
    int32_t LocalParameterCount() override { return kLocalCount; }
    void ReduceSystem(Params record, const Matrix &alpha, const Vector &beta, Matrix &A,
                      Vector &b) override;
    void ApplyIncrement(Params &record, const double *increment) override;
    void BuildNormalEquations(const Params &record, const double *levels, Matrix &alpha,
                              Vector &beta) override;
    double SumOfSquares(const Params &record, const double *levels) override;

    // Model response of `curve` at time t with level L and capacity R, and
    // its six partial derivatives in `row`. A time equal to td belongs to the
    // association; the start t0 is not consulted (callers skip t < t0).
    static double ModelResponse(const Params &record, const FittingCurveModel &curve, double t,
                                double level, double capacity, double *row);
    // Sum of squared residuals over every point of `curve`; a point at or
    // before t0 has the model 0 and its square is taken in single precision.
    static double CurveSumOfSquares(const Params &record, const FittingCurveModel &curve,
                                    double level, double capacity);
};

}  // namespace kinfit

#endif
