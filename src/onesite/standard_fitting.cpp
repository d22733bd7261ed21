#include "onesite/standard_fitting.h"

#include <cmath>
#include <cstddef>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kinfit {

namespace {

using Params = FittingParametersModel;

// What decides the exponentials of a curve's points: t0 and the observed
// rate s = Ka·C + Kd of the association, Kd and td of the dissociation. Both
// hooks form them with the same operations, so equal keys mean equal
// exponents at every point.
ExponentialCache::Keys ExponentKeys(const Params &record, const FittingCurveModel &curve) {
    const double kd = record.Kd;
    return {record.AssociationStart + curve.Shift,
            record.Ka * curve.Concentration + kd,
            kd,
            record.DissociationStart,
            0.0,
            0.0};
}

// The values of one curve that do not change from point to point, each
// formed exactly as the response formulas form it.
struct CurveTerms {
    CurveTerms(const Params &record, const FittingCurveModel &curve, double levelValue,
               double capacity)
        : kd(record.Kd),
          td(record.DissociationStart),
          t0(record.AssociationStart + curve.Shift),
          bulk(curve.Bulk),
          amplitude(levelValue - bulk),
          a(record.Ka * curve.Concentration),
          s(a + kd),
          aOverS(a / s),
          plateau(a * capacity / s),
          negativeAR(-a * capacity),
          negativeRC(-capacity * curve.Concentration),
          aSquared(a * a),
          sSquared(s * s) {}
    double kd, td, t0, bulk;
    double amplitude;  // L − B
    double a, s;       // Ka·C and Ka·C + Kd
    double aOverS, plateau, negativeAR, negativeRC, aSquared, sSquared;
};

// The association exponent s·(t0 − t) and the dissociation exponent
// Kd·(td − t), as the derivatives form them.
double AssociationExponential(const CurveTerms &k, double t) { return std::exp(k.s * (k.t0 - t)); }
double DissociationExponential(const CurveTerms &k, double t) {
    return std::exp(k.kd * (k.td - t));
}

// Response and derivative row at t in the association phase, E its
// exponential.
double AssociationResponse(const CurveTerms &k, double t, double E, double *row) {
    const double x = k.t0 - t;
    const double rise = k.aOverS * (1.0 - E);
    row[0] = k.negativeRC * (((k.a * x + 1.0) * E - 1.0) * k.kd + k.aSquared * x * E) / k.sSquared;
    row[1] = k.negativeAR * ((k.s * x - 1.0) * E + 1.0) / k.sSquared;
    row[2] = rise;
    row[3] = k.negativeAR * E;
    row[4] = 1.0;
    row[5] = rise;
    return k.plateau * (1.0 - E) + k.bulk;
}

// Response and derivative row at t in the dissociation phase.
double DissociationResponse(const CurveTerms &k, double t, double E, double *row) {
    row[0] = 0.0;
    row[1] = (k.td - t) * k.amplitude * E;
    row[2] = 0.0;
    row[3] = 0.0;
    row[4] = -E;
    row[5] = 0.0;
    return k.amplitude * E;
}

// Sum of squared residuals of one curve. `known` holds the exponentials of
// an evaluation under the same keys (or is null); otherwise they are
// computed, or taken from `earlier` (the dissociation exponent (td − t)·Kd
// depends on the time alone), and when `keep` is given written there.
double SumCurve(const Params &record, const FittingCurveModel &curve, double level, double capacity,
                const double *known, double *keep, const EarlierCurve &earlier) {
    const double ka = record.Ka;
    const double kd = record.Kd;
    const double td = record.DissociationStart;
    const double t0 = record.AssociationStart + curve.Shift;
    const double bulk = curve.Bulk;
    const double C = curve.Concentration;
    const double s = ka * C + kd;
    const double plateau = capacity * C * ka / s;

    const CurvePoint *points = curve.Points;
    const int32_t pointCount = curve.PointCount;
    double sum = 0.0;
    for (int32_t i = 0; i < pointCount; ++i) {
        const double t = static_cast<double>(points[i].Time);
        const float y = points[i].Response;
        if (t <= t0) {
            // Before the association the model is 0; the square is formed in
            // single precision.
            sum += static_cast<double>(y * y);
        } else if (t <= td) {
            const double E = known != nullptr ? known[i] : std::exp((t0 - t) * s);
            if (keep != nullptr) keep[i] = E;
            const double r = static_cast<double>(y) - plateau * (1.0 - E) - bulk;
            sum += r * r;
        } else {
            double E;
            if (known != nullptr)
                E = known[i];
            else if (earlier.values != nullptr && i < earlier.count &&
                     SameTime(earlier.points[i].Time, points[i].Time) && !(t <= earlier.start))
                E = earlier.values[i];
            else
                E = std::exp((td - t) * kd);
            if (keep != nullptr) keep[i] = E;
            const double r = static_cast<double>(y) - E * (level - bulk);
            sum += r * r;
        }
    }
    return sum;
}

}  // namespace

double StandardFitting::ModelResponse(const Params &record, const FittingCurveModel &curve,
                                      double t, double level, double capacity, double *row) {
    const CurveTerms k(record, curve, level, capacity);
    if (t > k.td) return DissociationResponse(k, t, DissociationExponential(k, t), row);
    return AssociationResponse(k, t, AssociationExponential(k, t), row);
}

double StandardFitting::CurveSumOfSquares(const Params &record, const FittingCurveModel &curve,
                                          double level, double capacity) {
    return SumCurve(record, curve, level, capacity, nullptr, nullptr, EarlierCurve());
}

double StandardFitting::SumOfSquares(const Params &record, const double *levels) {
    const FittingCurveModel *curves = record.Curves;
    const bool cached = exponentials_.Prepare(curves, record.CurveCount, 1);
    double total = 0.0;
    EarlierCurve earlier;
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        const FittingCurveModel &curve = curves[c];
        const double *known = nullptr;
        double *keep = nullptr;
        ExponentialCache::Keys keys{};
        if (cached) {
            keys = ExponentKeys(record, curve);
            known = exponentials_.Find(c, curve, keys);
            if (known == nullptr) keep = exponentials_.File(c, keys);
        }
        total +=
            SumCurve(record, curve, levels[c], CurveCapacity(record, curve), known, keep, earlier);
        if (cached)
            earlier = {curve.Points, curve.PointCount, known != nullptr ? known : keep, keys[0]};
    }
    return total;
}

namespace {

// The entries of alpha and beta one curve adds to, summed in locals. Entry
// (j, m) stands for alpha[p(j)][p(m)] with j <= m over the six entries of a
// derivative row; b[j] for beta[p(j)]. Every entry receives the same
// additions in the same order as when added in place.
struct CurveSums {
    double a00, a01, a02, a03, a04, a05, a11, a12, a13, a14, a15, a22, a23, a24, a25, a33, a34, a35,
        a44, a45, a55;
    double b0, b1, b2, b3, b4, b5;

    // Every entry: the association row, or any row with infinities or NaN.
    void AddRow(const double *d, double r) {
        b0 += r * d[0];
        b1 += r * d[1];
        b2 += r * d[2];
        b3 += r * d[3];
        b4 += r * d[4];
        b5 += r * d[5];
        a00 += d[0] * d[0];
        a01 += d[0] * d[1];
        a02 += d[0] * d[2];
        a03 += d[0] * d[3];
        a04 += d[0] * d[4];
        a05 += d[0] * d[5];
        a11 += d[1] * d[1];
        a12 += d[1] * d[2];
        a13 += d[1] * d[3];
        a14 += d[1] * d[4];
        a15 += d[1] * d[5];
        a22 += d[2] * d[2];
        a23 += d[2] * d[3];
        a24 += d[2] * d[4];
        a25 += d[2] * d[5];
        a33 += d[3] * d[3];
        a34 += d[3] * d[4];
        a35 += d[3] * d[5];
        a44 += d[4] * d[4];
        a45 += d[4] * d[5];
        a55 += d[5] * d[5];
    }

    // A dissociation row (0, d1, 0, 0, d4, 0) with r, d1 and d4 finite: the
    // other products are zeros, and adding a zero leaves a sum as it is
    // unless that sum is −0 (see IsNegativeZero), so only the five non-zero
    // products are added.
    void AddDissociationRow(double d1, double d4, double r) {
        b1 += r * d1;
        b4 += r * d4;
        a11 += d1 * d1;
        a14 += d1 * d4;
        a44 += d4 * d4;
    }

    // All sums in the order of kSums.
    static CurveSums From(const double *v) {
        return {v[0],  v[1],  v[2],  v[3],  v[4],  v[5],  v[6],  v[7],  v[8],
                v[9],  v[10], v[11], v[12], v[13], v[14], v[15], v[16], v[17],
                v[18], v[19], v[20], v[21], v[22], v[23], v[24], v[25], v[26]};
    }
    void To(double *v) const {
        const double all[] = {a00, a01, a02, a03, a04, a05, a11, a12, a13, a14, a15, a22, a23, a24,
                              a25, a33, a34, a35, a44, a45, a55, b0,  b1,  b2,  b3,  b4,  b5};
        for (int i = 0; i < 27; ++i) v[i] = all[i];
    }
};

#if defined(__SSE2__)
// The same 27 sums held two to a register: each lane receives exactly the
// additions of its scalar counterpart (IEEE arithmetic is lane by lane), so
// the results are the same bits with half the instructions. Lanes: (a00,
// a01) (a02, a03) (a04, a05) (a11, a12) (a13, a14) (a22, a23) (a24, a25)
// (a33, a34) (a44, a45) (a15, a35) (b0, b1) (b2, b3) (b4, b5), and a55.
struct PairedSums {
    __m128d a0001, a0203, a0405, a1112, a1314, a2223, a2425, a3334, a4445, a1535;
    __m128d b01, b23, b45;
    double a55;

    static __m128d Pair(double low, double high) { return _mm_set_pd(high, low); }
    static __m128d Both(double v) { return _mm_set1_pd(v); }

    static PairedSums From(const double *v) {
        const CurveSums s = CurveSums::From(v);
        return {Pair(s.a00, s.a01), Pair(s.a02, s.a03),
                Pair(s.a04, s.a05), Pair(s.a11, s.a12),
                Pair(s.a13, s.a14), Pair(s.a22, s.a23),
                Pair(s.a24, s.a25), Pair(s.a33, s.a34),
                Pair(s.a44, s.a45), Pair(s.a15, s.a35),
                Pair(s.b0, s.b1),   Pair(s.b2, s.b3),
                Pair(s.b4, s.b5),   s.a55};
    }
    void To(double *v) const {
        double l[13][2];
        const __m128d all[13] = {a0001, a0203, a0405, a1112, a1314, a2223, a2425,
                                 a3334, a4445, a1535, b01,   b23,   b45};
        for (int i = 0; i < 13; ++i) _mm_storeu_pd(l[i], all[i]);
        const CurveSums s{l[0][0],  l[0][1],  l[1][0],  l[1][1],  l[2][0],  l[2][1], l[3][0],
                          l[3][1],  l[4][0],  l[4][1],  l[9][0],  l[5][0],  l[5][1], l[6][0],
                          l[6][1],  l[7][0],  l[7][1],  l[9][1],  l[8][0],  l[8][1], a55,
                          l[10][0], l[10][1], l[11][0], l[11][1], l[12][0], l[12][1]};
        s.To(v);
    }

    void AddRow(const double *d, double r) {
        const __m128d d01 = Pair(d[0], d[1]);
        const __m128d d23 = Pair(d[2], d[3]);
        const __m128d d45 = Pair(d[4], d[5]);
        const __m128d d0 = Both(d[0]);
        const __m128d d1 = Both(d[1]);
        const __m128d d2 = Both(d[2]);
        const __m128d rr = Both(r);
        b01 = _mm_add_pd(b01, _mm_mul_pd(rr, d01));
        b23 = _mm_add_pd(b23, _mm_mul_pd(rr, d23));
        b45 = _mm_add_pd(b45, _mm_mul_pd(rr, d45));
        a0001 = _mm_add_pd(a0001, _mm_mul_pd(d0, d01));
        a0203 = _mm_add_pd(a0203, _mm_mul_pd(d0, d23));
        a0405 = _mm_add_pd(a0405, _mm_mul_pd(d0, d45));
        a1112 = _mm_add_pd(a1112, _mm_mul_pd(d1, Pair(d[1], d[2])));
        a1314 = _mm_add_pd(a1314, _mm_mul_pd(d1, Pair(d[3], d[4])));
        a2223 = _mm_add_pd(a2223, _mm_mul_pd(d2, d23));
        a2425 = _mm_add_pd(a2425, _mm_mul_pd(d2, d45));
        a3334 = _mm_add_pd(a3334, _mm_mul_pd(Both(d[3]), Pair(d[3], d[4])));
        a4445 = _mm_add_pd(a4445, _mm_mul_pd(Both(d[4]), d45));
        a1535 = _mm_add_pd(a1535, _mm_mul_pd(Pair(d[1], d[3]), Both(d[5])));
        a55 += d[5] * d[5];
    }

    // As CurveSums::AddDissociationRow: the other lanes add +0, which leaves
    // every sum that is not −0 as it is.
    void AddDissociationRow(double d1, double d4, double r) {
        b01 = _mm_add_pd(b01, Pair(0.0, r * d1));
        b45 = _mm_add_pd(b45, Pair(r * d4, 0.0));
        a1112 = _mm_add_pd(a1112, Pair(d1 * d1, 0.0));
        a1314 = _mm_add_pd(a1314, Pair(0.0, d1 * d4));
        a4445 = _mm_add_pd(a4445, Pair(d4 * d4, 0.0));
    }
};
using Sums = PairedSums;
#else
using Sums = CurveSums;
#endif

// The entries of CurveSums in order: 21 pairs (j, m) of alpha, then the six
// entries (j, −1) of beta.
constexpr int kSumCount = 27;
constexpr int kSums[kSumCount][2] = {{0, 0},  {0, 1},  {0, 2},  {0, 3},  {0, 4},  {0, 5}, {1, 1},
                                     {1, 2},  {1, 3},  {1, 4},  {1, 5},  {2, 2},  {2, 3}, {2, 4},
                                     {2, 5},  {3, 3},  {3, 4},  {3, 5},  {4, 4},  {4, 5}, {5, 5},
                                     {0, -1}, {1, -1}, {2, -1}, {3, -1}, {4, -1}, {5, -1}};

double &SumEntry(Matrix &alpha, Vector &beta, const std::size_t *position, int entry) {
    const int j = kSums[entry][0];
    const int m = kSums[entry][1];
    return m < 0 ? beta[position[j]] : alpha[position[j]][position[m]];
}

// Whether a value is −0. Sums that start from anything else never become −0
// (in round-to-nearest x + y is −0 only for −0 + −0), so adding zeros to
// them changes none of them.
bool IsNegativeZero(double v) { return v == 0.0 && std::signbit(v); }

}  // namespace

void StandardFitting::BuildNormalEquations(const Params &record, const double *levels,
                                           Matrix &alpha, Vector &beta) {
    const FittingCurveModel *curves = record.Curves;
    const std::size_t n = beta.size();
    // The sum of squares keeps an exponential for every point after t0, in
    // the phase it chooses by t <= td; the normal equations choose by t > td.
    // The two agree unless td is not a number.
    const bool samePhases = !std::isnan(record.DissociationStart);

    double row[kRowSize];
    std::size_t position[kRowSize];
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        const FittingCurveModel &curve = curves[c];
        const CurveTerms k(record, curve, levels[c], CurveCapacity(record, curve));
        const double *known =
            samePhases ? exponentials_.Find(c, curve, ExponentKeys(record, curve)) : nullptr;
        const std::size_t local =
            static_cast<std::size_t>(kGlobalCount) +
            static_cast<std::size_t>(kLocalCount) * static_cast<std::size_t>(c);
        for (int j = 0; j < kGlobalCount; ++j) position[j] = static_cast<std::size_t>(j);
        for (int j = kGlobalCount; j < kRowSize; ++j)
            position[j] = local + static_cast<std::size_t>(j - kGlobalCount);

        // The entries this curve adds to, taken out of alpha and beta and
        // put back after its last point; the global block goes on from where
        // the previous curve left it. Positions increase with j, so m >= j
        // covers p(j) <= p(m): the upper triangles of both blocks and the
        // global rows of the curve's columns.
        double start[kSumCount];
        bool skipZeros = true;
        for (int e = 0; e < kSumCount; ++e) {
            start[e] = SumEntry(alpha, beta, position, e);
            // A signalling NaN would come out quiet from an added zero.
            if (IsNegativeZero(start[e]) || std::isnan(start[e])) skipZeros = false;
        }
        Sums sums = Sums::From(start);

        const CurvePoint *points = curve.Points;
        const int32_t pointCount = curve.PointCount;
        for (int32_t i = 0; i < pointCount; ++i) {
            const double t = static_cast<double>(points[i].Time);
            // A point at exactly t0 is used; the sum of squares gave it no
            // exponential.
            if (t < k.t0) continue;
            const bool kept = known != nullptr && t > k.t0;
            const double y = static_cast<double>(points[i].Response);
            if (t > k.td) {
                const double r =
                    y - DissociationResponse(k, t, kept ? known[i] : DissociationExponential(k, t),
                                             row);
                if (skipZeros && std::isfinite(r) && std::isfinite(row[1]) && std::isfinite(row[4]))
                    sums.AddDissociationRow(row[1], row[4], r);
                else
                    sums.AddRow(row, r);
            } else {
                const double r = y - AssociationResponse(
                                         k, t, kept ? known[i] : AssociationExponential(k, t), row);
                sums.AddRow(row, r);
            }
        }

        double end[kSumCount];
        sums.To(end);
        for (int e = 0; e < kSumCount; ++e) SumEntry(alpha, beta, position, e) = end[e];
    }

    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) alpha[j][i] = alpha[i][j];
}

void StandardFitting::ReduceSystem(Params record, const Matrix &alpha, const Vector &beta,
                                   Matrix &A, Vector &b) {
    std::vector<unsigned char> free = CapacityModelFreeMask(record, kGlobalCount);
    ReduceToFreePositions(free, alpha, beta, A, b);
}

void StandardFitting::ApplyIncrement(Params &record, const double *increment) {
    std::size_t k = 0;
    if (record.KaFixed == 0) record.Ka = record.Ka + increment[k++];
    if (record.KdFixed == 0) record.Kd = record.Kd + increment[k++];
    if (record.RmaxGlobal != 0) record.Rmax = record.Rmax + increment[k++];
    ApplyCurveIncrements(record, increment, k);
}

}  // namespace kinfit
