/*
 * Keeps the parameters of a one-site fit within their ranges and maps between the full parameter
 * vector and the reduced one that holds the free parameters. Starting values and updated values
 * have separate limits, the second set far wider, so a fit may leave the range it started in. The
 * range steps change the record and its curve array in place. The free mask and the curve
 * increments must agree on the order Shift, Bulk, Rmax and on the tests of the fixed flags,
 * because an increment is matched to its parameter by position alone.
 */
#include "onesite/common_fitting.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kinfit {

namespace {

// Starting ranges.
constexpr double kStartKaMin = 1.0;
// Replaces a Ka below kStartKaMin, so the test and the result differ: 0.5 becomes 10, while 5
// stays 5.
constexpr double kStartKaLow = 10.0;
constexpr double kStartKaMax = 11000000.0;
constexpr double kStartKaHigh = 1000000.0;
constexpr double kStartKdMin = 1e-7;
constexpr double kStartKdMax = 0.1;
constexpr double kStartRmaxMin = 10.0;
constexpr double kStartRmaxMax = 1000.0;
constexpr double kStartKtMin = 1e7;
constexpr double kStartKtMax = 1e13;
// Bounds the shift of the last curve directly; for every other curve the successor's shift takes
// its place.
constexpr double kStartShiftMin = -1000.0;
constexpr double kStartBulkLimit = 1000.0;

// Ranges after every update.
constexpr double kKaMax = 1e9;
// Only the upper limit of Kd is a constant; its lower limit and both limits of Kt come from the
// record.
constexpr double kKdMax = 1e10;
constexpr double kRmaxMax = 1e10;
constexpr double kShiftMin = -100000.0;
constexpr double kBulkLimit = 100000.0;

// Values a reset puts in place.
constexpr double kResetKa = 10000.0;
constexpr double kResetKd = 0.0001;
constexpr double kResetKt = 10000000.0;

// max(lower, min(value, upper)) by comparisons that are false for a NaN
// value, which therefore passes unchanged; where the bounds cross, the
// lower one wins.
double ClampKeepingNaN(double value, double lower, double upper) {
    const double capped = value > upper ? upper : value;
    return lower > capped ? lower : capped;
}

}  // namespace

CommonFitting::Params CommonFitting::CopyModel(Params source) {
    return CopyRecordWithCurves(source);
}

// Every test here is false for a NaN, so a NaN starting value passes through unchanged.
void CommonFitting::PrepareInitialValues(Params &record) {
    if (record.KaFixed == 0) {
        // The upper test is against 11000000 and lands on 1000000.
        if (record.Ka < kStartKaMin)
            record.Ka = kStartKaLow;
        else if (record.Ka > kStartKaMax)
            record.Ka = kStartKaHigh;
    }
    if (record.KdFixed == 0) {
        if (record.Kd < kStartKdMin) record.Kd = kStartKdMin;
        if (record.Kd > kStartKdMax) record.Kd = kStartKdMax;
    }
    if (record.RmaxGlobal != 0) {
        if (record.Rmax > kStartRmaxMax) record.Rmax = kStartRmaxMax;
        if (record.Rmax < kStartRmaxMin) record.Rmax = kStartRmaxMin;
    }
    if (record.KtFixed == 0) {
        if (record.Kt > kStartKtMax) record.Kt = kStartKtMax;
        if (record.Kt < kStartKtMin) record.Kt = kStartKtMin;
    }

    // From the last curve to the first, every shift bounds the free shift
    // of the curve before it from below; an offending shift is set to 0, not
    // clipped.
    FittingCurveModel *curves = record.Curves;
    double bound = kStartShiftMin;
    for (int32_t c = record.CurveCount - 1; c >= 0; --c) {
        FittingCurveModel &curve = curves[c];
        // The curve capacities are clamped even when the shared Rmax is the fitted one.
        if (curve.Rmax > kStartRmaxMax) curve.Rmax = kStartRmaxMax;
        if (curve.Rmax < kStartRmaxMin) curve.Rmax = kStartRmaxMin;
        // Shifts of −5, −3 and −8 show the effect: −8 and −3 stay, but −5 lies below its
        // successor's −3 and becomes 0, giving 0, −3, −8.
        if (curve.ShiftFixed == 0 && (curve.Shift > 0.0 || curve.Shift < bound)) curve.Shift = 0.0;
        // A fixed shift is never changed but still becomes the bound for the curve before it.
        bound = curve.Shift;
        if (curve.BulkFixed == 0 && (curve.Bulk > kStartBulkLimit || curve.Bulk < -kStartBulkLimit))
            curve.Bulk = 0.0;
    }
}

void CommonFitting::EnforceConstraints(Params &record) {
    FittingCurveModel *curves = record.Curves;
    const int32_t curveCount = record.CurveCount;
    // The test reads the shared Rmax whatever RmaxGlobal says; a NaN does not
    // reset.
    if (record.Ka <= 0.0 || record.Rmax <= 0.0) {
        record.Ka = kResetKa;
        record.Kd = kResetKd;
        // The shared Rmax is zeroed only when it is the fitted capacity: when
        // it is not, nothing would move it again and every later update would
        // reset too.
        if (record.RmaxGlobal != 0) record.Rmax = 0.0;
        record.Kt = kResetKt;
        for (int32_t c = 0; c < curveCount; ++c) curves[c].Rmax = 0.0;
    } else {
        // Ka and the shared Rmax are positive or NaN in this branch, so an upper limit is enough
        // for them.
        if (record.Ka > kKaMax) record.Ka = kKaMax;
        record.Kd = ClampKeepingNaN(record.Kd, record.KdMin, kKdMax);
        if (record.Rmax > kRmaxMax) record.Rmax = kRmaxMax;
        record.Kt = ClampKeepingNaN(record.Kt, record.KtMin, record.KtMax);
        for (int32_t c = 0; c < curveCount; ++c) {
            FittingCurveModel &curve = curves[c];
            if (curve.Rmax > kRmaxMax) curve.Rmax = kRmaxMax;
            if (curve.Rmax < 0.0) curve.Rmax = 0.0;
        }
    }

    // Runs after a reset as well, since a reset leaves shifts and bulks alone. Each curve is
    // clamped by itself; the order of the shifts between curves is not restored here.
    for (int32_t c = curveCount - 1; c >= 0; --c) {
        FittingCurveModel &curve = curves[c];
        if (curve.BulkFixed == 0) {
            if (curve.Bulk > kBulkLimit) curve.Bulk = kBulkLimit;
            if (curve.Bulk < -kBulkLimit) curve.Bulk = -kBulkLimit;
        }
        if (curve.ShiftFixed == 0) {
            if (curve.Shift > 0.0) curve.Shift = 0.0;
            if (curve.Shift < kShiftMin) curve.Shift = kShiftMin;
        }
    }
}

void CommonFitting::AdjustLocalParameters(Params &record) {
    const int32_t curveCount = record.CurveCount;
    if (curveCount <= 0) return;
    FittingCurveModel *curves = record.Curves;

    std::vector<double> sorted(static_cast<std::size_t>(curveCount));
    for (int32_t c = 0; c < curveCount; ++c) {
        const double shift = curves[c].Shift;
        // NaN shifts have no order and no anchor: leave the record alone.
        if (std::isnan(shift)) return;
        sorted[static_cast<std::size_t>(c)] = shift;
    }
    // The shifts are sorted in a copy, because the curves must keep their places for the anchor
    // search and the two passes below.
    std::sort(sorted.begin(), sorted.end());
    // For an even count the lower of the two middle values.
    const double median = sorted[static_cast<std::size_t>((curveCount - 1) / 2)];

    // The median was copied from one of the shifts, so an exact comparison finds it; among equal
    // shifts the first curve becomes the anchor.
    int32_t anchor = 0;
    while (anchor < curveCount && !(curves[anchor].Shift == median)) ++anchor;
    if (anchor == curveCount) return;

    // Towards the first curve no shift may lie below its successor's,
    // towards the last none above its predecessor's.
    double previous = median;
    // The anchor keeps its own shift, as it is compared with itself first. Shifts of −5, −1 and −3
    // have the median −3, so curve 2 is the anchor; curve 1 stays at −1 and curve 0 is raised to
    // −1, giving −1, −1, −3.
    for (int32_t c = anchor; c >= 0; --c) {
        FittingCurveModel &curve = curves[c];
        if (curve.ShiftFixed == 0 && curve.Shift < previous) curve.Shift = previous;
        // A fixed shift is passed on as the new limit even if it breaks the order itself.
        previous = curve.Shift;
    }
    previous = median;
    for (int32_t c = anchor + 1; c < curveCount; ++c) {
        FittingCurveModel &curve = curves[c];
        if (curve.ShiftFixed == 0 && previous < curve.Shift) curve.Shift = previous;
        previous = curve.Shift;
    }
}

// The history arrays must already have room for the snapshot at index SnapshotCount, and `trial`
// must have at least as many curves as `current`.
void CommonFitting::ReportProgress(Progress &progress, const Params &current, const Params &trial) {
    const std::ptrdiff_t snapshot = progress.SnapshotCount;
    const std::ptrdiff_t curveCount = current.CurveCount;
    progress.KaHistory[snapshot] = static_cast<float>(trial.Ka);
    progress.KdHistory[snapshot] = static_cast<float>(trial.Kd);
    progress.RmaxHistory[snapshot] = static_cast<float>(trial.Rmax);
    progress.KtHistory[snapshot] = static_cast<float>(trial.Kt);

    const FittingCurveModel *curves = trial.Curves;
    float *shifts = progress.CurveShiftHistory;
    float *bulks = progress.CurveBulkHistory;
    float *capacities = progress.CurveRmaxHistory;
    for (std::ptrdiff_t c = 0; c < curveCount; ++c) {
        // Snapshots are stored one after another, each with all its curves: with 4 curves, curve 1
        // of snapshot 2 goes to index 9.
        const std::ptrdiff_t at = snapshot * curveCount + c;
        shifts[at] = static_cast<float>(curves[c].Shift);
        bulks[at] = static_cast<float>(curves[c].Bulk);
        capacities[at] = static_cast<float>(curves[c].Rmax);
    }
    progress.SnapshotCount = progress.SnapshotCount + 1;
}

std::vector<unsigned char> CapacityModelFreeMask(const FittingParametersModel &record,
                                                 int32_t globalCount) {
    const std::size_t curveCount = static_cast<std::size_t>(record.CurveCount);
    const std::size_t first = static_cast<std::size_t>(globalCount);
    // All entries start at 0, which is what leaves the further globals clear. With 4 globals and 2
    // curves there are 10 entries, and the curves' blocks begin at 4 and 7.
    std::vector<unsigned char> free(first + 3 * curveCount);
    const bool shared = record.RmaxGlobal != 0;
    free[0] = record.KaFixed == 0;
    free[1] = record.KdFixed == 0;
    free[2] = shared;
    const FittingCurveModel *curves = record.Curves;
    for (std::size_t c = 0; c < curveCount; ++c) {
        const std::size_t local = first + 3 * c;
        free[local] = curves[c].ShiftFixed == 0;
        free[local + 1] = curves[c].BulkFixed == 0;
        // The opposite of free[2], so a capacity is fitted either once for all curves or once per
        // curve. With both free, the shared column would be the sum of the curves' columns and the
        // reduced matrix would be singular.
        free[local + 2] = !shared;
    }
    return free;
}

void ApplyCurveIncrements(FittingParametersModel &record, const double *increment, std::size_t k) {
    const bool shared = record.RmaxGlobal != 0;
    FittingCurveModel *curves = record.Curves;
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        FittingCurveModel &curve = curves[c];
        // k advances only past free parameters. Starting from k = 3 with separate capacities and
        // only the first Bulk fixed, curve 0 takes increments 3 and 4 for Shift and Rmax, and
        // curve 1 takes 5, 6 and 7.
        if (curve.ShiftFixed == 0) curve.Shift = curve.Shift + increment[k++];
        if (curve.BulkFixed == 0) curve.Bulk = curve.Bulk + increment[k++];
        if (!shared) curve.Rmax = curve.Rmax + increment[k++];
    }
}

void ReduceToFreePositions(const std::vector<unsigned char> &free, const Matrix &alpha,
                           const Vector &beta, Matrix &A, Vector &b) {
    // alpha must be filled on both sides of its diagonal, as whole rows are read. Marks of 1, 0, 1
    // keep rows and columns 0 and 2; with nothing free, A and b become empty.
    const std::size_t n = free.size();
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i) m += free[i] != 0 ? 1 : 0;

    A.resize(m);
    b.resize(m);
    std::size_t row = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (free[i] == 0) continue;
        b[row] = beta[i];
        Vector &target = A[row];
        // Each of the m entries is written below, so nothing from an earlier use of A survives.
        target.resize(m);
        const Vector &source = alpha[i];
        std::size_t column = 0;
        for (std::size_t j = 0; j < n; ++j)
            if (free[j] != 0) target[column++] = source[j];
        ++row;
    }
}

}  // namespace kinfit
