/*
 * kinfit_eval — model curves of fitted kinfit records, for plots, residuals
 * and statistics.
 *
 * A companion library to kinfit, built from the same model code: for a
 * parameter record as a fit left it (or any other record of valid values),
 * it writes the model response, the residual and the partial derivatives of
 * the response at every point of one curve. The fitting library itself is
 * not changed by it and does not depend on it.
 *
 * What is written, for curve `curve` of the record and its PointCount points:
 *
 *   response     PointCount doubles: the model response at each point of the
 *                curve's fitted window, computed as the model's sum of
 *                squares computes it; NaN for a point outside the window.
 *   residual     PointCount doubles (may be null): measured − model exactly as
 *                the model's sum of squares forms it, for every point that
 *                the sum of squares counts — including, for the models that
 *                count them, the points before the curve's association start,
 *                where the model is 0 — and NaN for the points it does not
 *                count.
 *   derivatives  PointCount·n doubles (may be null), point after point: row i
 *                holds the partial derivatives of response[i] with respect to
 *                the n = G + L·CurveCount positions of the model's full
 *                parameter vector, in the order the model's normal equations
 *                use (the globals, then the locals of curve 0, curve 1, …);
 *                entries of positions that do not act on the point are 0, and
 *                rows of points outside the window are 0.
 *
 * The return value is the curve's term of the model's sum of squares, summed
 * exactly as the model sums it: adding the terms of all curves in curve order
 * to 0.0 gives the model's sum of squares bit for bit.
 *
 * The fitted window of each model (the points whose response depends on the
 * parameters), with t0 = AssociationStart + the curve's Shift:
 *   standard, mass-transport, heterogeneous analyte  t > t0; the points at
 *                   or before t0 count in the sum of squares with the model 0.
 *   dissociation    from the last point not after DissociationStart onwards.
 *   bi-exponential  AssociationStart <= t <= DissociationStart.
 *
 * The mass-transport response depends on a previous response P: the model
 * curve takes P from the model value at the point before, as the model's sum
 * of squares does (0 at a curve's first point and after every point at or
 * before t0), and its derivative rows hold P constant at that value. (The
 * model's normal equations take P from the measured responses instead.)
 *
 * The dissociation-start level a model needs is estimated from the curve as
 * the fit estimates it (KinfitEvalDissociationLevel). No record field is
 * written and nothing is validated: the preconditions of the fitting
 * functions apply, and `curve` must lie in 0 … CurveCount − 1.
 */
#ifndef KINFIT_EVAL_H
#define KINFIT_EVAL_H

#include <stdint.h>

#include "kinfit.h"

#ifdef __cplusplus
extern "C" {
#endif

#if defined(KINFIT_STATIC)
#define KINFIT_EVAL_API
#elif defined(_WIN32)
#if defined(KINFIT_EVAL_BUILDING)
#define KINFIT_EVAL_API __declspec(dllexport)
#else
#define KINFIT_EVAL_API __declspec(dllimport)
#endif
#elif defined(KINFIT_EVAL_BUILDING) && defined(__GNUC__)
#define KINFIT_EVAL_API __attribute__((visibility("default")))
#else
#define KINFIT_EVAL_API
#endif

/* Model identifiers: 0 to 4 name the fitting functions of kinfit.h, the
 * others the models this library fits itself (KinfitEvalFit). */
#define KINFIT_EVAL_STANDARD 0
#define KINFIT_EVAL_MASSTRANSPORT 1
#define KINFIT_EVAL_DISSOCIATION 2
#define KINFIT_EVAL_BIEXPONENTIAL 3
#define KINFIT_EVAL_HETEROGENEOUS 4
#define KINFIT_EVAL_ONE_TO_ONE 5
#define KINFIT_EVAL_TWO_STATE 6
#define KINFIT_EVAL_HETEROGENEOUS_LIGAND 7
#define KINFIT_EVAL_STEADY_STATE 8
#define KINFIT_EVAL_BIVALENT_ANALYTE 9
#define KINFIT_EVAL_SINGLE_CYCLE 10
#define KINFIT_EVAL_SINGLE_CYCLE_TWO_STATE 11

/* ------------------------------------------------------------------------
 * The model registry: a description of every model this build contains.
 *
 * Record kinds: the record a model's fitting and curve functions take. */
#define KINFIT_EVAL_RECORD_ONESITE 0       /* FittingParametersModel */
#define KINFIT_EVAL_RECORD_BIEXPONENTIAL 1 /* FittingBiExponentialModelParameters */
#define KINFIT_EVAL_RECORD_HETEROGENEOUS 2 /* HeterogenousFittingModelParameters */
#define KINFIT_EVAL_RECORD_VECTOR 3        /* a parameter vector, fitted by this library */
#define KINFIT_EVAL_RECORD_SINGLE_CYCLE 4  /* SingleCycleParameters (kinfit_single_cycle.h):
                                              curves with a schedule of injections, fitted by
                                              this library */
/* The kinds below KINFIT_EVAL_RECORD_VECTOR are records of kinfit.h, fitted
 * by its exports; the others are fitted by the function of this library
 * that the model names. */

/* Parameter flags. */
#define KINFIT_EVAL_PARAMETER_PER_CURVE 1u /* a local (per-curve) position */
#define KINFIT_EVAL_PARAMETER_FIXABLE 2u   /* may be held at its start value */
#define KINFIT_EVAL_PARAMETER_RESPONSE 4u  /* in response units (scales with the data) */
#define KINFIT_EVAL_PARAMETER_CAPACITY 8u  /* a capacity, shared or per curve (RmaxGlobal) */
#define KINFIT_EVAL_PARAMETER_POSITION 16u /* a position of the full vector (else an input) */
#define KINFIT_EVAL_PARAMETER_PER_INJECTION 32u /* a local repeated for each injection of the
                                                   curve's schedule, when the record asks for
                                                   one per injection (Bulk1, Bulk2, …) */

/* One parameter of a model. The positions come first in full-vector order
 * (the globals, then the locals of one curve); inputs that are no position
 * (such as the heterogeneous analyte's Fraction) follow them. A local with
 * KINFIT_EVAL_PARAMETER_PER_INJECTION stands for B positions of one curve,
 * B given by the record (kinfit_single_cycle.h), or for one. */
typedef struct KinfitEvalParameterInfo {
    const char *Name;  /* as reported, e.g. "Ka" */
    const char *Unit;  /* UTF-8, e.g. "1/(M·s)"; "" for none */
    const char *Field; /* the record field that holds it (one-site records), else "" */
    uint32_t Flags;    /* KINFIT_EVAL_PARAMETER_* */
    /* The range every update is brought back into: a bound that is no
     * number here is held by the record field named (e.g. "KdMin"), or is
     * absent when that name is "". */
    double Lower;
    double Upper;
    const char *LowerField;
    const char *UpperField;
} KinfitEvalParameterInfo;

/* A constant derived as the ratio of two parameters, e.g. KD = Kd / Ka. */
typedef struct KinfitEvalDerivedInfo {
    const char *Name;
    const char *Numerator;
    const char *Denominator;
    const char *Unit;
} KinfitEvalDerivedInfo;

/* Model flags. */
#define KINFIT_EVAL_MODEL_CONCENTRATION 1u /* uses each curve's concentration */
#define KINFIT_EVAL_MODEL_ASSOCIATION 2u   /* needs an association phase */
#define KINFIT_EVAL_MODEL_DISSOCIATION 4u  /* needs a dissociation phase */
#define KINFIT_EVAL_MODEL_KINETIC 8u       /* gives rate constants of a binding model */
#define KINFIT_EVAL_MODEL_PLATEAUS 16u     /* fits one plateau per curve, not the points */
#define KINFIT_EVAL_MODEL_EXCHANGEABLE_SITES 32u /* two sites of the same form: the positions
                                                    named X1 and X2 (and the derived constants)
                                                    are twins with equal descriptions, and the
                                                    model is the same with each pair exchanged */

typedef struct KinfitEvalModelInfo {
    int32_t Id;                  /* KINFIT_EVAL_* */
    const char *Name;            /* command-line name, e.g. "one-to-one" */
    const char *Title;           /* for people, e.g. "one-to-one (rate equations)" */
    int32_t RecordKind;          /* KINFIT_EVAL_RECORD_* */
    const char *FittingFunction; /* the kinfit.h export, or "KinfitEvalFit" */
    const char *CurveFunction;   /* the KinfitEval*Curve function of this library */
    uint32_t Flags;              /* KINFIT_EVAL_MODEL_* */
    int32_t GlobalCount;         /* G */
    int32_t LocalCount;          /* L (a per-injection local counted once) */
    int32_t ParameterCount;      /* positions (G + L) and inputs */
    const KinfitEvalParameterInfo *Parameters;
    int32_t DerivedCount;
    const KinfitEvalDerivedInfo *Derived;
} KinfitEvalModelInfo;

/* The number of models in this build, and the description of the i-th,
 * 0 <= i < count, in registry order (null outside). */
KINFIT_EVAL_API int32_t KinfitEvalModelCount(void);
KINFIT_EVAL_API const KinfitEvalModelInfo *KinfitEvalModelAt(int32_t index);
/* The description of a model by its identifier; null for an unknown one. */
KINFIT_EVAL_API const KinfitEvalModelInfo *KinfitEvalModelById(int32_t model);

/* The version of this library, "MAJOR.MINOR.PATCH"; the fitting library
 * of the same build has the same version. A static string. */
KINFIT_EVAL_API const char *KinfitEvalVersion(void);

/* Why the iteration of a fit ended (KinfitEvalFitOutcome.Termination). */
#define KINFIT_EVAL_CONVERGED 0         /* an accepted increment was shorter than
                                           the tolerance */
#define KINFIT_EVAL_DAMPING_LIMIT 1     /* a step was rejected with the damping
                                           at its upper limit, 1e7 */
#define KINFIT_EVAL_ITERATION_LIMIT 2   /* the maximum number of iterations ran
                                           out (or was 0 or less) */
#define KINFIT_EVAL_NO_FREE_PARAMETERS 3 /* nothing was free to fit: every trial
                                           equalled the record */
#define KINFIT_EVAL_NOT_A_NUMBER 4      /* the sum of squares is not a number, so
                                           no step could be accepted */

/* Return values of KinfitEvalFit. */
#define KINFIT_EVAL_OK 0
#define KINFIT_EVAL_UNKNOWN_MODEL (-1)  /* not a model of this build; nothing
                                           was touched */
#define KINFIT_EVAL_OUT_OF_MEMORY (-2)  /* allocation failed; the records hold
                                           what had been written until then */

/* clang-format off */
#pragma pack(push, 1)

/* How one fit ended, 52 bytes, packed like the records of kinfit.h. */
typedef struct KinfitEvalFitOutcome {
    int32_t Termination;        /*  0: KINFIT_EVAL_CONVERGED … KINFIT_EVAL_NOT_A_NUMBER */
    int32_t Iterations;         /*  4: iterations run, accepted or rejected */
    int32_t AcceptedSteps;      /*  8: steps that lowered the sum of squares */
    int32_t RejectedSteps;      /* 12: steps that did not */
    int32_t FreeParameterCount; /* 16: free parameters (0 when no iteration ran) */
    double InitialSumOfSquares; /* 20: at the starting values moved into range */
    double SumOfSquares;        /* 28: at the values left in the record */
    double Damping;             /* 36: the damping value λ at the end */
    double LastIncrementNorm;   /* 44: length of the last accepted increment; 0
                                       when no step was accepted */
} KinfitEvalFitOutcome;

#pragma pack(pop)
/* clang-format on */

/* Runs the fit of `model` (KINFIT_EVAL_STANDARD …) on `record` exactly as the
 * model's fitting function of kinfit.h does, with the same arguments: every
 * byte that function writes into the parameter record, its curves and the
 * progress record is written here too, and nothing else is. `record` points
 * to the record type of that function (FittingParametersModel,
 * FittingBiExponentialModelParameters or HeterogenousFittingModelParameters)
 * and `progress` to its progress record; the bi-exponential model reports no
 * progress and ignores `progress` (which may be null). `outcome`, when not
 * null, receives how the fit ended. Returns KINFIT_EVAL_OK, or one of the
 * negative values above; no exception leaves this function. */
KINFIT_EVAL_API int32_t KinfitEvalFit(int32_t model, void *record, double tolerance,
                                      int32_t maxIterations, void *progress,
                                      KinfitEvalFitOutcome *outcome);

/* The same fit as KinfitEvalFit, with the normal equations of every
 * iteration solved by blocks (and the standard errors' variance factors taken
 * the same way): a curve's own parameters touch only its points, so the
 * system is block-arrowhead, the free globals coupled to every curve's
 * block, and the Schur complement of the globals solves it in time linear in
 * the number of curves where the dense elimination grows with its cube. The
 * results agree with KinfitEvalFit's to rounding (about 1e-10 relative on a
 * converged fit), not bit for bit. Same arguments and return values. */
KINFIT_EVAL_API int32_t KinfitEvalFitArrowhead(int32_t model, void *record, double tolerance,
                                               int32_t maxIterations, void *progress,
                                               KinfitEvalFitOutcome *outcome);

/* ------------------------------------------------------------------------
 * Models of record kind KINFIT_EVAL_RECORD_VECTOR, fitted by this library:
 * KinfitEvalFit with the model's id and a KinfitEvalVectorFit as record
 * (progress is not used and may be null).
 *
 * The parameters are one vector of n = G + L·CurveCount doubles in
 * full-vector order. The curves' Points, PointCount and Concentration are
 * read; no other curve field is used and nothing in the curves is written.
 * With RmaxGlobal set the models use the shared capacities, else each
 * curve's own; the derivatives with respect to the capacity not used are 0,
 * and it should be held (Fixed).
 *
 * The time-course models follow their rate equations in both phases: the
 * association from t0 = AssociationStart + Shift to DissociationStart (td),
 * with the curve's Bulk added; the dissociation from the model's own state
 * at td, without the Bulk. The points at or before t0 count in the sum of
 * squares with the model 0. A plateau model (KINFIT_EVAL_MODEL_PLATEAUS)
 * has one observation per curve: the mean response over the points of the
 * last PlateauWindow time units up to td (PlateauWindow <= 0: the last 5 %
 * of the association phase).
 *
 * The fit moves the free positions into the ranges of the registry after
 * every step; held positions keep their values. */
typedef struct KinfitEvalVectorFit {
    int32_t CurveCount;
    const FittingCurveModel *Curves;
    double AssociationStart;
    double DissociationStart;
    double PlateauWindow;
    int32_t RmaxGlobal;
    int32_t HistoryCapacity; /* snapshots History has room for */
    double *Values;          /* n, in: start values, out: fitted values */
    const int32_t *Fixed;    /* n flags, nonzero: held; null: all free */
    double *Errors;          /* n, out (may be null): standard errors, 0 when held */
    double *History;         /* HistoryCapacity·n (may be null): trial vectors of
                                iterations 0, 5, 10, … */
    int32_t SnapshotCount;   /* out */
    int32_t ObservationCount; /* out: observations of all curves */
} KinfitEvalVectorFit;

/* The observations of one curve: its PointCount for the time-course models,
 * 1 for a plateau model (0 when its window holds no point); -1 for a model
 * that is not of the vector kind. */
KINFIT_EVAL_API int32_t KinfitEvalObservationCount(int32_t model, const KinfitEvalVectorFit *fit,
                                                   int32_t curve);

/* Model curve of a vector model at fit->Values, as the curve functions
 * below, per observation: an observation at or before t0 has the response
 * NaN and its whole value as residual. NaN for a model that is not of the
 * vector kind. */
KINFIT_EVAL_API double KinfitEvalVectorCurve(int32_t model, const KinfitEvalVectorFit *fit,
                                             int32_t curve, double *response, double *residual,
                                             double *derivatives);

/* G, the number of global positions of the model's full parameter vector;
 * -1 for an unknown model or one this build does not contain. */
KINFIT_EVAL_API int32_t KinfitEvalGlobalParameterCount(int32_t model);

/* L, the number of positions per curve; -1 as above. A local that repeats
 * per injection counts once here: the L of a record of such a model is
 * the record's (KinfitEvalSingleCycleLocalCount). */
KINFIT_EVAL_API int32_t KinfitEvalLocalParameterCount(int32_t model);

/* The response level at the dissociation start of one curve, estimated from
 * its points exactly as a fit estimates it before its first iteration. */
KINFIT_EVAL_API double KinfitEvalDissociationLevel(const FittingCurveModel *curve,
                                                   double associationStart,
                                                   double dissociationStart);

/* KinfitEvalDissociationLevel of each of `count` curves into levels[0 …
 * count − 1]. Returns the number of levels written. */
KINFIT_EVAL_API int32_t KinfitEvalDissociationLevels(const FittingCurveModel *curves,
                                                     int32_t count, double associationStart,
                                                     double dissociationStart, double *levels);

/* The terms one curve adds to the normal equations of the free positions,
 * from the derivative rows a curve function wrote for it (`rows` rows of
 * `width` doubles, point after point): for the `count` positions `columns`
 * (indices into a row), product[i·count + j] = Σ d[r][columns[i]]·d[r][columns[j]]
 * and gradient[i] = Σ d[r][columns[i]]·residual[r], over the points r whose
 * response is not NaN (the fitted window), each sum taken in point order from
 * 0. Returns the number of those points. */
KINFIT_EVAL_API int32_t KinfitEvalNormalTerms(const double *derivatives, const double *response,
                                              const double *residual, int32_t rows, int32_t width,
                                              const int32_t *columns, int32_t count,
                                              double *product, double *gradient);

/* The model curves of a fitted record and the terms of the normal equations
 * of its free positions, for every curve in one call. `model` is a model of
 * record kind KINFIT_EVAL_RECORD_ONESITE, _BIEXPONENTIAL, _HETEROGENEOUS or
 * _VECTOR and `record` its record. Each curve c is evaluated by the model's
 * curve function on a one-curve copy of the record: the record with
 * CurveCount 1 and Curves pointing to c's element, and for a vector record
 * Values and Fixed holding the G globals and c's L locals (Errors and History
 * null), so that its derivative rows have G + L entries.
 *
 * free[0 … freeCount − 1] are the full-vector positions of the free
 * parameters, in the order of the results; the globals among them (below G)
 * act on every curve, a local on the curve whose positions hold it. Curve
 * c's columns are the free globals in their order, then its own free locals
 * in theirs (k_c of them). Written:
 *   offsets     CurveCount + 1 entries: curve c's observations are entries
 *               offsets[c] … offsets[c + 1] − 1 of response and residual
 *               (room for the sum of the PointCounts suffices);
 *   response    the model response, NaN outside the fitted window;
 *   residual    measured − model in the window, NaN outside it;
 *   product     the curves' k_c × k_c blocks one after the other, each as
 *               KinfitEvalNormalTerms forms it from the curve's rows;
 *   globalProduct  the g × g sum of the blocks' free globals (g of them),
 *               added curve by curve in curve order to 0;
 *   gradient    freeCount entries, Jᵀr over the window in the order of free:
 *               a global's the curve terms added in curve order to 0;
 *   dense       (may be null) the freeCount² JᵀJ these blocks make up, the
 *               entries no curve couples 0;
 *   figures     [0] chi² over the window: each curve's squared residuals
 *               summed in point order from 0, the curves' sums added in curve
 *               order to 0; [1] the curve functions' sums of squares added in
 *               curve order to 0.0 (the model's own, bit for bit); [2] the
 *               number of points in the window.
 * Returns KINFIT_EVAL_OK, KINFIT_EVAL_UNKNOWN_MODEL (another record kind or
 * a model not of this build: nothing is written) or
 * KINFIT_EVAL_OUT_OF_MEMORY. */
KINFIT_EVAL_API int32_t KinfitEvalFittedTerms(int32_t model, const void *record,
                                              const int32_t *free, int32_t freeCount,
                                              double *response, double *residual,
                                              int64_t *offsets, double *product,
                                              double *globalProduct, double *gradient,
                                              double *dense, double *figures);

/* A symmetric size × size matrix A (row after row) scaled to a unit
 * diagonal: scale[i·size + j] = √A_ii·√A_jj and scaled = A / scale, entry by
 * entry, each one multiplication or division as written. Returns
 * KINFIT_EVAL_OK; KINFIT_EVAL_NOT_POSITIVE when a diagonal entry is not
 * above 0 (or is NaN), else KINFIT_EVAL_NOT_FINITE when an entry is
 * infinite or NaN, with nothing written; or KINFIT_EVAL_OUT_OF_MEMORY. */
#define KINFIT_EVAL_NOT_POSITIVE 1
#define KINFIT_EVAL_NOT_FINITE 2
KINFIT_EVAL_API int32_t KinfitEvalUnitDiagonal(const double *matrix, int32_t size, double *scaled,
                                               double *scale);

/* The figures of one curve that the assessment of a fit looks at, from its
 * `points` model responses and residuals as a curve function wrote them (the
 * response NaN outside the fitted window), into figures[0 … 6]:
 *   0  the points whose response is not NaN (the window),
 *   1  the sum of squares of their measured values (response + residual)
 *      about their mean, each sum taken as NumPy sums a contiguous array,
 *   2  the residuals that are finite and not 0, 3  how many of them are
 *      positive, 4  the runs of one sign among them,
 *   5  the largest square of a residual that is not NaN (0 when none is
 *      above 0) and 6  the index of its first point (−1 when none).
 * Returns KINFIT_EVAL_OK or KINFIT_EVAL_OUT_OF_MEMORY. */
KINFIT_EVAL_API int32_t KinfitEvalCurveChecks(const double *response, const double *residual,
                                              int32_t points, double *figures);

/* The level one curve reaches at the end of its association above its
 * baseline, from its `points` times and responses (doubles, in the data's
 * units): the median of the last tenth (at least one) of the finite
 * responses with associationStart < t <= dissociationStart, less the median
 * of the finite responses with t <= associationStart (0 when there are
 * none); NaN in *level when the association has no finite response. A median
 * of an even count is the mean of the two middle values. Returns
 * KINFIT_EVAL_OK or KINFIT_EVAL_OUT_OF_MEMORY. */
KINFIT_EVAL_API int32_t KinfitEvalAssociationLevel(const double *time, const double *response,
                                                   int32_t points, double associationStart,
                                                   double dissociationStart, double *level);

/* Standard one-site model (FittingOfStandardModel): n = 3 + 3·CurveCount, the
 * positions Ka, Kd, shared Rmax, then Shift, Bulk, Rmax of every curve. The
 * derivatives with respect to the shared and the curve's Rmax are both
 * written, whichever RmaxGlobal selects. */
KINFIT_EVAL_API double KinfitEvalStandardCurve(const FittingParametersModel *record, int32_t curve,
                                               double *response, double *residual,
                                               double *derivatives);

/* Mass-transport model (FittingOfMasstransportModel): n = 4 + 3·CurveCount, the
 * positions Ka, Kd, shared Rmax, Kt, then Shift, Bulk, Rmax of every curve. */
KINFIT_EVAL_API double KinfitEvalMasstransportCurve(const FittingParametersModel *record,
                                                    int32_t curve, double *response,
                                                    double *residual, double *derivatives);

/* Dissociation model (FittingOfDissociationModel): n = 1 + CurveCount, the
 * positions Kd, then the Bulk of every curve. */
KINFIT_EVAL_API double KinfitEvalDissociationCurve(const FittingParametersModel *record,
                                                   int32_t curve, double *response,
                                                   double *residual, double *derivatives);

/* Heterogeneous-analyte model (FittingOfHeterogenousAnalyteModel):
 * n = 5 + CurveCount, the positions Ka1, Kd1, Ka2, Kd2, shared Rmax, then the
 * Bulk of every curve. */
KINFIT_EVAL_API double KinfitEvalHeterogeneousCurve(
    const HeterogenousFittingModelParameters *record, int32_t curve, double *response,
    double *residual, double *derivatives);

/* Bi-exponential association model (FittingOfBiExponentialModel): n = 5, the
 * positions K1, K2, FirstPercent, PlateauResponse, StartResponse. */
KINFIT_EVAL_API double KinfitEvalBiExponentialCurve(
    const FittingBiExponentialModelParameters *record, int32_t curve, double *response,
    double *residual, double *derivatives);

#ifdef __cplusplus
}
#endif

#endif /* KINFIT_EVAL_H */
