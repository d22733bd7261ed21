/* A Windows host written in C: loads kinfit.dll at run time, resolves every
 * fitting function by its undecorated name and fits through each one on
 * packed records placed at odd addresses, surrounded by guard bytes, as a
 * host in another language may lay them out.
 *
 * A fitting function that this build does not define is skipped with a
 * message; one that it defines must resolve, and one that resolves is run,
 * so each export is exercised from the build in which it first appears. */
#define WIN32_LEAN_AND_MEAN
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "kinfit.h"
#include "kinfit_built_exports.h"
#include "support/sensorgrams.h"

/* GetProcAddress returns an untyped address, which each fit casts to one of these types before the
   call. The cast would hide a wrong parameter list and the arguments would then be passed wrongly,
   so the types must follow any change to the header. */
typedef void (*OneSiteFit)(FittingParametersModel *, double, int32_t,
                           FittingProcessVisualizationModel *);
typedef void (*BiExponentialFit)(FittingBiExponentialModelParameters *, double, int32_t);
typedef void (*HeterogenousFit)(HeterogenousFittingModelParameters *, double, int32_t,
                                HeterogenousFittingProcessVizualizationModel *);

#ifdef __GNUC__
/* The pointer types above are those of the header's declarations. */
_Static_assert(__builtin_types_compatible_p(__typeof__(&FittingOfStandardModel), OneSiteFit),
               "FittingOfStandardModel");
/* The functions are named here only inside __typeof__, which does not evaluate its operand, so the
   assertions add no link-time reference to the DLL. Each export is still reached through
   GetProcAddress alone. */
_Static_assert(__builtin_types_compatible_p(__typeof__(&FittingOfMasstransportModel), OneSiteFit),
               "FittingOfMasstransportModel");
_Static_assert(__builtin_types_compatible_p(__typeof__(&FittingOfDissociationModel), OneSiteFit),
               "FittingOfDissociationModel");
_Static_assert(__builtin_types_compatible_p(__typeof__(&FittingOfBiExponentialModel),
                                            BiExponentialFit),
               "FittingOfBiExponentialModel");
_Static_assert(__builtin_types_compatible_p(__typeof__(&FittingOfHeterogenousAnalyteModel),
                                            HeterogenousFit),
               "FittingOfHeterogenousAnalyteModel");
#endif

/* Raised only by CHECK. A failed check does not stop the run; main turns a nonzero total into exit
   status 1. */
static int failures;

/* The condition is evaluated once, and the message arguments only when it fails. The do-while
   wrapper makes the macro a single statement, so it can be the unbraced body of a for or an if, as
   several callers use it. At least a format string must follow the condition. */
#define CHECK(cond, ...)                                               \
    do {                                                               \
        if (!(cond)) {                                                 \
            ++failures;                                                \
            printf("  FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            printf(__VA_ARGS__);                                       \
            printf("\n");                                              \
        }                                                              \
    } while (0)

/* Finite, without the classification macros, which convert to float in
 * some C runtimes' headers. */
static int Finite(double x) { return x - x == 0.0; }

/* The tolerance scales with the expected value: Near(x, 1e5, 0.02) accepts 98000 to 102000. An
   expected value of 0 would demand exact equality. A NaN makes the comparison false and so fails
   the check. */
static int Near(double actual, double expected, double relative) {
    return fabs(actual - expected) <= relative * fabs(expected);
}

/* ------------------------------------------------------------------------
 * Host memory: one buffer filled with a guard pattern; every block handed
 * out starts at an odd address and is followed by guard bytes, which must
 * still hold the pattern after a fit.
 * ---------------------------------------------------------------------- */
enum { kArenaSize = 1 << 18, kGuard = 16, kPattern = 0xA5 };
static unsigned char arena[kArenaSize];
/* Offset of the next byte not yet handed out or reserved as a guard. It only grows between resets,
   as blocks are not given back singly. */
static size_t arenaUsed;
/* For each block, the address of its first guard byte. The array length and the limit of 64 in
   TakeOdd must change together. */
static unsigned char *blockEnds[64];
static int blockCount;

/* Invalidates every block handed out before, so it runs ahead of each fit and not between a fit
   and its checks. Refilling the whole arena restores guard bytes that an earlier fit's blocks or
   stray writes replaced. */
static void ArenaReset(void) {
    memset(arena, kPattern, sizeof arena);
    arenaUsed = kGuard;
    blockCount = 0;
}

/* Returns a zeroed block at an odd offset. After a reset the offset 16 becomes 17; a 10-byte block
   then ends at 27, guard bytes fill 27 to 42, and the next block starts at 43. Had the first block
   taken 11 bytes, the next offset would be 44 and move to 45. The block belongs to the arena and
   must not be passed to free. */
static void *TakeOdd(size_t bytes) {
    unsigned char *block;
    if (arenaUsed % 2 == 0) ++arenaUsed;
    /* The guard is counted in the space needed, so CheckGuards can read 16 bytes past any block
       without leaving the arena. Exhaustion ends the program with status 2, apart from the 1 used
       for failed checks. */
    if (arenaUsed + bytes + kGuard > sizeof arena || blockCount == 64) {
        fprintf(stderr, "host arena exhausted\n");
        exit(2);
    }
    block = arena + arenaUsed;
    /* Callers rely on the zeros for fields they do not set, such as SnapshotCount and
       StartResponseFixed. */
    memset(block, 0, bytes);
    arenaUsed += bytes + kGuard;
    blockEnds[blockCount++] = block + bytes;
    return block;
}

/* Must run after the fit and before the next ArenaReset. The bytes are read as unsigned char; as
   signed char, 0xA5 would be negative and would not compare equal to kPattern. */
static void CheckGuards(void) {
    int i, k;
    for (i = 0; i < blockCount; ++i)
        for (k = 0; k < kGuard; ++k)
            CHECK(blockEnds[i][k] == kPattern, "byte %d after block %d was written", k, i);
}

/* History arrays hold floats and keep their natural alignment; each is
 * sized exactly for the snapshots an iteration limit allows, plus a guard
 * value. */
enum { kMaxIterations = 200, kSnapshots = (kMaxIterations + 4) / 5 };
/* A whole number that float represents exactly, so the later test for an untouched guard can use
   ==. */
static const float kGuardFloat = -12345.0f;

/* Allocates count values plus one guard at index count. With the limit of 200 iterations
   kSnapshots is 204 / 5 = 40, so a record-level history has 41 floats and a per-curve one 121. The
   caller owns the array; the checks after the fit free it. */
static float *History(size_t count) {
    float *values = malloc(sizeof(float) * (count + 1));
    size_t i;
    if (values == NULL) exit(2);
    for (i = 0; i <= count; ++i) values[i] = kGuardFloat;
    return values;
}

/* ------------------------------------------------------------------------
 * Curves
 * ---------------------------------------------------------------------- */
enum { kCurves = 3 };

/* Curves that a host passes and the library must leave as they were. */
typedef struct HostCurves {
    /* Lies in the arena and is the same array that the record's Curves points to, so changes made
       by the fit are visible through it. */
    FittingCurveModel *curves;
    /* Kept apart from the Points members of the curves, so a pointer replaced by the fit can be
       noticed and the original data still be found. */
    CurvePoint *points[kCurves];
    /* Allocated by Remember and freed by CheckCurvesUnchanged. */
    CurvePoint *pointCopies[kCurves];
    int32_t counts[kCurves];
    double concentrations[kCurves];
} HostCurves;

/* Needs counts and points filled in, and must run before the fit. Data changed afterwards by the
   host itself has to be copied again, as FitDissociation does. */
static void Remember(HostCurves *host) {
    int c;
    for (c = 0; c < kCurves; ++c) {
        size_t bytes = sizeof(CurvePoint) * (size_t)host->counts[c];
        host->pointCopies[c] = malloc(bytes);
        if (host->pointCopies[c] == NULL) exit(2);
        memcpy(host->pointCopies[c], host->points[c], bytes);
    }
}

/* Releases the copies as it goes, so it may run once for each Remember. Fitted members such as
   Bulk are left out of the comparison because the fit is meant to write them. */
static void CheckCurvesUnchanged(HostCurves *host) {
    int c;
    for (c = 0; c < kCurves; ++c) {
        const FittingCurveModel *curve = &host->curves[c];
        CHECK(curve->PointCount == host->counts[c], "curve %d PointCount", c);
        CHECK(curve->Points == host->points[c], "curve %d Points", c);
        CHECK(curve->Concentration == host->concentrations[c], "curve %d Concentration", c);
        /* The remembered count sets the length, not the curve's PointCount, so a count altered by
           the fit cannot make this read past the buffers. The comparison is bytewise and notices
           even a change between equal values such as 0 and -0. */
        CHECK(memcmp(host->points[c], host->pointCopies[c],
                     sizeof(CurvePoint) * (size_t)host->counts[c]) == 0,
              "curve %d points were written", c);
        free(host->pointCopies[c]);
    }
}

/* Rejects NaN, infinities and negative values; an error of exactly 0 passes. */
static void CheckErrorField(const char *name, double error) {
    CHECK(Finite(error) && error >= 0.0, "%s = %g", name, error);
}

/* One-site data: association from 0 to 300, dissociation to 600, a short
 * baseline before; the shifts are held at 0. */
static const double kOneSiteConcentrations[kCurves] = {5e-8, 1e-7, 2e-7};
/* Offsets put into the generated curves, one per curve and of both signs. The fits are expected to
   recover them in each curve's Bulk. */
static const double kBulks[kCurves] = {1.5, -0.5, 2.0};

/* Shared by three fits. The argument kt shapes the generated data only; the record starts with Kt
   fixed at 1e12 whatever it is, and a caller that fits Kt overrides both fields. The caller must
   have reset the arena, and host receives what the later checks compare against. */
static FittingParametersModel *OneSiteRecord(HostCurves *host, double kt) {
    FittingParametersModel *record = TakeOdd(sizeof *record);
    int c;
    host->curves = TakeOdd(sizeof(FittingCurveModel) * kCurves);
    for (c = 0; c < kCurves; ++c) {
        KinfitSgSampling sampling = {321, -20.0, 2.0, 0.0, 0u};
        FittingCurveModel *curve = &host->curves[c];
        host->counts[c] = sampling.count;
        host->concentrations[c] = kOneSiteConcentrations[c];
        host->points[c] = TakeOdd(sizeof(CurvePoint) * (size_t)sampling.count);
        KinfitSgOneSite(host->points[c], &sampling, 0.0, 300.0, kOneSiteConcentrations[c], 1e5,
                        1e-3, 80.0, kt, 0.0, kBulks[c]);
        curve->PointCount = sampling.count;
        curve->Points = host->points[c];
        curve->Concentration = kOneSiteConcentrations[c];
        curve->ShiftFixed = 1;
        curve->Rmax = 50.0;
    }
    /* Placed after the loop because it copies the finished points of all the curves. */
    Remember(host);
    record->CurveCount = kCurves;
    record->Curves = host->curves;
    record->AssociationStart = 0.0;
    record->DissociationStart = 300.0;
    record->RmaxGlobal = 1;
    record->KtFixed = 1;
    /* The starting values lie 20 % (Ka, Kd) and 12.5 % (Rmax) from those that generated the data.
       That is outside the tolerances of the fits that check them, so a function that returns
       without fitting fails. */
    record->Ka = 8e4;
    record->Kd = 1.2e-3;
    record->Rmax = 90.0;
    record->Kt = 1e12;
    record->KdMin = 1e-7;
    record->KtMin = 1e6;
    record->KtMax = 1e13;
    return record;
}

/* The histories come from malloc and not from the arena, so they are naturally aligned while the
   structure holding their pointers is not. CheckOneSiteProgress frees them. */
static FittingProcessVisualizationModel *OneSiteProgress(void) {
    FittingProcessVisualizationModel *progress = TakeOdd(sizeof *progress);
    /* The fill differs from the zeros left by TakeOdd, so a fit that clears the reserved bytes is
       noticed as well as one that writes other values. */
    memset(progress->Reserved1, 0x5A, sizeof progress->Reserved1);
    progress->Reserved2 = 0x5A;
    progress->KdHistory = History(kSnapshots);
    progress->KaHistory = History(kSnapshots);
    progress->RmaxHistory = History(kSnapshots);
    progress->KtHistory = History(kSnapshots);
    /* Per-curve histories hold one value per curve for each snapshot: 40 * 3 = 120. */
    progress->CurveRmaxHistory = History(kSnapshots * kCurves);
    progress->CurveShiftHistory = History(kSnapshots * kCurves);
    progress->CurveBulkHistory = History(kSnapshots * kCurves);
    return progress;
}

/* Ends the life of the history arrays, so it runs once, after the fit. */
static void CheckOneSiteProgress(FittingProcessVisualizationModel *progress) {
    float *arrays[7];
    size_t sizes[7] = {kSnapshots,           kSnapshots,           kSnapshots,          kSnapshots,
                       kSnapshots * kCurves, kSnapshots * kCurves, kSnapshots * kCurves};
    int i, k;
    /* The order must match sizes: four record-level arrays, then three per-curve ones. A mismatch
       would look for the guard value at the wrong index. */
    arrays[0] = progress->KdHistory;
    arrays[1] = progress->KaHistory;
    arrays[2] = progress->RmaxHistory;
    arrays[3] = progress->KtHistory;
    arrays[4] = progress->CurveRmaxHistory;
    arrays[5] = progress->CurveShiftHistory;
    arrays[6] = progress->CurveBulkHistory;
    /* TakeOdd left the count at 0, so the fit itself must have recorded at least one snapshot. */
    CHECK(progress->SnapshotCount >= 1 && progress->SnapshotCount <= kSnapshots, "SnapshotCount %d",
          (int)progress->SnapshotCount);
    for (k = 0; k < 8; ++k) CHECK(progress->Reserved1[k] == 0x5A, "Reserved1[%d] written", k);
    CHECK(progress->Reserved2 == 0x5A, "Reserved2 written");
    for (i = 0; i < 7; ++i) {
        CHECK(Finite((double)arrays[i][0]), "history %d starts with %g", i, (double)arrays[i][0]);
        /* Index 40 or 120 is the guard slot just past the last permitted value. */
        CHECK(arrays[i][sizes[i]] == kGuardFloat, "history %d written past its end", i);
        free(arrays[i]);
    }
}

/* ------------------------------------------------------------------------
 * One fit through each export
 * ---------------------------------------------------------------------- */
static void FitStandard(FARPROC proc) {
    /* The step through void (*)(void) is the conventional way to convert between unrelated
       function pointer types without a compiler warning about the cast. */
    OneSiteFit fit = (OneSiteFit)(void (*)(void))proc;
    HostCurves host;
    FittingParametersModel *record = OneSiteRecord(&host, HUGE_VAL);
    FittingProcessVisualizationModel *progress = OneSiteProgress();
    fit(record, 1e-10, kMaxIterations, progress);
    printf("  Ka %.6g Kd %.6g Rmax %.6g (KaError %.3g KdError %.3g)\n", record->Ka, record->Kd,
           record->Rmax, record->KaError, record->KdError);
    CHECK(Near(record->Ka, 1e5, 0.02), "Ka %.9g", record->Ka);
    CHECK(Near(record->Kd, 1e-3, 0.02), "Kd %.9g", record->Kd);
    CHECK(Near(record->Rmax, 80.0, 0.02), "Rmax %.9g", record->Rmax);
    CHECK(Near(record->Curves[2].Bulk, kBulks[2], 0.1), "Bulk %.9g", record->Curves[2].Bulk);
    CheckErrorField("KaError", record->KaError);
    CheckErrorField("KdError", record->KdError);
    CheckErrorField("RmaxError", record->RmaxError);
    CheckErrorField("BulkError", record->Curves[0].BulkError);
    CHECK(record->CurveCount == kCurves && record->Curves == host.curves, "record head");
    /* Exact comparison is right here: these are inputs, which must come back with the very values
       the host stored. */
    CHECK(record->KdMin == 1e-7 && record->KtMin == 1e6 && record->KtMax == 1e13, "bounds");
    CheckCurvesUnchanged(&host);
    CheckOneSiteProgress(progress);
}

/* With a finite Kt, fitted beside the rate constants. */
static void FitMasstransport(FARPROC proc) {
    OneSiteFit fit = (OneSiteFit)(void (*)(void))proc;
    HostCurves host;
    FittingParametersModel *record = OneSiteRecord(&host, 2e7);
    FittingProcessVisualizationModel *progress = OneSiteProgress();
    /* Releases Kt, which OneSiteRecord fixed, and starts it 25 % above the 2e7 behind the data.
       The check below accepts 1.8e7 to 2.2e7, so the starting value itself would fail. */
    record->KtFixed = 0;
    record->Kt = 2.5e7;
    fit(record, 1e-10, kMaxIterations, progress);
    printf("  Ka %.6g Kd %.6g Rmax %.6g Kt %.6g (KtError %.3g)\n", record->Ka, record->Kd,
           record->Rmax, record->Kt, record->KtError);
    CHECK(Near(record->Ka, 1e5, 0.05), "Ka %.9g", record->Ka);
    CHECK(Near(record->Kd, 1e-3, 0.05), "Kd %.9g", record->Kd);
    CHECK(Near(record->Rmax, 80.0, 0.05), "Rmax %.9g", record->Rmax);
    CHECK(Near(record->Kt, 2e7, 0.1), "Kt %.9g", record->Kt);
    CheckErrorField("KtError", record->KtError);
    CheckErrorField("KaError", record->KaError);
    CheckCurvesUnchanged(&host);
    CheckOneSiteProgress(progress);
}

/* The association runs into a plateau, so that the level from which each
 * dissociation starts is flat; only Kd and the bulk offsets are fitted. */
static void FitDissociation(FARPROC proc) {
    OneSiteFit fit = (OneSiteFit)(void (*)(void))proc;
    HostCurves host;
    FittingParametersModel *record = OneSiteRecord(&host, HUGE_VAL);
    FittingProcessVisualizationModel *progress = OneSiteProgress();
    int c;
    /* Replaces the points made by OneSiteRecord with ones at ten times the concentration. For
       one-to-one binding the lowest curve then approaches its plateau at 1e5 * 5e-7 + 1e-3 = 0.051
       per unit of time, and exp(-0.051 * 300) is about 2e-7. At the original 5e-8 the rate is
       0.006 and about 17 % of the approach would remain. */
    for (c = 0; c < kCurves; ++c) {
        /* The count must stay the one used in OneSiteRecord, since the point buffers and their
           copies were sized by it. */
        KinfitSgSampling sampling = {321, -20.0, 2.0, 0.0, 0u};
        KinfitSgOneSite(host.points[c], &sampling, 0.0, 300.0, kOneSiteConcentrations[c] * 10.0,
                        1e5, 1e-3, 80.0, HUGE_VAL, 0.0, kBulks[c]);
        /* Remember has already copied the earlier points; without this refresh
           CheckCurvesUnchanged would report the host's own change as a write by the library. */
        memcpy(host.pointCopies[c], host.points[c], sizeof(CurvePoint) * (size_t)sampling.count);
    }
    record->Kd = 1.3e-3;
    fit(record, 1e-10, kMaxIterations, progress);
    printf("  Kd %.6g Bulk %.6g %.6g %.6g (KdError %.3g)\n", record->Kd, record->Curves[0].Bulk,
           record->Curves[1].Bulk, record->Curves[2].Bulk, record->KdError);
    CHECK(Near(record->Kd, 1e-3, 0.02), "Kd %.9g", record->Kd);
    /* An absolute tolerance treats the three offsets alike; a relative one would be four times
       tighter for -0.5 than for 2.0. */
    for (c = 0; c < kCurves; ++c)
        CHECK(fabs(record->Curves[c].Bulk - kBulks[c]) < 0.3, "Bulk %d %.9g", c,
              record->Curves[c].Bulk);
    CheckErrorField("KdError", record->KdError);
    CheckErrorField("BulkError", record->Curves[1].BulkError);
    CheckCurvesUnchanged(&host);
    CheckOneSiteProgress(progress);
}

/* This export takes no progress structure, so the checks cover the record, the curves and the
   guards alone. */
static void FitBiExponential(FARPROC proc) {
    BiExponentialFit fit = (BiExponentialFit)(void (*)(void))proc;
    HostCurves host;
    FittingBiExponentialModelParameters *record = TakeOdd(sizeof *record);
    int c;
    host.curves = TakeOdd(sizeof(FittingCurveModel) * kCurves);
    for (c = 0; c < kCurves; ++c) {
        /* The curves have 60, 70 and 80 points, so a fit that used one curve's length for another
           would be exposed. */
        KinfitSgSampling sampling = {60 + 10 * c, 0.0, 1.0, 0.0, 0u};
        host.counts[c] = sampling.count;
        /* host is an uninitialised local, so the value to compare with must be set even though the
           curve's own Concentration is already 0 from TakeOdd. */
        host.concentrations[c] = 0.0;
        host.points[c] = TakeOdd(sizeof(CurvePoint) * (size_t)sampling.count);
        KinfitSgBiExponential(host.points[c], &sampling, 5.0, 100.0, 60.0, 0.2, 0.02);
        host.curves[c].PointCount = sampling.count;
        host.curves[c].Points = host.points[c];
    }
    Remember(&host);
    record->CurveCount = kCurves;
    record->Curves = host.curves;
    record->AssociationStart = 0.0;
    record->DissociationStart = 59.0;
    record->StartResponse = 4.0;
    record->PlateauResponse = 90.0;
    record->FirstPercent = 50.0;
    /* K1 starts above K2, as in the data. In a sum of two exponentials the terms can trade places,
       with FirstPercent becoming 40 instead of 60, and the checks below expect this order. */
    record->K1 = 0.1;
    record->K2 = 0.01;
    record->StartResponseLimit = 1e9;
    fit(record, 1e-10, kMaxIterations);
    printf("  K1 %.6g K2 %.6g P %.6g R0 %.6g Rinf %.6g residual %.3g\n", record->K1, record->K2,
           record->FirstPercent, record->StartResponse, record->PlateauResponse,
           record->ResidualError);
    CHECK(Near(record->K1, 0.2, 1e-3), "K1 %.9g", record->K1);
    CHECK(Near(record->K2, 0.02, 1e-3), "K2 %.9g", record->K2);
    CHECK(Near(record->FirstPercent, 60.0, 1e-3), "FirstPercent %.9g", record->FirstPercent);
    CHECK(Near(record->StartResponse, 5.0, 1e-3), "StartResponse %.9g", record->StartResponse);
    CHECK(Near(record->PlateauResponse, 100.0, 1e-3), "PlateauResponse %.9g",
          record->PlateauResponse);
    /* A NaN residual fails too, because the comparison with it is false. */
    CHECK(record->ResidualError < 1e-3, "ResidualError %g", record->ResidualError);
    CHECK(record->StartResponseLimit == 1e9 && record->StartResponseFixed == 0, "inputs");
    CheckCurvesUnchanged(&host);
}

static const double kHeteroConcentrations[kCurves] = {5e-7, 1e-6, 2e-6};

static void FitHeterogenous(FARPROC proc) {
    HeterogenousFit fit = (HeterogenousFit)(void (*)(void))proc;
    HostCurves host;
    HeterogenousFittingModelParameters *record = TakeOdd(sizeof *record);
    HeterogenousFittingProcessVizualizationModel *progress = TakeOdd(sizeof *progress);
    float *arrays[8];
    int c, i;
    host.curves = TakeOdd(sizeof(FittingCurveModel) * kCurves);
    for (c = 0; c < kCurves; ++c) {
        KinfitSgSampling sampling = {421, -20.0, 2.0, 0.0, 0u};
        FittingCurveModel *curve = &host.curves[c];
        host.counts[c] = sampling.count;
        host.concentrations[c] = kHeteroConcentrations[c];
        host.points[c] = TakeOdd(sizeof(CurvePoint) * (size_t)sampling.count);
        /* The values 1e5, 1e-2, 2e4, 1e-3 and 100 are those the checks after the fit expect back;
           change them together. */
        KinfitSgHeterogenous(host.points[c], &sampling, 0.0, 400.0, kHeteroConcentrations[c], 1e5,
                             1e-2, 2e4, 1e-3, 100.0, 0.5, 0.0, kBulks[c]);
        curve->PointCount = sampling.count;
        curve->Points = host.points[c];
        curve->Concentration = kHeteroConcentrations[c];
        curve->ShiftFixed = 1;
        curve->Rmax = 100.0;
    }
    Remember(&host);
    record->CurveCount = kCurves;
    record->Curves = host.curves;
    record->AssociationStart = 0.0;
    record->DissociationStart = 400.0;
    record->RmaxGlobal = 1;
    /* Each of the four rate constants starts 10 % off, twice the 5 % tolerance of its check. */
    record->Ka1 = 1.1e5;
    record->Kd1 = 1.1e-2;
    record->Ka2 = 1.8e4;
    record->Kd2 = 1.1e-3;
    record->Rmax = 95.0;
    record->Kd1Min = 1e-7;
    record->Kd2Min = 1e-7;
    /* Equals the fraction used to generate the data; the fit must leave it untouched. */
    record->Fraction = 0.5;
    memset(record->Reserved1, 0x5A, sizeof record->Reserved1);
    progress->Kd1History = History(kSnapshots);
    progress->Ka1History = History(kSnapshots);
    progress->Kd2History = History(kSnapshots);
    progress->Ka2History = History(kSnapshots);
    progress->RmaxHistory = History(kSnapshots);
    progress->CurveRmaxHistory = History(kSnapshots * kCurves);
    progress->CurveBulkHistory = History(kSnapshots * kCurves);
    progress->CurveShiftHistory = History(kSnapshots * kCurves);
    fit(record, 1e-10, kMaxIterations, progress);
    printf("  Ka1 %.6g Kd1 %.6g Ka2 %.6g Kd2 %.6g Rmax %.6g (Kd1Error %.3g)\n", record->Ka1,
           record->Kd1, record->Ka2, record->Kd2, record->Rmax, record->Kd1Error);
    CHECK(Near(record->Ka1, 1e5, 0.05), "Ka1 %.9g", record->Ka1);
    CHECK(Near(record->Kd1, 1e-2, 0.05), "Kd1 %.9g", record->Kd1);
    CHECK(Near(record->Ka2, 2e4, 0.05), "Ka2 %.9g", record->Ka2);
    CHECK(Near(record->Kd2, 1e-3, 0.05), "Kd2 %.9g", record->Kd2);
    CHECK(Near(record->Rmax, 100.0, 0.05), "Rmax %.9g", record->Rmax);
    CheckErrorField("Ka1Error", record->Ka1Error);
    CheckErrorField("Kd2Error", record->Kd2Error);
    CheckErrorField("RmaxError", record->RmaxError);
    CheckErrorField("BulkError", record->Curves[2].BulkError);
    CHECK(record->Fraction == 0.5 && record->Kd1Min == 1e-7, "inputs");
    for (i = 0; i < 8; ++i) CHECK(record->Reserved1[i] == 0x5A, "Reserved1[%d] written", i);
    CheckCurvesUnchanged(&host);
    CHECK(progress->SnapshotCount >= 1 && progress->SnapshotCount <= kSnapshots, "SnapshotCount %d",
          (int)progress->SnapshotCount);
    /* The five record-level histories come first because the guard test below picks its index by i
       < 5. */
    arrays[0] = progress->Kd1History;
    arrays[1] = progress->Ka1History;
    arrays[2] = progress->Kd2History;
    arrays[3] = progress->Ka2History;
    arrays[4] = progress->RmaxHistory;
    arrays[5] = progress->CurveRmaxHistory;
    arrays[6] = progress->CurveBulkHistory;
    arrays[7] = progress->CurveShiftHistory;
    for (i = 0; i < 8; ++i) {
        CHECK(Finite((double)arrays[i][0]), "history %d starts with %g", i, (double)arrays[i][0]);
        CHECK(arrays[i][i < 5 ? kSnapshots : kSnapshots * kCurves] == kGuardFloat,
              "history %d written past its end", i);
        free(arrays[i]);
    }
}

/* ------------------------------------------------------------------------ */

typedef struct Export {
    const char *name;
    void (*run)(FARPROC);
} Export;

/* Gives main the export names to resolve and the fit to run for each. A function added to the
   build needs an entry here, or main reports it as having no fit. */
static const Export kExports[] = {
    {"FittingOfStandardModel", FitStandard},
    {"FittingOfMasstransportModel", FitMasstransport},
    {"FittingOfDissociationModel", FitDissociation},
    {"FittingOfBiExponentialModel", FitBiExponential},
    {"FittingOfHeterogenousAnalyteModel", FitHeterogenous},
};

#define KINFIT_NAME_OF(name) #name,
/* Each name brings its own comma, so the closing NULL is valid after any number of names,
   including none. The loops over this array stop at that NULL. */
static const char *const kBuilt[] = {KINFIT_FOR_EACH_BUILT_EXPORT(KINFIT_NAME_OF) NULL};

static int IsBuilt(const char *name) {
    size_t i;
    for (i = 0; kBuilt[i] != NULL; ++i)
        if (strcmp(kBuilt[i], name) == 0) return 1;
    return 0;
}

int main(void) {
    HMODULE library = LoadLibraryA("kinfit.dll");
    size_t i;
    int ran = 0, skipped = 0;
    if (library == NULL) {
        printf("LoadLibraryA(\"kinfit.dll\") failed: error %lu\n", GetLastError());
        return 1;
    }
    /* Goes through the build's list to find exports that have no fit here; the next loop goes
       through the fits and would pass over them silently. */
    for (i = 0; kBuilt[i] != NULL; ++i) {
        size_t k;
        int known = 0;
        for (k = 0; k < sizeof kExports / sizeof kExports[0]; ++k)
            known |= strcmp(kExports[k].name, kBuilt[i]) == 0;
        CHECK(known, "%s is built but this host has no fit for it", kBuilt[i]);
    }
    for (i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
        const Export *e = &kExports[i];
        FARPROC proc = GetProcAddress(library, e->name);
        const int built = IsBuilt(e->name);
        /* Build list and DLL must agree. Neither having the function is a skip; listed but
           unresolved is a failure with nothing to run; resolved but unlisted is a failure, yet the
           fit still runs. */
        if (proc == NULL) {
            CHECK(!built, "%s is defined in this build but does not resolve", e->name);
            if (!built) {
                printf("skip %s: not in this build\n", e->name);
                ++skipped;
            }
            continue;
        }
        CHECK(built, "%s resolves but the build does not list it", e->name);
        printf("fit %s\n", e->name);
        /* The order is fixed: the reset gives the fit a fresh arena, and the guards are read
           before the next reset overwrites them. */
        ArenaReset();
        e->run(proc);
        CheckGuards();
        ++ran;
    }
    /* The load-time entry point and the runtime stay private. */
    CHECK(GetProcAddress(library, "DllMain") == NULL, "DllMain is exported");
    CHECK(GetProcAddress(library, "malloc") == NULL, "malloc is exported");
    /* The call can stand inside CHECK because, unlike assert, this macro does not vanish when
       NDEBUG is defined. */
    CHECK(FreeLibrary(library), "FreeLibrary failed");
    printf("%d fitted, %d skipped, %d failed checks\n", ran, skipped, failures);
    /* A run in which every export was skipped also counts as a failure, so a DLL without any
       fitting function cannot pass. */
    return failures == 0 && ran > 0 ? 0 : 1;
}
