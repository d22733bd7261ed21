// The model registry: every model of this build with its description, in
// one list (model_list.cpp). The descriptions are the records that
// kinfit_eval publishes; a model the second library fits itself adds the
// functions its fits and curves go through.
#ifndef KINFIT_REGISTRY_REGISTRY_H
#define KINFIT_REGISTRY_REGISTRY_H

#include <cstdint>
#include <limits>

#include "kinfit_eval.h"

namespace kinfit::vec {
class CurveModel;
}

namespace kinfit::registry {

constexpr double kNoBound = std::numeric_limits<double>::infinity();

constexpr uint32_t kPerCurve = KINFIT_EVAL_PARAMETER_PER_CURVE;
constexpr uint32_t kFixable = KINFIT_EVAL_PARAMETER_FIXABLE;
constexpr uint32_t kResponse = KINFIT_EVAL_PARAMETER_RESPONSE;
constexpr uint32_t kCapacity = KINFIT_EVAL_PARAMETER_CAPACITY;
constexpr uint32_t kPosition = KINFIT_EVAL_PARAMETER_POSITION;
constexpr uint32_t kPerInjection = KINFIT_EVAL_PARAMETER_PER_INJECTION;

// A position of the full vector with constant bounds.
constexpr KinfitEvalParameterInfo Position(const char *name, const char *unit, const char *field,
                                           uint32_t flags, double lower, double upper) {
    return {name, unit, field, flags | kPosition, lower, upper, "", ""};
}

// A position whose bounds the record holds in fields ("" for none).
constexpr KinfitEvalParameterInfo BoundedByFields(const char *name, const char *unit,
                                                  const char *field, uint32_t flags, double lower,
                                                  double upper, const char *lowerField,
                                                  const char *upperField) {
    return {name, unit, field, flags | kPosition, lower, upper, lowerField, upperField};
}

// An input of the model that is no position of the full vector (flags:
// kPerCurve, kResponse, kCapacity).
constexpr KinfitEvalParameterInfo Input(const char *name, const char *unit, const char *field,
                                        uint32_t flags = 0u) {
    return {name, unit, field, flags & ~kPosition, -kNoBound, kNoBound, "", ""};
}

// A model: its published description and, for the models of record kind
// vector, the model object its fits and curves use (null otherwise: the
// other kinds are fitted by the function the description names).
struct Entry {
    KinfitEvalModelInfo info;
    const vec::CurveModel *model;
};

// The models in registry order.
int32_t ModelCount();
const Entry *EntryAt(int32_t index);
const Entry *FindEntry(int32_t id);

// G and L counted from the description's positions.
constexpr int32_t CountPositions(const KinfitEvalParameterInfo *parameters, int32_t count,
                                 bool perCurve) {
    int32_t n = 0;
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t flags = parameters[i].Flags;
        if ((flags & kPosition) != 0 && ((flags & kPerCurve) != 0) == perCurve) ++n;
    }
    return n;
}

// Whether the positions come first, globals before locals.
constexpr bool PositionsInOrder(const KinfitEvalParameterInfo *parameters, int32_t count) {
    int stage = 0;  // 0 globals, 1 locals, 2 inputs
    for (int32_t i = 0; i < count; ++i) {
        const uint32_t flags = parameters[i].Flags;
        const int here = (flags & kPosition) == 0 ? 2 : (flags & kPerCurve) != 0 ? 1 : 0;
        if (here < stage) return false;
        stage = here;
    }
    return true;
}

template <int32_t N>
constexpr int32_t Globals(const KinfitEvalParameterInfo (&parameters)[N]) {
    return CountPositions(parameters, N, false);
}
template <int32_t N>
constexpr int32_t Locals(const KinfitEvalParameterInfo (&parameters)[N]) {
    return CountPositions(parameters, N, true);
}

// The description of a model from its tables, which have static storage.
template <int32_t N>
constexpr KinfitEvalModelInfo Describe(int32_t id, const char *name, const char *title,
                                       int32_t recordKind, const char *fitting, const char *curve,
                                       uint32_t flags,
                                       const KinfitEvalParameterInfo (&parameters)[N]) {
    return {id,
            name,
            title,
            recordKind,
            fitting,
            curve,
            flags,
            Globals(parameters),
            Locals(parameters),
            N,
            parameters,
            0,
            nullptr};
}
template <int32_t N, int32_t D>
constexpr KinfitEvalModelInfo Describe(int32_t id, const char *name, const char *title,
                                       int32_t recordKind, const char *fitting, const char *curve,
                                       uint32_t flags,
                                       const KinfitEvalParameterInfo (&parameters)[N],
                                       const KinfitEvalDerivedInfo (&derived)[D]) {
    KinfitEvalModelInfo info =
        Describe(id, name, title, recordKind, fitting, curve, flags, parameters);
    info.DerivedCount = D;
    info.Derived = derived;
    return info;
}

}  // namespace kinfit::registry

#endif
