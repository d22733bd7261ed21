// Model curves of the one-site family. The derivative rows are each model's
// ModelResponse's (for the standard model formed here as it forms them, so
// that a point's exponential is computed once). The response values and
// residuals are formed as the model's CurveSumOfSquares forms them, point
// for point and operation for operation, so that a plot shows the curve the
// fit judged, and the curve's term of the sum of squares is summed from them
// in the same pass, as CurveSumOfSquares sums it. For the standard and
// mass-transport models that arithmetic differs from ModelResponse's value
// by rounding, so it is written out here; the tests pin rows, terms and
// sums bit for bit to the model's own.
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

namespace {

// The derivative row of the standard model at a point, formed operation for
// operation as StandardFitting::ModelResponse forms it, from the point's
// exponential E: the curve below computes E once for the row, the response
// and its sum of squares, which all take the same exponent.
struct StandardRow {
    StandardRow(const FittingParametersModel &record, const FittingCurveModel &curve, double level,
                double capacity)
        : kd(record.Kd),
          td(record.DissociationStart),
          t0(record.AssociationStart + curve.Shift),
          amplitude(level - curve.Bulk),
          a(record.Ka * curve.Concentration),
          s(a + kd),
          aOverS(a / s),
          negativeAR(-a * capacity),
          negativeRC(-capacity * curve.Concentration),
          aSquared(a * a),
          sSquared(s * s) {}

    // Ka, Kd and the shared Rmax into `globals`; Shift, Bulk and the
    // curve's Rmax into `locals`.
    void Association(double t, double E, double *globals, double *locals) const {
        const double x = t0 - t;
        const double rise = aOverS * (1.0 - E);
        globals[0] = negativeRC * (((a * x + 1.0) * E - 1.0) * kd + aSquared * x * E) / sSquared;
        globals[1] = negativeAR * ((s * x - 1.0) * E + 1.0) / sSquared;
        globals[2] = rise;
        locals[0] = negativeAR * E;
        locals[1] = 1.0;
        locals[2] = rise;
    }
    void Dissociation(double t, double E, double *globals, double *locals) const {
        globals[0] = 0.0;
        globals[1] = (td - t) * amplitude * E;
        globals[2] = 0.0;
        locals[0] = 0.0;
        locals[1] = -E;
        locals[2] = 0.0;
    }

    double kd, td, t0, amplitude, a, s, aOverS, negativeAR, negativeRC, aSquared, sSquared;
};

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
    const StandardRow rows(*record, element, level, capacity);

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
    // The model's sum of squares, term for term and in its order.
    double sum = 0.0;
    for (int32_t i = 0; i < pointCount; ++i) {
        const double t = static_cast<double>(points[i].Time);
        const float yf = points[i].Response;
        const double y = static_cast<double>(yf);
        // Up to and including t0 the model is 0 (the sum of squares takes
        // these squares in single precision).
        if (t <= t0) {
            sum += static_cast<double>(yf * yf);
            out.Unmodelled(i, y);
            continue;
        }
        // The row goes straight into its place: staged and copied, its
        // entries would be read back in pairs right after being stored one
        // by one, which stalls.
        if (t <= td) {
            const double E = std::exp((t0 - t) * s);
            const double rise = plateau * (1.0 - E);
            const double r = y - rise - bulk;
            sum += r * r;
            const auto places = out.ModelledInPlace(i, rise + bulk, r, row);
            rows.Association(t, E, places.globals, places.locals);
            continue;
        }
        const double E = std::exp((td - t) * kd);
        const double decay = E * (level - bulk);
        const double r = y - decay;
        sum += r * r;
        const auto places = out.ModelledInPlace(i, decay, r, row);
        // A time that is no number takes the association's row, as the
        // model's derivatives do.
        if (t > td)
            rows.Dissociation(t, E, places.globals, places.locals);
        else
            rows.Association(t, std::exp((t0 - t) * s), places.globals, places.locals);
    }
    return sum;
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
    // The model's sum of squares, term for term and in its order.
    double sum = 0.0;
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
        const double r = y - model;
        sum += r * r;
        if (t > td || t > t0) {
            MasstransportFitting::ModelResponse(*record, element, t, level, capacity, previous,
                                                row);
            out.Modelled(i, model, r, row);
        } else {
            out.Unmodelled(i, r);
        }
        previous = model;
    }
    return sum;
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
    // The model's sum of squares, term for term and in its order.
    double sum = 0.0;
    for (int32_t i = 0; i < pointCount; ++i) {
        if (i < first) {
            out.Skip(i);
            continue;
        }
        const double t = static_cast<double>(points[i].Time);
        const double f = DissociationFitting::ModelResponse(*record, element, t, level, row);
        const double r = static_cast<double>(points[i].Response) - f;
        sum += r * r;
        out.Modelled(i, f, r, row);
    }
    return sum;
}
