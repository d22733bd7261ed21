// Model curve of the heterogeneous-analyte model: the model's own response
// function after each curve's association start; the points up to and
// including it count in the sum of squares with the model 0.
#include "engine/curve_lookup.h"
#include "eval/curve_output.h"
#include "heterogeneous/heterogenous_analyte_fitting.h"
#include "kinfit_eval.h"

extern "C" KINFIT_EVAL_API double KinfitEvalHeterogeneousCurve(
    const HeterogenousFittingModelParameters *record, int32_t curve, double *response,
    double *residual, double *derivatives) {
    using kinfit::HeterogenousAnalyteFitting;
    HeterogenousAnalyteFitting model;
    const FittingCurveModel &element = record->Curves[curve];
    const double level = kinfit::EstimateDissociationLevel(element, record->AssociationStart,
                                                           record->DissociationStart);
    // The shared Rmax when it serves all curves, else the curve's own.
    const double rm = record->RmaxGlobal != 0 ? record->Rmax : element.Rmax;
    kinfit::eval::CurveOutput out(
        response, residual, derivatives,
        {model.GlobalParameterCount(), model.LocalParameterCount(), curve, record->CurveCount});

    const double t0 = record->AssociationStart + element.Shift;
    const CurvePoint *points = element.Points;
    const int32_t pointCount = element.PointCount;
    double row[HeterogenousAnalyteFitting::kRowSize];
    double sum = 0.0;
    for (int32_t i = 0; i < pointCount; ++i) {
        const double t = static_cast<double>(points[i].Time);
        const double y = static_cast<double>(points[i].Response);
        if (t <= t0) {
            const double r = y - 0.0;
            sum += r * r;
            out.Unmodelled(i, r);
            continue;
        }
        const double f =
            HeterogenousAnalyteFitting::ModelResponse(*record, element, t, level, rm, row);
        const double r = y - f;
        sum += r * r;
        out.Modelled(i, f, r, row);
    }
    return sum;
}
