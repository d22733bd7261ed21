// The one-to-one single-cycle model on kinfit's engine: shared Ka and Kd, a
// capacity shared or per curve, and per curve one bulk or one per
// injection; the response chained through the injections of each curve
// (see kinfit_single_cycle.h for the equations and the parameter vector).
#ifndef KINFIT_SINGLECYCLE_SINGLE_CYCLE_FITTING_H
#define KINFIT_SINGLECYCLE_SINGLE_CYCLE_FITTING_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/fitting_base.h"
#include "kinfit_single_cycle.h"

namespace kinfit {

// The record the engine iterates on. The schedules are held by value, so
// that the driver's copies of a record carry their own bulks; the curve
// elements are the caller's. The two time marks only feed the level
// estimate the driver makes for every model, which this model does not use.
struct SingleCycleRecord {
    int32_t CurveCount = 0;
    FittingCurveModel *Curves = nullptr;
    double AssociationStart = 0.0;
    double DissociationStart = 0.0;
    bool KaFixed = false;
    bool KdFixed = false;
    bool RmaxGlobal = true;
    bool BulkPerInjection = false;
    double Ka = 0.0;
    double Kd = 0.0;
    double Rmax = 0.0;
    double KaError = 0.0;
    double KdError = 0.0;
    double RmaxError = 0.0;
    // The two-state mechanism: Ka and Kd are then Ka1 and Kd1 of the
    // binding step, Ka2 and Kd2 those of the change of the complex.
    bool TwoState = false;
    bool Ka2Fixed = false;
    bool Kd2Fixed = false;
    double Ka2 = 0.0;
    double Kd2 = 0.0;
    double Ka2Error = 0.0;
    double Kd2Error = 0.0;
    std::vector<std::vector<SingleCycleInjection>> schedules;
};

// Copies between the C record and the engine's; FromParameters shares the
// caller's curve elements.
SingleCycleRecord FromParameters(const SingleCycleParameters &parameters);
void WriteBack(const SingleCycleRecord &record, SingleCycleParameters &parameters);

// 1 + B, the positions of one curve (see kinfit_single_cycle.h).
int32_t SingleCycleLocalCount(const SingleCycleRecord &record);
// G: the rate constants and the shared Rmax, 3 or (two-state) 5.
int32_t SingleCycleGlobalCount(const SingleCycleRecord &record);

class SingleCycleFitting final : public FittingBase<SingleCycleRecord, SingleCycleProgress> {
public:
    using Params = SingleCycleRecord;
    using Progress = SingleCycleProgress;

    // Globals: the rate constants (Ka, Kd; or Ka1, Kd1, Ka2, Kd2), the
    // shared Rmax. Locals: the curve's Rmax, then its bulks. A compact row
    // lists the globals, then the locals.
    enum Local : std::size_t { kCurveRmax = 0, kFirstBulk = 1 };

    explicit SingleCycleFitting(const Params &record)
        : globalCount_(SingleCycleGlobalCount(record)),
          localCount_(SingleCycleLocalCount(record)) {}
    ~SingleCycleFitting() = default;

    double InitialDamping() override { return 0.001; }
    int32_t GlobalParameterCount() override { return globalCount_; }
    int32_t LocalParameterCount() override { return localCount_; }
    Params CopyModel(Params source) override;
    void ReduceSystem(Params record, const Matrix &alpha, const Vector &beta, Matrix &A,
                      Vector &b) override;
    void PrepareInitialValues(Params &record) override;
    void EnforceConstraints(Params &record) override;
    void AdjustLocalParameters(Params &) override {}
    void ReportProgress(Progress &progress, const Params &current, const Params &trial) override;
    void ComputeStandardErrors(Params &record, const double *levels) override;
    void ApplyIncrement(Params &record, const double *increment) override;
    void BuildNormalEquations(const Params &record, const double *levels, Matrix &alpha,
                              Vector &beta) override;
    double SumOfSquares(const Params &record, const double *levels) override;

    // The response of curve c at every point and, with `rows` non-null, the
    // compact derivative rows (G + L entries per point, point
    // after point). Returns the curve's sum of squared residuals, the term
    // SumOfSquares adds for it. `known` holds the point exponentials of an
    // evaluation at the same Ka and Kd (or is null: they are computed, and
    // written to `keep` when that is not null).
    static double CurveResponse(const Params &record, int32_t c, int32_t localCount,
                                double *response, double *rows, const double *known = nullptr,
                                double *keep = nullptr);

private:
    // The exponentials of the last SumOfSquares, for normal equations at the
    // same rate constants (after an accepted step the driver builds them at
    // the values of the trial it has just summed). They depend on Ka, Kd,
    // the schedules and the times alone, and are the same bits recomputed.
    bool KeptMatches(const Params &record) const;
    std::vector<double> kept_;
    double keptKa_ = 0.0;
    double keptKd_ = 0.0;
    const CurvePoint *keptPoints_ = nullptr;
    bool keptValid_ = false;

    int32_t globalCount_;
    int32_t localCount_;
};

}  // namespace kinfit

#endif
