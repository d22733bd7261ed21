/*
 * kinfit — kinetic binding models fitted to biosensor sensorgrams by
 * Levenberg–Marquardt.
 *
 * The whole public surface is five functions, one per model. Each takes a
 * parameter record in the caller's memory, fits the model to every curve of
 * that record at once and writes the fitted values and their standard errors
 * back into the same record. The one-site and heterogeneous-analyte models
 * also append a snapshot of the parameters every five iterations to a
 * progress record supplied by the caller.
 *
 * Records are byte-packed (no padding anywhere), little-endian, with 64-bit
 * pointers; the byte size of every record and the offset of every field are
 * part of the interface and are stated next to each field so that hosts in
 * other languages can mirror them. A flag is one byte holding 0 or 1.
 *
 * The caller owns every record and every array a record points to, keeps
 * them alive for the whole call and does not touch them from another thread
 * while the call runs. The library keeps no state between calls and no
 * pointer into caller memory after a call returns; calls on different records
 * may run concurrently.
 *
 * Nothing is validated. The only failure that leaves a call is the standard
 * allocation failure (std::bad_alloc in C++), raised when memory runs out or
 * a requested length cannot be represented, for instance a negative
 * CurveCount.
 */
#ifndef KINFIT_H
#define KINFIT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ------------------------------------------------------------------------
 * Export macros
 * ---------------------------------------------------------------------- */
#if defined(KINFIT_STATIC)
#define KINFIT_API
#elif defined(_WIN32)
#if defined(KINFIT_BUILDING)
#define KINFIT_API __declspec(dllexport)
#else
#define KINFIT_API __declspec(dllimport)
#endif
#elif defined(KINFIT_BUILDING) && defined(__GNUC__)
#define KINFIT_API __attribute__((visibility("default")))
#else
#define KINFIT_API
#endif

/* The records keep their aligned offset columns. */
/* clang-format off */
#pragma pack(push, 1)

/* ------------------------------------------------------------------------
 * Shared records
 * ---------------------------------------------------------------------- */

/* One measured point, 8 bytes. The points of a curve lie in one contiguous
 * array in increasing order of Time. The library never writes a point. */
typedef struct CurvePoint {
    float Time;     /* 0: time of the measurement */
    float Response; /* 4: measured response at that time */
} CurvePoint;

/* One curve (sensorgram) measured at one analyte concentration, 70 bytes.
 * Curve elements lie contiguously, 70 bytes apart. */
typedef struct FittingCurveModel {
    int32_t PointCount;   /*  0 in: number of points */
    CurvePoint *Points;   /*  4 in: PointCount points */
    double Concentration; /* 12 in: analyte concentration of this curve */
    uint8_t ShiftFixed;   /* 20 in: 1 = Shift is not fitted */
    uint8_t BulkFixed;    /* 21 in: 1 = Bulk is not fitted */
    double Shift;         /* 22 in/out: association of this curve begins at
                                        AssociationStart + Shift */
    double Bulk;          /* 30 in/out: response offset (bulk contribution) */
    double Rmax;          /* 38 in/out: this curve's maximum response */
    double ShiftError;    /* 46 out */
    double BulkError;     /* 54 out */
    double RmaxError;     /* 62 out */
} FittingCurveModel;

/* ------------------------------------------------------------------------
 * One-site family: standard, mass-transport and dissociation models
 * ---------------------------------------------------------------------- */

/* Parameter and result record of the three one-site models, 120 bytes. */
typedef struct FittingParametersModel {
    int32_t CurveCount;            /*   0 in: number of curves, 0 or more */
    FittingCurveModel *Curves;     /*   4 in: CurveCount curve elements */
    double AssociationStart;       /*  12 in: injection of the analyte */
    double DissociationStart;      /*  20 in: start of the dissociation */
    uint8_t KaFixed;               /*  28 in */
    uint8_t KdFixed;               /*  29 in */
    uint8_t RmaxGlobal;            /*  30 in: 1 = one shared Rmax, fitted;
                                              0 = each curve's Rmax, fitted */
    uint8_t KtFixed;               /*  31 in */
    double Ka;                     /*  32 in/out: association rate constant */
    double Kd;                     /*  40 in/out: dissociation rate constant */
    double Rmax;                   /*  48 in/out: shared maximum response */
    double Kt;                     /*  56 in/out: mass-transport coefficient */
    double KaError;                /*  64 out */
    double KdError;                /*  72 out */
    double RmaxError;              /*  80 out */
    double KtError;                /*  88 out */
    double KdMin;                  /*  96 in: lower limit of Kd */
    double KtMin;                  /* 104 in: lower limit of Kt */
    double KtMax;                  /* 112 in: upper limit of Kt */
} FittingParametersModel;

/* Progress record of the one-site models, 69 bytes. A snapshot with
 * s = SnapshotCount writes element s of the four global arrays and element
 * s*CurveCount + c of the three per-curve arrays, as floats, then increments
 * SnapshotCount. With SnapshotCount = 0 at entry and an iteration limit M,
 * at most ceil(M/5) snapshots are taken. */
typedef struct FittingProcessVisualizationModel {
    int32_t SnapshotCount;     /*  0 in/out */
    uint8_t Reserved1[8];      /*  4 never read or written */
    float *KdHistory;          /* 12 out: Kd comes before Ka */
    float *KaHistory;          /* 20 out */
    float *RmaxHistory;        /* 28 out: the shared Rmax */
    float *KtHistory;          /* 36 out */
    float *CurveRmaxHistory;   /* 44 out: per snapshot and curve */
    float *CurveShiftHistory;  /* 52 out: per snapshot and curve */
    float *CurveBulkHistory;   /* 60 out: per snapshot and curve */
    uint8_t Reserved2;         /* 68 never read or written */
} FittingProcessVisualizationModel;

/* ------------------------------------------------------------------------
 * Bi-exponential association model
 * ---------------------------------------------------------------------- */

/* Parameter and result record of the bi-exponential model, 85 bytes.
 * Model: f(t) = R0 + (R∞ − R0)·(P/100·(1 − e^(−K1·t)) + (1 − P/100)·(1 − e^(−K2·t)))
 * over the points with AssociationStart <= t <= DissociationStart. */
typedef struct FittingBiExponentialModelParameters {
    int32_t CurveCount;          /*  0 in */
    FittingCurveModel *Curves;   /*  4 in: only PointCount and Points read */
    double AssociationStart;     /* 12 in: first time of the fitted window */
    double DissociationStart;    /* 20 in: last time of the fitted window */
    double StartResponse;        /* 28 in/out: R0, the model value at t = 0 */
    double PlateauResponse;      /* 36 in/out: R∞ */
    double FirstPercent;         /* 44 in/out: P, share of the first exponential */
    double K1;                   /* 52 in/out */
    double K2;                   /* 60 in/out */
    uint8_t StartResponseFixed;  /* 68 in */
    double StartResponseLimit;   /* 69 in: StartResponse stays below this */
    double ResidualError;        /* 77 out: sqrt(S / (N − 5)), N = points of
                                             the last curve */
} FittingBiExponentialModelParameters;

/* ------------------------------------------------------------------------
 * Heterogeneous-analyte model
 * ---------------------------------------------------------------------- */

/* Parameter and result record of the heterogeneous-analyte model, 153 bytes. */
typedef struct HeterogenousFittingModelParameters {
    int32_t CurveCount;          /*   0 in */
    FittingCurveModel *Curves;   /*   4 in; Bulk, BulkError and Rmax out */
    double AssociationStart;     /*  12 in */
    double DissociationStart;    /*  20 in */
    uint8_t Ka1Fixed;            /*  28 in */
    uint8_t Kd1Fixed;            /*  29 in */
    uint8_t Ka2Fixed;            /*  30 in */
    uint8_t Kd2Fixed;            /*  31 in */
    uint8_t RmaxGlobal;          /*  32 in: 1 = shared Rmax, fitted;
                                            0 = each curve's Rmax, not fitted */
    double Ka1;                  /*  33 in/out */
    double Kd1;                  /*  41 in/out */
    double Ka2;                  /*  49 in/out */
    double Kd2;                  /*  57 in/out */
    double Rmax;                 /*  65 in/out: shared maximum response */
    double Ka1Error;             /*  73 out */
    double Kd1Error;             /*  81 out */
    double Ka2Error;             /*  89 out */
    double Kd2Error;             /*  97 out */
    double RmaxError;            /* 105 out */
    double Kd1Min;               /* 113 in: lower bound of Kd1 */
    double Kd2Min;               /* 121 in: lower bound of Kd2 */
    double Fraction;             /* 129 in: share of component 1 */
    uint8_t Reserved1[8];        /* 137 never read or written */
    uint8_t Reserved2[8];        /* 145 never read or written */
} HeterogenousFittingModelParameters;

/* Progress record of the heterogeneous-analyte model; the library uses the
 * first 76 bytes and never touches anything beyond them. */
typedef struct HeterogenousFittingProcessVizualizationModel {
    int32_t SnapshotCount;     /*  0 in/out */
    uint8_t Reserved1[8];      /*  4 never read or written */
    float *Kd1History;         /* 12 out */
    float *Ka1History;         /* 20 out */
    float *Kd2History;         /* 28 out */
    float *Ka2History;         /* 36 out */
    float *RmaxHistory;        /* 44 out */
    float *CurveRmaxHistory;   /* 52 out: per snapshot and curve */
    float *CurveBulkHistory;   /* 60 out: per snapshot and curve */
    float *CurveShiftHistory;  /* 68 out: per snapshot and curve */
} HeterogenousFittingProcessVizualizationModel;

#pragma pack(pop)
/* clang-format on */

/* ------------------------------------------------------------------------
 * Layout checks
 * ---------------------------------------------------------------------- */
#if defined(__cplusplus) && __cplusplus >= 201103L
#define KINFIT_LAYOUT_CHECK(cond, msg) static_assert(cond, msg)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define KINFIT_LAYOUT_CHECK(cond, msg) _Static_assert(cond, msg)
#endif

#ifdef KINFIT_LAYOUT_CHECK
KINFIT_LAYOUT_CHECK(sizeof(void *) == 8, "kinfit records need 64-bit pointers");
KINFIT_LAYOUT_CHECK(sizeof(CurvePoint) == 8, "CurvePoint is 8 bytes");
KINFIT_LAYOUT_CHECK(sizeof(FittingCurveModel) == 70, "FittingCurveModel is 70 bytes");
KINFIT_LAYOUT_CHECK(sizeof(FittingParametersModel) == 120, "FittingParametersModel is 120 bytes");
KINFIT_LAYOUT_CHECK(sizeof(FittingProcessVisualizationModel) == 69,
                    "FittingProcessVisualizationModel is 69 bytes");
KINFIT_LAYOUT_CHECK(sizeof(FittingBiExponentialModelParameters) == 85,
                    "FittingBiExponentialModelParameters is 85 bytes");
KINFIT_LAYOUT_CHECK(sizeof(HeterogenousFittingModelParameters) == 153,
                    "HeterogenousFittingModelParameters is 153 bytes");
KINFIT_LAYOUT_CHECK(sizeof(HeterogenousFittingProcessVizualizationModel) == 76,
                    "HeterogenousFittingProcessVizualizationModel uses 76 bytes");
#endif

/* ------------------------------------------------------------------------
 * Entry points
 *
 * Arguments, the same in every export:
 *   record         in/out: the model's parameter record.
 *   tolerance      the fit ends after an accepted step whose increment has a
 *                  Euclidean norm smaller than this.
 *   maxIterations  bound of the iteration; 0 or less runs none, while the
 *                  starting values are still moved into range and the
 *                  errors still written.
 *   progress       in/out: receives a snapshot in iterations 0, 5, 10, ...
 * ---------------------------------------------------------------------- */

/* One-site (1:1) model: shared Ka, Kd; shared or per-curve Rmax; per-curve
 * Shift and Bulk. */
KINFIT_API void FittingOfStandardModel(FittingParametersModel *record, double tolerance,
                                       int32_t maxIterations,
                                       FittingProcessVisualizationModel *progress);

/* One-site model limited by mass transport: as the standard model plus Kt. */
KINFIT_API void FittingOfMasstransportModel(FittingParametersModel *record, double tolerance,
                                            int32_t maxIterations,
                                            FittingProcessVisualizationModel *progress);

/* Dissociation phase alone: shared Kd and per-curve Bulk, decaying from a
 * level estimated from each curve. */
KINFIT_API void FittingOfDissociationModel(FittingParametersModel *record, double tolerance,
                                           int32_t maxIterations,
                                           FittingProcessVisualizationModel *progress);

/* Bi-exponential association: five shared parameters, writes ResidualError;
 * takes no progress record. */
KINFIT_API void FittingOfBiExponentialModel(FittingBiExponentialModelParameters *record,
                                            double tolerance, int32_t maxIterations);

/* Heterogeneous analyte: two independently binding components. */
KINFIT_API void FittingOfHeterogenousAnalyteModel(
    HeterogenousFittingModelParameters *record, double tolerance, int32_t maxIterations,
    HeterogenousFittingProcessVizualizationModel *progress);

#ifdef __cplusplus
}
#endif

#endif /* KINFIT_H */
