// The response of the bivalent-analyte model on one curve, and the
// integrator's settings, for the model and its tests.
#ifndef KINFIT_BIVALENT_BIVALENT_ANALYTE_MODEL_H
#define KINFIT_BIVALENT_BIVALENT_ANALYTE_MODEL_H

#include <cstddef>
#include <cstdint>

#include "kinfit.h"

namespace kinfit::vec::bivalent {

struct Rates {
    double ka1, kd1, ka2, kd2, rmax;
};

// Relative error allowed per step (the absolute one is this times Rmax): a
// thousand times below the 1e-6 of the fits' agreement with an independent
// solution, far below any noise.
constexpr double kTolerance = 1e-9;
// Steps per phase before the integration gives up (the model is then NaN,
// which the fit rejects as a trial).
constexpr int32_t kMaxSteps = 200000;

// AL + AL2 at the points [first, count) of a curve, after t0, the injection
// ending at td, into response[k]. With rows, its derivatives with respect to
// Ka1, Kd1, Ka2, Kd2, Rmax and t0 into rows[k·stride + slots[j]] (the other
// entries are left alone). False when the integration failed.
bool Respond(const Rates &p, double C, double t0, double td, const CurvePoint *points,
             int32_t first, int32_t count, double tolerance, double *response, double *rows,
             std::size_t stride, const std::size_t *slots);

}  // namespace kinfit::vec::bivalent

#endif
