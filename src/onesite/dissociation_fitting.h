// The dissociation phase alone: one decay rate Kd shared by all curves and
// a bulk offset per curve that vanishes at once when dissociation begins,
//   f = (L − B)·exp(Kd·(td − t)),
// with L the response level estimated at the dissociation start td. Each
// curve is fitted from its last point not after td onwards.
#ifndef KINFIT_ONESITE_DISSOCIATION_FITTING_H
#define KINFIT_ONESITE_DISSOCIATION_FITTING_H

#include "onesite/common_fitting.h"

namespace kinfit {

class DissociationFitting final : public CommonFitting {
public:
    // Full vector: Kd, then the Bulk of each curve.
    static constexpr int32_t kGlobalCount = 1;
    static constexpr int32_t kLocalCount = 1;

    int32_t GlobalParameterCount() override { return kGlobalCount; }
    int32_t LocalParameterCount() override { return kLocalCount; }
    void ReduceSystem(Params record, const Matrix &alpha, const Vector &beta, Matrix &A,
                      Vector &b) override;
    void ApplyIncrement(Params &record, const double *increment) override;
    void BuildNormalEquations(const Params &record, const double *levels, Matrix &alpha,
                              Vector &beta) override;
    double SumOfSquares(const Params &record, const double *levels) override;

    // Model response at time t with level L, and its derivatives by Kd and
    // by the curve's Bulk in row[0] and row[1].
    static double ModelResponse(const Params &record, const FittingCurveModel &curve, double t,
                                double level, double *row);
    // Sum of squared residuals over the points from the last one not after
    // td to the end of `curve`.
    static double CurveSumOfSquares(const Params &record, const FittingCurveModel &curve,
                                    double level);
};

}  // namespace kinfit

#endif
