#include "vectorfit/vector_fitting.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "onesite/common_fitting.h"

namespace kinfit::vec {

int32_t WriteBeforeAssociation(const FittingCurveModel &curve, double t0, int32_t width,
                               double *model, double *measured, double *rows) {
    const CurvePoint *points = curve.Points;
    int32_t i = 0;
    for (; i < curve.PointCount && static_cast<double>(points[i].Time) <= t0; ++i) {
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

// a (upper triangle, w×w) += d·dᵀ and b += r·d over the rows of the
// modelled observations. The width is a constant of each instance, so that
// the loops unroll for the widths of the models.
template <std::size_t W>
void Accumulate(std::size_t count, const double *model, const double *measured, const double *rows,
                double *a, double *b) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isnan(model[i])) continue;
        const double r = measured[i] - model[i];
        const double *d = rows + i * W;
        for (std::size_t j = 0; j < W; ++j) {
            b[j] += r * d[j];
            double *aj = a + j * W;
            for (std::size_t k = j; k < W; ++k) aj[k] += d[j] * d[k];
        }
    }
}

void AccumulateAny(std::size_t w, std::size_t count, const double *model, const double *measured,
                   const double *rows, double *a, double *b) {
    for (std::size_t i = 0; i < count; ++i) {
        if (std::isnan(model[i])) continue;
        const double r = measured[i] - model[i];
        const double *d = rows + i * w;
        for (std::size_t j = 0; j < w; ++j) {
            b[j] += r * d[j];
            double *aj = a + j * w;
            for (std::size_t k = j; k < w; ++k) aj[k] += d[j] * d[k];
        }
    }
}

}  // namespace

void AccumulateRows(std::size_t w, std::size_t count, const double *model, const double *measured,
                    const double *rows, double *a, double *b) {
    switch (w) {
        case 3:
            return Accumulate<3>(count, model, measured, rows, a, b);
        case 4:
            return Accumulate<4>(count, model, measured, rows, a, b);
        case 5:
            return Accumulate<5>(count, model, measured, rows, a, b);
        case 6:
            return Accumulate<6>(count, model, measured, rows, a, b);
        case 7:
            return Accumulate<7>(count, model, measured, rows, a, b);
        case 8:
            return Accumulate<8>(count, model, measured, rows, a, b);
        case 10:
            return Accumulate<10>(count, model, measured, rows, a, b);
        default:
            return AccumulateAny(w, count, model, measured, rows, a, b);
    }
}

VectorFitting::VectorFitting(const registry::Entry &entry)
    : info_(entry.info), model_(*entry.model) {}

const KinfitEvalParameterInfo &VectorFitting::Describe(std::size_t position) const {
    const std::size_t globals = static_cast<std::size_t>(info_.GlobalCount);
    if (position < globals) return info_.Parameters[position];
    const std::size_t locals = static_cast<std::size_t>(info_.LocalCount);
    return info_.Parameters[globals + (position - globals) % locals];
}

void VectorFitting::Clamp(Params &record) const {
    for (std::size_t j = 0; j < record.values.size(); ++j) {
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
        const bool pinned = (v >= p.Upper && beta[j] > 0.0) || (v <= p.Lower && beta[j] < 0.0);
        active_[j] = pinned ? 0 : 1;
    }
    ReduceToFreePositions(active_, alpha, beta, A, b);
}

void VectorFitting::ApplyIncrement(Params &record, const double *increment) {
    std::size_t k = 0;
    for (std::size_t j = 0; j < record.values.size(); ++j)
        if (active_[j] != 0) record.values[j] += increment[k++];
}

void VectorFitting::ReportProgress(Progress &progress, const Params &, const Params &trial) {
    if (progress.history == nullptr || progress.count >= progress.capacity) return;
    const std::size_t n = trial.values.size();
    double *row = progress.history + static_cast<std::size_t>(progress.count) * n;
    for (std::size_t j = 0; j < n; ++j) row[j] = trial.values[j];
    ++progress.count;
}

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
        const double r = std::isnan(model[i]) ? measured[i] : measured[i] - model[i];
        sum += r * r;
    }
    return sum;
}

void VectorFitting::Evaluate(const Params &record, const RowsOfCurve *take) {
    // An evaluation at the vector of the last one (the accepted trial whose
    // normal equations follow) takes the values the model kept then.
    const bool same = haveEvaluation_ && record.values == evaluated_;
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
            kept.valid = same && e.kept.size() == count * K;
            e.kept.resize(count * K);
            kept.values = e.kept.data();
            kept.first = in.curve.PointCount;
            in.kept = &kept;
        }
        e.sum = CurveSum(in, e.model.data(), e.measured.data(),
                         take != nullptr ? rows_.data() : nullptr);
        if (take != nullptr) (*take)(c, e, rows_.data());
        if (K > 0) {
            kept.earlierPoints = in.curve.Points;
            kept.earlierCount = static_cast<int32_t>(count) < in.curve.PointCount
                                    ? static_cast<int32_t>(count)
                                    : in.curve.PointCount;
            kept.earlierFirst = kept.first;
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
        for (std::size_t j = 0; j < w; ++j)
            if (record.fixed[j < G ? j : start + (j - G)] == 0) columns.push_back(j);
        const std::size_t k = columns.size();
        const std::size_t count = e.model.size();
        packed_.resize(count * k);
        for (std::size_t i = 0; i < count; ++i)
            for (std::size_t m = 0; m < k; ++m) packed_[i * k + m] = rows[i * w + columns[m]];
        a.assign(k * k, 0.0);
        b.assign(k, 0.0);
        AccumulateRows(k, count, e.model.data(), e.measured.data(), packed_.data(), a.data(),
                       b.data());
        auto full = [&](std::size_t m) {
            const std::size_t j = columns[m];
            return j < G ? j : start + (j - G);
        };
        for (std::size_t j = 0; j < k; ++j) {
            beta[full(j)] += b[j];
            for (std::size_t m = j; m < k; ++m) {
                const double v = a[j * k + m];
                alpha[full(j)][full(m)] += v;
                if (m != j) alpha[full(m)][full(j)] += v;
            }
        }
    };
    Evaluate(record, &take);
}

void VectorFitting::ComputeStandardErrors(Params &record, const double *levels) {
    errors_.assign(record.values.size(), 0.0);
    const Vector variance = VarianceFactors(record, levels);
    const double sum = SumOfSquares(record, levels);
    const int64_t dof = ObservationCount(record) - static_cast<int64_t>(variance.size());
    const double scale = dof > 0 ? sum / static_cast<double>(dof) : std::nan("");
    std::size_t k = 0;
    for (std::size_t j = 0; j < record.values.size(); ++j) {
        if (active_[j] == 0) continue;
        const double v = variance[k++] * scale;
        errors_[j] = v >= 0.0 ? std::sqrt(v) : std::nan("");
    }
}

}  // namespace kinfit::vec
