/*
 * Exports the standard one-site fit; the record goes on by reference, so the fit works on the
 * caller's own memory.
 */
#include "exports/shell.h"
#include "onesite/standard_fitting.h"

extern "C" KINFIT_API void FittingOfStandardModel(FittingParametersModel *record, double tolerance,
                                                  int32_t maxIterations,
                                                  FittingProcessVisualizationModel *progress) {
    kinfit::RunFit<kinfit::StandardFitting>(record, tolerance, maxIterations, progress);
}
