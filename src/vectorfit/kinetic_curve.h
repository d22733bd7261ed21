// What the kinetic models of the vector record kind have in common: per
// curve a shift of the association start and a bulk added during the
// injection (the first two locals of each of them), capacities shared or per
// curve, the walk over a curve's points, and their registry description.
#ifndef KINFIT_VECTORFIT_KINETIC_CURVE_H
#define KINFIT_VECTORFIT_KINETIC_CURVE_H

#include <cstddef>
#include <cstdint>

#include "engine/exponential_cache.h"
#include "registry/registry.h"
#include "vectorfit/curve_model.h"

namespace kinfit::vec {

// An association rate constant, 1/(M·s), and a dissociation rate constant.
constexpr KinfitEvalParameterInfo AssociationRatePosition(const char *name) {
    return registry::Position(name, "1/(M·s)", "", registry::kFixable, 1e-3, 1e12);
}
constexpr KinfitEvalParameterInfo DissociationRatePosition(const char *name) {
    return registry::Position(name, "1/s", "", registry::kFixable, 1e-9, 1e3);
}
constexpr KinfitEvalParameterInfo kShiftPosition =
    registry::Position("Shift", "s", "", registry::kPerCurve | registry::kFixable, -100000.0, 0.0);
constexpr KinfitEvalParameterInfo kBulkPosition = registry::Position(
    "Bulk", "RU", "", registry::kPerCurve | registry::kFixable | registry::kResponse, -100000.0,
    100000.0);
// A capacity (Rmax) of the given name, shared or (kPerCurve) per curve.
constexpr KinfitEvalParameterInfo CapacityPosition(const char *name, uint32_t perCurve = 0) {
    return registry::Position(
        name, "RU", "", perCurve | registry::kFixable | registry::kResponse | registry::kCapacity,
        0.0, 1e10);
}

constexpr uint32_t kKineticFlags = KINFIT_EVAL_MODEL_CONCENTRATION | KINFIT_EVAL_MODEL_ASSOCIATION |
                                   KINFIT_EVAL_MODEL_DISSOCIATION | KINFIT_EVAL_MODEL_KINETIC;

// The registry description of a model fitted through the vector driver.
template <int32_t N>
constexpr KinfitEvalModelInfo DescribeVector(int32_t id, const char *name, const char *title,
                                             uint32_t flags,
                                             const KinfitEvalParameterInfo (&parameters)[N]) {
    return registry::Describe(id, name, title, KINFIT_EVAL_RECORD_VECTOR, "KinfitEvalFit",
                              "KinfitEvalVectorCurve", flags, parameters);
}
template <int32_t N, int32_t D>
constexpr KinfitEvalModelInfo DescribeVector(int32_t id, const char *name, const char *title,
                                             uint32_t flags,
                                             const KinfitEvalParameterInfo (&parameters)[N],
                                             const KinfitEvalDerivedInfo (&derived)[D]) {
    return registry::Describe(id, name, title, KINFIT_EVAL_RECORD_VECTOR, "KinfitEvalFit",
                              "KinfitEvalVectorCurve", flags, parameters, derived);
}

// The terms of one curve that every kinetic model reads alike.
struct KineticCurve {
    double t0;  // AssociationStart + Shift
    double td;  // the end of the injection
    double bulk;
    double concentration;
    bool rmaxGlobal;
};

inline KineticCurve KineticTermsOf(const CurveInput &in) {
    return {in.associationStart + in.locals[0], in.dissociationStart, in.locals[1],
            in.curve.Concentration, in.rmaxGlobal};
}

// A capacity: the global at `shared`, or the local at full-vector position
// `perCurve` (G the global count), as the curve's record says.
inline double CapacityOf(const CurveInput &in, std::size_t shared, std::size_t perCurve,
                         std::size_t G) {
    return in.rmaxGlobal ? in.globals[shared] : in.locals[perCurve - G];
}
inline std::size_t CapacitySlot(const CurveInput &in, std::size_t shared, std::size_t perCurve) {
    return in.rmaxGlobal ? shared : perCurve;
}

// Writes measured[i] and model[i] = point(i, t, injecting, row) for every point
// after t0 (those up to t0 count with the model 0); `row` is null when no
// derivatives are asked for, else the point's W entries, zeroed.
template <std::size_t W, class Point>
void EvaluatePoints(const CurveInput &in, const KineticCurve &k, double *model, double *measured,
                    double *rows, Point point) {
    const CurvePoint *points = in.curve.Points;
    const int32_t count = in.curve.PointCount;
    const int32_t first =
        WriteBeforeAssociation(in.curve, k.t0, static_cast<int32_t>(W), model, measured, rows);
    if (in.kept != nullptr) in.kept->first = first;
    for (int32_t i = first; i < count; ++i) {
        const double t = static_cast<double>(points[i].Time);
        measured[i] = static_cast<double>(points[i].Response);
        double *row = nullptr;
        if (rows != nullptr) {
            row = rows + static_cast<std::size_t>(i) * W;
            for (std::size_t j = 0; j < W; ++j) row[j] = 0.0;
        }
        model[i] = point(i, t, t <= k.td, row);
    }
}

// The K kept values of point i: those an evaluation at the same parameters
// left, else those of the earlier curve at the same time when they depend
// on the time alone (`timeOnly`; curves sampled at the same times then
// compute them once), else those compute(to) writes. Either way the same
// bits. They are returned where they are kept (in `scratch` when nothing
// is kept) for the model to read one at a time: a struct of them stored in
// parts and read back whole would stall the store forwarding of every
// point. The store's terms are copied in once per curve: read through
// CurveInput::kept, they would be read again after every call of exp.
template <std::size_t K>
class KeptValues {
public:
    explicit KeptValues(const CurveInput &in) : points_(in.curve.Points) {
        if (in.kept == nullptr) return;
        const KeptTerms &kept = *in.kept;
        values_ = kept.values;
        valid_ = kept.valid;
        earlier_ = kept.earlier;
        earlierPoints_ = kept.earlierPoints;
        earlierCount_ = kept.earlierCount;
        earlierFirst_ = kept.earlierFirst;
    }

    template <class Compute>
    const double *At(int32_t i, bool timeOnly, double *scratch, Compute compute) const {
        if (values_ == nullptr) {
            compute(scratch);
            return scratch;
        }
        double *out = values_ + static_cast<std::size_t>(i) * K;
        if (valid_) return out;
        if (timeOnly && earlier_ != nullptr && i < earlierCount_ && i >= earlierFirst_ &&
            SameTime(earlierPoints_[i].Time, points_[i].Time)) {
            const double *from = earlier_ + static_cast<std::size_t>(i) * K;
            for (std::size_t k = 0; k < K; ++k) out[k] = from[k];
        } else {
            compute(out);
        }
        return out;
    }

private:
    const CurvePoint *points_;
    double *values_ = nullptr;
    bool valid_ = false;
    const double *earlier_ = nullptr;
    const CurvePoint *earlierPoints_ = nullptr;
    int32_t earlierCount_ = 0;
    int32_t earlierFirst_ = 0;
};

}  // namespace kinfit::vec

#endif
