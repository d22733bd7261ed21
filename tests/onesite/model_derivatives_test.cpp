// Every analytic derivative of the three one-site responses against a
// central finite difference, over a spread of parameters and both phases.
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "onesite/dissociation_fitting.h"
#include "onesite/masstransport_fitting.h"
#include "onesite/standard_fitting.h"
#include "support/test_support.h"

namespace kinfit::test {
namespace {

// One point of evaluation of a one-site response.
struct Point {
    // Value initialisation zeroes the fields that Make does not set. Level, capacity and previous
    // response sit beside the records because the model functions take them as separate arguments.
    FittingParametersModel record{};
    FittingCurveModel curve{};
    double t = 0.0;
    double level = 0.0;
    double capacity = 0.0;
    double previous = 0.0;
};

// Falls back to 1 for a zero parameter, which would otherwise give a step of 0 and a division by
// zero. A bulk of 0 is thus stepped by 1e-6, a Ka of 1e5 by 0.1.
double OwnMagnitude(double v) { return std::fabs(v) > 0.0 ? std::fabs(v) : 1.0; }

// Packed fields cannot be bound to references, so each point keeps its
// parameters in plain doubles and copies them into the records on use.
struct Values {
    // The rows of kSpread are filled in by position, so reordering these fields would silently
    // reassign their numbers.
    double ka, kd, kt, shift, bulk, capacity, previous, level;
};

Point Make(const Values &v, double concentration, double t) {
    Point p;
    // The phase limits 100 and 400 belong together with kTimes, whose entries are placed around
    // them.
    p.record.AssociationStart = 100.0;
    p.record.DissociationStart = 400.0;
    p.record.Ka = v.ka;
    p.record.Kd = v.kd;
    p.record.Kt = v.kt;
    p.curve.Concentration = concentration;
    p.curve.Shift = v.shift;
    p.curve.Bulk = v.bulk;
    p.capacity = v.capacity;
    p.previous = v.previous;
    p.level = v.level;
    p.t = t;
    return p;
}

using Response = std::function<double(const Values &, double *row)>;

// Ties a column of the derivative row to the input it differentiates by. The member pointer lets
// one loop perturb any parameter.
struct Derivative {
    const char *name;
    int column;
    double Values::*field;
};

// Compares row[column] with (f(v + h) − f(v − h)) / 2h, h a millionth of
// the parameter's magnitude (of one time unit for the shift). The error is
// measured against how much f moves over one magnitude of the parameter.
void ExpectDerivativesMatch(const Response &response, const Values &at,
                            const std::vector<Derivative> &derivatives, int width,
                            const std::string &where) {
    // The perturbed evaluations write their rows to scratch, so the analytic row taken at the
    // unperturbed point survives. The width must cover the full row that the model writes.
    std::vector<double> row(static_cast<std::size_t>(width));
    std::vector<double> scratch(static_cast<std::size_t>(width));
    const double f = response(at, row.data());
    for (const Derivative &d : derivatives) {
        const double magnitude = d.field == &Values::shift ? 1.0 : OwnMagnitude(at.*d.field);
        const double h = 1e-6 * magnitude;
        Values up = at;
        Values down = at;
        up.*d.field += h;
        down.*d.field -= h;
        const double difference =
            (response(up, scratch.data()) - response(down, scratch.data())) / (2.0 * h);
        const double analytic = row[static_cast<std::size_t>(d.column)];
        // The bound grows with the response and with the change the derivative predicts over one
        // magnitude. The small constant keeps it above zero where both vanish.
        const double scale = std::fabs(f) + std::fabs(analytic) * magnitude + 1e-9;
        EXPECT_LE(std::fabs(difference - analytic) * magnitude, 1e-6 * scale)
            << where << " d/d" << d.name << " analytic " << analytic << " difference "
            << difference;
    }
}

// The shifts are zero or negative, which puts the association start at 100 or earlier, so even the
// earliest time of 100.5 stays inside the association after a step. The first row covers zero
// shift, bulk and previous response.
const std::vector<Values> kSpread = {
    {1e5, 1e-3, 1e8, 0.0, 0.0, 100.0, 0.0, 80.0},
    {1e3, 1e-2, 1e7, -2.5, 3.0, 50.0, 20.0, 30.0},
    {1e6, 1e-4, 5e7, -0.7, -1.5, 200.0, 90.0, 150.0},
    {3e4, 5e-2, 1e9, -10.0, 10.0, 20.0, 5.0, 18.0},
};
// With Ka 1e5 and Kd 1e-3 these give Ka·C = 1e-3, equal to Kd, and 3e-2, far above it, so either
// term gets to matter in the observed rate.
const double kConcentrations[] = {1e-8, 3e-7};
// Association just after t0, within it, exactly at td; dissociation just
// after td and far into it.
const double kTimes[] = {100.5, 250.0, 400.0, 401.0, 700.0};

std::string Where(const Values &v, double C, double t) {
    return "Ka " + std::to_string(v.ka) + " Kd " + std::to_string(v.kd) + " C " +
           std::to_string(C) + " t " + std::to_string(t);
}

TEST(ModelDerivativesTest, StandardModel) {
    // Columns 2 and 5 are both checked against the one capacity argument: the row carries the same
    // derivative twice, for a shared and for a per-curve capacity.
    const std::vector<Derivative> derivatives = {
        {"Ka", 0, &Values::ka},         {"Kd", 1, &Values::kd},
        {"Rmax", 2, &Values::capacity}, {"Shift", 3, &Values::shift},
        {"Bulk", 4, &Values::bulk},     {"curve Rmax", 5, &Values::capacity}};
    for (const Values &v : kSpread)
        for (double C : kConcentrations)
            for (double t : kTimes) {
                // The parameters come in through the argument and only C and t are captured, so
                // each perturbed call builds its records afresh.
                const Response response = [&](const Values &at, double *row) {
                    const Point p = Make(at, C, t);
                    return StandardFitting::ModelResponse(p.record, p.curve, p.t, p.level,
                                                          p.capacity, row);
                };
                ExpectDerivativesMatch(response, v, derivatives, StandardFitting::kRowSize,
                                       Where(v, C, t));
            }
}

TEST(ModelDerivativesTest, MasstransportModelWithThePreviousResponseHeld) {
    // Kt takes column 3 and moves the local parameters up by one compared with the standard model.
    // The previous response is missing from the list: it is an input held constant, and the
    // derivatives do not follow its own dependence on the parameters.
    const std::vector<Derivative> derivatives = {{"Ka", 0, &Values::ka},
                                                 {"Kd", 1, &Values::kd},
                                                 {"Rmax", 2, &Values::capacity},
                                                 {"Kt", 3, &Values::kt},
                                                 {"Shift", 4, &Values::shift},
                                                 {"Bulk", 5, &Values::bulk},
                                                 {"curve Rmax", 6, &Values::capacity}};
    for (const Values &v : kSpread)
        for (double C : kConcentrations)
            for (double t : kTimes) {
                const Response response = [&](const Values &at, double *row) {
                    const Point p = Make(at, C, t);
                    return MasstransportFitting::ModelResponse(p.record, p.curve, p.t, p.level,
                                                               p.capacity, p.previous, row);
                };
                ExpectDerivativesMatch(response, v, derivatives, MasstransportFitting::kRowSize,
                                       Where(v, C, t) + " P " + std::to_string(v.previous));
            }
}

TEST(ModelDerivativesTest, DissociationModel) {
    const std::vector<Derivative> derivatives = {{"Kd", 0, &Values::kd},
                                                 {"Bulk", 1, &Values::bulk}};
    // 399.5 lies before td because this fit begins at the last point not after td, where the
    // exponent is positive. At 400 the Kd derivative is zero.
    for (const Values &v : kSpread)
        for (double t : {399.5, 400.0, 401.0, 700.0}) {
            const Response response = [&](const Values &at, double *row) {
                // The concentration can be 0, since the decay depends only on level, bulk, Kd and
                // time.
                const Point p = Make(at, 0.0, t);
                return DissociationFitting::ModelResponse(p.record, p.curve, p.t, p.level, row);
            };
            ExpectDerivativesMatch(response, v, derivatives, 2, Where(v, 0.0, t));
        }
}

}  // namespace
}  // namespace kinfit::test
