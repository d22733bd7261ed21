/*
 * Supplies the steps of a least-squares iteration over one parameter vector: the globals, then the
 * locals of each curve in turn. Evaluate runs the model curve by curve, stores the sums and the
 * model's kept values for the last vector, and hands each curve's derivative rows to a callback.
 * BuildNormalEquations uses that callback to scatter per-curve products into the full alpha and
 * beta, while SumOfSquares adds up the stored sums. ReduceSystem decides which positions may move
 * and records them in active_; ApplyIncrement and ComputeStandardErrors read that choice, so it
 * has to be made before them.
 */
#include "vectorfit/vector_fitting.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "onesite/common_fitting.h"

namespace kinfit::vec {

int32_t WriteBeforeAssociation(const FittingCurveModel &curve, double t0, int32_t width,
                               double *model, double *measured, double *rows) {
    const CurvePoint *points = curve.Points;
    int32_t i = 0;
    // The scan stops at the first later point, so the times must ascend. With times 0, 1, 2, 3 and
    // t0 = 1 it marks two points and returns 2.
    for (; i < curve.PointCount && static_cast<double>(points[i].Time) <= t0; ++i) {
        // NaN, not 0, sets these points apart from a computed 0: the accumulation skips them,
        // while CurveSum still counts their measured value.
        model[i] = std::nan("");
        measured[i] = static_cast<double>(points[i].Response);
        if (rows != nullptr)
            for (int32_t k = 0; k < width; ++k)
                rows[static_cast<std::size_t>(i) * static_cast<std::size_t>(width) +
                     static_cast<std::size_t>(k)] = 0.0;
    }
    return i;
}

namespace {

// a (upper triangle, k×k) += d·dᵀ and b += r·d over the modelled
// observations, d the entries columns[0..k) of each row of w. Two
// observations at a time, one in each lane of a pair of sums (SSE2 where
// the target has it), the lanes added at the end; an observation whose
// model is NaN adds nothing. The width is a constant of each instance, so
// that the loops unroll for the widths of the models and the sums stay
// local.
template <std::size_t K>
void Accumulate(std::size_t count, const double *model, const double *measured, const double *rows,
                std::size_t w, const std::size_t *columns, double *a, double *b) {
    // Upper-triangle entries stored row by row; for K = 3 the order is 00, 01, 02, 11, 12, 22, six
    // in all.
    constexpr std::size_t kPairs = K * (K + 1) / 2;
#if defined(__SSE2__)
    __m128d A[kPairs], B[K];
    for (std::size_t n = 0; n < kPairs; ++n) A[n] = _mm_setzero_pd();
    for (std::size_t j = 0; j < K; ++j) B[j] = _mm_setzero_pd();
#else
    double A[kPairs][2] = {}, B[K][2] = {};
#endif
    // With an odd count the last pass fills lane 0 alone: for 5 observations, i = 4 leaves p[1]
    // null and r[1] = 0, so lane 1 adds zeros.
    for (std::size_t i = 0; i < count; i += 2) {
        double r[2] = {0.0, 0.0};
        const double *p[2] = {nullptr, nullptr};
        for (std::size_t lane = 0; lane < 2 && i + lane < count; ++lane) {
            if (std::isnan(model[i + lane])) continue;
            r[lane] = measured[i + lane] - model[i + lane];
            p[lane] = rows + (i + lane) * w;
        }
#if defined(__SSE2__)
        // The lanes set from the values, not loaded from where they were
        // just stored one at a time (that stalls the store forwarding).
        const __m128d rr = _mm_set_pd(r[1], r[0]);
        __m128d dd[K];
        for (std::size_t j = 0; j < K; ++j)
            dd[j] = _mm_set_pd(p[1] != nullptr ? p[1][columns[j]] : 0.0,
                               p[0] != nullptr ? p[0][columns[j]] : 0.0);
        // n runs through the packed triangle in step with j and k; the final loop must visit the
        // pairs in the same order.
        std::size_t n = 0;
        for (std::size_t j = 0; j < K; ++j) {
            B[j] = _mm_add_pd(B[j], _mm_mul_pd(rr, dd[j]));
            for (std::size_t k = j; k < K; ++k, ++n)
                A[n] = _mm_add_pd(A[n], _mm_mul_pd(dd[j], dd[k]));
        }
#else
        double d[K][2];
        for (std::size_t j = 0; j < K; ++j) {
            d[j][0] = p[0] != nullptr ? p[0][columns[j]] : 0.0;
            d[j][1] = p[1] != nullptr ? p[1][columns[j]] : 0.0;
        }
        std::size_t n = 0;
        for (std::size_t j = 0; j < K; ++j) {
            for (std::size_t lane = 0; lane < 2; ++lane) B[j][lane] += r[lane] * d[j][lane];
            for (std::size_t k = j; k < K; ++k, ++n)
                for (std::size_t lane = 0; lane < 2; ++lane) A[n][lane] += d[j][lane] * d[k][lane];
        }
#endif
    }
    // Lane 0 holds the even observations and lane 1 the odd ones, so the rounding can differ in
    // the last bits from a sum taken one by one.
    double lanes[2];
    std::size_t n = 0;
    for (std::size_t j = 0; j < K; ++j) {
#if defined(__SSE2__)
        _mm_storeu_pd(lanes, B[j]);
#else
        lanes[0] = B[j][0];
        lanes[1] = B[j][1];
#endif
        b[j] += lanes[0] + lanes[1];
        for (std::size_t k = j; k < K; ++k, ++n) {
#if defined(__SSE2__)
            _mm_storeu_pd(lanes, A[n]);
#else
            lanes[0] = A[n][0];
            lanes[1] = A[n][1];
#endif
            // Added to what the caller has there, and in the upper triangle alone; the entries
            // below the diagonal are not touched.
            a[j * K + k] += lanes[0] + lanes[1];
        }
    }
}

// The same sums for a width known only at run time, one observation after another. A width of 0
// writes nothing.
void AccumulateAny(std::size_t k, std::size_t count, const double *model, const double *measured,
                   const double *rows, std::size_t w, const std::size_t *columns, double *a,
                   double *b) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isnan(model[i])) continue;
        const double r = measured[i] - model[i];
        const double *d = rows + i * w;
        for (std::size_t j = 0; j < k; ++j) {
            b[j] += r * d[columns[j]];
            double *aj = a + j * k;
            for (std::size_t m = j; m < k; ++m) aj[m] += d[columns[j]] * d[columns[m]];
        }
    }
}

using AccumulateFunction = void (*)(std::size_t, const double *, const double *, const double *,
                                    std::size_t, const std::size_t *, double *, double *);
// Accumulate<1> … Accumulate<10>: the widths of the models' free positions
// per curve.
template <std::size_t... N>
constexpr std::array<AccumulateFunction, sizeof...(N)> AccumulateTable(std::index_sequence<N...>) {
    return {&Accumulate<N + 1>...};
}
constexpr auto kAccumulate = AccumulateTable(std::make_index_sequence<10>());

}  // namespace

void AccumulateColumns(std::size_t k, std::size_t count, const double *model,
                       const double *measured, const double *rows, std::size_t w,
                       const std::size_t *columns, double *a, double *b) {
    // The table starts at width 1, hence k - 1: k = 10 takes the last entry, while 0 and widths
    // above 10 go to the general loop.
    if (k >= 1 && k <= kAccumulate.size())
        return kAccumulate[k - 1](count, model, measured, rows, w, columns, a, b);
    AccumulateAny(k, count, model, measured, rows, w, columns, a, b);
}

VectorFitting::VectorFitting(const registry::Entry &entry)
    : info_(entry.info), model_(*entry.model) {}

const KinfitEvalParameterInfo &VectorFitting::Describe(std::size_t position) const {
    const std::size_t globals = static_cast<std::size_t>(info_.GlobalCount);
    if (position < globals) return info_.Parameters[position];
    const std::size_t locals = static_cast<std::size_t>(info_.LocalCount);
    // The locals repeat for each curve but are described once. With 2 globals and 3 locals,
    // position 6 gives (6 - 2) % 3 = 1, the second local, here of curve 1.
    return info_.Parameters[globals + (position - globals) % locals];
}

void VectorFitting::Clamp(Params &record) const {
    for (std::size_t j = 0; j < record.values.size(); ++j) {
        // A held value stays as it was given, even outside its limits.
        if (record.fixed[j] != 0) continue;
        const KinfitEvalParameterInfo &p = Describe(j);
        double &v = record.values[j];
        if (v > p.Upper) v = p.Upper;
        if (v < p.Lower) v = p.Lower;
    }
}

void VectorFitting::ReduceSystem(Params record, const Matrix &alpha, const Vector &beta, Matrix &A,
                                 Vector &b) {
    // beta is Jᵀ·r: a positive entry asks the position to grow.
    active_.assign(record.fixed.size(), 0);
    for (std::size_t j = 0; j < active_.size(); ++j) {
        if (record.fixed[j] != 0) continue;
        const KinfitEvalParameterInfo &p = Describe(j);
        const double v = record.values[j];
        // A position at a limit is left out only while the gradient pushes it outwards. At Upper,
        // beta = 2 pins it and beta = -2 leaves it active, so it can come back inside in a later
        // step.
        const bool pinned = (v >= p.Upper && beta[j] > 0.0) || (v <= p.Lower && beta[j] < 0.0);
        active_[j] = pinned ? 0 : 1;
    }
    ReduceToFreePositions(active_, alpha, beta, A, b);
}

// The increment is packed, one entry per active position in ascending order: with active_ = 1, 0,
// 1 its second entry goes to values[2]. The flags must be those of the ReduceSystem call behind
// this increment.
void VectorFitting::ApplyIncrement(Params &record, const double *increment) {
    std::size_t k = 0;
    for (std::size_t j = 0; j < record.values.size(); ++j)
        if (active_[j] != 0) record.values[j] += increment[k++];
}

void VectorFitting::ReportProgress(Progress &progress, const Params &, const Params &trial) {
    // A full history drops further trials without stopping the fit; count stays at the number of
    // rows written.
    if (progress.history == nullptr || progress.count >= progress.capacity) return;
    const std::size_t n = trial.values.size();
    double *row = progress.history + static_cast<std::size_t>(progress.count) * n;
    for (std::size_t j = 0; j < n; ++j) row[j] = trial.values[j];
    ++progress.count;
}

// The result points into record.values and refers to the curve, so the record must outlive it and
// its vector must not be resized meanwhile. For 2 globals and 3 locals, the locals of curve 1
// begin at 5.
CurveInput VectorFitting::Input(const Params &record, int32_t c) const {
    const std::size_t globals = static_cast<std::size_t>(info_.GlobalCount);
    const std::size_t locals = static_cast<std::size_t>(info_.LocalCount);
    return {record.Curves[c],
            record.values.data(),
            record.values.data() + globals + locals * static_cast<std::size_t>(c),
            record.AssociationStart,
            record.DissociationStart,
            record.plateauWindow,
            record.rmaxGlobal,
            nullptr};
}

int32_t VectorFitting::Observations(const Params &record, int32_t c) const {
    return model_.Observations(Input(record, c));
}

int64_t VectorFitting::ObservationCount(const Params &record) const {
    int64_t total = 0;
    for (int32_t c = 0; c < record.CurveCount; ++c) total += Observations(record, c);
    return total;
}

// Works with no kept store and leaves the stored evaluation alone, so a call between two steps of
// a fit does not disturb it. The arrays need room for Observations(record, c) entries.
double VectorFitting::Curve(const Params &record, int32_t c, double *model, double *measured,
                            double *rows) {
    return CurveSum(Input(record, c), model, measured, rows);
}

double VectorFitting::CurveSum(const CurveInput &in, double *model, double *measured,
                               double *rows) const {
    model_.Evaluate(in, model, measured, rows);
    const int32_t count = model_.Observations(in);
    double sum = 0.0;
    for (int32_t i = 0; i < count; ++i) {
        // Where the model is NaN the residual is the measured value itself: a reading of 3 adds 9.
        const double r = std::isnan(model[i]) ? measured[i] : measured[i] - model[i];
        sum += r * r;
    }
    return sum;
}

void VectorFitting::Evaluate(const Params &record, const RowsOfCurve *take) {
    // An evaluation at the vector of the last one (the accepted trial whose
    // normal equations follow) takes the values the model kept then.
    const bool same = haveEvaluation_ && record.values == evaluated_;
    // The sums in curves_ are still those of this vector. When rows are wanted the model has to
    // run again, as the rows are not stored.
    if (same && take == nullptr) return;
    const std::size_t w = static_cast<std::size_t>(info_.GlobalCount + info_.LocalCount);
    const std::size_t K = model_.KeptWidth();
    curves_.resize(static_cast<std::size_t>(record.CurveCount));
    KeptTerms kept;
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        Evaluation &e = curves_[static_cast<std::size_t>(c)];
        CurveInput in = Input(record, c);
        const std::size_t count = static_cast<std::size_t>(model_.Observations(in));
        e.model.resize(count);
        e.measured.resize(count);
        // One curve's rows at a time, taken while they are in the cache.
        if (take != nullptr) rows_.resize(count * w);
        if (K > 0) {
            // Tested before the resize below, which would make the sizes agree whatever the store
            // held.
            kept.valid = same && e.kept.size() == count * K;
            e.kept.resize(count * K);
            kept.values = e.kept.data();
            // Stands if the model does not set it; the next curve then finds no index that is both
            // at or past earlierFirst and below earlierCount, and copies nothing.
            kept.first = in.curve.PointCount;
            in.kept = &kept;
        }
        e.sum = CurveSum(in, e.model.data(), e.measured.data(),
                         take != nullptr ? rows_.data() : nullptr);
        // The next curve overwrites rows_, so the callback must finish with the rows before it
        // returns.
        if (take != nullptr) (*take)(c, e, rows_.data());
        if (K > 0) {
            kept.earlierPoints = in.curve.Points;
            // An index must lie within both the kept values and the points: 120 observations over
            // 100 points give 100.
            kept.earlierCount = static_cast<int32_t>(count) < in.curve.PointCount
                                    ? static_cast<int32_t>(count)
                                    : in.curve.PointCount;
            kept.earlierFirst = kept.first;
            // Stays valid for the next curve, since curves_ got its full size before the loop and
            // each curve resizes its own store.
            kept.earlier = e.kept.data();
        }
    }
    evaluated_ = record.values;
    haveEvaluation_ = true;
}

double VectorFitting::SumOfSquares(const Params &record, const double *) {
    Evaluate(record, nullptr);
    double total = 0.0;
    for (const Evaluation &e : curves_) total += e.sum;
    return total;
}

// Adds to alpha and beta, which must arrive zeroed and sized for the full vector. Globals collect
// from every curve; locals of different curves never meet in a row, so their cross entries receive
// nothing.
void VectorFitting::BuildNormalEquations(const Params &record, const double *, Matrix &alpha,
                                         Vector &beta) {
    const std::size_t G = static_cast<std::size_t>(info_.GlobalCount);
    const std::size_t L = static_cast<std::size_t>(info_.LocalCount);
    const std::size_t w = G + L;
    // Held positions are left 0: the reduced system never reads them.
    std::vector<std::size_t> columns;
    std::vector<double> a, b;
    const RowsOfCurve take = [&](int32_t c, const Evaluation &e, const double *rows) {
        const std::size_t start = G + L * static_cast<std::size_t>(c);
        columns.clear();
        // Row column j is global j, or past the globals a local of curve c. With G = 2, L = 3 and
        // c = 1, start is 5 and column 3 stands for position 6.
        for (std::size_t j = 0; j < w; ++j)
            if (record.fixed[j < G ? j : start + (j - G)] == 0) columns.push_back(j);
        const std::size_t k = columns.size();
        const std::size_t count = e.model.size();
        // Cleared for each curve because AccumulateColumns adds to what it finds.
        a.assign(k * k, 0.0);
        b.assign(k, 0.0);
        AccumulateColumns(k, count, e.model.data(), e.measured.data(), rows, w, columns.data(),
                          a.data(), b.data());
        auto full = [&](std::size_t m) {
            const std::size_t j = columns[m];
            return j < G ? j : start + (j - G);
        };
        for (std::size_t j = 0; j < k; ++j) {
            beta[full(j)] += b[j];
            for (std::size_t m = j; m < k; ++m) {
                const double v = a[j * k + m];
                alpha[full(j)][full(m)] += v;
                // Mirrors the upper triangle; without the test a diagonal entry would be added
                // twice.
                if (m != j) alpha[full(m)][full(j)] += v;
            }
        }
    };
    Evaluate(record, &take);
}

// Scales each variance factor by the residual variance and takes the root. With sum 50, 105
// observations and 5 factors the scale is 50 / 100 = 0.5, and a factor of 0.08 gives an error of
// 0.2. Inactive positions report 0.
void VectorFitting::ComputeStandardErrors(Params &record, const double *levels) {
    errors_.assign(record.values.size(), 0.0);
    const Vector variance = VarianceFactors(record, levels);
    const double sum = SumOfSquares(record, levels);
    const int64_t dof = ObservationCount(record) - static_cast<int64_t>(variance.size());
    // With no degrees of freedom left the scale is NaN, and so is the error of each active
    // position.
    const double scale = dof > 0 ? sum / static_cast<double>(dof) : std::nan("");
    std::size_t k = 0;
    for (std::size_t j = 0; j < record.values.size(); ++j) {
        if (active_[j] == 0) continue;
        // The factors are packed like the increment, so k advances on active positions alone.
        const double v = variance[k++] * scale;
        // The test is false for NaN as well as for a negative value, so both come out as NaN.
        errors_[j] = v >= 0.0 ? std::sqrt(v) : std::nan("");
    }
}

}  // namespace kinfit::vec
