// Read-only lookups on one curve: the point at a time, a smoothed point and
// the response level at which the dissociation of a curve begins.
#ifndef KINFIT_ENGINE_CURVE_LOOKUP_H
#define KINFIT_ENGINE_CURVE_LOOKUP_H

#include <cstdint>
#include <utility>

#include "kinfit.h"

namespace kinfit {

// Index of the last point whose time is not after `time` (the first of
// several equal times); 0 for a curve of fewer than two points or a time
// before the second point, PointCount − 1 at or after the last point.
int32_t FindTimeIndex(const FittingCurveModel &curve, double time);

// (time of point `index`, mean response of points max(0, index − window) …
// index), the mean summed in double and rounded to float.
std::pair<float, float> SmoothedPoint(const FittingCurveModel &curve, int32_t index,
                                      int32_t window);

// The response level at the dissociation start, estimated from the measured
// points alone: the raw responses are averaged over the longest stretch
// before the dissociation start (at most 19 slopes between smoothed points,
// never reaching back to the association start) whose mean slope lies
// below 0.05 response units per time unit. A curve whose dissociation start
// falls before its second point gets the response of its first point, and a
// curve without points gets 0.
double EstimateDissociationLevel(FittingCurveModel curve, double associationStart,
                                 double dissociationStart);

}  // namespace kinfit

#endif
