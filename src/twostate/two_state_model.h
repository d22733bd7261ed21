// The propagator of a 2×2 linear system with real eigenvalues m ± q, for the
// two-state model and its tests.
#ifndef KINFIT_TWOSTATE_TWO_STATE_MODEL_H
#define KINFIT_TWOSTATE_TWO_STATE_MODEL_H

#include <cmath>

namespace kinfit::vec {

// exp(M·τ) = α·I + β·M, and the partial derivatives of α and β with respect
// to the mean m of the eigenvalues and to p = q².
struct Propagator {
    double alpha, beta, alphaM, alphaP, betaM, betaP;
};

Propagator Propagate(double m, double p, double tau);

// α, β and ∂β/∂p: the rest of a Propagator follows from them and τ in a
// few products, so a model keeps these three per point.
struct PropagatorTerms {
    double alpha, beta, betaP;
};

// The same for many τ of one matrix: q and the divisions made once.
class PhasePropagator {
public:
    PhasePropagator(double m, double p);
    Propagator At(double tau) const { return Complete(Terms(tau), tau); }
    PropagatorTerms Terms(double tau) const;
    Propagator Complete(const PropagatorTerms &terms, double tau) const;

private:
    double m_, p_, q_, halfOverQ_, halfOverP_;
};

// Inline: a propagator returned through memory field by field and read back
// in pairs stalls the store forwarding of every point.
inline PropagatorTerms PhasePropagator::Terms(double tau) const {
    const double m = m_;
    const double p = p_;
    PropagatorTerms out;
    const double z = p * tau * tau;
    double Ech;
    if (z < 1e-4) {
        // Series of cosh(qτ) and sinh(qτ)/q in z = (qτ)²; exact to rounding
        // at this size, and free of the cancellation of the closed forms.
        const double E = std::exp(m * tau);
        Ech = E * (1.0 + z * (0.5 + z / 24.0));
        out.beta = E * tau * (1.0 + z * (1.0 / 6.0 + z / 120.0));
        out.betaP = E * tau * tau * tau * (1.0 / 6.0 + z * (1.0 / 60.0 + z / 1680.0));
    } else {
        const double e1 = std::exp((m + q_) * tau);
        const double e2 = std::exp((m - q_) * tau);
        Ech = 0.5 * (e1 + e2);
        out.beta = (e1 - e2) * halfOverQ_;
        out.betaP = (tau * Ech - out.beta) * halfOverP_;
    }
    out.alpha = Ech - m * out.beta;
    return out;
}

inline Propagator PhasePropagator::Complete(const PropagatorTerms &terms, double tau) const {
    Propagator out;
    out.alpha = terms.alpha;
    out.beta = terms.beta;
    out.betaP = terms.betaP;
    out.betaM = tau * out.beta;
    out.alphaM = tau * out.alpha - out.beta;
    out.alphaP = 0.5 * tau * out.beta - m_ * out.betaP;
    return out;
}

}  // namespace kinfit::vec

#endif
