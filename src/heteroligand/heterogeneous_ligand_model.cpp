// The heterogeneous-ligand model: two independent populations of sites, each
// binding the analyte 1:1 by its rate equation, with shared Ka1, Kd1, Ka2,
// Kd2, capacities Rmax1 and Rmax2 shared or per curve, and per curve a
// shift of the association start and a bulk during the injection. The
// response is the sum of the two sites' (plus the bulk).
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

// Full vector: Ka1, Kd1, Ka2, Kd2, shared Rmax1, Rmax2; Shift, Bulk, Rmax1,
// Rmax2 per curve.
enum : std::size_t {
    kKa1,
    kKd1,
    kKa2,
    kKd2,
    kRmax1,
    kRmax2,
    kShift,
    kBulk,
    kCurveRmax1,
    kCurveRmax2,
    kWidth
};

constexpr KinfitEvalParameterInfo kParameters[] = {
    Position("Ka1", "1/(M·s)", "", kFixable, 1e-3, 1e12),
    Position("Kd1", "1/s", "", kFixable, 1e-9, 1e3),
    Position("Ka2", "1/(M·s)", "", kFixable, 1e-3, 1e12),
    Position("Kd2", "1/s", "", kFixable, 1e-9, 1e3),
    Position("Rmax1", "RU", "", kFixable | kResponse | kCapacity, 0.0, 1e10),
    Position("Rmax2", "RU", "", kFixable | kResponse | kCapacity, 0.0, 1e10),
    Position("Shift", "s", "", kPerCurve | kFixable, -100000.0, 0.0),
    Position("Bulk", "RU", "", kPerCurve | kFixable | kResponse, -100000.0, 100000.0),
    Position("Rmax1", "RU", "", kPerCurve | kFixable | kResponse | kCapacity, 0.0, 1e10),
    Position("Rmax2", "RU", "", kPerCurve | kFixable | kResponse | kCapacity, 0.0, 1e10),
};
constexpr KinfitEvalDerivedInfo kDerived[] = {{"KD1", "Kd1", "Ka1", "M"},
                                              {"KD2", "Kd2", "Ka2", "M"}};

class HeterogeneousLigand final : public CurveModel {
public:
    void Evaluate(const CurveInput &in, double *model, double *measured,
                  double *rows) const override {
        const double *g = in.globals;
        const double *l = in.locals;
        const bool shared = in.rmaxGlobal;
        const double r1 = shared ? g[kRmax1] : l[kCurveRmax1 - kShift];
        const double r2 = shared ? g[kRmax2] : l[kCurveRmax2 - kShift];
        const std::size_t slot1 = shared ? kRmax1 : kCurveRmax1;
        const std::size_t slot2 = shared ? kRmax2 : kCurveRmax2;
        const double t0 = in.associationStart + l[kShift - kShift];
        const double td = in.dissociationStart;
        const double bulk = l[kBulk - kShift];
        const double C = in.curve.Concentration;
        const OneSiteTerms first(g[kKa1], g[kKd1], r1, C, t0, td);
        const OneSiteTerms second(g[kKa2], g[kKd2], r2, C, t0, td);

        const CurvePoint *points = in.curve.Points;
        const int32_t count = in.curve.PointCount;
        for (int32_t i = WriteBeforeAssociation(in.curve, t0, kWidth, model, measured, rows);
             i < count; ++i) {
            const double t = static_cast<double>(points[i].Time);
            measured[i] = static_cast<double>(points[i].Response);
            const bool injecting = t <= td;
            if (rows == nullptr) {
                model[i] = injecting ? first.Association(t) + second.Association(t) + bulk
                                     : first.Dissociation(t) + second.Dissociation(t);
                continue;
            }
            SiteDerivatives d1, d2;
            model[i] = injecting ? first.Association(t, d1) + second.Association(t, d2) + bulk
                                 : first.Dissociation(t, d1) + second.Dissociation(t, d2);
            double *row = rows + static_cast<std::size_t>(i) * kWidth;
            for (std::size_t k = 0; k < kWidth; ++k) row[k] = 0.0;
            row[kKa1] = d1.ka;
            row[kKd1] = d1.kd;
            row[kKa2] = d2.ka;
            row[kKd2] = d2.kd;
            row[slot1] = d1.capacity;
            row[slot2] = d2.capacity;
            row[kShift] = d1.start + d2.start;
            row[kBulk] = injecting ? 1.0 : 0.0;
        }
    }
};

const HeterogeneousLigand kModel;

}  // namespace

}  // namespace kinfit::vec

namespace kinfit::registry {

extern const Entry kHeterogeneousLigandEntry{
    Describe(KINFIT_EVAL_HETEROGENEOUS_LIGAND, "heterogeneous-ligand", "heterogeneous-ligand",
             KINFIT_EVAL_RECORD_VECTOR, "KinfitEvalFit", "KinfitEvalVectorCurve",
             KINFIT_EVAL_MODEL_CONCENTRATION | KINFIT_EVAL_MODEL_ASSOCIATION |
                 KINFIT_EVAL_MODEL_DISSOCIATION | KINFIT_EVAL_MODEL_KINETIC,
             vec::kParameters, vec::kDerived),
    &vec::kModel};

}  // namespace kinfit::registry
