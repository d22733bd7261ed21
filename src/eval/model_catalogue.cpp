// The registry as this library publishes it: which models this build
// contains, their descriptions and the sizes of their parameter vectors;
// and the level estimate every fit makes before its first iteration.
#include "engine/curve_lookup.h"
#include "kinfit_eval.h"
#include "registry/registry.h"

namespace {

// Null passes through, so a lookup that finds nothing reaches the host as null. Otherwise the
// pointer leads into the registry's own entry, not to a copy, and the host must not free it.
const KinfitEvalModelInfo *Info(const kinfit::registry::Entry *entry) {
    return entry != nullptr ? &entry->info : nullptr;
}

}  // namespace

extern "C" KINFIT_EVAL_API int32_t KinfitEvalModelCount(void) {
    return kinfit::registry::ModelCount();
}

// Takes a position in the registry, where KinfitEvalModelById takes a model's id.
extern "C" KINFIT_EVAL_API const KinfitEvalModelInfo *KinfitEvalModelAt(int32_t index) {
    return Info(kinfit::registry::EntryAt(index));
}

extern "C" KINFIT_EVAL_API const KinfitEvalModelInfo *KinfitEvalModelById(int32_t model) {
    return Info(kinfit::registry::FindEntry(model));
}

// An unknown id gives -1, which keeps it apart from a model that has 0 such parameters.
extern "C" KINFIT_EVAL_API int32_t KinfitEvalGlobalParameterCount(int32_t model) {
    const KinfitEvalModelInfo *info = KinfitEvalModelById(model);
    return info != nullptr ? info->GlobalCount : -1;
}

extern "C" KINFIT_EVAL_API int32_t KinfitEvalLocalParameterCount(int32_t model) {
    const KinfitEvalModelInfo *info = KinfitEvalModelById(model);
    return info != nullptr ? info->LocalCount : -1;
}

// The curve is dereferenced unchecked, so it must not be null.
extern "C" KINFIT_EVAL_API double KinfitEvalDissociationLevel(const FittingCurveModel *curve,
                                                              double associationStart,
                                                              double dissociationStart) {
    return kinfit::EstimateDissociationLevel(*curve, associationStart, dissociationStart);
}

// Writes levels[0] to levels[count - 1], one per curve in the order of `curves`; the caller
// provides that room.
extern "C" KINFIT_EVAL_API int32_t KinfitEvalDissociationLevels(const FittingCurveModel *curves,
                                                                int32_t count,
                                                                double associationStart,
                                                                double dissociationStart,
                                                                double *levels) {
    for (int32_t c = 0; c < count; ++c)
        levels[c] =
            kinfit::EstimateDissociationLevel(curves[c], associationStart, dissociationStart);
    // A negative count skips the loop and is reported as 0: for -3 nothing is written and 0 comes
    // back.
    return count > 0 ? count : 0;
}
