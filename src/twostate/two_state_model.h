// The propagator of a 2×2 linear system with real eigenvalues m ± q, for the
// two-state model and its tests.
#ifndef KINFIT_TWOSTATE_TWO_STATE_MODEL_H
#define KINFIT_TWOSTATE_TWO_STATE_MODEL_H

namespace kinfit::vec {

// exp(M·τ) = α·I + β·M, and the partial derivatives of α and β with respect
// to the mean m of the eigenvalues and to p = q².
struct Propagator {
    double alpha, beta, alphaM, alphaP, betaM, betaP;
};

Propagator Propagate(double m, double p, double tau);

// The same for many τ of one matrix: q and the divisions made once.
class PhasePropagator {
public:
    PhasePropagator(double m, double p);
    Propagator At(double tau) const;

private:
    double m_, p_, q_, halfOverQ_, halfOverP_;
};

}  // namespace kinfit::vec

#endif
