#include "heterogeneous/heterogenous_analyte_fitting.h"

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <limits>
#include <vector>

namespace kinfit {

namespace {

using Model = HeterogenousAnalyteFitting;
constexpr std::size_t kGlobalCount = 5;

// Ranges of the start values.
constexpr double kStartKaMin = 1.0;
constexpr double kStartKaBelow = 10.0;
constexpr double kStartKaMax = 11000000.0;
// An over-large start value is replaced by 1e6, not by the limit itself.
constexpr double kStartKaAbove = 1000000.0;
constexpr double kStartKdMin = 0.0000001;
constexpr double kStartKdMax = 0.1;
constexpr double kStartRmaxMin = 10.0;
constexpr double kStartRmaxMax = 1000.0;
constexpr double kStartBulkMagnitude = 1000.0;

// Values after a reset, and the bounds applied after every other update.
constexpr double kResetKa = 10000.0;
constexpr double kResetKd = 0.0001;
constexpr double kKaMax = 1000000000.0;
constexpr double kKdMax = 10000000000.0;

// Flags hold 0 or 1; any other byte is read as set.
bool IsSet(uint8_t flag) { return flag != 0; }

// Whether full position j of the record is fitted.
bool IsFree(const HeterogenousFittingModelParameters &record, std::size_t j) {
    switch (j) {
        case Model::kKa1:
            return !IsSet(record.Ka1Fixed);
        case Model::kKd1:
            return !IsSet(record.Kd1Fixed);
        case Model::kKa2:
            return !IsSet(record.Ka2Fixed);
        case Model::kKd2:
            return !IsSet(record.Kd2Fixed);
        case Model::kRmax:
            // The shared Rmax is a parameter only when it serves all curves.
            return IsSet(record.RmaxGlobal);
        default:
            return !IsSet(record.Curves[j - kGlobalCount].BulkFixed);
    }
}

// Everything of one curve that does not change from point to point, so that
// a point costs two exponentials and a handful of products.
struct CurveTerms {
    double t0;    // association start of the curve, AssociationStart + Shift
    double td;    // dissociation start, the same for every curve
    double c;     // concentration
    double f;     // share of component 1
    double g;     // share of component 2, 1 − f
    double bulk;  // B
    double ka1, kd1, ka2, kd2;
    double h1, h2;        // Kd/Ka + C of each component
    double rate1, rate2;  // Ka·C + Kd of each component
    double a1, a2;        // f·rm·C and (1 − f)·rm·C
    double amplitude;     // L − B: the dissociation decays from here towards 0
};

CurveTerms MakeTerms(const HeterogenousFittingModelParameters &record,
                     const FittingCurveModel &curve, double level, double rm) {
    CurveTerms k;
    k.t0 = record.AssociationStart + curve.Shift;
    k.td = record.DissociationStart;
    k.c = curve.Concentration;
    k.f = record.Fraction;
    k.g = 1.0 - k.f;
    k.bulk = curve.Bulk;
    k.ka1 = record.Ka1;
    k.kd1 = record.Kd1;
    k.ka2 = record.Ka2;
    k.kd2 = record.Kd2;
    k.h1 = k.kd1 / k.ka1 + k.c;
    k.h2 = k.kd2 / k.ka2 + k.c;
    k.rate1 = k.ka1 * k.c + k.kd1;
    k.rate2 = k.ka2 * k.c + k.kd2;
    k.a1 = k.f * rm * k.c;
    k.a2 = k.g * rm * k.c;
    k.amplitude = level - k.bulk;
    return k;
}

double EffectiveRmax(const HeterogenousFittingModelParameters &record,
                     const FittingCurveModel &curve) {
    return IsSet(record.RmaxGlobal) ? record.Rmax : curve.Rmax;
}

// What decides the two exponentials of a curve's points: t0 and td, which
// choose the phase and the elapsed time, and the four rates. Both hooks take
// them from the same CurveTerms, so equal keys mean equal exponents.
ExponentialCache::Keys ExponentKeys(const CurveTerms &k) {
    return {k.t0, k.td, k.rate1, k.rate2, k.kd1, k.kd2};
}

// The two exponentials at time t, of the association or of the
// dissociation; the point at the dissociation start itself still belongs to
// the association.
void Exponentials(const CurveTerms &k, double t, double *e) {
    if (t <= k.td) {
        const double tau = t - k.t0;
        e[0] = std::exp(-k.rate1 * tau);
        e[1] = std::exp(-k.rate2 * tau);
    } else {
        const double sigma = t - k.td;
        e[0] = std::exp(-k.kd1 * sigma);
        e[1] = std::exp(-k.kd2 * sigma);
    }
}

// Response at time t from its two exponentials `e` (see Exponentials); with
// kDerivatives also the Jacobian row.
template <bool kDerivatives>
double Evaluate(const CurveTerms &k, double t, const double *e, double *row) {
#if defined(__SSE2__)
    // The two components side by side, one to a lane of an SSE2 register:
    // their formulas are the same, so each lane makes exactly the operations
    // of the scalar code below, and the divisions go two at a time.
    if (t <= k.td) {
        const double tau = t - k.t0;
        const __m128d ee = _mm_set_pd(e[1], e[0]);
        const __m128d rise = _mm_sub_pd(_mm_set1_pd(1.0), ee);
        const __m128d h = _mm_set_pd(k.h2, k.h1);
        const __m128d a = _mm_set_pd(k.a2, k.a1);
        double part[2];
        _mm_storeu_pd(part, _mm_div_pd(_mm_mul_pd(a, rise), h));
        const double response = part[0] + part[1] + k.bulk;
        if constexpr (kDerivatives) {
            const __m128d hSquared = _mm_mul_pd(h, h);
            const __m128d ka = _mm_set_pd(k.ka2, k.ka1);
            const __m128d kd = _mm_set_pd(k.kd2, k.kd1);
            const __m128d eh = _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(k.c * tau), ee), h);
            const __m128d dKa = _mm_div_pd(
                _mm_mul_pd(a, _mm_add_pd(eh, _mm_div_pd(_mm_mul_pd(rise, kd), _mm_mul_pd(ka, ka)))),
                hSquared);
            const __m128d tauEh = _mm_mul_pd(_mm_mul_pd(_mm_set1_pd(tau), ee), h);
            const __m128d dKd =
                _mm_div_pd(_mm_mul_pd(a, _mm_sub_pd(tauEh, _mm_div_pd(rise, ka))), hSquared);
            double ka12[2], kd12[2], share[2];
            _mm_storeu_pd(ka12, dKa);
            _mm_storeu_pd(kd12, dKd);
            _mm_storeu_pd(share, _mm_div_pd(_mm_mul_pd(_mm_set_pd(k.g, k.f), rise), h));
            row[Model::kKa1] = ka12[0];
            row[Model::kKd1] = kd12[0];
            row[Model::kKa2] = ka12[1];
            row[Model::kKd2] = kd12[1];
            row[Model::kRmax] = k.c * (share[0] + share[1]);
            row[Model::kBulk] = 1.0;
        }
        return response;
    }
#else
    if (t <= k.td) {
        const double tau = t - k.t0;
        const double e1 = e[0];
        const double e2 = e[1];
        const double rise1 = 1.0 - e1;
        const double rise2 = 1.0 - e2;
        const double response = k.a1 * rise1 / k.h1 + k.a2 * rise2 / k.h2 + k.bulk;
        if constexpr (kDerivatives) {
            const double h1Squared = k.h1 * k.h1;
            const double h2Squared = k.h2 * k.h2;
            row[Model::kKa1] =
                k.a1 * (k.c * tau * e1 * k.h1 + rise1 * k.kd1 / (k.ka1 * k.ka1)) / h1Squared;
            row[Model::kKd1] = k.a1 * (tau * e1 * k.h1 - rise1 / k.ka1) / h1Squared;
            row[Model::kKa2] =
                k.a2 * (k.c * tau * e2 * k.h2 + rise2 * k.kd2 / (k.ka2 * k.ka2)) / h2Squared;
            row[Model::kKd2] = k.a2 * (tau * e2 * k.h2 - rise2 / k.ka2) / h2Squared;
            row[Model::kRmax] = k.c * (k.f * rise1 / k.h1 + k.g * rise2 / k.h2);
            row[Model::kBulk] = 1.0;
        }
        return response;
    }
#endif
    const double sigma = t - k.td;
    const double d1 = e[0];
    const double d2 = e[1];
    const double decay = k.f * d1 + k.g * d2;
    if constexpr (kDerivatives) {
        row[Model::kKa1] = 0.0;
        row[Model::kKd1] = -k.amplitude * k.f * sigma * d1;
        row[Model::kKa2] = 0.0;
        row[Model::kKd2] = -k.amplitude * k.g * sigma * d2;
        row[Model::kRmax] = 0.0;
        row[Model::kBulk] = -decay;
    }
    return k.amplitude * decay;
}

// The start-value range of an Rmax: first the upper limit, then the lower.
void ClampStartRmax(double &value) {
    if (value > kStartRmaxMax) value = kStartRmaxMax;
    if (value < kStartRmaxMin) value = kStartRmaxMin;
}

void ClampStartKa(double &value) {
    if (value < kStartKaMin)
        value = kStartKaBelow;
    else if (value > kStartKaMax)
        value = kStartKaAbove;
}

void ClampStartKd(double &value) {
    if (value < kStartKdMin)
        value = kStartKdMin;
    else if (value > kStartKdMax)
        value = kStartKdMax;
}

// Upper bound of a rate constant during the fit; a NaN stays.
double BoundKa(double value) { return value > kKaMax ? kKaMax : value; }

// Upper bound, then the host's lower bound, which wins when it lies above the
// upper one. A NaN value stays; a NaN lower bound is never taken.
double BoundKd(double value, double lower) {
    const double bounded = value > kKdMax ? kKdMax : value;
    return lower > bounded ? lower : bounded;
}

}  // namespace

double HeterogenousAnalyteFitting::ModelResponse(const Params &record,
                                                 const FittingCurveModel &curve, double t,
                                                 double level, double rm, double *row) {
    const CurveTerms terms = MakeTerms(record, curve, level, rm);
    double e[2];
    Exponentials(terms, t, e);
    return Evaluate<true>(terms, t, e, row);
}

HeterogenousAnalyteFitting::Params HeterogenousAnalyteFitting::CopyModel(Params source) {
    return CopyRecordWithCurves(source);
}

void HeterogenousAnalyteFitting::ReduceSystem(Params record, const Matrix &alpha,
                                              const Vector &beta, Matrix &A, Vector &b) {
    const std::size_t n = kGlobalCount + static_cast<std::size_t>(record.CurveCount);
    std::vector<std::size_t> free;
    free.reserve(n);
    for (std::size_t j = 0; j < n; ++j)
        if (IsFree(record, j)) free.push_back(j);
    const std::size_t m = free.size();
    A.resize(m);
    b.resize(m);
    for (std::size_t k = 0; k < m; ++k) {
        const Vector &row = alpha[free[k]];
        b[k] = beta[free[k]];
        A[k].resize(m);
        for (std::size_t q = 0; q < m; ++q) A[k][q] = row[free[q]];
    }
}

void HeterogenousAnalyteFitting::ApplyIncrement(Params &record, const double *increment) {
    std::size_t p = 0;
    if (!IsSet(record.Ka1Fixed)) record.Ka1 += increment[p++];
    if (!IsSet(record.Kd1Fixed)) record.Kd1 += increment[p++];
    if (!IsSet(record.Ka2Fixed)) record.Ka2 += increment[p++];
    if (!IsSet(record.Kd2Fixed)) record.Kd2 += increment[p++];
    if (IsSet(record.RmaxGlobal)) record.Rmax += increment[p++];
    const int32_t curveCount = record.CurveCount;
    FittingCurveModel *curves = record.Curves;
    for (int32_t i = 0; i < curveCount; ++i)
        if (!IsSet(curves[i].BulkFixed)) curves[i].Bulk += increment[p++];
}

void HeterogenousAnalyteFitting::PrepareInitialValues(Params &record) {
    // Fixed parameters keep their values; a NaN passes every rule.
    double value;
    if (!IsSet(record.Ka1Fixed)) {
        value = record.Ka1;
        ClampStartKa(value);
        record.Ka1 = value;
    }
    if (!IsSet(record.Ka2Fixed)) {
        value = record.Ka2;
        ClampStartKa(value);
        record.Ka2 = value;
    }
    if (!IsSet(record.Kd1Fixed)) {
        value = record.Kd1;
        ClampStartKd(value);
        record.Kd1 = value;
    }
    if (!IsSet(record.Kd2Fixed)) {
        value = record.Kd2;
        ClampStartKd(value);
        record.Kd2 = value;
    }
    const bool rmaxGlobal = IsSet(record.RmaxGlobal);
    if (rmaxGlobal) {
        value = record.Rmax;
        ClampStartRmax(value);
        record.Rmax = value;
    }
    const int32_t curveCount = record.CurveCount;
    FittingCurveModel *curves = record.Curves;
    for (int32_t i = 0; i < curveCount; ++i) {
        FittingCurveModel &curve = curves[i];
        // The curve's own Rmax is no parameter, but it is the one its
        // response uses.
        if (!rmaxGlobal) {
            value = curve.Rmax;
            ClampStartRmax(value);
            curve.Rmax = value;
        }
        if (!IsSet(curve.BulkFixed) &&
            (curve.Bulk > kStartBulkMagnitude || curve.Bulk < -kStartBulkMagnitude))
            curve.Bulk = 0.0;
    }
}

void HeterogenousAnalyteFitting::EnforceConstraints(Params &record) {
    // The shared Rmax is tested whatever RmaxGlobal says; a NaN never
    // triggers the reset.
    if (record.Ka1 <= 0.0 || record.Ka2 <= 0.0 || record.Rmax <= 0.0) {
        if (!IsSet(record.Ka1Fixed)) record.Ka1 = kResetKa;
        if (!IsSet(record.Ka2Fixed)) record.Ka2 = kResetKa;
        if (!IsSet(record.Kd1Fixed)) record.Kd1 = kResetKd;
        if (!IsSet(record.Kd2Fixed)) record.Kd2 = kResetKd;
        // With per-curve capacities the curves' Rmax fields are reset. The
        // shared Rmax is left alone: it is no parameter then, nothing would
        // ever move it again, and as it is tested above, a shared value of 0
        // would reset every later trial and freeze the fit.
        if (!IsSet(record.RmaxGlobal)) {
            const int32_t curveCount = record.CurveCount;
            FittingCurveModel *curves = record.Curves;
            for (int32_t i = 0; i < curveCount; ++i) curves[i].Rmax = 0.0;
        }
        return;
    }
    if (!IsSet(record.Ka1Fixed)) record.Ka1 = BoundKa(record.Ka1);
    if (!IsSet(record.Ka2Fixed)) record.Ka2 = BoundKa(record.Ka2);
    if (!IsSet(record.Kd1Fixed)) record.Kd1 = BoundKd(record.Kd1, record.Kd1Min);
    if (!IsSet(record.Kd2Fixed)) record.Kd2 = BoundKd(record.Kd2, record.Kd2Min);
}

void HeterogenousAnalyteFitting::ReportProgress(Progress &progress, const Params &current,
                                                const Params &trial) {
    const int32_t k = progress.SnapshotCount;
    const std::size_t at = static_cast<std::size_t>(k);
    progress.Ka1History[at] = static_cast<float>(trial.Ka1);
    progress.Kd1History[at] = static_cast<float>(trial.Kd1);
    progress.Ka2History[at] = static_cast<float>(trial.Ka2);
    progress.Kd2History[at] = static_cast<float>(trial.Kd2);
    progress.RmaxHistory[at] = static_cast<float>(trial.Rmax);
    // Snapshot-major: all curves of snapshot k follow those of snapshot k − 1.
    const int32_t curveCount = current.CurveCount;
    const std::size_t first = at * static_cast<std::size_t>(curveCount);
    const FittingCurveModel *curves = trial.Curves;
    float *shiftHistory = progress.CurveShiftHistory;
    float *bulkHistory = progress.CurveBulkHistory;
    float *rmaxHistory = progress.CurveRmaxHistory;
    for (int32_t i = 0; i < curveCount; ++i) {
        const std::size_t slot = first + static_cast<std::size_t>(i);
        shiftHistory[slot] = static_cast<float>(curves[i].Shift);
        bulkHistory[slot] = static_cast<float>(curves[i].Bulk);
        rmaxHistory[slot] = static_cast<float>(curves[i].Rmax);
    }
    progress.SnapshotCount = k + 1;
}

void HeterogenousAnalyteFitting::BuildNormalEquations(const Params &record, const double *levels,
                                                      Matrix &alpha, Vector &beta) {
    // The 5×5 global block, the global entries of each curve's column and its
    // diagonal are summed point by point in local accumulators that start
    // from alpha's and beta's entries, so every entry receives the same
    // additions in the same order as when added in place. Only the upper
    // triangle of the global block is summed: the mirroring at the end
    // overwrites the lower one, and J[a]·J[b] equals J[b]·J[a] exactly.
    double block[kGlobalCount][kGlobalCount];
    double blockBeta[kGlobalCount];
    for (std::size_t a = 0; a < kGlobalCount; ++a) {
        for (std::size_t c = a; c < kGlobalCount; ++c) block[a][c] = alpha[a][c];
        blockBeta[a] = beta[a];
    }

    double row[kRowSize];
    const int32_t curveCount = record.CurveCount;
    const FittingCurveModel *curves = record.Curves;
    for (int32_t i = 0; i < curveCount; ++i) {
        const FittingCurveModel &curve = curves[i];
        const CurveTerms terms = MakeTerms(record, curve, levels[i], EffectiveRmax(record, curve));
        const std::size_t col = kGlobalCount + static_cast<std::size_t>(i);
        double cross[kGlobalCount];
        for (std::size_t a = 0; a < kGlobalCount; ++a) cross[a] = alpha[a][col];
        double diagonal = alpha[col][col];
        double localBeta = beta[col];
        // The sum of squares keeps the exponentials of every point after t0,
        // computed by the same rule.
        const double *known = exponentials_.Find(i, curve, ExponentKeys(terms));

        const CurvePoint *points = curve.Points;
        const int32_t pointCount = curve.PointCount;
        for (int32_t p = 0; p < pointCount; ++p) {
            const double t = static_cast<double>(points[p].Time);
            // Points before the curve's association start carry no
            // information; one exactly at it does.
            if (t < terms.t0) continue;
            double fresh[2];
            const double *e = fresh;
            if (known != nullptr && !(t <= terms.t0))
                e = known + 2 * static_cast<std::size_t>(p);
            else
                Exponentials(terms, t, fresh);
            const double r =
                static_cast<double>(points[p].Response) - Evaluate<true>(terms, t, e, row);
            for (std::size_t a = 0; a < kGlobalCount; ++a) {
                blockBeta[a] += r * row[a];
                for (std::size_t c = a; c < kGlobalCount; ++c) block[a][c] += row[a] * row[c];
            }
            localBeta += r * row[kBulk];
            diagonal += row[kBulk] * row[kBulk];
            for (std::size_t a = 0; a < kGlobalCount; ++a) cross[a] += row[a] * row[kBulk];
        }

        for (std::size_t a = 0; a < kGlobalCount; ++a) alpha[a][col] = cross[a];
        alpha[col][col] = diagonal;
        beta[col] = localBeta;
    }

    for (std::size_t a = 0; a < kGlobalCount; ++a) {
        for (std::size_t c = a; c < kGlobalCount; ++c) alpha[a][c] = block[a][c];
        beta[a] = blockBeta[a];
    }
    // Bulk values of different curves are uncoupled; their entries stay as
    // they came. The lower triangle is the mirror of the upper one.
    const std::size_t n = alpha.size();
    for (std::size_t p = 1; p < n; ++p)
        for (std::size_t q = 0; q < p; ++q) alpha[p][q] = alpha[q][p];
}

double HeterogenousAnalyteFitting::SumOfSquares(const Params &record, const double *levels) {
    const int32_t curveCount = record.CurveCount;
    const FittingCurveModel *curves = record.Curves;
    const bool cached = exponentials_.Prepare(curves, curveCount, 2);
    double total = 0.0;
    // The dissociation exponents depend on the time alone: at a time of the
    // same bits, in the dissociation phase, the curve before has the same
    // exponentials.
    EarlierCurve earlier;
    for (int32_t i = 0; i < curveCount; ++i) {
        const FittingCurveModel &curve = curves[i];
        const CurveTerms terms = MakeTerms(record, curve, levels[i], EffectiveRmax(record, curve));
        // Exponentials of the same keys are taken over; new ones are kept.
        const double *known = nullptr;
        double *keep = nullptr;
        if (cached) {
            const ExponentialCache::Keys keys = ExponentKeys(terms);
            known = exponentials_.Find(i, curve, keys);
            if (known == nullptr) keep = exponentials_.File(i, keys);
        }
        const CurvePoint *points = curve.Points;
        const int32_t pointCount = curve.PointCount;
        double curveSum = 0.0;
        for (int32_t p = 0; p < pointCount; ++p) {
            const double t = static_cast<double>(points[p].Time);
            // Up to and including the association start the model is 0, and
            // the whole response counts as residual.
            double model = 0.0;
            if (!(t <= terms.t0)) {
                const std::size_t at = 2 * static_cast<std::size_t>(p);
                double fresh[2];
                const double *e = fresh;
                if (known != nullptr) {
                    e = known + at;
                } else {
                    if (!(t <= terms.td) && earlier.values != nullptr && p < earlier.count &&
                        SameTime(earlier.points[p].Time, points[p].Time) && !(t <= earlier.start)) {
                        fresh[0] = earlier.values[at];
                        fresh[1] = earlier.values[at + 1];
                    } else {
                        Exponentials(terms, t, fresh);
                    }
                    if (keep != nullptr) {
                        keep[at] = fresh[0];
                        keep[at + 1] = fresh[1];
                    }
                }
                model = Evaluate<false>(terms, t, e, nullptr);
            }
            const double r = static_cast<double>(points[p].Response) - model;
            curveSum += r * r;
        }
        total += curveSum;
        if (cached) earlier = {points, pointCount, known != nullptr ? known : keep, terms.t0, 0};
    }
    return total;
}

void HeterogenousAnalyteFitting::ComputeStandardErrors(Params &record, const double *levels) {
    // The diagonal of the inverse of the undamped reduced normal matrix at
    // the final values; a parameter on which no point depends gets the
    // factor 1.
    const Vector variance = VarianceFactors(record, levels);
    const std::size_t m = variance.size();

    // Spread the variance factors over a zeroed copy in the order of the
    // reduced vector; fixed parameters keep 0 there.
    Params scratch = CopyModel(record);
    const CurveArray scratchCurves(scratch.Curves);
    scratch.Ka1 = 0.0;
    scratch.Kd1 = 0.0;
    scratch.Ka2 = 0.0;
    scratch.Kd2 = 0.0;
    scratch.Rmax = 0.0;
    const int32_t curveCount = scratch.CurveCount;
    int32_t lastPointCount = 0;
    for (int32_t i = 0; i < curveCount; ++i) {
        FittingCurveModel &curve = scratchCurves[static_cast<std::size_t>(i)];
        curve.Rmax = 0.0;
        curve.Shift = 0.0;
        curve.Bulk = 0.0;
        lastPointCount = curve.PointCount;
    }
    ApplyIncrement(scratch, variance.data());

    const double sum = SumOfSquares(record, levels);
    // Degrees of freedom: the last curve's point count alone, minus the free
    // parameters. Without any, there is no residual variance and every error
    // is a quiet NaN.
    const int64_t freedom = static_cast<int64_t>(lastPointCount) - static_cast<int64_t>(m);
    FittingCurveModel *curves = record.Curves;
    if (freedom <= 0) {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        record.Ka1Error = nan;
        record.Kd1Error = nan;
        record.Ka2Error = nan;
        record.Kd2Error = nan;
        record.RmaxError = nan;
        for (int32_t i = 0; i < curveCount; ++i) curves[i].BulkError = nan;
        return;
    }
    const double residualVariance = sum / static_cast<double>(freedom);
    record.Ka1Error = std::sqrt(residualVariance * scratch.Ka1);
    record.Kd1Error = std::sqrt(residualVariance * scratch.Kd1);
    record.Ka2Error = std::sqrt(residualVariance * scratch.Ka2);
    record.Kd2Error = std::sqrt(residualVariance * scratch.Kd2);
    record.RmaxError = std::sqrt(residualVariance * scratch.Rmax);
    for (int32_t i = 0; i < curveCount; ++i)
        curves[i].BulkError =
            std::sqrt(residualVariance * scratchCurves[static_cast<std::size_t>(i)].Bulk);
}

}  // namespace kinfit
