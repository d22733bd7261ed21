/* A host program in C: reads the bundled sensorgrams, fits them through the
 * library's public header and prints the fitted values.
 *
 *   kinfit_example [DATA_DIR]
 *
 * First a concentration series with the standard one-site model (shared
 * rate constants and capacity, a time shift and a bulk offset per curve),
 * then a single curve with the bi-exponential association model, then a
 * series with the heterogeneous-analyte model.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kinfit.h"

#ifndef KINFIT_EXAMPLE_DATA_DIR
/* Used when the build defines no directory of its own. The path is relative, so it resolves
   against the working directory of the process; the first program argument takes its place. */
#define KINFIT_EXAMPLE_DATA_DIR "data"
#endif

/* Reads "time<TAB>response" lines (lines starting with # are comments) into
 * a newly allocated point array; returns the count, or -1 on failure. */
static int read_points(const char *path, CurvePoint **out) {
    FILE *file = fopen(path, "r");
    char line[256];
    int count = 0, capacity = 64;
    CurvePoint *points;
    if (file == NULL) return -1;
    points = malloc(sizeof *points * (size_t)capacity);
    /* A failed malloc skips the loop through this test instead of returning early, so every path
       after a successful fopen reaches the one fclose below. */
    while (points != NULL && fgets(line, sizeof line, file) != NULL) {
        float t, y;
        /* Extra columns after the first two numbers are ignored, and blank or non-numeric lines
           are skipped without failing the read. */
        if (line[0] == '#' || sscanf(line, "%f %f", &t, &y) != 2) continue;
        if (count == capacity) {
            /* The array doubles when full, 64 to 128 to 256 points. The result goes to its own
               variable because a failed realloc leaves the old block allocated; the loop then
               stops and the points read so far are kept. */
            CurvePoint *grown = realloc(points, sizeof *points * (size_t)(capacity *= 2));
            if (grown == NULL) break;
            points = grown;
        }
        points[count].Time = t;
        points[count].Response = y;
        ++count;
    }
    fclose(file);
    /* A file without a single data line counts as a failure, so a caller that gets a count has at
       least one point. Here free also accepts the null pointer of a failed malloc. */
    if (points == NULL || count == 0) {
        free(points);
        return -1;
    }
    *out = points;
    /* Ownership of the array passes to the caller, who must free it. On failure *out is left
       untouched. */
    return count;
}

/* One curve of a series: its concentration and its points. */
typedef struct SeriesCurve {
    /* Repeated on every input line of the curve; the last line read decides the value. */
    double concentration;
    /* Points in use and points allocated; count never exceeds capacity, and the array grows when
       the two are equal. */
    int count, capacity;
    CurvePoint *points;
} SeriesCurve;

/* An enum constant rather than a const int, because C requires an integer constant expression for
   the bounds of the static arrays sized with it. */
enum { MAX_CURVES = 16 };

/* Reads "curve<TAB>time<TAB>response<TAB>concentration" lines, curve indices
 * counting from 0, into `curves`; returns the number of curves, or -1. */
static int read_series(const char *path, SeriesCurve curves[MAX_CURVES]) {
    FILE *file = fopen(path, "r");
    char line[256];
    int count = 0, ok = 1;
    if (file == NULL) return -1;
    memset(curves, 0, sizeof(SeriesCurve) * MAX_CURVES);
    while (ok && fgets(line, sizeof line, file) != NULL) {
        int c;
        float t, y;
        double concentration;
        SeriesCurve *curve;
        if (line[0] == '#' || sscanf(line, "%d %f %f %lf", &c, &t, &y, &concentration) != 4)
            continue;
        /* An index outside 0 to 15 fails the whole read instead of dropping the line, since a fit
           on part of the series would look like a valid result. */
        if (c < 0 || c >= MAX_CURVES) {
            ok = 0;
            break;
        }
        curve = &curves[c];
        /* A zeroed slot has count and capacity both 0, so its first point also lands here: realloc
           of a null pointer allocates 256 points, and later growth doubles that to 512, 1024 and
           so on. */
        if (curve->count == curve->capacity) {
            int grown = curve->capacity > 0 ? 2 * curve->capacity : 256;
            CurvePoint *points = realloc(curve->points, sizeof *points * (size_t)grown);
            /* The old block stays in curve->points when realloc fails, so the caller can still
               free it. */
            if (points == NULL) {
                ok = 0;
                break;
            }
            curve->points = points;
            curve->capacity = grown;
        }
        curve->concentration = concentration;
        curve->points[curve->count].Time = t;
        curve->points[curve->count].Response = y;
        ++curve->count;
        /* The result is the highest index plus one, not the number of distinct curves: a file with
           only curves 0 and 3 returns 4, and slots 1 and 2 keep no points. Lines of different
           curves may be interleaved. */
        if (c + 1 > count) count = c + 1;
    }
    fclose(file);
    return ok && count > 0 ? count : -1;
}

/* Reads the series, lends its point arrays to the library's records, fits and prints. The return
   value, 0 or 1, reports only whether the data could be read. */
static int fit_standard(const char *dir) {
    /* Snapshots are iterations divided by five, rounded up: (200 + 4) / 5 = 40, while 201
       iterations would need 41. The same ITERATIONS is passed to the fit, so the history arrays
       grow with the limit. */
    enum { ITERATIONS = 200, SNAPSHOTS = (ITERATIONS + 4) / 5 };
    char path[1024];
    SeriesCurve series[MAX_CURVES];
    FittingCurveModel curves[MAX_CURVES];
    FittingParametersModel record;
    FittingProcessVisualizationModel progress;
    static float ka[SNAPSHOTS], kd[SNAPSHOTS], rmax[SNAPSHOTS], kt[SNAPSHOTS];
    /* Per-curve histories hold 40 · 16 = 640 values each, enough for the largest series
       read_series accepts. */
    static float curveRmax[SNAPSHOTS * MAX_CURVES], shift[SNAPSHOTS * MAX_CURVES],
        bulk[SNAPSHOTS * MAX_CURVES];
    int count, c;

    snprintf(path, sizeof path, "%s/standard_series.tsv", dir);
    count = read_series(path, series);
    if (count < 0) {
        fprintf(stderr, "kinfit_example: cannot read %s\n", path);
        for (c = 0; c < MAX_CURVES; ++c) free(series[c].points);
        return 1;
    }

    /* Zeroing leaves Shift and Bulk at 0 on entry to the fit. */
    memset(curves, 0, sizeof curves);
    for (c = 0; c < count; ++c) {
        curves[c].PointCount = series[c].count;
        /* Only the pointer is stored, so the series must not be freed before the fit has returned. */
        curves[c].Points = series[c].points;
        curves[c].Concentration = series[c].concentration; /* molar */
        curves[c].Rmax = 100.0;                            /* not fitted while RmaxGlobal is set */
    }
    memset(&record, 0, sizeof record);
    record.CurveCount = count;
    record.Curves = curves;
    record.AssociationStart = 61.0; /* seconds */
    record.DissociationStart = 361.0;
    record.RmaxGlobal = 1;
    record.Ka = 1e5; /* starting values */
    record.Kd = 1e-2;
    record.Rmax = 50.0;
    record.Kt = 1e8; /* not a parameter of this model */
    record.KdMin = 1e-7;
    record.KtMin = 1e7;
    record.KtMax = 1e12;

    memset(&progress, 0, sizeof progress);
    progress.KaHistory = ka;
    progress.KdHistory = kd;
    progress.RmaxHistory = rmax;
    progress.KtHistory = kt;
    progress.CurveRmaxHistory = curveRmax;
    progress.CurveShiftHistory = shift;
    progress.CurveBulkHistory = bulk;

    /* The fitted values replace the starting values in record and curves, which is why everything
       below prints from those same structures. */
    FittingOfStandardModel(&record, 1e-3, ITERATIONS, &progress);

    printf("Standard one-site fit of %s (%d curves)\n", path, count);
    printf("  %-18s %14s %14s\n", "parameter", "value", "std. error");
    printf("  %-18s %14.6g %14.3g\n", "Ka (1/(M s))", record.Ka, record.KaError);
    printf("  %-18s %14.6g %14.3g\n", "Kd (1/s)", record.Kd, record.KdError);
    /* Derived from the two fitted rates, with no error of its own, so an empty string fills that
       column. The starting values would give 1e-2 / 1e5 = 1e-7 M. */
    printf("  %-18s %14.6g %14s\n", "KD = Kd/Ka (M)", record.Kd / record.Ka, "");
    printf("  %-18s %14.6g %14.3g\n", "Rmax (RU)", record.Rmax, record.RmaxError);
    printf("  %-14s %12s %12s %12s %12s\n", "concentration", "shift (s)", "error", "bulk (RU)",
           "error");
    for (c = 0; c < count; ++c)
        printf("  %-14.4g %12.4g %12.3g %12.4g %12.3g\n", curves[c].Concentration, curves[c].Shift,
               curves[c].ShiftError, curves[c].Bulk, curves[c].BulkError);
    printf("  %d progress snapshots\n\n", progress.SnapshotCount);

    /* Covers all 16 slots, not just count; unused ones hold null, which free ignores. */
    for (c = 0; c < MAX_CURVES; ++c) free(series[c].points);
    return 0;
}

/* Fits one curve without progress records or error estimates, so only values are printed. */
static int fit_biexponential(const char *dir) {
    char path[1024];
    CurvePoint *points = NULL;
    FittingCurveModel curve;
    FittingBiExponentialModelParameters record;
    int count;

    snprintf(path, sizeof path, "%s/biexponential.tsv", dir);
    count = read_points(path, &points);
    /* Nothing to free here: read_points releases its own array on failure. */
    if (count < 0) {
        fprintf(stderr, "kinfit_example: cannot read %s\n", path);
        return 1;
    }
    memset(&curve, 0, sizeof curve);
    curve.PointCount = count;
    curve.Points = points;

    memset(&record, 0, sizeof record);
    record.CurveCount = 1;
    record.Curves = &curve;
    record.AssociationStart = 0.0;
    record.DissociationStart = 300.0;
    record.StartResponse = 0.0; /* starting values */
    record.PlateauResponse = 100.0;
    /* A percentage from 0 to 100, unlike the Fraction of the heterogeneous model, which runs from
       0 to 1. */
    record.FirstPercent = 50.0;
    /* The two rates start a factor of 100 apart, with half-times of about 7 s and 693 s. Equal
       rates would make the two exponentials indistinguishable. */
    record.K1 = 0.1;
    record.K2 = 0.001;
    record.StartResponseLimit = 50.0;

    FittingOfBiExponentialModel(&record, 1e-9, 500);

    printf("Bi-exponential association fit of %s (%d points)\n", path, count);
    printf("  %-18s %14s\n", "parameter", "value");
    printf("  %-18s %14.6g\n", "StartResponse", record.StartResponse);
    printf("  %-18s %14.6g\n", "PlateauResponse", record.PlateauResponse);
    printf("  %-18s %14.6g\n", "FirstPercent", record.FirstPercent);
    printf("  %-18s %14.6g\n", "K1", record.K1);
    printf("  %-18s %14.6g\n", "K2", record.K2);
    printf("  %-18s %14.6g\n", "ResidualError", record.ResidualError);
    free(points);
    return 0;
}

static int fit_heterogeneous(const char *dir) {
    /* The limits here are separate from those of the standard fit: (300 + 4) / 5 = 60 snapshots
       and at most 8 curves, so each per-curve history holds 480 values. */
    enum { kMaxCurves = 8, kMaxIterations = 300, kSnapshots = (kMaxIterations + 4) / 5 };
    char path[1024];
    SeriesCurve series[MAX_CURVES];
    FittingCurveModel curves[kMaxCurves];
    HeterogenousFittingModelParameters record;
    HeterogenousFittingProcessVizualizationModel progress;
    /* Room for every snapshot: one value per snapshot, or one per snapshot
     * and curve. */
    static float kd1[kSnapshots], ka1[kSnapshots], kd2[kSnapshots], ka2[kSnapshots],
        rmax[kSnapshots];
    static float curve_rmax[kSnapshots * kMaxCurves], curve_bulk[kSnapshots * kMaxCurves],
        curve_shift[kSnapshots * kMaxCurves];
    int count, i;

    snprintf(path, sizeof path, "%s/heterogeneous.tsv", dir);
    count = read_series(path, series);
    /* read_series accepts up to 16 curves but the arrays here hold 8, so a longer series is
       refused before anything is copied, with the same message as an unreadable file. */
    if (count < 0 || count > kMaxCurves) {
        fprintf(stderr, "kinfit_example: cannot read %s\n", path);
        for (i = 0; i < MAX_CURVES; ++i) free(series[i].points);
        return 1;
    }

    memset(curves, 0, sizeof curves);
    for (i = 0; i < count; ++i) {
        curves[i].PointCount = series[i].count;
        curves[i].Points = series[i].points;
        curves[i].Concentration = series[i].concentration;
    }

    memset(&record, 0, sizeof record);
    record.CurveCount = count;
    record.Curves = curves;
    record.AssociationStart = 31.0;
    record.DissociationStart = 331.0;
    record.RmaxGlobal = 1; /* one capacity shared by all curves */
    record.Ka1 = 1.5e6;    /* starting values */
    record.Kd1 = 3e-3;
    record.Ka2 = 1.5e4;
    record.Kd2 = 2e-3;
    record.Rmax = 60.0;
    record.Fraction = 0.7; /* share of component 1, not fitted */

    memset(&progress, 0, sizeof progress);
    progress.Kd1History = kd1;
    progress.Ka1History = ka1;
    progress.Kd2History = kd2;
    progress.Ka2History = ka2;
    progress.RmaxHistory = rmax;
    progress.CurveRmaxHistory = curve_rmax;
    progress.CurveBulkHistory = curve_bulk;
    progress.CurveShiftHistory = curve_shift;

    FittingOfHeterogenousAnalyteModel(&record, 1e-9, kMaxIterations, &progress);

    printf("\nHeterogeneous-analyte fit of %s (%d curves, %d snapshots)\n", path, count,
           progress.SnapshotCount);
    printf("  %-18s %14s %14s\n", "parameter", "value", "error");
    printf("  %-18s %14.6g %14.3g\n", "Ka1", record.Ka1, record.Ka1Error);
    printf("  %-18s %14.6g %14.3g\n", "Kd1", record.Kd1, record.Kd1Error);
    printf("  %-18s %14.6g %14.3g\n", "Ka2", record.Ka2, record.Ka2Error);
    printf("  %-18s %14.6g %14.3g\n", "Kd2", record.Kd2, record.Kd2Error);
    printf("  %-18s %14.6g %14.3g\n", "Rmax", record.Rmax, record.RmaxError);
    for (i = 0; i < count; ++i) {
        char name[32];
        /* A label such as "Bulk at 1.25e-08 M" is 18 characters long and just fills the first
           column. */
        snprintf(name, sizeof name, "Bulk at %.3g M", curves[i].Concentration);
        printf("  %-18s %14.6g %14.3g\n", name, curves[i].Bulk, curves[i].BulkError);
    }
    for (i = 0; i < count; ++i) free(series[i].points);
    return 0;
}

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : KINFIT_EXAMPLE_DATA_DIR;
    int failed = fit_standard(dir);
    /* The call stands left of the || so that it runs even after an earlier failure; the other way
       round, short-circuiting would skip it. The exit status is 1 if any of the three failed. */
    failed = fit_biexponential(dir) || failed;
    failed = fit_heterogeneous(dir) || failed;
    return failed;
}
