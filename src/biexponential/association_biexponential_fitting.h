// Two exponential approaches to a plateau over the association window,
// with five parameters shared by all curves and no per-curve parameters.
#ifndef KINFIT_BIEXPONENTIAL_ASSOCIATION_BIEXPONENTIAL_FITTING_H
#define KINFIT_BIEXPONENTIAL_ASSOCIATION_BIEXPONENTIAL_FITTING_H

#include "engine/fitting_base.h"

namespace kinfit {

using BiExponentialFittingBase =
    FittingBase<FittingBiExponentialModelParameters, FittingProcessVisualizationModel>;

// Positions of the parameter vector; none is ever removed from the system.
enum BiExponentialPosition { kK1 = 0, kK2, kFirstPercent, kPlateauResponse, kStartResponse };

class AssociationBiExponentialFitting final : public BiExponentialFittingBase {
public:
    using Params = FittingBiExponentialModelParameters;
    using Progress = FittingProcessVisualizationModel;

    double InitialDamping() override { return 0.01; }
    int32_t GlobalParameterCount() override { return 5; }
    int32_t LocalParameterCount() override { return 0; }
    Params CopyModel(Params source) override;
    void ReduceSystem(Params record, const Matrix &alpha, const Vector &beta, Matrix &A,
                      Vector &b) override;
    void PrepareInitialValues(Params &) override {}
    void EnforceConstraints(Params &) override {}
    void AdjustLocalParameters(Params &) override {}
    void ReportProgress(Progress &, const Params &, const Params &) override {}
    void ComputeStandardErrors(Params &record, const double *levels) override;
    void ApplyIncrement(Params &record, const double *increment) override;
    void BuildNormalEquations(const Params &record, const double *levels, Matrix &alpha,
                              Vector &beta) override;
    double SumOfSquares(const Params &record, const double *levels) override;
};

// Model value at time t (the host's time axis, not from the association
// start) and, when `row` is given, its five partial derivatives in
// parameter order.
double BiExponentialResponse(const FittingBiExponentialModelParameters &record, double t,
                             double *row);

}  // namespace kinfit

#endif
