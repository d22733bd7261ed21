// The Levenberg–Marquardt driver, written once for every model, and the
// thirteen hooks through which it reaches a model.
//
// Reference: D. W. Marquardt, "An algorithm for least-squares estimation of
// nonlinear parameters", J. SIAM 11 (1963) 431–441. The damping multiplies the
// diagonal of the normal equations by (1 + λ).
#ifndef KINFIT_ENGINE_FITTING_BASE_H
#define KINFIT_ENGINE_FITTING_BASE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/curve_lookup.h"
#include "engine/exponential_cache.h"
#include "engine/linear_algebra.h"
#include "kinfit.h"

namespace kinfit {

// Owner of a curve array allocated by CopyModel.
using CurveArray = std::unique_ptr<FittingCurveModel[]>;

// Why the iteration of a fit ended.
enum class Termination : int32_t {
    // An accepted increment was shorter than the tolerance.
    kConverged = 0,
    // A step was rejected with λ at its upper limit.
    kDampingLimit = 1,
    // The maximum number of iterations was run (or was 0 or less).
    kIterationLimit = 2,
    // The record has no free parameter: every trial equals the record, so
    // every step is rejected until one of the limits ends the iteration.
    kNoFreeParameters = 3,
    // The record's sum of squares is not a number: no trial can be smaller,
    // so no step is ever accepted.
    kNotANumber = 4,
};

// What a fit did, as the driver saw it. It is only counted: nothing in it
// feeds back into the iteration.
struct FitOutcome {
    Termination termination = Termination::kIterationLimit;
    int32_t iterations = 0;            // iterations run, accepted or not
    int32_t acceptedSteps = 0;         // steps that lowered the sum of squares
    int32_t rejectedSteps = 0;         // steps that did not
    int32_t freeParameters = 0;        // f, the size of the reduced system
    double initialSumOfSquares = 0.0;  // at the prepared starting values
    double sumOfSquares = 0.0;         // at the values left in the record
    double damping = 0.0;              // λ when the iteration ended
    double lastIncrementNorm = 0.0;    // ‖δ‖ of the last accepted step; 0 if none
};

// Parameter vectors. A model's full vector lists its G global parameters,
// then the L local parameters of curve 0, curve 1, …: n = G + L·N positions.
// The reduced vector keeps the free positions in increasing order; the
// normal equations are indexed by the full vector, the reduced system, the
// increment and every vector handed to ApplyIncrement by the reduced one.
// `levels` is the array of N dissociation-start levels that Fit estimates
// once per call, in curve order.
template <class Params, class Progress>
class FittingBase {
public:
    // Damping start value. Called once per fit, after PrepareInitialValues.
    virtual double InitialDamping() = 0;
    // G, a constant of the model.
    virtual int32_t GlobalParameterCount() = 0;
    // L, a constant of the model.
    virtual int32_t LocalParameterCount() = 0;
    // A byte copy of the whole record whose Curves points to a new array
    // (new[]) of byte copies of the source's curve elements; the points are
    // shared. The caller owns the new curve array.
    virtual Params CopyModel(Params source) = 0;
    // Replaces A and b by the rows and columns of alpha and the entries of
    // beta at the free positions, in reduced order (f×f and f). The record
    // is only read.
    virtual void ReduceSystem(Params record, const Matrix &alpha, const Vector &beta, Matrix &A,
                              Vector &b) = 0;
    // Moves the starting values into their ranges, in place. Called once,
    // before anything else.
    virtual void PrepareInitialValues(Params &record) = 0;
    // Brings the parameters back into range after every ApplyIncrement the
    // driver makes, on the trial and on the accepted record.
    virtual void EnforceConstraints(Params &record) = 0;
    // A model-specific adjustment of the per-curve values. Never invoked by
    // the driver; it keeps its place in the table.
    virtual void AdjustLocalParameters(Params &record) = 0;
    // Writes one snapshot: the curve count from `current`, the values from
    // `trial`. Called in iterations 0, reportInterval, 2·reportInterval, …
    // after the trial is evaluated and before it is judged.
    virtual void ReportProgress(Progress &progress, const Params &current, const Params &trial) = 0;
    // Writes the error fields. Called once after the iteration, also when
    // none ran.
    virtual void ComputeStandardErrors(Params &record, const double *levels) = 0;
    // Adds increment[i] to the parameter at the i-th free position and
    // changes nothing else.
    virtual void ApplyIncrement(Params &record, const double *increment) = 0;
    // Adds r·d[j] to beta[j] and d[j]·d[k] to alpha[j][k] for every fitted
    // point, r = measured − model and d the derivatives over the n full
    // positions. alpha (n×n) and beta (n) arrive zero; alpha leaves
    // symmetric. Fixed positions are filled like free ones.
    virtual void BuildNormalEquations(const Params &record, const double *levels, Matrix &alpha,
                                      Vector &beta) = 0;
    // Sum of squared residuals over every counted point; deterministic.
    virtual double SumOfSquares(const Params &record, const double *levels) = 0;

    // Minimises SumOfSquares over the free parameters of `record`, writing
    // accepted steps into it, snapshots into `progress` and finally the
    // standard errors. Returns how the iteration went; the fitting functions
    // of the library discard it.
    FitOutcome Fit(Params &record, double tolerance, int32_t maxIterations, Progress &progress);

    // A snapshot is written in every iteration whose index is a multiple.
    const int32_t reportInterval = 5;
    // λ is divided by it after an accepted step, multiplied after a rejection.
    const double dampingFactor = 10.0;
    // Whether the models may keep, during Fit, the exponentials of a sum of
    // squares for the normal equations and sums at the same values. The
    // results are the same bits either way; switching it off shows that.
    bool reuseExponentials = true;

    // The linear algebra of the fit on the reduced system: the solve of the
    // damped normal equations in every iteration and the diagonal of the
    // inverse for the standard errors (of a matrix whose zero diagonal
    // entries are already 1). Null members take the dense elimination and
    // Gauss–Jordan inversion; the fitting functions of kinfit.h never set
    // them. `context` is passed through.
    struct LinearAlgebra {
        std::unique_ptr<double[]> (*solve)(const Matrix &A, const Vector &b,
                                           const void *context) = nullptr;
        Vector (*inverseDiagonal)(const Matrix &A, const void *context) = nullptr;
        const void *context = nullptr;
    };
    LinearAlgebra linearAlgebra;

protected:
    FittingBase() = default;
    FittingBase(const FittingBase &) = delete;
    FittingBase &operator=(const FittingBase &) = delete;
    // Not virtual: objects are destroyed through their concrete class.
    ~FittingBase() = default;

    // Active only inside Fit; models that use it consult it in SumOfSquares
    // and BuildNormalEquations.
    ExponentialCache exponentials_;

    // The undamped normal equations at the record's values, reduced to the
    // free parameters (G is asked before L).
    void BuildReducedSystem(const Params &record, const double *levels, Matrix &A, Vector &b);
    // The diagonal of the inverse of the undamped reduced normal matrix, in
    // reduced order: each free parameter's variance factor. An exact zero on
    // the diagonal (a parameter on which no used point depends) becomes 1
    // before the inversion; a NaN stays.
    Vector VarianceFactors(const Params &record, const double *levels);
};

// Lower and upper limit of the damping value λ.
constexpr double kMinimumDamping = 1e-8;
constexpr double kMaximumDamping = 1e7;

// Marquardt's damping of the reduced normal matrix in place: a diagonal
// entry d becomes d·λ + d (product first), and an exact zero (also −0; a NaN
// is not zero) becomes λ.
inline void DampDiagonal(Matrix &A, double lambda) {
    for (std::size_t i = 0; i < A.size(); ++i) {
        const double d = A[i][i];
        A[i][i] = d == 0.0 ? lambda : d * lambda + d;
    }
}

// λ after an accepted step: divided by the factor, never below 1e-8.
inline double DampingAfterAcceptedStep(double lambda, double factor) {
    const double next = lambda / factor;
    return next > kMinimumDamping ? next : kMinimumDamping;
}

// λ after a rejected step below the limit: multiplied, never above 1e7.
inline double DampingAfterRejectedStep(double lambda, double factor) {
    const double next = lambda * factor;
    return next < kMaximumDamping ? next : kMaximumDamping;
}

// Euclidean norm, summed in increasing index.
inline double IncrementNorm(const double *increment, std::size_t count) {
    double sum = 0.0;
    for (std::size_t i = 0; i < count; ++i) sum += increment[i] * increment[i];
    return std::sqrt(sum);
}

// Byte copy of a parameter record with a fresh copy of its curve array; the
// copy's Curves is owned by the returned CurveArray's receiver. A negative
// CurveCount raises the standard allocation failure.
template <class Params>
Params CopyRecordWithCurves(const Params &source) {
    Params copy = source;
    const int32_t count = source.CurveCount;
    FittingCurveModel *curves = new FittingCurveModel[count];
    const FittingCurveModel *from = source.Curves;
    for (int32_t c = 0; c < count; ++c) curves[c] = from[c];
    copy.Curves = curves;
    return copy;
}

template <class Params, class Progress>
void FittingBase<Params, Progress>::BuildReducedSystem(const Params &record, const double *levels,
                                                       Matrix &A, Vector &b) {
    // G first, then L: the operands of one expression would be called in an
    // unspecified order.
    const int32_t globalCount = GlobalParameterCount();
    const int32_t localCount = LocalParameterCount();
    const std::size_t n =
        static_cast<std::size_t>(globalCount) +
        static_cast<std::size_t>(localCount) * static_cast<std::size_t>(record.CurveCount);
    Matrix alpha(n, Vector(n, 0.0));
    Vector beta(n, 0.0);
    BuildNormalEquations(record, levels, alpha, beta);
    ReduceSystem(record, alpha, beta, A, b);
}

template <class Params, class Progress>
Vector FittingBase<Params, Progress>::VarianceFactors(const Params &record, const double *levels) {
    Matrix A;
    Vector b;
    BuildReducedSystem(record, levels, A, b);
    const std::size_t m = A.size();
    for (std::size_t i = 0; i < m; ++i)
        if (A[i][i] == 0.0) A[i][i] = 1.0;
    if (linearAlgebra.inverseDiagonal != nullptr)
        return linearAlgebra.inverseDiagonal(A, linearAlgebra.context);
    InvertMatrix(A);
    Vector variance(m);
    for (std::size_t i = 0; i < m; ++i) variance[i] = A[i][i];
    return variance;
}

template <class Params, class Progress>
FitOutcome FittingBase<Params, Progress>::Fit(Params &record, double tolerance,
                                              int32_t maxIterations, Progress &progress) {
    const ExponentialCache::Session exponentialSession(exponentials_, reuseExponentials);
    PrepareInitialValues(record);
    double lambda = InitialDamping();

    const int32_t curveCount = record.CurveCount;
    std::unique_ptr<double[]> levels(new double[curveCount]);
    const FittingCurveModel *curves = record.Curves;
    for (int32_t c = 0; c < curveCount; ++c)
        levels[c] =
            EstimateDissociationLevel(curves[c], record.AssociationStart, record.DissociationStart);

    double sum = SumOfSquares(record, levels.get());
    FitOutcome outcome;
    outcome.initialSumOfSquares = sum;
    bool converged = false;
    bool dampingLimit = false;

    Matrix A;
    Vector b;
    Matrix savedA;
    Vector savedB;
    bool rejected = false;
    for (int32_t k = 0; k < maxIterations; ++k) {
        if (rejected) {
            // The record has not moved since the saved system was built.
            A = savedA;
            b = savedB;
        } else {
            BuildReducedSystem(record, levels.get(), A, b);
            // Kept undamped, so that a rejected step is retried without
            // building the normal equations again.
            savedA = A;
            savedB = b;
        }
        DampDiagonal(A, lambda);

        // A record without free parameters has nothing to solve; its trials
        // are the record after EnforceConstraints.
        const std::size_t freeCount = A.size();
        outcome.freeParameters = static_cast<int32_t>(freeCount);
        ++outcome.iterations;
        std::unique_ptr<double[]> increment =
            freeCount == 0                   ? std::unique_ptr<double[]>(new double[0])
            : linearAlgebra.solve == nullptr ? SolveLinearSystem(A, b)
                                             : linearAlgebra.solve(A, b, linearAlgebra.context);

        Params trial = CopyModel(record);
        CurveArray trialCurves(trial.Curves);
        ApplyIncrement(trial, increment.get());
        EnforceConstraints(trial);
        const double trialSum = SumOfSquares(trial, levels.get());
        if (k % reportInterval == 0) ReportProgress(progress, record, trial);
        trialCurves.reset();

        // sum > trialSum: strict, and false when either is NaN.
        if (sum > trialSum) {
            rejected = false;
            // The increment is applied to the record a second time rather
            // than taking over the trial.
            ApplyIncrement(record, increment.get());
            EnforceConstraints(record);
            lambda = DampingAfterAcceptedStep(lambda, dampingFactor);
            sum = trialSum;
            ++outcome.acceptedSteps;
            const double norm = IncrementNorm(increment.get(), freeCount);
            outcome.lastIncrementNorm = norm;
            // Converged: tolerance > ‖δ‖, strict and false for a NaN norm.
            if (tolerance > norm) {
                converged = true;
                break;
            }
        } else {
            rejected = true;
            ++outcome.rejectedSteps;
            // Damping limit: a rejection at λ >= 1e7 ends the iteration.
            if (lambda >= kMaximumDamping) {
                dampingLimit = true;
                break;
            }
            lambda = DampingAfterRejectedStep(lambda, dampingFactor);
        }
    }

    ComputeStandardErrors(record, levels.get());

    outcome.sumOfSquares = sum;
    outcome.damping = lambda;
    // The causes behind a limit come first: with no free parameter or a NaN
    // sum the iteration can only end at a limit, and the limit says less.
    if (outcome.iterations > 0 && outcome.freeParameters == 0)
        outcome.termination = Termination::kNoFreeParameters;
    else if (std::isnan(sum))
        outcome.termination = Termination::kNotANumber;
    else if (converged)
        outcome.termination = Termination::kConverged;
    else if (dampingLimit)
        outcome.termination = Termination::kDampingLimit;
    else
        outcome.termination = Termination::kIterationLimit;
    return outcome;
}

}  // namespace kinfit

#endif
