// Model curves of the one-site family. The derivative rows come from each
// model's ModelResponse. The response values and residuals are formed as the
// model's CurveSumOfSquares forms them, point for point and operation for
// operation, so that a plot shows the curve the fit judged. For the
// standard and mass-transport models that arithmetic differs from
// ModelResponse's value by rounding, so it is written out here; the tests
// pin it bit for bit to the model's own sum of squares.
//
// The mass-transport factor uses a previous response P: here, as in the
// model's sum of squares, P is the model value at the point before (0 at
// the first point of a curve, and 0 after every point before the
// association). The model's normal equations take P from the measured
// response instead; the derivative rows written here hold P at the model
// value, the rule the curve itself follows.
#include <cmath>

#include "engine/curve_lookup.h"
#include "eval/curve_output.h"
#include "kinfit_eval.h"
#include "onesite/dissociation_fitting.h"
#include "onesite/masstransport_fitting.h"
#include "onesite/standard_fitting.h"

namespace {

double Level(const FittingParametersModel &record, const FittingCurveModel &curve) {
    return kinfit::EstimateDissociationLevel(curve, record.AssociationStart,
                                             record.DissociationStart);
}

}  // namespace

extern "C" KINFIT_EVAL_API double KinfitEvalStandardCurve(const FittingParametersModel *record,
                                                          int32_t curve, double *response,
                                                          double *residual, double *derivatives) {
    using kinfit::StandardFitting;
    const FittingCurveModel &element = record->Curves[curve];
    const double level = Level(*record, element);
    const double capacity = kinfit::CurveCapacity(*record, element);
    kinfit::eval::CurveOutput out(
        response, residual, derivatives,
        {StandardFitting::kGlobalCount, StandardFitting::kLocalCount, curve, record->CurveCount});

    const double ka = record->Ka;
    const double kd = record->Kd;
    const double td = record->DissociationStart;
    const double t0 = record->AssociationStart + element.Shift;
    const double bulk = element.Bulk;
    const double C = element.Concentration;
    const double s = ka * C + kd;
    const double plateau = capacity * C * ka / s;

    const CurvePoint *points = element.Points;
    const int32_t pointCount = element.PointCount;
    double row[StandardFitting::kRowSize];
    for (int32_t i = 0; i < pointCount; ++i) {
        const double t = static_cast<double>(points[i].Time);
        const double y = static_cast<double>(points[i].Response);
        // Up to and including t0 the model is 0 (the sum of squares takes
        // these squares in single precision).
        if (t <= t0) {
            out.Unmodelled(i, y);
            continue;
        }
        StandardFitting::ModelResponse(*record, element, t, level, capacity, row);
        if (t <= td) {
            const double rise = plateau * (1.0 - std::exp((t0 - t) * s));
            out.Modelled(i, rise + bulk, y - rise - bulk, row);
        } else {
            const double decay = std::exp((td - t) * kd) * (level - bulk);
            out.Modelled(i, decay, y - decay, row);
        }
    }
    return StandardFitting::CurveSumOfSquares(*record, element, level, capacity);
}

extern "C" KINFIT_EVAL_API double KinfitEvalMasstransportCurve(const FittingParametersModel *record,
                                                               int32_t curve, double *response,
                                                               double *residual,
                                                               double *derivatives) {
    using kinfit::MasstransportFitting;
    const FittingCurveModel &element = record->Curves[curve];
    const double level = Level(*record, element);
    const double capacity = kinfit::CurveCapacity(*record, element);
    kinfit::eval::CurveOutput out(response, residual, derivatives,
                                  {MasstransportFitting::kGlobalCount,
                                   MasstransportFitting::kLocalCount, curve, record->CurveCount});

    const double ka = record->Ka;
    const double kd = record->Kd;
    const double kt = record->Kt;
    const double td = record->DissociationStart;
    const double t0 = record->AssociationStart + element.Shift;
    const double bulk = element.Bulk;
    const double C = element.Concentration;
    const double R = capacity;
    const double s = ka * C + kd;
    const double plateau = R * C / (C + kd / ka);

    const CurvePoint *points = element.Points;
    const int32_t pointCount = element.PointCount;
    double row[MasstransportFitting::kRowSize];
    double previous = 0.0;
    for (int32_t i = 0; i < pointCount; ++i) {
        const double t = static_cast<double>(points[i].Time);
        const double y = static_cast<double>(points[i].Response);
        double model = 0.0;
        if (t > td)
            model = (level - bulk) * std::exp((td - t) * kd / (1.0 + ka * (R - previous) / kt));
        else if (t > t0)
            model =
                plateau * (1.0 - std::exp((t0 - t) * s / (1.0 + ka * (R - previous) / kt))) + bulk;
        // After td always a dissociation point; at or before t0 the model
        // is 0.
        if (t > td || t > t0) {
            MasstransportFitting::ModelResponse(*record, element, t, level, capacity, previous,
                                                row);
            out.Modelled(i, model, y - model, row);
        } else {
            out.Unmodelled(i, y - model);
        }
        previous = model;
    }
    return MasstransportFitting::CurveSumOfSquares(*record, element, level, capacity);
}

extern "C" KINFIT_EVAL_API double KinfitEvalDissociationCurve(const FittingParametersModel *record,
                                                              int32_t curve, double *response,
                                                              double *residual,
                                                              double *derivatives) {
    using kinfit::DissociationFitting;
    const FittingCurveModel &element = record->Curves[curve];
    const double level = Level(*record, element);
    kinfit::eval::CurveOutput out(response, residual, derivatives,
                                  {DissociationFitting::kGlobalCount,
                                   DissociationFitting::kLocalCount, curve, record->CurveCount});

    const CurvePoint *points = element.Points;
    const int32_t pointCount = element.PointCount;
    // The model takes the points from the last one not after td onwards.
    const int32_t first = kinfit::FindTimeIndex(element, record->DissociationStart);
    double row[2];
    for (int32_t i = 0; i < pointCount; ++i) {
        if (i < first) {
            out.Skip(i);
            continue;
        }
        const double t = static_cast<double>(points[i].Time);
        const double f = DissociationFitting::ModelResponse(*record, element, t, level, row);
        out.Modelled(i, f, static_cast<double>(points[i].Response) - f, row);
    }
    return DissociationFitting::CurveSumOfSquares(*record, element, level);
}
