// The Levenberg–Marquardt driver of the engine over a model of the vector
// record kind: its hooks take the sizes, the range rules and the fixed
// positions from the model's registry entry and the response from its
// CurveModel.
#ifndef KINFIT_VECTORFIT_VECTOR_FITTING_H
#define KINFIT_VECTORFIT_VECTOR_FITTING_H

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/fitting_base.h"
#include "registry/registry.h"
#include "vectorfit/curve_model.h"

namespace kinfit::vec {

// a (upper triangle of k×k, row-major) += d·dᵀ and b += (measured − model)·d
// for every observation whose model is not NaN; d the entries columns[0..k)
// of its row of w.
void AccumulateColumns(std::size_t k, std::size_t count, const double *model,
                       const double *measured, const double *rows, std::size_t w,
                       const std::size_t *columns, double *a, double *b);

class VectorFitting final : public FittingBase<VectorRecord, VectorProgress> {
public:
    using Params = VectorRecord;
    using Progress = VectorProgress;

    explicit VectorFitting(const registry::Entry &entry);

    double InitialDamping() override { return 0.001; }
    int32_t GlobalParameterCount() override { return info_.GlobalCount; }
    int32_t LocalParameterCount() override { return info_.LocalCount; }
    Params CopyModel(Params source) override { return CopyRecordWithCurves(source); }
    // The free positions, less those on a bound of their range whose
    // gradient points out of it: such a position stays on its bound for the
    // step (else each step would be clamped back and never shorten).
    void ReduceSystem(Params record, const Matrix &alpha, const Vector &beta, Matrix &A,
                      Vector &b) override;
    // The free positions into their ranges (NaN stays); held ones as given.
    void PrepareInitialValues(Params &record) override { Clamp(record); }
    void EnforceConstraints(Params &record) override { Clamp(record); }
    void AdjustLocalParameters(Params &) override {}
    void ReportProgress(Progress &progress, const Params &current, const Params &trial) override;
    // Errors from the variance factors scaled by S / (N − m), N the
    // observations counted and m the positions of the reduced system; 0 for
    // held ones and those held on a bound, NaN without degrees of freedom.
    void ComputeStandardErrors(Params &record, const double *levels) override;
    void ApplyIncrement(Params &record, const double *increment) override;
    // Fills the entries of the positions not held; those of held positions
    // stay 0 (the reduced system leaves them out).
    void BuildNormalEquations(const Params &record, const double *levels, Matrix &alpha,
                              Vector &beta) override;
    double SumOfSquares(const Params &record, const double *levels) override;

    // The model at every observation of curve c (rows may be null); returns
    // the curve's term of the sum of squares.
    double Curve(const Params &record, int32_t c, double *model, double *measured, double *rows);
    int32_t Observations(const Params &record, int32_t c) const;
    // Counted observations of all curves.
    int64_t ObservationCount(const Params &record) const;

    // Written by ComputeStandardErrors, full-vector order.
    const std::vector<double> &errors() const { return errors_; }

private:
    CurveInput Input(const Params &record, int32_t c) const;
    double CurveSum(const CurveInput &in, double *model, double *measured, double *rows) const;
    const KinfitEvalParameterInfo &Describe(std::size_t position) const;
    void Clamp(Params &record) const;

    // The positions of the last reduced system: free, and not held on a
    // bound that the gradient pushes beyond.
    std::vector<unsigned char> active_;

    // The model and measured values of every curve at the vector
    // `evaluated_`, as the last evaluation left them, and the values the
    // model keeps (its exponentials): the sum of squares of an accepted
    // trial and the normal equations of the next iteration are made from
    // the same exponentials.
    struct Evaluation {
        std::vector<double> model, measured;
        std::vector<double> kept;  // the model's KeptWidth() per point
        double sum = 0.0;
    };
    // Each curve's rows go to the normal equations as soon as it is
    // evaluated.
    using RowsOfCurve = std::function<void(int32_t, const Evaluation &, const double *)>;
    // With `take` null the derivatives are not computed (a trial's sum of
    // squares; most trials of a hard fit are rejected).
    void Evaluate(const Params &record, const RowsOfCurve *take);

    const KinfitEvalModelInfo &info_;
    const CurveModel &model_;
    std::vector<double> rows_;
    std::vector<Evaluation> curves_;
    std::vector<double> evaluated_;
    bool haveEvaluation_ = false;
    std::vector<double> errors_;
};

}  // namespace kinfit::vec

#endif
