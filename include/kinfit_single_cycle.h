/*
 * Single-cycle kinetics in kinfit_eval: one curve holds several injections
 * of rising concentration, each followed by a dissociation, without a
 * regeneration in between; the response is carried from one phase to the
 * next. Fitted and evaluated by the model-curve library only; the fitting
 * library (kinfit.h) is not changed by it.
 *
 * One-to-one binding, the rate equation dR/dt = Ka·C(t)·(Rmax − R) − Kd·R
 * with C(t) the concentration of the injection running at t (0 between
 * injections) and R = 0 before the first injection. Each phase has a closed
 * form from the level R0 at its start τ = t − start:
 *   injection at C:  R = Req + (R0 − Req)·exp(−s·τ),
 *                    s = Ka·C + Kd, Req = Ka·C·Rmax / s;
 *   between and after the injections:  R = R0·exp(−Kd·τ).
 * The measured response adds the injection's bulk (refractive-index step)
 * while an injection runs: f = R + B. An injection covers Start < t <= End;
 * a point at or before the first injection's start has f = 0.
 *
 * Parameters: Ka, Kd and Rmax shared by all curves (Rmax per curve when
 * RmaxGlobal is 0); per curve one bulk for all its injections (the curve's
 * Bulk) or, with BulkPerInjection set, one per injection (the injection's
 * Bulk). The full parameter vector has G = 3 globals, Ka, Kd and the shared
 * Rmax, then L = 1 + B positions per curve, its Rmax and B bulks, with B = 1
 * for a shared bulk and the largest InjectionCount of the record otherwise
 * (positions beyond a curve's own injections are never free).
 *
 * With Mechanism KINFIT_SINGLE_CYCLE_TWO_STATE the mechanism is the induced
 * fit A + L ⇌ AL ⇌ AL*: Ka and Kd are Ka1, Kd1 of the binding step, Ka2 and
 * Kd2 (1/s) those of the change of the complex, both complexes give signal
 * (R = AL + AL*), and each phase is the linear 2×2 system of the two-state
 * model, chained in the same way. G is then 5: Ka1, Kd1, Ka2, Kd2 and the
 * shared Rmax. Ka2 stays in [0, 1e6], Kd2 in [1e-9, 1e6]; the progress
 * record holds Ka1 and Kd1 in KaHistory and KdHistory.
 *
 * Of a curve's FittingCurveModel element only PointCount, Points, BulkFixed,
 * Bulk, Rmax, BulkError and RmaxError are used. Nothing is validated: the
 * caller gives injections in time order, each with Start < End and not
 * overlapping the next, and points in increasing time.
 */
#ifndef KINFIT_SINGLE_CYCLE_H
#define KINFIT_SINGLE_CYCLE_H

#include <stdint.h>

#include "kinfit.h"
#include "kinfit_eval.h"

#ifdef __cplusplus
extern "C" {
#endif

/* SingleCycleParameters.Mechanism. */
#define KINFIT_SINGLE_CYCLE_ONE_TO_ONE 0
#define KINFIT_SINGLE_CYCLE_TWO_STATE 1

#pragma pack(push, 1)

/* One injection: 40 bytes. */
typedef struct SingleCycleInjection {
    double Start;         /*  0 */
    double End;           /*  8 */
    double Concentration; /* 16, in the concentration unit of Ka */
    double Bulk;          /* 24, used with BulkPerInjection */
    double BulkError;     /* 32 */
} SingleCycleInjection;

/* The injections of one curve: 12 bytes. */
typedef struct SingleCycleSchedule {
    int32_t InjectionCount;            /* 0 */
    SingleCycleInjection *Injections;  /* 4 */
} SingleCycleSchedule;

/* 107 bytes. */
typedef struct SingleCycleParameters {
    int32_t CurveCount;               /*  0 */
    FittingCurveModel *Curves;        /*  4 */
    SingleCycleSchedule *Schedules;   /* 12, CurveCount entries */
    uint8_t KaFixed;                  /* 20 */
    uint8_t KdFixed;                  /* 21 */
    uint8_t RmaxGlobal;               /* 22 */
    uint8_t BulkPerInjection;         /* 23 */
    double Ka;                        /* 24 */
    double Kd;                        /* 32 */
    double Rmax;                      /* 40 */
    double KaError;                   /* 48 */
    double KdError;                   /* 56 */
    double RmaxError;                 /* 64 */
    uint8_t Mechanism;                /* 72, KINFIT_SINGLE_CYCLE_* */
    double Ka2;                       /* 73, two-state: the change of the complex, 1/s */
    double Kd2;                       /* 81, two-state: its reverse, 1/s */
    double Ka2Error;                  /* 89 */
    double Kd2Error;                  /* 97 */
    uint8_t Ka2Fixed;                 /* 105 */
    uint8_t Kd2Fixed;                 /* 106 */
} SingleCycleParameters;

/* Iteration history: 36 bytes. Snapshots in iterations 0, 5, 10, …; size the
 * global arrays for ceil(maxIterations / 5) floats, CurveRmaxHistory for
 * that times CurveCount (snapshot s, curve c at s·CurveCount + c). */
typedef struct SingleCycleProgress {
    int32_t SnapshotCount;    /*  0 */
    float *KaHistory;         /*  4 */
    float *KdHistory;         /* 12 */
    float *RmaxHistory;       /* 20 */
    float *CurveRmaxHistory;  /* 28 */
} SingleCycleProgress;

#pragma pack(pop)

/* L of a record, 1 + B as above (G is 3). */
KINFIT_EVAL_API int32_t KinfitEvalSingleCycleLocalCount(const SingleCycleParameters *record);

/* Fits the record by Levenberg–Marquardt on kinfit's engine: the fitted
 * values are written into it, the standard errors into its error fields
 * (the diagonal of the inverse normal matrix times the sum of squares over
 * all points less the free parameters; NaN without degrees of freedom; the
 * injections' BulkError only with BulkPerInjection), snapshots into
 * `progress` and how the fit ended into `outcome` (either may be null). Ka
 * stays in [1e-3, 1e12], Kd in [1e-9, 1e6], the capacities in [0, 1e10].
 * λ starts at 0.001. Returns KINFIT_EVAL_OK or KINFIT_EVAL_OUT_OF_MEMORY;
 * no exception leaves this function. */
KINFIT_EVAL_API int32_t KinfitEvalFitSingleCycle(SingleCycleParameters *record,
                                                 double tolerance, int32_t maxIterations,
                                                 SingleCycleProgress *progress,
                                                 KinfitEvalFitOutcome *outcome);

/* The model curve of one curve, as in kinfit_eval.h: response, residual and
 * derivative rows over the n = 3 + L·CurveCount positions; every point is
 * modelled (0 before the first injection). Returns the curve's term of the
 * sum of squares. */
KINFIT_EVAL_API double KinfitEvalSingleCycleCurve(const SingleCycleParameters *record,
                                                  int32_t curve, double *response,
                                                  double *residual, double *derivatives);

#ifdef __cplusplus
}
#endif

#endif /* KINFIT_SINGLE_CYCLE_H */
