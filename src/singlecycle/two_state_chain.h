// The two-state (induced fit) response of a single-cycle curve,
// A + L ⇌ AL ⇌ AL*, chained through its phases. In the state x = (R, X),
// R = AL + AL* the bound response and X = AL*, each phase at a constant
// concentration C is linear, x' = M·x + b with
//   M = [[−(k1 + Kd1), Kd1], [Ka2, −(Ka2 + Kd2)]],  b = (k1·Rmax, 0),
// k1 = Ka1·C (0 between injections), so x(τ) = x∞ + exp(M·τ)·(x0 − x∞),
// x∞ = −M⁻¹·b. The exponential comes from the two-state model's propagator
// (exp(M·τ) = α·I + β·M, smooth in the mean m and the square p of the
// eigenvalues' half-difference); the derivatives with respect to Ka1, Kd1,
// Ka2, Kd2 and Rmax are carried from phase to phase with the state.
#ifndef KINFIT_SINGLECYCLE_TWO_STATE_CHAIN_H
#define KINFIT_SINGLECYCLE_TWO_STATE_CHAIN_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kinfit_single_cycle.h"

namespace kinfit {

class TwoStateChain {
public:
    // Rate constants of a row: Ka1, Kd1, Ka2, Kd2; then Rmax.
    static constexpr std::size_t kRates = 4;
    static constexpr std::size_t kEntries = kRates + 1;

    TwoStateChain(const double *rates, double rmax, const SingleCycleInjection *injections,
                  int32_t injectionCount);

    // R(t) without bulk and, with `row` non-null, its kEntries derivatives;
    // `injection` as in ChainedResponse. `exponential` and `known` are not
    // used (a phase has two exponentials per point).
    double At(double t, double *row, int32_t *injection, double &exponential, bool known);

private:
    struct State {
        double x[2];
        double dx[kEntries][2];
    };
    struct Phase {
        double start;
        int32_t injection;
        double M[2][2];
        double dM[kEntries][2][2];
        double m, p;
        double dm[kEntries], dp[kEntries];
        State limit;  // x∞ and its derivatives
        State begin;  // x0 and its derivatives
    };

    Phase Make(double start, int32_t injection, double concentration) const;
    // The state τ after the start of `phase`; derivatives only with `derivatives`.
    static State Evaluate(const Phase &phase, double tau, bool derivatives);

    double rates_[kRates];
    double rmax_;
    std::vector<Phase> phases_;
    std::size_t current_ = 0;
};

}  // namespace kinfit

#endif
