// The bivalent-analyte model: an analyte with two binding arms, A + L ⇌ AL
// (Ka1 per molar per second, Kd1), then AL + L ⇌ AL2 on the surface (Ka2 per
// response unit per second, Kd2), with the statistical factors of the two
// arms. With the free ligand Lf = Rmax − AL − 2·AL2,
//   dAL/dt  = 2·Ka1·C·Lf − Kd1·AL − Ka2·AL·Lf + 2·Kd2·AL2,
//   dAL2/dt = Ka2·AL·Lf − 2·Kd2·AL2,
// response AL + AL2 (+ Bulk during the injection), from AL = AL2 = 0 at
// t0 = AssociationStart + Shift with the concentration C up to the
// dissociation start, then with none from the state reached there.
//
// The equations are nonlinear, so they are integrated numerically
// (dormand_prince.h) with the forward sensitivities S = ∂(AL, AL2)/∂θ,
// S' = J·S + ∂f/∂θ, alongside. The step sizes follow the state alone, so the
// sum of squares (state only) and the normal equations (state and
// sensitivities) see the same model values. During the injection the state
// depends on t0 only through t − t0, so ∂x/∂t0 = −f(x); that column is
// integrated only in the dissociation, from −f(x(td)).
#include "bivalent/bivalent_analyte_model.h"

#include <cmath>
#include <cstddef>

#include "bivalent/dormand_prince.h"
#include "registry/registry.h"
#include "vectorfit/curve_model.h"

namespace kinfit::vec {

namespace {

using registry::kCapacity;
using registry::kFixable;
using registry::kPerCurve;
using registry::kResponse;
using registry::Position;

// Full vector: Ka1, Kd1, Ka2, Kd2, shared Rmax; Shift, Bulk, Rmax per curve.
enum : std::size_t { kKa1, kKd1, kKa2, kKd2, kRmax, kShift, kBulk, kCurveRmax, kWidth };

constexpr KinfitEvalParameterInfo kParameters[] = {
    Position("Ka1", "1/(M·s)", "", kFixable, 1e-3, 1e12),
    Position("Kd1", "1/s", "", kFixable, 1e-9, 1e3),
    Position("Ka2", "1/(RU·s)", "", kFixable, 0.0, 1e3),
    Position("Kd2", "1/s", "", kFixable, 1e-9, 1e3),
    Position("Rmax", "RU", "", kFixable | kResponse | kCapacity, 0.0, 1e10),
    Position("Shift", "s", "", kPerCurve | kFixable, -100000.0, 0.0),
    Position("Bulk", "RU", "", kPerCurve | kFixable | kResponse, -100000.0, 100000.0),
    Position("Rmax", "RU", "", kPerCurve | kFixable | kResponse | kCapacity, 0.0, 1e10),
};
// The affinity of the first arm; the second's is per response unit.
constexpr KinfitEvalDerivedInfo kDerived[] = {{"KD1", "Kd1", "Ka1", "M"}};

}  // namespace

namespace bivalent {

namespace {

// The columns of S: the four rate constants and the capacity, then t0 (in
// the dissociation only).
enum : std::size_t { sKa1, sKd1, sKa2, sKd2, sRmax, sStart, kColumns };

// The rate equations at constant concentration, of the state x = (AL, AL2)
// followed by `Columns` sensitivity columns of two components each.
template <std::size_t Columns>
struct RateEquations {
    Rates p;
    double C;

    void operator()(const ode::State<2 + 2 * Columns> &x, ode::State<2 + 2 * Columns> &dx) const {
        const double al = x[0], al2 = x[1];
        const double free = p.rmax - al - 2.0 * al2;
        const double bind = 2.0 * p.ka1 * C;
        const double second = p.ka2 * al * free;
        dx[0] = bind * free - p.kd1 * al - second + 2.0 * p.kd2 * al2;
        dx[1] = second - 2.0 * p.kd2 * al2;
        if constexpr (Columns > 0) {
            // J = ∂f/∂x with ∂Lf/∂AL = −1, ∂Lf/∂AL2 = −2.
            const double j11 = -bind - p.kd1 - p.ka2 * (free - al);
            const double j12 = -2.0 * bind + 2.0 * p.ka2 * al + 2.0 * p.kd2;
            const double j21 = p.ka2 * (free - al);
            const double j22 = -2.0 * p.ka2 * al - 2.0 * p.kd2;
            // ∂f/∂θ of each column.
            const double forcing[kColumns][2] = {
                {2.0 * C * free, 0.0},           {-al, 0.0},
                {-al * free, al * free},         {2.0 * al2, -2.0 * al2},
                {bind - p.ka2 * al, p.ka2 * al}, {0.0, 0.0}};
            for (std::size_t j = 0; j < Columns; ++j) {
                const double s1 = x[2 + 2 * j], s2 = x[3 + 2 * j];
                dx[2 + 2 * j] = j11 * s1 + j12 * s2 + forcing[j][0];
                dx[3 + 2 * j] = j21 * s1 + j22 * s2 + forcing[j][1];
            }
        }
    }
};

ode::Control ControlFor(const Rates &p, double tolerance) {
    // Absolute error in proportion to the capacity: the error control is the
    // same whatever the unit of the response.
    const double level = std::fabs(p.rmax) > 0.0 ? std::fabs(p.rmax) : 1.0;
    return {tolerance, tolerance * level, kMaxSteps};
}

}  // namespace

bool Respond(const Rates &p, double C, double t0, double td, const CurvePoint *points,
             int32_t first, int32_t count, double tolerance, double *response, double *rows,
             std::size_t stride, const std::size_t *slots) {
    const ode::Control control = ControlFor(p, tolerance);
    auto time = [points](int32_t k) { return static_cast<double>(points[k].Time); };
    // The samples of the injection: [first, split); of the dissociation: after.
    int32_t split = first;
    while (split < count && time(split) <= td) ++split;
    const double T = td - t0;
    bool ok = true;

    if (rows == nullptr) {
        ode::State<2> x{0.0, 0.0};
        auto out = [response](int32_t k, const ode::State<2> &y) { response[k] = y[0] + y[1]; };
        if (T > 0.0)
            ok = ode::Integrate<2>(RateEquations<0>{p, C}, x, t0, td, first, split, time, out,
                                   control)
                     .ok;
        if (split < count)
            ok = ode::Integrate<2>(RateEquations<0>{p, 0.0}, x, td, time(count - 1), split, count,
                                   time, out, control)
                     .ok &&
                 ok;
        return ok;
    }

    // d(AL + AL2)/dθ of each column into its slot of the sample's row.
    auto write = [=](int32_t k, const double *y, std::size_t columns) {
        response[k] = y[0] + y[1];
        double *row = rows + static_cast<std::size_t>(k) * stride;
        for (std::size_t j = 0; j < columns; ++j) row[slots[j]] = y[2 + 2 * j] + y[3 + 2 * j];
    };
    constexpr std::size_t kInjection = 2 + 2 * sStart, kAll = 2 + 2 * kColumns;
    ode::State<kInjection> x{};
    const RateEquations<sStart> injection{p, C};
    if (T > 0.0)
        ok = ode::Integrate<2>(
                 injection, x, t0, td, first, split, time,
                 [&](int32_t k, const ode::State<kInjection> &y) {
                     write(k, y.data(), sStart);
                     ode::State<kInjection> dy;
                     injection(y, dy);
                     rows[static_cast<std::size_t>(k) * stride + slots[sStart]] = -(dy[0] + dy[1]);
                 },
                 control)
                 .ok;
    if (split == count) return ok;
    ode::State<kAll> z{};
    for (std::size_t i = 0; i < kInjection; ++i) z[i] = x[i];
    if (T > 0.0) {
        ode::State<kInjection> dx;
        injection(x, dx);
        z[kInjection] = -dx[0];
        z[kInjection + 1] = -dx[1];
    }
    return ode::Integrate<2>(
               RateEquations<kColumns>{p, 0.0}, z, td, time(count - 1), split, count, time,
               [&](int32_t k, const ode::State<kAll> &y) { write(k, y.data(), kColumns); }, control)
               .ok &&
           ok;
}

}  // namespace bivalent

namespace {

class BivalentAnalyte final : public CurveModel {
public:
    void Evaluate(const CurveInput &in, double *model, double *measured,
                  double *rows) const override {
        const double *g = in.globals;
        const double *l = in.locals;
        const bivalent::Rates p{g[kKa1], g[kKd1], g[kKa2], g[kKd2],
                                in.rmaxGlobal ? g[kRmax] : l[kCurveRmax - kShift]};
        const std::size_t rmaxSlot = in.rmaxGlobal ? kRmax : kCurveRmax;
        const double t0 = in.associationStart + l[kShift - kShift];
        const double td = in.dissociationStart;
        const double bulk = l[kBulk - kShift];
        const FittingCurveModel &curve = in.curve;
        const int32_t count = curve.PointCount;
        const int32_t first = WriteBeforeAssociation(curve, t0, kWidth, model, measured, rows);
        if (first == count) return;

        if (rows != nullptr)
            for (std::size_t k = static_cast<std::size_t>(first) * kWidth;
                 k < static_cast<std::size_t>(count) * kWidth; ++k)
                rows[k] = 0.0;
        const std::size_t slots[] = {kKa1, kKd1, kKa2, kKd2, rmaxSlot, kShift};
        const bool ok = bivalent::Respond(p, curve.Concentration, t0, td, curve.Points, first,
                                          count, bivalent::kTolerance, model, rows, kWidth, slots);
        for (int32_t i = first; i < count; ++i) {
            measured[i] = static_cast<double>(curve.Points[i].Response);
            const bool injecting = static_cast<double>(curve.Points[i].Time) <= td;
            if (!ok)
                model[i] = std::nan("");
            else if (injecting)
                model[i] += bulk;
            if (rows != nullptr && injecting)
                rows[static_cast<std::size_t>(i) * kWidth + kBulk] = 1.0;
        }
    }
};

const BivalentAnalyte kModel;

}  // namespace

}  // namespace kinfit::vec

namespace kinfit::registry {

extern const Entry kBivalentAnalyteEntry{
    Describe(KINFIT_EVAL_BIVALENT_ANALYTE, "bivalent-analyte", "bivalent-analyte",
             KINFIT_EVAL_RECORD_VECTOR, "KinfitEvalFit", "KinfitEvalVectorCurve",
             KINFIT_EVAL_MODEL_CONCENTRATION | KINFIT_EVAL_MODEL_ASSOCIATION |
                 KINFIT_EVAL_MODEL_DISSOCIATION | KINFIT_EVAL_MODEL_KINETIC,
             vec::kParameters, vec::kDerived),
    &vec::kModel};

}  // namespace kinfit::registry
