// The single-cycle entries of the model-curve library: the fit itself (this
// model has no fitting function in the fitting library) and its model curves.
#include <cstddef>
#include <new>
#include <vector>

#include "eval/curve_output.h"
#include "kinfit_single_cycle.h"
#include "singlecycle/single_cycle_fitting.h"

// The byte layout the header states, which hosts mirror.
#define KINFIT_SC_OFFSET(type, field, offset) \
    static_assert(offsetof(type, field) == (offset), #type "::" #field " at byte " #offset)
// BulkError starts at 32 and the size is 40, so its 8 bytes end the struct with no padding after
// them.
KINFIT_SC_OFFSET(SingleCycleInjection, Bulk, 24);
KINFIT_SC_OFFSET(SingleCycleInjection, BulkError, 32);
static_assert(sizeof(SingleCycleInjection) == 40, "SingleCycleInjection is 40 bytes");
// The pointer follows the first 4 bytes directly, 4 + 8 = 12. Natural alignment would move an
// 8-byte pointer to byte 8 and the size to 16, so these checks fail if the packing is lost.
KINFIT_SC_OFFSET(SingleCycleSchedule, Injections, 4);
static_assert(sizeof(SingleCycleSchedule) == 12, "SingleCycleSchedule is 12 bytes");
KINFIT_SC_OFFSET(SingleCycleParameters, Schedules, 12);
// This one-byte field fills byte 23 and Ka begins at 24; a wider type here would shift everything
// behind it.
KINFIT_SC_OFFSET(SingleCycleParameters, BulkPerInjection, 23);
KINFIT_SC_OFFSET(SingleCycleParameters, Ka, 24);
KINFIT_SC_OFFSET(SingleCycleParameters, RmaxError, 64);
KINFIT_SC_OFFSET(SingleCycleParameters, Mechanism, 72);
// Mechanism takes the single byte 72, which leaves Ka2 at the odd offset 73. The struct has to
// stay packed, and a field inserted before this one breaks the hosts' mirrors.
KINFIT_SC_OFFSET(SingleCycleParameters, Ka2, 73);
KINFIT_SC_OFFSET(SingleCycleParameters, Kd2Fixed, 106);
static_assert(sizeof(SingleCycleParameters) == 107, "SingleCycleParameters is 107 bytes");
KINFIT_SC_OFFSET(SingleCycleProgress, CurveRmaxHistory, 28);
static_assert(sizeof(SingleCycleProgress) == 36, "SingleCycleProgress is 36 bytes");

// The number of local parameters depends on the record's contents, so it is worked out from a
// converted record and not read from a constant.
extern "C" KINFIT_EVAL_API int32_t
KinfitEvalSingleCycleLocalCount(const SingleCycleParameters *record) {
    return kinfit::SingleCycleLocalCount(kinfit::FromParameters(*record));
}

// Fits a converted state and writes it back only once Fit has returned. When memory runs out
// before that, neither WriteBack nor the copy to `outcome` is reached.
extern "C" KINFIT_EVAL_API int32_t KinfitEvalFitSingleCycle(SingleCycleParameters *record,
                                                            double tolerance, int32_t maxIterations,
                                                            SingleCycleProgress *progress,
                                                            KinfitEvalFitOutcome *outcome) {
    try {
        kinfit::SingleCycleRecord state = kinfit::FromParameters(*record);
        kinfit::SingleCycleFitting model(state);
        // Fit needs a progress object even when the host passes none; this zeroed one takes its
        // place and is dropped afterwards.
        SingleCycleProgress unused{};
        const kinfit::FitOutcome result =
            model.Fit(state, tolerance, maxIterations, progress != nullptr ? *progress : unused);
        kinfit::WriteBack(state, *record);
        if (outcome != nullptr) {
            // Zeroed first, so a field that is not assigned below reaches the host as 0.
            KinfitEvalFitOutcome to{};
            to.Termination = static_cast<int32_t>(result.termination);
            to.Iterations = result.iterations;
            to.AcceptedSteps = result.acceptedSteps;
            to.RejectedSteps = result.rejectedSteps;
            to.FreeParameterCount = result.freeParameters;
            to.InitialSumOfSquares = result.initialSumOfSquares;
            to.SumOfSquares = result.sumOfSquares;
            to.Damping = result.damping;
            to.LastIncrementNorm = result.lastIncrementNorm;
            *outcome = to;
        }
        // OK says that the fit ran to its end, not that it converged; how it ended is in
        // Termination.
        return KINFIT_EVAL_OK;
    } catch (const std::bad_alloc &) {
        return KINFIT_EVAL_OUT_OF_MEMORY;
    }
}

// `derivatives` may be null, in which case no rows are allocated or computed.
extern "C" KINFIT_EVAL_API double KinfitEvalSingleCycleCurve(const SingleCycleParameters *record,
                                                             int32_t curve, double *response,
                                                             double *residual,
                                                             double *derivatives) {
    using kinfit::SingleCycleFitting;
    const kinfit::SingleCycleRecord state = kinfit::FromParameters(*record);
    const int32_t locals = kinfit::SingleCycleLocalCount(state);
    const int32_t globals = kinfit::SingleCycleGlobalCount(state);
    const FittingCurveModel &element = record->Curves[curve];
    const std::size_t count = static_cast<std::size_t>(element.PointCount);
    // A row holds the globals and this curve's locals only. The curve's index and the curve count
    // go to CurveOutput separately.
    const std::size_t width = static_cast<std::size_t>(globals + locals);

    std::vector<double> values(count);
    // One row after another: 200 points with 3 globals and 4 locals take 200 * 7 = 1400 values,
    // and the row of point i starts at i * 7.
    std::vector<double> rows(derivatives != nullptr ? count * width : 0);
    // The sum of squares is CurveResponse's own and is returned unchanged; the loop below only
    // hands out values and does not add them up again.
    const double sum = SingleCycleFitting::CurveResponse(
        state, curve, locals, values.data(), derivatives != nullptr ? rows.data() : nullptr);

    kinfit::eval::CurveOutput out(response, residual, derivatives,
                                  {globals, locals, curve, record->CurveCount});
    // Every point goes out as modelled, with the residual as measured minus model: 12.5 measured
    // against 12.0 gives 0.5.
    for (std::size_t i = 0; i < count; ++i) {
        const double f = values[i];
        const double y = static_cast<double>(element.Points[i].Response);
        out.Modelled(static_cast<int32_t>(i), f, y - f,
                     derivatives != nullptr ? rows.data() + i * width : nullptr);
    }
    return sum;
}
