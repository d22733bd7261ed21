// Standard errors of the one-site models: the diagonal of the inverse of the
// undamped reduced normal matrix at the fitted values, scaled by the
// residual variance. The model's own hooks map the reduced order back to
// the record's fields.
#include <cmath>
#include <cstddef>
#include <limits>

#include "onesite/common_fitting.h"

namespace kinfit {

void CommonFitting::ComputeStandardErrors(Params &record, const double *levels) {
    // A free parameter on which no used point depends has an all-zero row;
    // its factor is 1, which gives it the error sqrt(s²).
    const Vector variance = VarianceFactors(record, levels);
    const std::size_t m = variance.size();

    // Every parameter of a zeroed copy receives its own variance factor from
    // ApplyIncrement; those that are not free keep 0.
    Params factors = CopyModel(record);
    CurveArray factorCurves(factors.Curves);
    factors.Ka = 0.0;
    factors.Kd = 0.0;
    factors.Rmax = 0.0;
    factors.Kt = 0.0;
    int32_t lastPointCount = 0;
    for (int32_t c = 0; c < factors.CurveCount; ++c) {
        FittingCurveModel &curve = factorCurves[static_cast<std::size_t>(c)];
        curve.Rmax = 0.0;
        curve.Shift = 0.0;
        curve.Bulk = 0.0;
        lastPointCount = curve.PointCount;
    }
    ApplyIncrement(factors, variance.data());

    const double sum = SumOfSquares(record, levels);
    // The residual variance divides by the point count of the last curve
    // alone, less the free parameters. Without a positive divisor there is
    // no variance and every error is a quiet NaN, written as such so that
    // its bits do not depend on the operand order the compiler picks.
    const long long divisor = static_cast<long long>(lastPointCount) - static_cast<long long>(m);
    FittingCurveModel *curves = record.Curves;
    if (divisor <= 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        record.KaError = nan;
        record.KdError = nan;
        record.RmaxError = nan;
        record.KtError = nan;
        for (int32_t c = 0; c < record.CurveCount; ++c) {
            curves[c].BulkError = nan;
            curves[c].ShiftError = nan;
            curves[c].RmaxError = nan;
        }
        return;
    }
    const double s2 = sum / static_cast<double>(divisor);

    record.KaError = std::sqrt(s2 * factors.Ka);
    record.KdError = std::sqrt(s2 * factors.Kd);
    record.RmaxError = std::sqrt(s2 * factors.Rmax);
    record.KtError = std::sqrt(s2 * factors.Kt);
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        const FittingCurveModel &factor = factorCurves[static_cast<std::size_t>(c)];
        FittingCurveModel &curve = curves[c];
        curve.BulkError = std::sqrt(s2 * factor.Bulk);
        curve.ShiftError = std::sqrt(s2 * factor.Shift);
        curve.RmaxError = std::sqrt(s2 * factor.Rmax);
    }
}

}  // namespace kinfit
