// The 1:1 binding model by its rate equation in both phases: shared Ka and
// Kd, a capacity shared or per curve, and per curve a shift of the
// association start and a bulk added during the injection. The dissociation
// starts from the model's own state at the end of the injection.
#include <cstddef>

#include "onetoone/one_site_terms.h"
#include "registry/registry.h"
#include "vectorfit/curve_model.h"
#include "vectorfit/kinetic_curve.h"

namespace kinfit::vec {

namespace {

// Full vector: Ka, Kd, shared Rmax, then Shift, Bulk, Rmax of each curve.
enum : std::size_t { kKa, kKd, kRmax, kShift, kBulk, kCurveRmax, kWidth };

constexpr KinfitEvalParameterInfo kParameters[] = {
    AssociationRatePosition("Ka"),
    DissociationRatePosition("Kd"),
    CapacityPosition("Rmax"),
    kShiftPosition,
    kBulkPosition,
    CapacityPosition("Rmax", registry::kPerCurve),
};
constexpr KinfitEvalDerivedInfo kDerived[] = {{"KD", "Kd", "Ka", "M"}};

class OneToOne final : public CurveModel {
public:
    void Evaluate(const CurveInput &in, double *model, double *measured,
                  double *rows) const override {
        const double *g = in.globals;
        const KineticCurve k = KineticTermsOf(in);
        const std::size_t rmaxSlot = CapacitySlot(in, kRmax, kCurveRmax);
        const OneSiteTerms site(g[kKa], g[kKd], CapacityOf(in, kRmax, kCurveRmax, kShift),
                                k.concentration, k.t0, k.td);
        const KeptValues<1> keptValues(in);
        EvaluatePoints<kWidth>(
            in, k, model, measured, rows, [&](int32_t i, double t, bool injecting, double *row) {
                double scratch[1];
                const double E = *keptValues.At(i, !injecting, scratch, [&](double *to) {
                    to[0] = injecting ? site.AssociationExponential(t)
                                      : site.DissociationExponential(t);
                });
                if (row == nullptr)
                    return injecting ? site.Association(E) + k.bulk : site.Dissociation(E);
                SiteDerivatives d;
                const double value =
                    injecting ? site.Association(t, E, d) + k.bulk : site.Dissociation(t, E, d);
                row[kKa] = d.ka;
                row[kKd] = d.kd;
                row[rmaxSlot] = d.capacity;
                row[kShift] = d.start;
                row[kBulk] = injecting ? 1.0 : 0.0;
                return value;
            });
    }
    std::size_t KeptWidth() const override { return 1; }
};

const OneToOne kModel;

}  // namespace

}  // namespace kinfit::vec

namespace kinfit::registry {

extern const Entry kOneToOneEntry{
    vec::DescribeVector(KINFIT_EVAL_ONE_TO_ONE, "one-to-one", "one-to-one (rate equations)",
                        vec::kKineticFlags, vec::kParameters, vec::kDerived),
    &vec::kModel};

}  // namespace kinfit::registry
