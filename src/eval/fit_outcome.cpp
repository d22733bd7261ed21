// The fits of the five models run as their fitting functions run them,
// with the driver's account of how each ended handed back to the caller.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>

#include "biexponential/association_biexponential_fitting.h"
#include "eval/vector_fit.h"
#include "engine/fitting_base.h"
#include "eval/arrowhead_solve.h"
#include "heterogeneous/heterogenous_analyte_fitting.h"
#include "kinfit_eval.h"
#include "onesite/dissociation_fitting.h"
#include "onesite/masstransport_fitting.h"
#include "onesite/standard_fitting.h"

// Runs one least-squares fit chosen by model id and translates its result into a flat record and a
// status code for C callers. Both fit entry points go through one function, which checks the id,
// sends vector-record models to their own solver, and casts the untyped record of the other models
// to the type its id implies. Those fits each use a fresh model object, so no solver state carries
// over between calls. The caller's record is passed on by reference, not copied. A version string
// is exported as well.
#define KINFIT_STRINGIFY_(x) #x
// The extra level is needed because # takes its argument unexpanded: used directly,
// KINFIT_STRINGIFY_ would give the macro's name as text instead of its number.
#define KINFIT_STRINGIFY(x) KINFIT_STRINGIFY_(x)

// Five int32_t fields take 20 bytes and four doubles take 32, which gives 52 with no padding. With
// 8-byte alignment the first double would move to offset 24 and the size to 56, so these checks
// catch a lost packing. The last double starts at 20 + 3 * 8 = 44.
static_assert(sizeof(KinfitEvalFitOutcome) == 52, "the outcome record is 52 bytes");
static_assert(offsetof(KinfitEvalFitOutcome, InitialSumOfSquares) == 20, "offset 20");
static_assert(offsetof(KinfitEvalFitOutcome, LastIncrementNorm) == 44, "offset 44");
// ToRecord casts the driver's enum straight to an integer, so a renumbering on either side has to
// stop the build here.
static_assert(
    static_cast<int32_t>(kinfit::Termination::kConverged) == KINFIT_EVAL_CONVERGED &&
        static_cast<int32_t>(kinfit::Termination::kDampingLimit) == KINFIT_EVAL_DAMPING_LIMIT &&
        static_cast<int32_t>(kinfit::Termination::kIterationLimit) == KINFIT_EVAL_ITERATION_LIMIT &&
        static_cast<int32_t>(kinfit::Termination::kNoFreeParameters) ==
            KINFIT_EVAL_NO_FREE_PARAMETERS &&
        static_cast<int32_t>(kinfit::Termination::kNotANumber) == KINFIT_EVAL_NOT_A_NUMBER,
    "the header's termination codes are the driver's");

namespace {

KinfitEvalFitOutcome ToRecord(const kinfit::FitOutcome &from) {
    KinfitEvalFitOutcome to{};
    to.Termination = static_cast<int32_t>(from.termination);
    to.Iterations = from.iterations;
    to.AcceptedSteps = from.acceptedSteps;
    to.RejectedSteps = from.rejectedSteps;
    to.FreeParameterCount = from.freeParameters;
    to.InitialSumOfSquares = from.initialSumOfSquares;
    to.SumOfSquares = from.sumOfSquares;
    to.Damping = from.damping;
    to.LastIncrementNorm = from.lastIncrementNorm;
    return to;
}

// The export's shell (one fitting object per call) with the outcome kept;
// with `arrowhead` the normal equations are solved by blocks.
template <class Model, class Params, class Progress>
kinfit::FitOutcome Run(void *record, double tolerance, int32_t maxIterations, Progress *progress,
                       bool arrowhead) {
    const std::unique_ptr<Model> model(new Model());
    Params &params = *static_cast<Params *>(record);
    // Declared outside the branch because the model keeps a pointer to it as solver context; it
    // must live until the last Fit call returns.
    kinfit::eval::ArrowheadLayout layout;
    if (arrowhead) {
        try {
            layout = kinfit::eval::ProbeLayout(*model, params);
        } catch (const std::invalid_argument &) {
            // No block structure in this model's reduced order: the dense
            // solve, which the blocks only reproduce.
            return model->Fit(params, tolerance, maxIterations, *progress);
        }
        // The hooks are set only after the probe has succeeded, so the fallback above runs with
        // the model's default solver. All three belong together, since the context carries the
        // layout just probed.
        model->linearAlgebra.solve = &kinfit::eval::SolveArrowhead;
        model->linearAlgebra.inverseDiagonal = &kinfit::eval::ArrowheadInverseDiagonal;
        model->linearAlgebra.context = &layout;
    }
    return model->Fit(params, tolerance, maxIterations, *progress);
}

kinfit::FitOutcome RunModel(int32_t model, void *record, double tolerance, int32_t maxIterations,
                            void *progress, bool arrowhead) {
    using OneSiteProgress = FittingProcessVisualizationModel;
    using HeterogeneousProgress = HeterogenousFittingProcessVizualizationModel;
    // The id alone decides what type record and progress are cast to, and nothing checks that the
    // caller's pointers match. Except for the bi-exponential model, progress is dereferenced and
    // must point to a record of the matching type.
    switch (model) {
        case KINFIT_EVAL_STANDARD:
            return Run<kinfit::StandardFitting, FittingParametersModel>(
                record, tolerance, maxIterations, static_cast<OneSiteProgress *>(progress),
                arrowhead);
        case KINFIT_EVAL_MASSTRANSPORT:
            return Run<kinfit::MasstransportFitting, FittingParametersModel>(
                record, tolerance, maxIterations, static_cast<OneSiteProgress *>(progress),
                arrowhead);
        case KINFIT_EVAL_DISSOCIATION:
            return Run<kinfit::DissociationFitting, FittingParametersModel>(
                record, tolerance, maxIterations, static_cast<OneSiteProgress *>(progress),
                arrowhead);
        // The caller's progress pointer is ignored for this model, so it may be null.
        case KINFIT_EVAL_BIEXPONENTIAL: {
            // As the export: a zeroed progress record of its own.
            OneSiteProgress own{};
            return Run<kinfit::AssociationBiExponentialFitting,
                       FittingBiExponentialModelParameters>(record, tolerance, maxIterations, &own,
                                                            arrowhead);
        }
        default:  // KINFIT_EVAL_HETEROGENEOUS; the caller has checked the id
            return Run<kinfit::HeterogenousAnalyteFitting, HeterogenousFittingModelParameters>(
                record, tolerance, maxIterations, static_cast<HeterogeneousProgress *>(progress),
                arrowhead);
    }
}

}  // namespace

extern "C" KINFIT_EVAL_API const char *KinfitEvalVersion(void) {
    // Adjacent literals join at compile time, so versions 1, 2 and 3 would give "1.2.3". The
    // string has static storage and must not be freed.
    return KINFIT_STRINGIFY(KINFIT_VERSION_MAJOR) "." KINFIT_STRINGIFY(
        KINFIT_VERSION_MINOR) "." KINFIT_STRINGIFY(KINFIT_VERSION_PATCH);
}

namespace {

int32_t FitWith(int32_t model, void *record, double tolerance, int32_t maxIterations,
                void *progress, KinfitEvalFitOutcome *outcome, bool arrowhead) {
    const bool vector = kinfit::eval::IsVectorModel(model);
    // Vector ids are tested first because they need not lie in this range. The range check also
    // protects RunModel, whose default case would run an unknown id as the heterogeneous model.
    if (!vector && (model < KINFIT_EVAL_STANDARD || model > KINFIT_EVAL_HETEROGENEOUS))
        return KINFIT_EVAL_UNKNOWN_MODEL;
    try {
        // The vector-record models keep their own solve.
        const kinfit::FitOutcome result =
            vector ? kinfit::eval::RunVectorFit(model, *static_cast<KinfitEvalVectorFit *>(record),
                                                tolerance, maxIterations)
                   : RunModel(model, record, tolerance, maxIterations, progress, arrowhead);
        // Written only after the fit has returned, so an unknown model or a failed allocation
        // leaves the caller's outcome untouched. A null outcome just drops the account.
        if (outcome != nullptr) *outcome = ToRecord(result);
        return KINFIT_EVAL_OK;
    } catch (const std::bad_alloc &) {
        return KINFIT_EVAL_OUT_OF_MEMORY;
    }
}

}  // namespace

extern "C" KINFIT_EVAL_API int32_t KinfitEvalFit(int32_t model, void *record, double tolerance,
                                                 int32_t maxIterations, void *progress,
                                                 KinfitEvalFitOutcome *outcome) {
    return FitWith(model, record, tolerance, maxIterations, progress, outcome, false);
}

// For vector-record models this takes the same path as KinfitEvalFit, as the flag reaches only
// RunModel.
extern "C" KINFIT_EVAL_API int32_t KinfitEvalFitArrowhead(int32_t model, void *record,
                                                          double tolerance, int32_t maxIterations,
                                                          void *progress,
                                                          KinfitEvalFitOutcome *outcome) {
    return FitWith(model, record, tolerance, maxIterations, progress, outcome, true);
}
