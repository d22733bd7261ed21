/*
 * Computes the response of one binding site through a series of injections in closed form. The
 * constructor walks the schedule once and stores a baseline, then an injection phase and a decay
 * phase per injection, each beginning at the level and derivatives where the one before ended. At
 * finds the phase holding a time and has Evaluate apply that phase's formula. The phases stay
 * fixed after construction, while the cursor current_ may move with a call, so one object serves
 * one sequence of calls.
 */
#include "singlecycle/chained_response.h"

#include <cmath>
#include <limits>

namespace kinfit {

ChainedResponse::ChainedResponse(double ka, double kd, double rmax,
                                 const SingleCycleInjection *injections, int32_t injectionCount) {
    // A negative count becomes 0, leaving the baseline alone, which answers 0 at every time.
    const std::size_t count = injectionCount > 0 ? static_cast<std::size_t>(injectionCount) : 0;
    phases_.reserve(1 + 2 * count);

    // Before the first injection nothing is bound: a phase of rate 0 at 0.
    Phase baseline{};
    baseline.start = -std::numeric_limits<double>::infinity();
    baseline.injection = -1;
    phases_.push_back(baseline);

    double level = 0.0;
    double levelDerivative[kChainEntries] = {0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < count; ++k) {
        const SingleCycleInjection &injection = injections[k];
        const double C = injection.Concentration;
        const double a = ka * C;
        const double s = a + kd;
        const double s2 = s * s;

        Phase on{};
        on.start = injection.Start;
        on.injection = static_cast<int32_t>(k);
        on.rate = s;
        on.concentration = C;
        // With Ka 1e5, C 1e-8, Kd 1e-3 and Rmax 100, a is 1e-3, s is 2e-3 and the plateau 50.
        on.plateau = a * rmax / s;
        // Req = Ka·C·Rmax / (Ka·C + Kd).
        on.plateauDerivative[kChainKa] = C * rmax * kd / s2;
        on.plateauDerivative[kChainKd] = -a * rmax / s2;
        on.plateauDerivative[kChainRmax] = a / s;
        on.level = level;
        // Copied first, because Evaluate below overwrites levelDerivative with the values at the
        // end of this phase.
        for (std::size_t j = 0; j < kChainEntries; ++j) on.levelDerivative[j] = levelDerivative[j];
        const double onLength = injection.End - injection.Start;
        level = Evaluate(on, onLength, Exponential(on, onLength), levelDerivative);
        phases_.push_back(on);

        Phase off{};
        off.start = injection.End;
        off.injection = -1;
        off.rate = kd;
        off.level = level;
        for (std::size_t j = 0; j < kChainEntries; ++j) off.levelDerivative[j] = levelDerivative[j];
        // The decay after the last injection has no end, so no level is carried on from it.
        if (k + 1 < count) {
            const double offLength = injections[k + 1].Start - injection.End;
            level = Evaluate(off, offLength, Exponential(off, offLength), levelDerivative);
        }
        phases_.push_back(off);
    }
}

double ChainedResponse::Evaluate(const Phase &phase, double tau, double E, double *row) {
    if (phase.injection < 0) {
        // Dissociation (or the baseline, whose level is 0): R = R0·exp(−Kd·τ).
        if (row != nullptr) {
            row[kChainKa] = phase.levelDerivative[kChainKa] * E;
            row[kChainKd] = (phase.levelDerivative[kChainKd] - tau * phase.level) * E;
            row[kChainRmax] = phase.levelDerivative[kChainRmax] * E;
        }
        return phase.level * E;
    }
    // Association: R = Req + (R0 − Req)·exp(−s·τ), s = Ka·C + Kd.
    const double rise = 1.0 - E;
    const double gap = phase.level - phase.plateau;
    if (row != nullptr) {
        const double slope = gap * tau * E;  // −∂[(R0 − Req)·E]/∂s at fixed R0 − Req
        // s grows by C per unit of Ka and by 1 per unit of Kd, hence the factor on slope here and
        // none in the Kd entry.
        row[kChainKa] = phase.plateauDerivative[kChainKa] * rise +
                        phase.levelDerivative[kChainKa] * E - slope * phase.concentration;
        row[kChainKd] =
            phase.plateauDerivative[kChainKd] * rise + phase.levelDerivative[kChainKd] * E - slope;
        row[kChainRmax] =
            phase.plateauDerivative[kChainRmax] * rise + phase.levelDerivative[kChainRmax] * E;
    }
    return phase.plateau + gap * E;
}

double ChainedResponse::At(double t, double *row, int32_t *injection, double &exponential,
                           bool known) {
    // Phase p covers (start_p, start_p+1]; a NaN time falls to the baseline.
    const std::size_t last = phases_.size() - 1;
    while (current_ < last && t > phases_[current_ + 1].start) ++current_;
    while (current_ > 0 && !(t > phases_[current_].start)) --current_;
    const Phase &phase = phases_[current_];
    *injection = phase.injection;
    // The baseline starts at minus infinity, so tau would be infinite and rate 0 times tau a NaN;
    // its answer is given directly instead.
    if (current_ == 0) {
        if (row != nullptr)
            for (std::size_t j = 0; j < kChainEntries; ++j) row[j] = 0.0;
        if (!known) exponential = 1.0;
        return 0.0;
    }
    const double tau = t - phase.start;
    if (!known) exponential = Exponential(phase, tau);
    return Evaluate(phase, tau, exponential, row);
}

}  // namespace kinfit
