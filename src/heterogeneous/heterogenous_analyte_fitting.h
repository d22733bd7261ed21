// An analyte of two components that bind independently to the same surface:
// each approaches its own equilibrium during the association and decays with
// its own dissociation rate constant afterwards; the response is the sum of
// both, weighted by Fraction and 1 − Fraction.
#ifndef KINFIT_HETEROGENEOUS_HETEROGENOUS_ANALYTE_FITTING_H
#define KINFIT_HETEROGENEOUS_HETEROGENOUS_ANALYTE_FITTING_H

#include <cstddef>
#include <cstdint>

#include "engine/fitting_base.h"

namespace kinfit {

using HeterogenousFittingBase =
    FittingBase<HeterogenousFittingModelParameters, HeterogenousFittingProcessVizualizationModel>;

class HeterogenousAnalyteFitting final : public HeterogenousFittingBase {
public:
    using Params = HeterogenousFittingModelParameters;
    using Progress = HeterogenousFittingProcessVizualizationModel;

    // Positions of the full parameter vector: the five global parameters,
    // then the Bulk of curve 0, curve 1, … (kBulk is also the index of the
    // local entry of a Jacobian row).
    enum Position : std::size_t { kKa1 = 0, kKd1, kKa2, kKd2, kRmax, kBulk };
    // Entries of one Jacobian row: the five global ones, then Bulk.
    static constexpr std::size_t kRowSize = 6;

    double InitialDamping() override { return 0.001; }
    int32_t GlobalParameterCount() override { return 5; }
    int32_t LocalParameterCount() override { return 1; }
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

    // Response of `curve` (an element of record's curves) at time t and its
    // six partial derivatives in Jacobian-row order, written to `row`.
    // `level` is the curve's dissociation-start level and `rm` its effective
    // Rmax; the Rmax entry is the derivative with respect to rm. The phase
    // is chosen by t alone (t <= DissociationStart: association), so callers
    // pass only times at or after the curve's association start.
    static double ModelResponse(const Params &record, const FittingCurveModel &curve, double t,
                                double level, double rm, double *row);
};

}  // namespace kinfit

#endif
