// The one-to-one response of a single-cycle curve: a chain of phases, each
// solved in closed form from the level (and its derivatives) the phase
// before left at its end.
#ifndef KINFIT_SINGLECYCLE_CHAINED_RESPONSE_H
#define KINFIT_SINGLECYCLE_CHAINED_RESPONSE_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kinfit_single_cycle.h"

namespace kinfit {

// Entries of the derivative row ChainedResponse writes.
enum ChainEntry : std::size_t { kChainKa = 0, kChainKd, kChainRmax, kChainEntries };

class ChainedResponse {
public:
    // Rate constants of a row: Ka, Kd; then Rmax.
    static constexpr std::size_t kRates = 2;
    static constexpr std::size_t kEntries = kChainEntries;

    // The same from the rate constants in row order.
    ChainedResponse(const double *rates, double rmax, const SingleCycleInjection *injections,
                    int32_t injectionCount)
        : ChainedResponse(rates[0], rates[1], rmax, injections, injectionCount) {}

    // The phases of one curve at the given rate constants and capacity: the
    // baseline up to the first start, then every injection and the decay
    // that follows it.
    ChainedResponse(double ka, double kd, double rmax, const SingleCycleInjection *injections,
                    int32_t injectionCount);

    // R(t), without bulk; with `row` non-null also dR/dKa, dR/dKd, dR/dRmax.
    // `injection` receives the index of the injection running at t, or −1.
    // `exponential` holds the phase's exponential at t: read when `known`,
    // else computed and written there. It depends on Ka, Kd, the schedule
    // and t alone, not on Rmax. Successive calls in increasing time cost at
    // most one exponential each.
    double At(double t, double *row, int32_t *injection, double &exponential, bool known);

private:
    struct Phase {
        double start;       // the phase covers start < t <= next phase's start
        int32_t injection;  // −1: no analyte flows
        double rate;        // s = Ka·C + Kd in an injection, Kd otherwise
        double concentration;
        double plateau;  // Req (0 outside injections)
        double plateauDerivative[kChainEntries];
        double level;  // R at the start
        double levelDerivative[kChainEntries];
    };

    // R and its derivatives τ after the start of `phase`, E = exp(−rate·τ).
    static double Evaluate(const Phase &phase, double tau, double E, double *row);
    static double Exponential(const Phase &phase, double tau) {
        return std::exp(-phase.rate * tau);
    }

    std::vector<Phase> phases_;
    std::size_t current_ = 0;
};

}  // namespace kinfit

#endif
