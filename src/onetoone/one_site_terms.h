// One population of sites binding the analyte 1:1 by its rate equation,
// dR/dt = Ka·C·(Rmax − R) − Kd·R, from R = 0 at t0 with the concentration
// C up to td, then with none:
//   association, t0 < t ≤ td:  R = Req·(1 − exp(−s·(t − t0))),
//                              s = Ka·C + Kd, Req = Ka·C·Rmax / s;
//   dissociation, t > td:      R = R(td)·exp(−Kd·(t − td)),
// and the partial derivatives of R with respect to Ka, Kd, Rmax and t0.
#ifndef KINFIT_ONETOONE_ONE_SITE_TERMS_H
#define KINFIT_ONETOONE_ONE_SITE_TERMS_H

#include <cmath>

namespace kinfit::vec {

struct SiteDerivatives {
    double ka, kd, capacity, start;
};

class OneSiteTerms {
public:
    OneSiteTerms(double ka, double kd, double capacity, double concentration, double t0, double td)
        : C_(concentration), kd_(kd), t0_(t0), td_(td) {
        const double a = ka * concentration;
        s_ = a + kd;
        req_ = a * capacity / s_;
        reqKa_ = capacity * concentration * kd / (s_ * s_);
        reqKd_ = -a * capacity / (s_ * s_);
        reqR_ = a / s_;
        // The state at the end of the injection; none if it never began.
        const double T = td - t0;
        if (T > 0.0) {
            const double E = std::exp(-s_ * T);
            rd_ = req_ * (1.0 - E);
            rdKa_ = reqKa_ * (1.0 - E) + req_ * concentration * T * E;
            rdKd_ = reqKd_ * (1.0 - E) + req_ * T * E;
            rdR_ = reqR_ * (1.0 - E);
            rdStart_ = -req_ * s_ * E;
        }
    }

    // The exponentials of a point: exp(−s·(t − t0)) in the association,
    // exp(−Kd·(t − td)) in the dissociation (which depends on the time and
    // Kd alone, so curves sampled at the same times share it).
    double AssociationExponential(double t) const { return std::exp(-s_ * (t - t0_)); }
    double DissociationExponential(double t) const { return std::exp(-kd_ * (t - td_)); }

    // t0 < t ≤ td, E its association exponential.
    double Association(double E) const { return req_ * (1.0 - E); }
    double Association(double t, double E, SiteDerivatives &d) const {
        const double tau = t - t0_;
        d.ka = reqKa_ * (1.0 - E) + req_ * C_ * tau * E;
        d.kd = reqKd_ * (1.0 - E) + req_ * tau * E;
        d.capacity = reqR_ * (1.0 - E);
        d.start = -req_ * s_ * E;
        return req_ * (1.0 - E);
    }

    // t > td, D its dissociation exponential.
    double Dissociation(double D) const { return rd_ * D; }
    double Dissociation(double t, double D, SiteDerivatives &d) const {
        const double sigma = t - td_;
        d.ka = rdKa_ * D;
        d.kd = rdKd_ * D - sigma * rd_ * D;
        d.capacity = rdR_ * D;
        d.start = rdStart_ * D;
        return rd_ * D;
    }

private:
    double C_, kd_, t0_, td_;
    double s_, req_, reqKa_, reqKd_, reqR_;
    double rd_ = 0.0, rdKa_ = 0.0, rdKd_ = 0.0, rdR_ = 0.0, rdStart_ = 0.0;
};

}  // namespace kinfit::vec

#endif
