/*
 * Evaluates a single-cycle curve in closed form by splitting it into phases of constant
 * concentration: a baseline, then an on and an off phase per injection. The constructor builds
 * them in time order, and the end state of one, with its derivatives, becomes the start of the
 * next. At then picks the phase that holds a time and evaluates it from that stored start. It
 * moves a cursor kept in the object, so concurrent calls on one object would conflict.
 */
#include "singlecycle/two_state_chain.h"

#include <limits>

#include "twostate/two_state_model.h"

namespace kinfit {

namespace {

// These index the rates, the derivative tables and the output row alike; kRmax comes last because
// rates_ holds only the four before it.
enum : std::size_t { kKa1, kKd1, kKa2, kKd2, kRmax };

}  // namespace

TwoStateChain::TwoStateChain(const double *rates, double rmax,
                             const SingleCycleInjection *injections, int32_t injectionCount)
    : rmax_(rmax) {
    for (std::size_t j = 0; j < kRates; ++j) rates_[j] = rates[j];
    // A count of zero or less leaves the baseline alone, so the response is 0 everywhere.
    const std::size_t count = injectionCount > 0 ? static_cast<std::size_t>(injectionCount) : 0;
    phases_.reserve(1 + 2 * count);
    // Before the first injection nothing is bound.
    Phase baseline = Make(-std::numeric_limits<double>::infinity(), -1, 0.0);
    phases_.push_back(baseline);

    // Must carry derivatives too: a rate constant also acts on later phases through the state they
    // start from.
    State state{};
    for (std::size_t k = 0; k < count; ++k) {
        const SingleCycleInjection &injection = injections[k];
        Phase on = Make(injection.Start, static_cast<int32_t>(k), injection.Concentration);
        on.begin = state;
        state = Evaluate(on, injection.End - injection.Start, true);
        phases_.push_back(on);

        Phase off = Make(injection.End, -1, 0.0);
        off.begin = state;
        // The last off phase has no successor, so its end state is not needed.
        if (k + 1 < count) state = Evaluate(off, injections[k + 1].Start - injection.End, true);
        phases_.push_back(off);
    }
}

// Fills everything that does not depend on time within the phase; begin stays zero until the
// constructor sets it.
TwoStateChain::Phase TwoStateChain::Make(double start, int32_t injection,
                                         double concentration) const {
    const double ka1 = rates_[kKa1], kd1 = rates_[kKd1], ka2 = rates_[kKa2], kd2 = rates_[kKd2];
    const double k1 = ka1 * concentration;
    Phase phase{};
    phase.start = start;
    phase.injection = injection;
    phase.M[0][0] = -(k1 + kd1);
    phase.M[0][1] = kd1;
    phase.M[1][0] = ka2;
    phase.M[1][1] = -(ka2 + kd2);
    // ∂M: the entries of every parameter that are not 0.
    phase.dM[kKa1][0][0] = -concentration;
    phase.dM[kKd1][0][0] = -1.0;
    phase.dM[kKd1][0][1] = 1.0;
    phase.dM[kKa2][1][0] = 1.0;
    phase.dM[kKa2][1][1] = -1.0;
    phase.dM[kKd2][1][1] = -1.0;
    const double half = 0.5 * (phase.M[0][0] - phase.M[1][1]);
    phase.m = 0.5 * (phase.M[0][0] + phase.M[1][1]);
    // With k1 = 2 and the other rates 1, M is [[-3, 1], [1, -2]], so half = -0.5, m = -2.5 and p =
    // 0.25 + 1 = 1.25.
    phase.p = half * half + phase.M[0][1] * phase.M[1][0];
    for (std::size_t j = 0; j < kEntries; ++j) {
        const double(&d)[2][2] = phase.dM[j];
        phase.dm[j] = 0.5 * (d[0][0] + d[1][1]);
        phase.dp[j] =
            half * (d[0][0] - d[1][1]) + d[0][1] * phase.M[1][0] + phase.M[0][1] * d[1][0];
    }

    // x∞ = −M⁻¹·b: R∞ = b1·(Ka2 + Kd2)/det, X∞ = b1·Ka2/det,
    // det = k1·(Ka2 + Kd2) + Kd1·Kd2; 0 without analyte.
    if (k1 != 0.0) {
        const double s = ka2 + kd2;
        const double det = k1 * s + kd1 * kd2;
        // With all four of k1, kd1, ka2 and kd2 at 1 and rmax_ 90, s = 2 and det = 3, giving R =
        // 60 and X = 30.
        const double b1 = k1 * rmax_;
        State &limit = phase.limit;
        limit.x[0] = b1 * s / det;
        limit.x[1] = b1 * ka2 / det;
        const double db1[kEntries] = {concentration * rmax_, 0.0, 0.0, 0.0, k1};
        const double ds[kEntries] = {0.0, 0.0, 1.0, 1.0, 0.0};
        const double dka2[kEntries] = {0.0, 0.0, 1.0, 0.0, 0.0};
        const double ddet[kEntries] = {concentration * s, kd2, k1, k1 + kd1, 0.0};
        for (std::size_t j = 0; j < kEntries; ++j) {
            // Quotient rule, with the limit itself standing in for numerator / det.
            limit.dx[j][0] = (db1[j] * s + b1 * ds[j] - limit.x[0] * ddet[j]) / det;
            limit.dx[j][1] = (db1[j] * ka2 + b1 * dka2[j] - limit.x[1] * ddet[j]) / det;
        }
    }
    return phase;
}

TwoStateChain::State TwoStateChain::Evaluate(const Phase &phase, double tau, bool derivatives) {
    const vec::Propagator e = vec::Propagate(phase.m, phase.p, tau);
    const double(&M)[2][2] = phase.M;
    // exp(M·τ) = α·I + β·M.
    const double P[2][2] = {{e.alpha + e.beta * M[0][0], e.beta * M[0][1]},
                            {e.beta * M[1][0], e.alpha + e.beta * M[1][1]}};
    // The distance from the limit is what decays; at tau = 0 the result is begin again.
    const double d[2] = {phase.begin.x[0] - phase.limit.x[0], phase.begin.x[1] - phase.limit.x[1]};
    State out{};
    for (std::size_t i = 0; i < 2; ++i)
        out.x[i] = phase.limit.x[i] + P[i][0] * d[0] + P[i][1] * d[1];
    if (!derivatives) return out;
    for (std::size_t j = 0; j < kEntries; ++j) {
        const double da = e.alphaM * phase.dm[j] + e.alphaP * phase.dp[j];
        const double db = e.betaM * phase.dm[j] + e.betaP * phase.dp[j];
        const double(&dM)[2][2] = phase.dM[j];
        const double dd[2] = {phase.begin.dx[j][0] - phase.limit.dx[j][0],
                              phase.begin.dx[j][1] - phase.limit.dx[j][1]};
        for (std::size_t i = 0; i < 2; ++i) {
            // ∂exp(M·τ) = ∂α·I + ∂β·M + β·∂M, row i.
            const double dP0 = (i == 0 ? da : 0.0) + db * M[i][0] + e.beta * dM[i][0];
            const double dP1 = (i == 1 ? da : 0.0) + db * M[i][1] + e.beta * dM[i][1];
            // Product rule: the last two terms bring in the dependence inherited from earlier
            // phases.
            out.dx[j][i] =
                phase.limit.dx[j][i] + dP0 * d[0] + dP1 * d[1] + P[i][0] * dd[0] + P[i][1] * dd[1];
        }
    }
    return out;
}

// A boundary time belongs to the earlier phase. For one injection from 100 to 160, t = 100 is
// still baseline, t = 160 still reports injection 0 with tau = 60, and t = 160.5 reports -1.
// Starts must ascend for the cursor to settle correctly.
double TwoStateChain::At(double t, double *row, int32_t *injection, double &exponential, bool) {
    const std::size_t last = phases_.size() - 1;
    while (current_ < last && t > phases_[current_ + 1].start) ++current_;
    while (current_ > 0 && !(t > phases_[current_].start)) --current_;
    const Phase &phase = phases_[current_];
    *injection = phase.injection;
    exponential = 0.0;
    // The baseline starts at minus infinity, so it has to return before an elapsed time is formed.
    if (current_ == 0) {
        if (row != nullptr)
            for (std::size_t j = 0; j < kEntries; ++j) row[j] = 0.0;
        return 0.0;
    }
    const State state = Evaluate(phase, t - phase.start, row != nullptr);
    // Only R is observed, so the derivatives of X are dropped here.
    if (row != nullptr)
        for (std::size_t j = 0; j < kEntries; ++j) row[j] = state.dx[j][0];
    return state.x[0];
}

}  // namespace kinfit
