/* A host program in C: reads a bundled sensorgram, fits it through the
 * library's public header and prints the fitted values.
 *
 *   kinfit_example [DATA_DIR]
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kinfit.h"

#ifndef KINFIT_EXAMPLE_DATA_DIR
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
    while (points != NULL && fgets(line, sizeof line, file) != NULL) {
        float t, y;
        if (line[0] == '#' || sscanf(line, "%f %f", &t, &y) != 2) continue;
        if (count == capacity) {
            CurvePoint *grown = realloc(points, sizeof *points * (size_t)(capacity *= 2));
            if (grown == NULL) break;
            points = grown;
        }
        points[count].Time = t;
        points[count].Response = y;
        ++count;
    }
    fclose(file);
    if (points == NULL || count == 0) {
        free(points);
        return -1;
    }
    *out = points;
    return count;
}

static int fit_biexponential(const char *dir) {
    char path[1024];
    CurvePoint *points = NULL;
    FittingCurveModel curve;
    FittingBiExponentialModelParameters record;
    int count;

    snprintf(path, sizeof path, "%s/biexponential.tsv", dir);
    count = read_points(path, &points);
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
    record.FirstPercent = 50.0;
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

int main(int argc, char **argv) {
    const char *dir = argc > 1 ? argv[1] : KINFIT_EXAMPLE_DATA_DIR;
    return fit_biexponential(dir);
}
