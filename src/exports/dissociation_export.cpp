/*
 * Exports the dissociation fit under a C name; RunFit dereferences both record and progress, so
 * the caller must pass neither as null.
 */
#include "exports/shell.h"
#include "onesite/dissociation_fitting.h"

extern "C" KINFIT_API void FittingOfDissociationModel(FittingParametersModel *record,
                                                      double tolerance, int32_t maxIterations,
                                                      FittingProcessVisualizationModel *progress) {
    kinfit::RunFit<kinfit::DissociationFitting>(record, tolerance, maxIterations, progress);
}
