// Which models this build contains and the sizes of their parameter
// vectors, read from the model classes themselves; and the level estimate
// every fit makes before its first iteration.
#include "biexponential/association_biexponential_fitting.h"
#include "engine/curve_lookup.h"
#include "kinfit_eval.h"

namespace {

template <class Model>
int32_t Globals() {
    Model model;
    return model.GlobalParameterCount();
}

template <class Model>
int32_t Locals() {
    Model model;
    return model.LocalParameterCount();
}

}  // namespace

extern "C" KINFIT_EVAL_API int32_t KinfitEvalGlobalParameterCount(int32_t model) {
    switch (model) {
        case KINFIT_EVAL_BIEXPONENTIAL:
            return Globals<kinfit::AssociationBiExponentialFitting>();
        default:
            return -1;
    }
}

extern "C" KINFIT_EVAL_API int32_t KinfitEvalLocalParameterCount(int32_t model) {
    switch (model) {
        case KINFIT_EVAL_BIEXPONENTIAL:
            return Locals<kinfit::AssociationBiExponentialFitting>();
        default:
            return -1;
    }
}

extern "C" KINFIT_EVAL_API double KinfitEvalDissociationLevel(const FittingCurveModel *curve,
                                                              double associationStart,
                                                              double dissociationStart) {
    return kinfit::EstimateDissociationLevel(*curve, associationStart, dissociationStart);
}
