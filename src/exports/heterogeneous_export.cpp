/*
 * Exports the two-component fit with C linkage, using record and progress types of its own whose
 * layouts differ from FittingParametersModel's family.
 */
#include "exports/shell.h"
#include "heterogeneous/heterogenous_analyte_fitting.h"

extern "C" KINFIT_API void FittingOfHeterogenousAnalyteModel(
    HeterogenousFittingModelParameters *record, double tolerance, int32_t maxIterations,
    HeterogenousFittingProcessVizualizationModel *progress) {
    kinfit::RunFit<kinfit::HeterogenousAnalyteFitting>(record, tolerance, maxIterations, progress);
}
