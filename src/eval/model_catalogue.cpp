// Which models this build contains and the sizes of their parameter
// vectors, read from the model classes themselves; and the level estimate
// every fit makes before its first iteration.
#include "biexponential/association_biexponential_fitting.h"
#include "engine/curve_lookup.h"
#include "heterogeneous/heterogenous_analyte_fitting.h"
#include "kinfit_eval.h"
#include "onesite/dissociation_fitting.h"
#include "onesite/masstransport_fitting.h"
#include "onesite/standard_fitting.h"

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
        case KINFIT_EVAL_STANDARD:
            return Globals<kinfit::StandardFitting>();
        case KINFIT_EVAL_MASSTRANSPORT:
            return Globals<kinfit::MasstransportFitting>();
        case KINFIT_EVAL_DISSOCIATION:
            return Globals<kinfit::DissociationFitting>();
        case KINFIT_EVAL_BIEXPONENTIAL:
            return Globals<kinfit::AssociationBiExponentialFitting>();
        case KINFIT_EVAL_HETEROGENEOUS:
            return Globals<kinfit::HeterogenousAnalyteFitting>();
        default:
            return -1;
    }
}

extern "C" KINFIT_EVAL_API int32_t KinfitEvalLocalParameterCount(int32_t model) {
    switch (model) {
        case KINFIT_EVAL_STANDARD:
            return Locals<kinfit::StandardFitting>();
        case KINFIT_EVAL_MASSTRANSPORT:
            return Locals<kinfit::MasstransportFitting>();
        case KINFIT_EVAL_DISSOCIATION:
            return Locals<kinfit::DissociationFitting>();
        case KINFIT_EVAL_BIEXPONENTIAL:
            return Locals<kinfit::AssociationBiExponentialFitting>();
        case KINFIT_EVAL_HETEROGENEOUS:
            return Locals<kinfit::HeterogenousAnalyteFitting>();
        default:
            return -1;
    }
}

extern "C" KINFIT_EVAL_API double KinfitEvalDissociationLevel(const FittingCurveModel *curve,
                                                              double associationStart,
                                                              double dissociationStart) {
    return kinfit::EstimateDissociationLevel(*curve, associationStart, dissociationStart);
}
