#include "engine/curve_lookup.h"

#include <algorithm>
#include <memory>

namespace kinfit {

namespace {

constexpr int32_t kSmoothingWindow = 10;
constexpr int32_t kLookBack = 20;
constexpr double kFlatSlope = 0.05;

}  // namespace

int32_t FindTimeIndex(const FittingCurveModel &curve, double time) {
    // Fewer than two points: nothing to search. Tested before the subtraction
    // so that no count, however negative, overflows.
    if (curve.PointCount <= 1) return 0;
    const CurvePoint *points = curve.Points;
    const int32_t last = curve.PointCount - 1;
    int32_t lo = 0;
    int32_t hi = last;
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (time > static_cast<double>(points[mid].Time))
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo > 0 && static_cast<double>(points[lo].Time) > time) --lo;
    return lo;
}

std::pair<float, float> SmoothedPoint(const FittingCurveModel &curve, int32_t index,
                                      int32_t window) {
    const CurvePoint *points = curve.Points;
    const int32_t start = index >= window ? index - window : 0;
    double sum = 0.0;
    for (int32_t i = start; i <= index; ++i) sum += static_cast<double>(points[i].Response);
    const double mean = sum / static_cast<double>(index - start + 1);
    // A copy: a packed point may lie at any address, and the pair's
    // constructor would bind a reference to the field.
    const float time = points[index].Time;
    return {time, static_cast<float>(mean)};
}

double EstimateDissociationLevel(FittingCurveModel curve, double associationStart,
                                 double dissociationStart) {
    const CurvePoint *points = curve.Points;
    if (curve.PointCount <= 0) return 0.0;
    const int32_t iA = FindTimeIndex(curve, associationStart);
    const int32_t iD = FindTimeIndex(curve, dissociationStart);
    // No point before the dissociation start to look back from.
    if (iD < 1) return static_cast<double>(points[0].Response);

    const int32_t lower = std::max(iA, iD - kLookBack);
    const int32_t slopeCount = std::max(1, iD - lower - 1);
    // Value-initialised: with no slope formed the single slot is summed but never tested.
    std::unique_ptr<double[]> slope(new double[static_cast<std::size_t>(slopeCount)]());

    std::pair<float, float> previous = SmoothedPoint(curve, iD, kSmoothingWindow);
    for (int32_t i = iD - 1, k = 0; i > lower; --i, ++k) {
        const std::pair<float, float> current = SmoothedPoint(curve, i, kSmoothingWindow);
        // Differences and quotient in single precision.
        const float rise = previous.second - current.second;
        const float run = previous.first - current.first;
        slope[k] = static_cast<double>(rise / run);
        previous = current;
    }

    double sum = 0.0;
    for (int32_t k = 0; k < slopeCount; ++k) sum += slope[k];

    // Shrink the stretch from its far end until its slopes are flat. The
    // retained sum of d slopes is divided by d − 1; the test is strict, so a
    // NaN sum never passes.
    int32_t d = slopeCount;
    while (d >= 2) {
        if (sum / static_cast<double>(d - 1) < kFlatSlope) break;
        sum = sum - slope[d - 1];
        --d;
    }

    double level = 0.0;
    for (int32_t i = iD - d; i < iD; ++i) level += static_cast<double>(points[i].Response);
    return level / static_cast<double>(d);
}

}  // namespace kinfit
