// The steps shared by the one-site models (standard, mass-transport,
// dissociation): the starting damping, record copies, the ranges of the
// starting values and of every update, the snapshots and the standard
// errors. The model equations and the parameter order are the subclasses'.
#ifndef KINFIT_ONESITE_COMMON_FITTING_H
#define KINFIT_ONESITE_COMMON_FITTING_H

#include <cstdint>
#include <vector>

#include "engine/fitting_base.h"

namespace kinfit {

using OneSiteFittingBase = FittingBase<FittingParametersModel, FittingProcessVisualizationModel>;

class CommonFitting : public OneSiteFittingBase {
public:
    using Params = FittingParametersModel;
    using Progress = FittingProcessVisualizationModel;

    // λ starts at 0.001 for every one-site model.
    double InitialDamping() override { return 0.001; }
    Params CopyModel(Params source) override;
    // Ka, Kd, the shared Rmax (when fitted) and Kt into their starting
    // ranges; every curve's Rmax into [10, 1000]; free shifts into [−1000, 0]
    // and not below the shift of the next curve (an offending shift becomes
    // 0); free bulks outside [−1000, 1000] become 0.
    void PrepareInitialValues(Params &record) override;
    // After every increment: a record whose Ka or shared Rmax is not
    // positive is reset to default rates; otherwise Ka, Kd, Rmax, Kt and the
    // curve capacities are clamped. Then free bulks and shifts are clamped.
    // Fixed flags are not consulted except for the bulks and shifts.
    void EnforceConstraints(Params &record) override;
    // Makes the free shifts monotone (not increasing with the curve index)
    // around the curve that holds their median. Not called by the driver.
    void AdjustLocalParameters(Params &record) override;
    // One snapshot of `trial` as floats at index SnapshotCount (global
    // arrays) and SnapshotCount·N + c (per-curve arrays), N from `current`.
    void ReportProgress(Progress &progress, const Params &current, const Params &trial) override;
    // Errors from the diagonal of the inverse of the undamped reduced normal
    // matrix, scaled by the residual variance S / (N − m), N the point count
    // of the last curve and m the number of free parameters.
    void ComputeStandardErrors(Params &record, const double *levels) override;

protected:
    CommonFitting() = default;
    ~CommonFitting() = default;
};

// The capacity a curve is fitted with: the shared Rmax when RmaxGlobal is
// set, else the curve's own.
inline double CurveCapacity(const FittingParametersModel &record, const FittingCurveModel &curve) {
    return record.RmaxGlobal != 0 ? record.Rmax : curve.Rmax;
}

// Free marks of the full vector of the standard and mass-transport models,
// whose `globalCount` global positions begin with Ka, Kd and the shared Rmax
// (further globals are left clear for the caller), followed by Shift, Bulk
// and Rmax of every curve.
std::vector<unsigned char> CapacityModelFreeMask(const FittingParametersModel &record,
                                                 int32_t globalCount);

// Adds the per-curve increments of the standard and mass-transport models,
// from reduced position k on: for every curve its Shift and Bulk if free and,
// with RmaxGlobal clear, its Rmax.
void ApplyCurveIncrements(FittingParametersModel &record, const double *increment, std::size_t k);

// Replaces A and b by the submatrix and subvector of alpha and beta at the
// positions marked free, in increasing position. `free` has one entry per
// full position.
void ReduceToFreePositions(const std::vector<unsigned char> &free, const Matrix &alpha,
                           const Vector &beta, Matrix &A, Vector &b);

}  // namespace kinfit

#endif
