/* The public header compiled as C: every record and declaration is valid C,
 * and the bi-exponential export fits a small curve through the shared
 * library. */
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "kinfit.h"

/* Samples a rising two-exponential curve with known constants, fits it from deliberately wrong
   guesses, and returns 1 unless the record, updated in place, lands near those constants. */
int main(void) {
    CurvePoint points[60];
    FittingCurveModel curve;
    FittingBiExponentialModelParameters record;
    int i;

    /* The response starts at 5 and rises towards 100, with 60 percent of the rise at rate 0.2 and
       the rest at 0.02. */
    for (i = 0; i < 60; ++i) {
        double t = (double)i;
        points[i].Time = (float)t;
        points[i].Response =
            (float)(5.0 + 95.0 * (0.6 * (1.0 - exp(-0.2 * t)) + 0.4 * (1.0 - exp(-0.02 * t))));
    }
    memset(&curve, 0, sizeof curve);
    curve.PointCount = 60;
    curve.Points = points;

    memset(&record, 0, sizeof record);
    record.CurveCount = 1;
    record.Curves = &curve;
    record.AssociationStart = 0.0;
    record.DissociationStart = 59.0;
    /* Starting guesses: the true values are 5, 100, 60, 0.2 and 0.02. */
    record.StartResponse = 4.0;
    record.PlateauResponse = 90.0;
    record.FirstPercent = 50.0;
    record.K1 = 0.1;
    record.K2 = 0.01;
    record.StartResponseLimit = 1e9;

    FittingOfBiExponentialModel(&record, 1e-10, 200);

    printf("K1 %.6g K2 %.6g P %.6g R0 %.6g Rinf %.6g residual %.3g\n", record.K1, record.K2,
           record.FirstPercent, record.StartResponse, record.PlateauResponse, record.ResidualError);
    /* Both rates may be off by 0.5 percent. The negated comparison makes a NaN residual fail too. */
    if (fabs(record.K1 - 0.2) > 1e-3 || fabs(record.K2 - 0.02) > 1e-4 ||
        fabs(record.FirstPercent - 60.0) > 0.1 || !(record.ResidualError < 1e-3)) {
        fprintf(stderr, "bi-exponential fit through the C header did not recover the curve\n");
        return 1;
    }
    return 0;
}
