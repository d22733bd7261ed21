// The model curves at the fitted values and the terms of the normal
// equations of the free parameters, for all curves of a record in one call.
// Each curve is evaluated on a one-curve copy of the record, so that its
// derivative rows hold the globals and that curve's locals only, and its
// terms are formed from them as KinfitEvalNormalTerms forms them.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "kinfit_eval.h"
#include "registry/registry.h"

namespace {

// The free parameters as one curve's derivative rows see them: the free
// globals (their columns among the first G), then curve c's own free
// locals (columns G … G + L − 1 of its row), each with its position among
// the free parameters.
struct FreeLayout {
    std::vector<int32_t> globalColumns, globalRows;
    std::vector<std::vector<int32_t>> localColumns, localRows;  // per curve

    FreeLayout(const int32_t *free, int32_t freeCount, int32_t globals, int32_t locals,
               int32_t curves)
        : localColumns(static_cast<std::size_t>(curves)),
          localRows(static_cast<std::size_t>(curves)) {
        for (int32_t i = 0; i < freeCount; ++i) {
            const int32_t f = free[i];
            if (f < 0) continue;  // no position
            if (f < globals) {
                globalColumns.push_back(f);
                globalRows.push_back(i);
                continue;
            }
            const int32_t c = locals > 0 ? (f - globals) / locals : curves;
            if (c < 0 || c >= curves) continue;
            localColumns[static_cast<std::size_t>(c)].push_back(f - locals * c);
            localRows[static_cast<std::size_t>(c)].push_back(i);
        }
    }
};

// One curve of a record: its observations and the model's curve function on
// a one-curve copy of the record.
class CurveSource {
public:
    virtual ~CurveSource() = default;
    virtual int32_t Observations(int32_t curve) = 0;
    // The curve's term of the model's sum of squares.
    virtual double Evaluate(int32_t curve, double *response, double *residual,
                            double *derivatives) = 0;
};

// A record of kinfit.h: the copy holds the one curve element.
template <typename Record>
class RecordSource : public CurveSource {
public:
    using Function = double (*)(const Record *, int32_t, double *, double *, double *);
    RecordSource(const Record &record, Function function)
        : record_(record), view_(record), function_(function) {
        view_.CurveCount = 1;
    }
    int32_t Observations(int32_t curve) override { return record_.Curves[curve].PointCount; }
    double Evaluate(int32_t curve, double *response, double *residual,
                    double *derivatives) override {
        view_.Curves = record_.Curves + curve;
        return function_(&view_, 0, response, residual, derivatives);
    }

private:
    const Record &record_;
    Record view_;
    Function function_;
};

// A vector record: the copy holds the globals and the curve's locals.
class VectorSource : public CurveSource {
public:
    VectorSource(int32_t model, const KinfitEvalVectorFit &record, int32_t globals, int32_t locals)
        : model_(model),
          record_(record),
          view_(record),
          globals_(static_cast<std::size_t>(globals)),
          locals_(static_cast<std::size_t>(locals)),
          values_(globals_ + locals_),
          fixed_(globals_ + locals_) {
        view_.CurveCount = 1;
        view_.Values = values_.data();
        view_.Fixed = fixed_.data();
        view_.Errors = nullptr;
        view_.History = nullptr;
        for (std::size_t j = 0; j < globals_; ++j) {
            values_[j] = record.Values[j];
            fixed_[j] = record.Fixed != nullptr ? record.Fixed[j] : 0;
        }
    }
    int32_t Observations(int32_t curve) override {
        Select(curve);
        return KinfitEvalObservationCount(model_, &view_, 0);
    }
    double Evaluate(int32_t curve, double *response, double *residual,
                    double *derivatives) override {
        Select(curve);
        return KinfitEvalVectorCurve(model_, &view_, 0, response, residual, derivatives);
    }

private:
    void Select(int32_t curve) {
        const std::size_t start = globals_ + locals_ * static_cast<std::size_t>(curve);
        for (std::size_t k = 0; k < locals_; ++k) {
            values_[globals_ + k] = record_.Values[start + k];
            fixed_[globals_ + k] = record_.Fixed != nullptr ? record_.Fixed[start + k] : 0;
        }
        view_.Curves = record_.Curves + curve;
    }

    int32_t model_;
    const KinfitEvalVectorFit &record_;
    KinfitEvalVectorFit view_;
    std::size_t globals_, locals_;
    std::vector<double> values_;
    std::vector<int32_t> fixed_;
};

int32_t Run(CurveSource &source, int32_t curves, int32_t globals, int32_t locals,
            const int32_t *free, int32_t freeCount, double *response, double *residual,
            int64_t *offsets, double *product, double *globalProduct, double *gradient,
            double *dense, double *figures) {
    const FreeLayout layout(free, freeCount, globals, locals, curves);
    const std::size_t g = layout.globalRows.size();
    const std::size_t width = static_cast<std::size_t>(globals + locals);
    const std::size_t p = freeCount > 0 ? static_cast<std::size_t>(freeCount) : 0;

    offsets[0] = 0;
    int32_t longest = 0;
    for (int32_t c = 0; c < curves; ++c) {
        const int32_t n = source.Observations(c);
        offsets[c + 1] = offsets[c] + (n > 0 ? n : 0);
        if (n > longest) longest = n;
    }
    // Every entry of a curve's rows is written by its curve function.
    const std::unique_ptr<double[]> rows(new double[static_cast<std::size_t>(longest) * width]);
    std::vector<int32_t> columns;
    std::vector<double> direction;

    for (std::size_t i = 0; i < g * g; ++i) globalProduct[i] = 0.0;
    for (std::size_t i = 0; i < p; ++i) gradient[i] = 0.0;
    if (dense != nullptr)
        for (std::size_t i = 0; i < p * p; ++i) dense[i] = 0.0;

    double sumOfSquares = 0.0;
    double chi2 = 0.0;
    int64_t inWindow = 0;
    double *block = product;
    for (int32_t c = 0; c < curves; ++c) {
        const std::size_t first = static_cast<std::size_t>(offsets[c]);
        const int32_t n = static_cast<int32_t>(offsets[c + 1] - offsets[c]);
        double *curveResponse = response + first;
        double *curveResidual = residual + first;
        // Adding the curve terms in curve order to 0.0 gives the model's own
        // sum of squares bit for bit.
        sumOfSquares += source.Evaluate(c, curveResponse, curveResidual, rows.get());

        const std::vector<int32_t> &own = layout.localColumns[static_cast<std::size_t>(c)];
        const std::vector<int32_t> &ownRows = layout.localRows[static_cast<std::size_t>(c)];
        columns.assign(layout.globalColumns.begin(), layout.globalColumns.end());
        columns.insert(columns.end(), own.begin(), own.end());
        const std::size_t k = columns.size();
        direction.assign(k, 0.0);
        KinfitEvalNormalTerms(rows.get(), curveResponse, curveResidual, n,
                              static_cast<int32_t>(width), columns.data(), static_cast<int32_t>(k),
                              block, direction.data());

        // The window's squares in point order from 0, and the points outside
        // it without a residual.
        double curveChi2 = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            if (std::isnan(curveResponse[i])) {
                curveResidual[i] = std::nan("");
                continue;
            }
            curveChi2 += curveResidual[i] * curveResidual[i];
            ++inWindow;
        }
        chi2 += curveChi2;

        // Sums over the curves in curve order from 0.
        for (std::size_t i = 0; i < g; ++i) {
            gradient[layout.globalRows[i]] += direction[i];
            for (std::size_t j = 0; j < g; ++j) globalProduct[i * g + j] += block[i * k + j];
        }
        for (std::size_t i = g; i < k; ++i)
            gradient[static_cast<std::size_t>(ownRows[i - g])] = direction[i];
        if (dense != nullptr) {
            for (std::size_t i = g; i < k; ++i) {
                const std::size_t row = static_cast<std::size_t>(ownRows[i - g]);
                for (std::size_t j = 0; j < g; ++j) {
                    const std::size_t column = static_cast<std::size_t>(layout.globalRows[j]);
                    dense[row * p + column] = block[i * k + j];
                    dense[column * p + row] = block[i * k + j];
                }
                for (std::size_t j = g; j < k; ++j)
                    dense[row * p + static_cast<std::size_t>(ownRows[j - g])] = block[i * k + j];
            }
        }
        block += k * k;
    }
    if (dense != nullptr)
        for (std::size_t i = 0; i < g; ++i)
            for (std::size_t j = 0; j < g; ++j)
                dense[static_cast<std::size_t>(layout.globalRows[i]) * p +
                      static_cast<std::size_t>(layout.globalRows[j])] = globalProduct[i * g + j];
    figures[0] = chi2;
    figures[1] = sumOfSquares;
    figures[2] = static_cast<double>(inWindow);
    return KINFIT_EVAL_OK;
}

// The caller's shape of the fit and its output buffers, as
// KinfitEvalFittedTerms takes them.
struct Request {
    int32_t globals, locals;
    const int32_t *free;
    int32_t freeCount;
    double *response, *residual;
    int64_t *offsets;
    double *product, *globalProduct, *gradient, *dense, *figures;
};

int32_t RunSource(CurveSource &source, int32_t curves, const Request &r) {
    return Run(source, curves, r.globals, r.locals, r.free, r.freeCount, r.response, r.residual,
               r.offsets, r.product, r.globalProduct, r.gradient, r.dense, r.figures);
}

// The curves of a record of the five-export kinds through its model-curve
// function.
template <typename Record>
int32_t RunRecord(const void *record, typename RecordSource<Record>::Function curve,
                  const Request &request) {
    const auto &fit = *static_cast<const Record *>(record);
    RecordSource<Record> source(fit, curve);
    return RunSource(source, fit.CurveCount, request);
}

}  // namespace

extern "C" KINFIT_EVAL_API int32_t KinfitEvalFittedTerms(int32_t model, const void *record,
                                                         const int32_t *free, int32_t freeCount,
                                                         double *response, double *residual,
                                                         int64_t *offsets, double *product,
                                                         double *globalProduct, double *gradient,
                                                         double *dense, double *figures) {
    const kinfit::registry::Entry *entry = kinfit::registry::FindEntry(model);
    if (entry == nullptr) return KINFIT_EVAL_UNKNOWN_MODEL;
    const Request request{entry->info.GlobalCount,
                          entry->info.LocalCount,
                          free,
                          freeCount,
                          response,
                          residual,
                          offsets,
                          product,
                          globalProduct,
                          gradient,
                          dense,
                          figures};
    try {
        switch (model) {
            case KINFIT_EVAL_STANDARD:
                return RunRecord<FittingParametersModel>(record, KinfitEvalStandardCurve, request);
            case KINFIT_EVAL_MASSTRANSPORT:
                return RunRecord<FittingParametersModel>(record, KinfitEvalMasstransportCurve,
                                                         request);
            case KINFIT_EVAL_DISSOCIATION:
                return RunRecord<FittingParametersModel>(record, KinfitEvalDissociationCurve,
                                                         request);
            case KINFIT_EVAL_BIEXPONENTIAL:
                return RunRecord<FittingBiExponentialModelParameters>(
                    record, KinfitEvalBiExponentialCurve, request);
            case KINFIT_EVAL_HETEROGENEOUS:
                return RunRecord<HeterogenousFittingModelParameters>(
                    record, KinfitEvalHeterogeneousCurve, request);
            default:
                break;
        }
        if (entry->info.RecordKind != KINFIT_EVAL_RECORD_VECTOR || entry->model == nullptr)
            return KINFIT_EVAL_UNKNOWN_MODEL;
        const auto &fit = *static_cast<const KinfitEvalVectorFit *>(record);
        VectorSource source(model, fit, request.globals, request.locals);
        return RunSource(source, fit.CurveCount, request);
    } catch (const std::bad_alloc &) {
        return KINFIT_EVAL_OUT_OF_MEMORY;
    }
}
