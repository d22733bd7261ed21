#include "biexponential/association_biexponential_fitting.h"
#include "exports/shell.h"

extern "C" KINFIT_API void FittingOfBiExponentialModel(FittingBiExponentialModelParameters *record,
                                                       double tolerance, int32_t maxIterations) {
    // This model reports no progress; its driver gets a zeroed record of
    // its own.
    FittingProcessVisualizationModel progress{};
    kinfit::RunFit<kinfit::AssociationBiExponentialFitting>(record, tolerance, maxIterations,
                                                            &progress);
}
