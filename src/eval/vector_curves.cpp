// The models of the vector record kind as this library runs them: the fit
// through the engine's driver, the observation counts and the model curves.
#include <cmath>
#include <cstddef>
#include <memory>
#include <vector>

#include "eval/curve_output.h"
#include "eval/vector_fit.h"
#include "kinfit_eval.h"
#include "registry/registry.h"
#include "vectorfit/vector_fitting.h"

namespace kinfit::eval {

namespace {

// An entry without a `model` cannot be run by the vector fitting, so it counts as not found, just
// like an unknown id.
const registry::Entry *VectorEntry(int32_t model) {
    const registry::Entry *entry = registry::FindEntry(model);
    return entry != nullptr && entry->model != nullptr ? entry : nullptr;
}

// The engine's record of a host's fit; it shares the host's curve elements
// (Curves is only read).
vec::VectorRecord ToRecord(const KinfitEvalVectorFit &fit, const KinfitEvalModelInfo &info) {
    vec::VectorRecord record;
    record.CurveCount = fit.CurveCount;
    // The record's field is a pointer to non-const, hence the cast. The elements stay the host's
    // and must outlive the record.
    record.Curves = const_cast<FittingCurveModel *>(fit.Curves);
    record.AssociationStart = fit.AssociationStart;
    record.DissociationStart = fit.DissociationStart;
    record.plateauWindow = fit.PlateauWindow;
    record.rmaxGlobal = fit.RmaxGlobal != 0;
    // One set of globals and one set of locals per curve: 2 globals and 3 locals over 4 curves
    // make 2 + 3 * 4 = 14. The host's Values, and Fixed if given, must hold that many.
    const std::size_t n =
        static_cast<std::size_t>(info.GlobalCount) +
        static_cast<std::size_t>(info.LocalCount) * static_cast<std::size_t>(fit.CurveCount);
    record.values.assign(fit.Values, fit.Values + n);
    // Without a Fixed array no parameter is held; with one, any nonzero flag becomes 1.
    record.fixed.assign(n, 0);
    if (fit.Fixed != nullptr)
        for (std::size_t j = 0; j < n; ++j) record.fixed[j] = fit.Fixed[j] != 0 ? 1 : 0;
    return record;
}

}  // namespace

bool IsVectorModel(int32_t model) { return VectorEntry(model) != nullptr; }

// The model must have passed IsVectorModel, because the entry is dereferenced without a check.
FitOutcome RunVectorFit(int32_t model, KinfitEvalVectorFit &fit, double tolerance,
                        int32_t maxIterations) {
    const registry::Entry &entry = *VectorEntry(model);
    vec::VectorRecord record = ToRecord(fit, entry.info);
    // Without a history array the capacity is forced to 0, whatever HistoryCapacity says, so no
    // snapshot is written through null.
    vec::VectorProgress progress{fit.History, fit.History != nullptr ? fit.HistoryCapacity : 0, 0};
    const std::unique_ptr<vec::VectorFitting> fitting(new vec::VectorFitting(entry));
    const FitOutcome outcome = fitting->Fit(record, tolerance, maxIterations, progress);
    // The record worked on its own copy of the values, so the host's array changes only here,
    // after Fit has returned.
    for (std::size_t j = 0; j < record.values.size(); ++j) fit.Values[j] = record.values[j];
    // Errors is optional; when given, it needs as many places as Values, in the same order. The
    // errors are held by the fitting object, so they are read before it goes out of scope.
    if (fit.Errors != nullptr)
        for (std::size_t j = 0; j < record.values.size(); ++j) fit.Errors[j] = fitting->errors()[j];
    fit.SnapshotCount = progress.count;
    fit.ObservationCount = static_cast<int32_t>(fitting->ObservationCount(record));
    return outcome;
}

}  // namespace kinfit::eval

// Returns -1 for a model that is not of the vector kind. ToRecord copies the parameter values even
// for this count, so fit->Values must be filled in here too.
extern "C" KINFIT_EVAL_API int32_t KinfitEvalObservationCount(int32_t model,
                                                              const KinfitEvalVectorFit *fit,
                                                              int32_t curve) {
    const kinfit::registry::Entry *entry = kinfit::eval::VectorEntry(model);
    if (entry == nullptr) return -1;
    const kinfit::vec::VectorRecord record = kinfit::eval::ToRecord(*fit, entry->info);
    const kinfit::vec::VectorFitting fitting(*entry);
    return fitting.Observations(record, curve);
}

extern "C" KINFIT_EVAL_API double KinfitEvalVectorCurve(int32_t model,
                                                        const KinfitEvalVectorFit *fit,
                                                        int32_t curve, double *response,
                                                        double *residual, double *derivatives) {
    const kinfit::registry::Entry *entry = kinfit::eval::VectorEntry(model);
    // NaN cannot be mistaken for a sum of squares; the output arrays are left untouched.
    if (entry == nullptr) return std::nan("");
    const kinfit::vec::VectorRecord record = kinfit::eval::ToRecord(*fit, entry->info);
    kinfit::vec::VectorFitting fitting(*entry);
    // The outputs are sized by observations, the number KinfitEvalObservationCount gives for the
    // same arguments, and not by the curve's PointCount.
    const std::size_t count = static_cast<std::size_t>(fitting.Observations(record, curve));
    const std::size_t width =
        static_cast<std::size_t>(entry->info.GlobalCount + entry->info.LocalCount);
    // The rows are computed even when the host wants no derivatives, unlike in the single-cycle
    // curve.
    std::vector<double> model_values(count), measured(count), rows(count * width);
    const double sum =
        fitting.Curve(record, curve, model_values.data(), measured.data(), rows.data());
    kinfit::eval::CurveOutput out(
        response, residual, derivatives,
        {entry->info.GlobalCount, entry->info.LocalCount, curve, fit->CurveCount});
    for (std::size_t i = 0; i < count; ++i) {
        const int32_t point = static_cast<int32_t>(i);
        // A NaN model value marks an observation outside the model. Its residual is then the
        // measured value itself, as against a model of 0.
        if (std::isnan(model_values[i]))
            out.Unmodelled(point, measured[i]);
        else
            out.Modelled(point, model_values[i], measured[i] - model_values[i],
                         rows.data() + i * width);
    }
    return sum;
}
