// The 1:1 binding model by its rate equation in both phases: shared Ka and
// Kd, a capacity shared or per curve, and per curve a shift of the
// association start and a bulk added during the injection. The dissociation
// starts from the model's own state at the end of the injection.
#include <cstddef>

#include "onetoone/one_site_terms.h"
#include "registry/registry.h"
#include "vectorfit/curve_model.h"

namespace kinfit::vec {

namespace {

using registry::kCapacity;
using registry::kFixable;
using registry::kPerCurve;
using registry::kResponse;
using registry::Position;

// Full vector: Ka, Kd, shared Rmax, then Shift, Bulk, Rmax of each curve.
enum : std::size_t { kKa, kKd, kRmax, kShift, kBulk, kCurveRmax, kWidth };

constexpr KinfitEvalParameterInfo kParameters[] = {
    Position("Ka", "1/(M·s)", "", kFixable, 1e-3, 1e12),
    Position("Kd", "1/s", "", kFixable, 1e-9, 1e3),
    Position("Rmax", "RU", "", kFixable | kResponse | kCapacity, 0.0, 1e10),
    Position("Shift", "s", "", kPerCurve | kFixable, -100000.0, 0.0),
    Position("Bulk", "RU", "", kPerCurve | kFixable | kResponse, -100000.0, 100000.0),
    Position("Rmax", "RU", "", kPerCurve | kFixable | kResponse | kCapacity, 0.0, 1e10),
};
constexpr KinfitEvalDerivedInfo kDerived[] = {{"KD", "Kd", "Ka", "M"}};

class OneToOne final : public CurveModel {
public:
    void Evaluate(const CurveInput &in, double *model, double *measured,
                  double *rows) const override {
        const double *g = in.globals;
        const double *l = in.locals;
        const double capacity = in.rmaxGlobal ? g[kRmax] : l[kCurveRmax - kShift];
        const std::size_t rmaxSlot = in.rmaxGlobal ? kRmax : kCurveRmax;
        const double t0 = in.associationStart + l[kShift - kShift];
        const double td = in.dissociationStart;
        const double bulk = l[kBulk - kShift];
        const OneSiteTerms site(g[kKa], g[kKd], capacity, in.curve.Concentration, t0, td);

        const CurvePoint *points = in.curve.Points;
        const int32_t count = in.curve.PointCount;
        for (int32_t i = WriteBeforeAssociation(in.curve, t0, kWidth, model, measured, rows);
             i < count; ++i) {
            const double t = static_cast<double>(points[i].Time);
            measured[i] = static_cast<double>(points[i].Response);
            const bool injecting = t <= td;
            if (rows == nullptr) {
                model[i] = injecting ? site.Association(t) + bulk : site.Dissociation(t);
                continue;
            }
            SiteDerivatives d;
            model[i] = injecting ? site.Association(t, d) + bulk : site.Dissociation(t, d);
            double *row = rows + static_cast<std::size_t>(i) * kWidth;
            for (std::size_t k = 0; k < kWidth; ++k) row[k] = 0.0;
            row[kKa] = d.ka;
            row[kKd] = d.kd;
            row[rmaxSlot] = d.capacity;
            row[kShift] = d.start;
            row[kBulk] = injecting ? 1.0 : 0.0;
        }
    }
};

const OneToOne kModel;

}  // namespace

}  // namespace kinfit::vec

namespace kinfit::registry {

extern const Entry kOneToOneEntry{
    Describe(KINFIT_EVAL_ONE_TO_ONE, "one-to-one", "one-to-one (rate equations)",
             KINFIT_EVAL_RECORD_VECTOR, "KinfitEvalFit", "KinfitEvalVectorCurve",
             KINFIT_EVAL_MODEL_CONCENTRATION | KINFIT_EVAL_MODEL_ASSOCIATION |
                 KINFIT_EVAL_MODEL_DISSOCIATION | KINFIT_EVAL_MODEL_KINETIC,
             vec::kParameters, vec::kDerived),
    &vec::kModel};

}  // namespace kinfit::registry
