// Steady-state affinity: the plateau each curve reaches at the end of its
// association, fitted by the equilibrium isotherm of 1:1 binding,
//   Req(C) = Rmax·C / (KD + C) + Offset.
// A curve's plateau is the mean response of its points in the last
// PlateauWindow time units up to the end of the injection (by default the
// last 5 % of the association phase): one observation per curve.
#include <cstddef>

#include "registry/registry.h"
#include "vectorfit/curve_model.h"
#include "vectorfit/kinetic_curve.h"

namespace kinfit::vec {

namespace {

using registry::kFixable;
using registry::kResponse;
using registry::Position;

enum : std::size_t { kKD, kRmax, kOffset, kWidth };

constexpr KinfitEvalParameterInfo kParameters[] = {
    Position("KD", "M", "", kFixable, 1e-15, 1.0),
    Position("Rmax", "RU", "", kFixable | kResponse, 0.0, 1e10),
    Position("Offset", "RU", "", kFixable | kResponse, -100000.0, 100000.0),
};

constexpr double kDefaultShare = 0.05;

struct Plateau {
    int32_t points = 0;
    double mean = 0.0;
};

Plateau PlateauOf(const CurveInput &in) {
    const double td = in.dissociationStart;
    const double window =
        in.plateauWindow > 0.0 ? in.plateauWindow : kDefaultShare * (td - in.associationStart);
    const double from = td - window;
    Plateau out;
    double sum = 0.0;
    const CurvePoint *points = in.curve.Points;
    for (int32_t i = 0; i < in.curve.PointCount; ++i) {
        const double t = static_cast<double>(points[i].Time);
        if (t < from || t > td) continue;
        sum += static_cast<double>(points[i].Response);
        ++out.points;
    }
    if (out.points > 0) out.mean = sum / out.points;
    return out;
}

class SteadyState final : public CurveModel {
public:
    int32_t Observations(const CurveInput &in) const override {
        return PlateauOf(in).points > 0 ? 1 : 0;
    }

    void Evaluate(const CurveInput &in, double *model, double *measured,
                  double *rows) const override {
        const Plateau plateau = PlateauOf(in);
        if (plateau.points == 0) return;
        const double *g = in.globals;
        const double C = in.curve.Concentration;
        const double share = C / (g[kKD] + C);
        model[0] = g[kRmax] * share + g[kOffset];
        measured[0] = plateau.mean;
        if (rows == nullptr) return;
        rows[kKD] = -g[kRmax] * share / (g[kKD] + C);
        rows[kRmax] = share;
        rows[kOffset] = 1.0;
    }
};

const SteadyState kModel;

}  // namespace

}  // namespace kinfit::vec

namespace kinfit::registry {

extern const Entry kSteadyStateEntry{
    vec::DescribeVector(KINFIT_EVAL_STEADY_STATE, "steady-state", "steady-state affinity",
                        KINFIT_EVAL_MODEL_CONCENTRATION | KINFIT_EVAL_MODEL_ASSOCIATION |
                            KINFIT_EVAL_MODEL_PLATEAUS,
                        vec::kParameters),
    &vec::kModel};

}  // namespace kinfit::registry
