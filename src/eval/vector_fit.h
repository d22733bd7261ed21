// The fit of a model of the vector record kind, for KinfitEvalFit.
#ifndef KINFIT_EVAL_VECTOR_FIT_H
#define KINFIT_EVAL_VECTOR_FIT_H

#include <cstdint>

#include "engine/fitting_base.h"
#include "kinfit_eval.h"

namespace kinfit::eval {

bool IsVectorModel(int32_t model);
FitOutcome RunVectorFit(int32_t model, KinfitEvalVectorFit &fit, double tolerance,
                        int32_t maxIterations);

}  // namespace kinfit::eval

#endif
