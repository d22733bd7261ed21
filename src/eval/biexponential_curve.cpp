// Model curve of the bi-exponential association model: the model's own
// response function over its window, AssociationStart <= t <= DissociationStart.
#include "biexponential/association_biexponential_fitting.h"
#include "eval/curve_output.h"
#include "kinfit_eval.h"

extern "C" KINFIT_EVAL_API double KinfitEvalBiExponentialCurve(
    const FittingBiExponentialModelParameters *record, int32_t curve, double *response,
    double *residual, double *derivatives) {
    using kinfit::AssociationBiExponentialFitting;
    AssociationBiExponentialFitting model;
    const FittingCurveModel &element = record->Curves[curve];
    kinfit::eval::CurveOutput out(
        response, residual, derivatives,
        {model.GlobalParameterCount(), model.LocalParameterCount(), curve, record->CurveCount});

    const double first = record->AssociationStart;
    const double last = record->DissociationStart;
    const CurvePoint *points = element.Points;
    const int32_t pointCount = element.PointCount;
    double row[5];
    double sum = 0.0;
    for (int32_t i = 0; i < pointCount; ++i) {
        const double t = static_cast<double>(points[i].Time);
        // The model's window; a NaN time fails both tests.
        if (!(first <= t && t <= last)) {
            out.Skip(i);
            continue;
        }
        const double f = kinfit::BiExponentialResponse(*record, t, row);
        const double r = static_cast<double>(points[i].Response) - f;
        sum += r * r;
        out.Modelled(i, f, r, row);
    }
    return sum;
}
