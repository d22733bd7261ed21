// The two-state (induced fit) model: A + L ⇌ AL ⇌ AL*, with Ka1, Kd1 the
// binding step and Ka2, Kd2 (1/s) the change of the complex; both complexes
// give signal, response R = AL + AL* (+ Bulk during the injection).
//
// In the state x = (R, X), X = AL*, the rate equations are linear with a
// constant concentration C in each phase:
//   dR/dt = k1·Rmax − (k1 + Kd1)·R + Kd1·X,  dX/dt = Ka2·R − (Ka2 + Kd2)·X,
// k1 = Ka1·C (0 in the dissociation), so x' = M·x + b. M has the real
// eigenvalues m ± q, q² = p = ((M11 − M22)/2)² + M12·M21 >= 0, and
//   exp(M·τ) = α·I + β·M,  β = (e₁ − e₂)/(2q),  α = (e₁ + e₂)/2 − m·β,
// e₁,₂ = exp((m ± q)·τ) (Cayley–Hamilton for a 2×2 matrix); α and β are
// smooth in m and p, which gives exact derivatives through dm and dp. In
// the association x(τ) = (I − exp(M·τ))·x∞ with x∞ = −M⁻¹·b; in the
// dissociation x(σ) = exp(M₀·σ)·x(td).
#include "twostate/two_state_model.h"

#include <cmath>
#include <cstddef>

#include "registry/registry.h"
#include "vectorfit/curve_model.h"
#include "vectorfit/kinetic_curve.h"

namespace kinfit::vec {

Propagator Propagate(double m, double p, double tau) { return PhasePropagator(m, p).At(tau); }

PhasePropagator::PhasePropagator(double m, double p)
    : m_(m),
      p_(p),
      q_(std::sqrt(p)),
      halfOverQ_(p > 0.0 ? 0.5 / std::sqrt(p) : 0.0),
      halfOverP_(p > 0.0 ? 0.5 / p : 0.0) {}

namespace {

// Full vector: Ka1, Kd1, Ka2, Kd2, shared Rmax; Shift, Bulk, Rmax per curve.
enum : std::size_t { kKa1, kKd1, kKa2, kKd2, kRmax, kShift, kBulk, kCurveRmax, kWidth };
// The parameters the state depends on, in the order of the tables below.
enum : std::size_t { pKa1, pKd1, pKa2, pKd2, pRmax, pStart, kStateParameters };

constexpr KinfitEvalParameterInfo kParameters[] = {
    AssociationRatePosition("Ka1"),
    DissociationRatePosition("Kd1"),
    registry::Position("Ka2", "1/s", "", registry::kFixable, 0.0, 1e3),
    DissociationRatePosition("Kd2"),
    CapacityPosition("Rmax"),
    kShiftPosition,
    kBulkPosition,
    CapacityPosition("Rmax", registry::kPerCurve),
};
// KD of the binding step and the overall KD = KD1·Kd2/(Ka2 + Kd2) are
// reported; the first as a ratio of two positions.
constexpr KinfitEvalDerivedInfo kDerived[] = {{"KD1", "Kd1", "Ka1", "M"}};

constexpr std::size_t kKeptSize = sizeof(PropagatorTerms) / sizeof(double);

struct Matrix2 {
    double m11, m12, m21, m22;
};

Matrix2 RateMatrix(double k1, double kd1, double ka2, double kd2) {
    return {-(k1 + kd1), kd1, ka2, -(ka2 + kd2)};
}

// dM/dθ for the four rate constants; the concentration enters Ka1's.
Matrix2 RateMatrixDerivative(std::size_t parameter, double C) {
    switch (parameter) {
        case pKa1:
            return {-C, 0.0, 0.0, 0.0};
        case pKd1:
            return {-1.0, 1.0, 0.0, 0.0};
        case pKa2:
            return {0.0, 0.0, 1.0, -1.0};
        case pKd2:
            return {0.0, 0.0, 0.0, -1.0};
        default:
            return {0.0, 0.0, 0.0, 0.0};
    }
}

double Mean(const Matrix2 &M) { return 0.5 * (M.m11 + M.m22); }
double Half(const Matrix2 &M) { return 0.5 * (M.m11 - M.m22); }
double Discriminant(const Matrix2 &M) { return Half(M) * Half(M) + M.m12 * M.m21; }

// dm and dp of a change dM of M.
void EigenDerivatives(const Matrix2 &M, const Matrix2 &dM, double &dm, double &dp) {
    dm = 0.5 * (dM.m11 + dM.m22);
    dp = Half(M) * (dM.m11 - dM.m22) + dM.m12 * M.m21 + M.m12 * dM.m21;
}

// One phase of constant concentration: x(τ) = (I − P)·x∞ with x(0) = 0, or
// x(τ) = P·x0 from a given state. Per parameter θ the quantities that do not
// depend on τ.
struct Phase {
    Matrix2 M;
    double m, p;
    PhasePropagator at{0.0, 0.0};
    double dm[kStateParameters] = {}, dp[kStateParameters] = {};
    // dM/dθ applied to the reference state (x∞, or x0) and its first row.
    double w0[kStateParameters] = {}, w1[kStateParameters] = {};
};

Phase MakePhase(const Matrix2 &M, double C, const double *x0, const double *x1) {
    Phase ph;
    ph.M = M;
    ph.m = Mean(M);
    ph.p = Discriminant(M);
    ph.at = PhasePropagator(ph.m, ph.p);
    for (std::size_t j = pKa1; j <= pKd2; ++j) {
        const Matrix2 dM = RateMatrixDerivative(j, C);
        EigenDerivatives(M, dM, ph.dm[j], ph.dp[j]);
        ph.w0[j] = dM.m11 * x0[0] + dM.m12 * x1[0];
        ph.w1[j] = dM.m21 * x0[0] + dM.m22 * x1[0];
    }
    return ph;
}

class TwoState final : public CurveModel {
public:
    void Evaluate(const CurveInput &in, double *model, double *measured,
                  double *rows) const override {
        const double *g = in.globals;
        const KineticCurve k = KineticTermsOf(in);
        const double R = CapacityOf(in, kRmax, kCurveRmax, kShift);
        const std::size_t rmaxSlot = CapacitySlot(in, kRmax, kCurveRmax);
        const double t0 = k.t0, td = k.td, bulk = k.bulk, C = k.concentration;
        const double ka1 = g[kKa1], kd1 = g[kKd1], ka2 = g[kKa2], kd2 = g[kKd2];
        const double k1 = ka1 * C;
        const double u = k1 * R;

        // Association: x∞ = −M⁻¹·b, b = (u, 0).
        const Matrix2 M = RateMatrix(k1, kd1, ka2, kd2);
        const double det = M.m11 * M.m22 - M.m12 * M.m21;
        const double xe[2] = {u == 0.0 ? 0.0 : -u * M.m22 / det, u == 0.0 ? 0.0 : u * M.m21 / det};
        const Phase A = MakePhase(M, C, &xe[0], &xe[1]);
        // dx∞/dθ = −M⁻¹·(db + dM·x∞), and M·dx∞ (first row) beside it.
        double v0[kStateParameters], v1[kStateParameters];
        for (std::size_t j = 0; j < kStateParameters; ++j) {
            double r0 = 0.0, r1 = 0.0;
            if (j <= pKd2) {
                r0 = A.w0[j];
                r1 = A.w1[j];
            }
            if (j == pKa1) r0 += C * R;
            if (j == pRmax) r0 += k1;
            if (j == pStart || det == 0.0) {
                v0[j] = v1[j] = 0.0;
                continue;
            }
            v0[j] = -(M.m22 * r0 - M.m12 * r1) / det;
            v1[j] = -(-M.m21 * r0 + M.m11 * r1) / det;
        }

        // The state and its derivatives at td.
        const double T = td - t0;
        double xT[2] = {0.0, 0.0}, dxT0[kStateParameters] = {}, dxT1[kStateParameters] = {};
        if (T > 0.0) State(A, xe, v0, v1, u, T, xT, dxT0, dxT1);
        const Matrix2 M0 = RateMatrix(0.0, kd1, ka2, kd2);
        const Phase D = MakePhase(M0, 0.0, &xT[0], &xT[1]);

        // τ-independent parts of the response's derivatives: (M·v)₀ in the
        // association, (M₀·dx(td))₀ in the dissociation.
        double Mv0[kStateParameters], M0y0[kStateParameters];
        for (std::size_t j = 0; j < kStateParameters; ++j) {
            Mv0[j] = M.m11 * v0[j] + M.m12 * v1[j];
            M0y0[j] = M0.m11 * dxT0[j] + M0.m12 * dxT1[j];
        }
        const double MxT0 = M0.m11 * xT[0] + M0.m12 * xT[1];

        double d0[kStateParameters];
        const KeptValues<kKeptSize> keptValues(in);
        EvaluatePoints<kWidth>(
            in, k, model, measured, rows, [&](int32_t i, double t, bool injecting, double *row) {
                // The propagator of the point: kept, shared with the earlier
                // curve in the dissociation (M₀ holds no concentration), or
                // computed.
                const double tau = injecting ? t - t0 : t - td;
                double scratch[kKeptSize];
                const double *kept = keptValues.At(i, !injecting, scratch, [&](double *to) {
                    const PropagatorTerms p = injecting ? A.at.Terms(tau) : D.at.Terms(tau);
                    to[0] = p.alpha;
                    to[1] = p.beta;
                    to[2] = p.betaP;
                });
                const PropagatorTerms terms{kept[0], kept[1], kept[2]};
                if (injecting) {
                    if (row == nullptr) return xe[0] * (1.0 - terms.alpha) + terms.beta * u + bulk;
                    const Propagator P = A.at.Complete(terms, tau);
                    // The first component of State, with its constants above.
                    const double x0 = xe[0] * (1.0 - P.alpha) + P.beta * u;
                    const double x1 = xe[1] * (1.0 - P.alpha);
                    for (std::size_t j = pKa1; j <= pKd2; ++j) {
                        const double dAlpha = P.alphaM * A.dm[j] + P.alphaP * A.dp[j];
                        const double dBeta = P.betaM * A.dm[j] + P.betaP * A.dp[j];
                        d0[j] = (1.0 - P.alpha) * v0[j] - P.beta * Mv0[j] - dAlpha * xe[0] +
                                dBeta * u - P.beta * A.w0[j];
                    }
                    d0[pRmax] = (1.0 - P.alpha) * v0[pRmax] - P.beta * Mv0[pRmax];
                    d0[pStart] = -(M.m11 * x0 + M.m12 * x1 + u);
                    WriteRow(row, d0, rmaxSlot, 1.0);
                    return x0 + bulk;
                }
                // e₁ᵀ·exp(M₀σ)·y = α·y0 + β·(M₀·y)0.
                const double value = terms.alpha * xT[0] + terms.beta * MxT0;
                if (row == nullptr) return value;
                const Propagator P = D.at.Complete(terms, tau);
                for (std::size_t j = 0; j < kStateParameters; ++j) {
                    double dj = P.alpha * dxT0[j] + P.beta * M0y0[j];
                    if (j <= pKd2) {
                        const double dAlpha = P.alphaM * D.dm[j] + P.alphaP * D.dp[j];
                        const double dBeta = P.betaM * D.dm[j] + P.betaP * D.dp[j];
                        dj += dAlpha * xT[0] + dBeta * MxT0 + P.beta * D.w0[j];
                    }
                    d0[j] = dj;
                }
                WriteRow(row, d0, rmaxSlot, 0.0);
                return value;
            });
    }

    std::size_t KeptWidth() const override { return kKeptSize; }

private:
    // x(τ) = (I − P)·x∞ and dx/dθ = −dP·x∞ + (I − P)·dx∞, with
    // dP·x∞ = dα·x∞ + dβ·(M·x∞) + β·dM·x∞ and M·x∞ = −b = (−u, 0); the
    // derivative with respect to t0 is −dx/dτ = −(M·x + b).
    static void State(const Phase &A, const double *xe, const double *v0, const double *v1,
                      double u, double tau, double *x, double *d0, double *d1) {
        const Propagator P = A.at.At(tau);
        const Matrix2 &M = A.M;
        x[0] = xe[0] * (1.0 - P.alpha) + P.beta * u;
        x[1] = xe[1] * (1.0 - P.alpha);
        for (std::size_t j = 0; j < kStateParameters; ++j) {
            if (j == pStart) {
                d0[j] = -(M.m11 * x[0] + M.m12 * x[1] + u);
                d1[j] = -(M.m21 * x[0] + M.m22 * x[1]);
                continue;
            }
            const double Mv0 = M.m11 * v0[j] + M.m12 * v1[j];
            const double Mv1 = M.m21 * v0[j] + M.m22 * v1[j];
            d0[j] = (1.0 - P.alpha) * v0[j] - P.beta * Mv0;
            d1[j] = (1.0 - P.alpha) * v1[j] - P.beta * Mv1;
            if (j <= pKd2) {
                const double dAlpha = P.alphaM * A.dm[j] + P.alphaP * A.dp[j];
                const double dBeta = P.betaM * A.dm[j] + P.betaP * A.dp[j];
                d0[j] -= dAlpha * xe[0] - dBeta * u + P.beta * A.w0[j];
                d1[j] -= dAlpha * xe[1] + P.beta * A.w1[j];
            }
        }
    }

    // Into a zeroed row.
    static void WriteRow(double *row, const double *d, std::size_t rmaxSlot, double bulk) {
        row[kKa1] = d[pKa1];
        row[kKd1] = d[pKd1];
        row[kKa2] = d[pKa2];
        row[kKd2] = d[pKd2];
        row[rmaxSlot] = d[pRmax];
        row[kShift] = d[pStart];
        row[kBulk] = bulk;
    }
};

const TwoState kModel;

}  // namespace

}  // namespace kinfit::vec

namespace kinfit::registry {

extern const Entry kTwoStateEntry{
    vec::DescribeVector(KINFIT_EVAL_TWO_STATE, "two-state", "two-state (induced fit)",
                        vec::kKineticFlags, vec::kParameters, vec::kDerived),
    &vec::kModel};

}  // namespace kinfit::registry
