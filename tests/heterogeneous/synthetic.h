// Two-component sensorgrams synthesised from the model's closed form,
// written here independently of the library's response code.
#ifndef KINFIT_TESTS_HETEROGENEOUS_SYNTHETIC_H
#define KINFIT_TESTS_HETEROGENEOUS_SYNTHETIC_H

#include <cmath>
#include <vector>

#include "engine/curve_lookup.h"
#include "kinfit.h"
#include "support/test_support.h"

namespace kinfit::test {

// The parameters a synthetic series is made from.
struct TwoComponentTruth {
    double ka1, kd1, ka2, kd2;
    double fraction;
    double associationStart, dissociationStart;
};

// One curve of a series: its concentration, capacity, bulk offset and shift.
struct TwoComponentCurve {
    double concentration, rmax, bulk, shift;
};

// Association response at time t (t0 < t <= the dissociation start), as the
// textbook form Rmax·C·Ka/(Ka·C + Kd)·(1 − e^−(Ka·C + Kd)τ) per component.
inline double AssociationResponse(const TwoComponentTruth &p, const TwoComponentCurve &c,
                                  double t) {
    const double tau = t - (p.associationStart + c.shift);
    const double k1 = p.ka1 * c.concentration + p.kd1;
    const double k2 = p.ka2 * c.concentration + p.kd2;
    const double eq1 = p.ka1 * c.concentration / k1;
    const double eq2 = p.ka2 * c.concentration / k2;
    return c.rmax * (p.fraction * eq1 * (1.0 - std::exp(-k1 * tau)) +
                     (1.0 - p.fraction) * eq2 * (1.0 - std::exp(-k2 * tau))) +
           c.bulk;
}

// Dissociation response: both components decay from the level the library
// estimates at the dissociation start, less the bulk offset.
inline double DissociationResponse(const TwoComponentTruth &p, const TwoComponentCurve &c,
                                   double level, double t) {
    const double sigma = t - p.dissociationStart;
    return (level - c.bulk) *
           (p.fraction * std::exp(-p.kd1 * sigma) + (1.0 - p.fraction) * std::exp(-p.kd2 * sigma));
}

// Adds a curve sampled at `times` to `set`, consistent with the library's
// model: 0 up to the curve's association start, the association up to and
// including the dissociation start, then the decay from the estimated level.
// `noise(i)` is added to point i. Returns the level.
template <class Noise>
double AddTwoComponentCurve(CurveSet &set, const TwoComponentTruth &p, const TwoComponentCurve &c,
                            const std::vector<double> &times, Noise noise) {
    std::vector<CurvePoint> points(times.size());
    const double t0 = p.associationStart + c.shift;
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = static_cast<double>(static_cast<float>(times[i]));
        points[i].Time = static_cast<float>(t);
        const double y = t <= t0 ? 0.0 : AssociationResponse(p, c, t);
        points[i].Response = static_cast<float>(y + noise(i));
    }
    FittingCurveModel probe{};
    probe.PointCount = static_cast<int32_t>(points.size());
    probe.Points = points.data();
    // The estimate reads nothing after the dissociation start.
    const double level = EstimateDissociationLevel(probe, p.associationStart, p.dissociationStart);
    for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = static_cast<double>(points[i].Time);
        if (t > p.dissociationStart && t > t0)
            points[i].Response =
                static_cast<float>(DissociationResponse(p, c, level, t) + noise(i));
    }
    FittingCurveModel &curve = set.AddPoints(std::move(points), c.concentration);
    curve.Shift = c.shift;
    return level;
}

inline double AddTwoComponentCurve(CurveSet &set, const TwoComponentTruth &p,
                                   const TwoComponentCurve &c, const std::vector<double> &times) {
    return AddTwoComponentCurve(set, p, c, times, [](std::size_t) { return 0.0; });
}

}  // namespace kinfit::test

#endif
