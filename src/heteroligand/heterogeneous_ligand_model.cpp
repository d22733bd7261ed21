// The heterogeneous-ligand model: two independent populations of sites, each
// binding the analyte 1:1 by its rate equation, with shared Ka1, Kd1, Ka2,
// Kd2, capacities Rmax1 and Rmax2 shared or per curve, and per curve a
// shift of the association start and a bulk during the injection. The
// response is the sum of the two sites' (plus the bulk). The sites are
// exchangeable, which the description's flags say: which one a fit calls 1
// depends on its start, and the Python package puts them in an order of its
// own after the fit (docs/models.md).
#include <cstddef>

#include "onetoone/one_site_terms.h"
#include "registry/registry.h"
#include "vectorfit/curve_model.h"
#include "vectorfit/kinetic_curve.h"

namespace kinfit::vec {

namespace {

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
    AssociationRatePosition("Ka1"),
    DissociationRatePosition("Kd1"),
    AssociationRatePosition("Ka2"),
    DissociationRatePosition("Kd2"),
    CapacityPosition("Rmax1"),
    CapacityPosition("Rmax2"),
    kShiftPosition,
    kBulkPosition,
    CapacityPosition("Rmax1", registry::kPerCurve),
    CapacityPosition("Rmax2", registry::kPerCurve),
};
constexpr KinfitEvalDerivedInfo kDerived[] = {{"KD1", "Kd1", "Ka1", "M"},
                                              {"KD2", "Kd2", "Ka2", "M"}};

// The exponentials of a point, one per site.
struct Exponentials {
    double first, second;
};

class HeterogeneousLigand final : public CurveModel {
public:
    void Evaluate(const CurveInput &in, double *model, double *measured,
                  double *rows) const override {
        const double *g = in.globals;
        const KineticCurve k = KineticTermsOf(in);
        const std::size_t slot1 = CapacitySlot(in, kRmax1, kCurveRmax1);
        const std::size_t slot2 = CapacitySlot(in, kRmax2, kCurveRmax2);
        const OneSiteTerms first(g[kKa1], g[kKd1], CapacityOf(in, kRmax1, kCurveRmax1, kShift),
                                 k.concentration, k.t0, k.td);
        const OneSiteTerms second(g[kKa2], g[kKd2], CapacityOf(in, kRmax2, kCurveRmax2, kShift),
                                  k.concentration, k.t0, k.td);
        const KeptValues<2> keptValues(in);
        EvaluatePoints<kWidth>(
            in, k, model, measured, rows, [&](int32_t i, double t, bool injecting, double *row) {
                double scratch[2];
                const double *kept = keptValues.At(i, !injecting, scratch, [&](double *to) {
                    to[0] = injecting ? first.AssociationExponential(t)
                                      : first.DissociationExponential(t);
                    to[1] = injecting ? second.AssociationExponential(t)
                                      : second.DissociationExponential(t);
                });
                const Exponentials E{kept[0], kept[1]};
                if (row == nullptr)
                    return injecting
                               ? first.Association(E.first) + second.Association(E.second) + k.bulk
                               : first.Dissociation(E.first) + second.Dissociation(E.second);
                SiteDerivatives d1, d2;
                const double value = injecting ? first.Association(t, E.first, d1) +
                                                     second.Association(t, E.second, d2) + k.bulk
                                               : first.Dissociation(t, E.first, d1) +
                                                     second.Dissociation(t, E.second, d2);
                row[kKa1] = d1.ka;
                row[kKd1] = d1.kd;
                row[kKa2] = d2.ka;
                row[kKd2] = d2.kd;
                row[slot1] = d1.capacity;
                row[slot2] = d2.capacity;
                row[kShift] = d1.start + d2.start;
                row[kBulk] = injecting ? 1.0 : 0.0;
                return value;
            });
    }
    std::size_t KeptWidth() const override { return 2; }
};

const HeterogeneousLigand kModel;

}  // namespace

}  // namespace kinfit::vec

namespace kinfit::registry {

extern const Entry kHeterogeneousLigandEntry{
    vec::DescribeVector(
        KINFIT_EVAL_HETEROGENEOUS_LIGAND, "heterogeneous-ligand", "heterogeneous-ligand",
        vec::kKineticFlags | KINFIT_EVAL_MODEL_EXCHANGEABLE_SITES, vec::kParameters, vec::kDerived),
    &vec::kModel};

}  // namespace kinfit::registry
