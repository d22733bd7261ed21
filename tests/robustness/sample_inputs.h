// Representative host inputs for every export: three curves of a
// concentration series with a little deterministic noise, starting values a
// factor of two to three from the generating ones, everything free, a
// tolerance of 0 (the fit runs to its iteration limit or the damping limit)
// and 12 iterations, enough for accepted and rejected steps and three
// snapshots.
#ifndef KINFIT_TESTS_ROBUSTNESS_SAMPLE_INPUTS_H
#define KINFIT_TESTS_ROBUSTNESS_SAMPLE_INPUTS_H

#include "robustness/host_call.h"

namespace kinfit::robust {

HostInput SampleInput(Export which);

// The same series with a different noise pattern, shifted shares and
// starting values, and some parameters fixed, for a second fit per export.
HostInput AlternativeInput(Export which);

// A record of awkward curves: one without points, one with a single point,
// one whose points all lie before the association start, one normal.
HostInput AwkwardInput(Export which);

}  // namespace kinfit::robust

#endif
