/*
 * Exports the mass transport fit; it shares its record and progress types with the dissociation
 * and standard exports, and only the class differs.
 */
#include "exports/shell.h"
#include "onesite/masstransport_fitting.h"

extern "C" KINFIT_API void FittingOfMasstransportModel(FittingParametersModel *record,
                                                       double tolerance, int32_t maxIterations,
                                                       FittingProcessVisualizationModel *progress) {
    kinfit::RunFit<kinfit::MasstransportFitting>(record, tolerance, maxIterations, progress);
}
