/*
 * Builds the host inputs of the robustness tests from known kinetic values, so that the fits have
 * realistic curves to work on. Series generates three curves, adds them with deliberately wrong
 * starting values and then stores the parameter record that the export takes. The three public
 * functions call it with different noise patterns; two of them then alter flags, limits or curves.
 * Curves and their points sit in two parallel vectors, so whatever adds or inserts in one must do
 * the same in the other. Nothing here is random or shared, and equal arguments give equal inputs.
 */
#include "robustness/sample_inputs.h"

#include <cmath>
#include <cstddef>
#include <vector>

namespace kinfit::robust {

namespace {

constexpr double kAssociationStart = 50.0;
constexpr double kDissociationStart = 200.0;
constexpr int kPointCount = 61;  // every 5 time units from 0 to 300

// The values the curves are generated from, with the fits starting elsewhere. The arrays hold one
// element per curve of a series.
struct Truth {
    double ka = 1e5, kd = 1e-2;    // one-site, and component 1
    double ka2 = 3e4, kd2 = 1e-3;  // component 2
    double fraction = 0.6;
    double concentrations[3] = {25e-9, 50e-9, 100e-9};
    double capacity = 100.0;
    double shifts[3] = {0.0, -0.5, -1.0};
    double bulks[3] = {1.0, 2.0, 3.0};
};

// At most 0.3 in size. The pattern only moves the phase, which gives a different but repeatable
// disturbance.
double Noise(std::size_t curve, int point, int pattern) {
    return 0.3 * std::sin(1.7 * point + 0.9 * static_cast<double>(curve) + pattern);
}

// Association towards the equilibrium of one component from t0.
double Rise(double ka, double kd, double c, double capacity, double tau) {
    // The observed rate. With ka 1e5, kd 1e-2 and c 50e-9 it is 0.005 + 0.01 = 0.015, and a
    // capacity of 100 levels off at 100 * 0.005 / 0.015 = 33.3.
    const double s = ka * c + kd;
    return capacity * ka * c / s * (1.0 - std::exp(-s * tau));
}

// One curve of a one- or two-component series: 0 up to its association
// start, the rise with its bulk up to the dissociation start, then the decay
// of the bound response.
std::vector<CurvePoint> SeriesCurve(const Truth &truth, std::size_t c, bool twoComponents,
                                    int pattern) {
    std::vector<CurvePoint> points;
    // Gives 50, 49.5 and 49 for the three curves. The sample at 50 is therefore still 0 plus noise
    // in the first curve, but already carries signal and bulk in the other two.
    const double t0 = kAssociationStart + truth.shifts[c];
    const double conc = truth.concentrations[c];
    const double share = twoComponents ? truth.fraction : 1.0;
    const auto bound = [&](double tau) {
        double r = share * Rise(truth.ka, truth.kd, conc, truth.capacity, tau);
        if (twoComponents)
            r += (1.0 - share) * Rise(truth.ka2, truth.kd2, conc, truth.capacity, tau);
        return r;
    };
    // Taken without the bulk, so the response drops by the bulk when the decay begins. The sample
    // at exactly 200 still belongs to the association; the first decaying one is at 205.
    const double atEnd = bound(kDissociationStart - t0);
    for (int i = 0; i < kPointCount; ++i) {
        const double t = 5.0 * i;
        double y = 0.0;
        if (t > kDissociationStart) {
            const double sigma = t - kDissociationStart;
            // Both components decay from their share of the common level, not from the level each
            // reached by itself.
            y = twoComponents ? atEnd * (share * std::exp(-truth.kd * sigma) +
                                         (1.0 - share) * std::exp(-truth.kd2 * sigma))
                              : atEnd * std::exp(-truth.kd * sigma);
        } else if (t > t0) {
            y = bound(t - t0) + truth.bulks[c];
        }
        points.push_back({static_cast<float>(t), static_cast<float>(y + Noise(c, i, pattern))});
    }
    return points;
}

// Two exponential approaches from R0 to a plateau, on the host's time axis.
std::vector<CurvePoint> BiExponentialCurve(std::size_t c, int pattern) {
    std::vector<CurvePoint> points;
    // Plateaus of 100, 110 and 120; every curve starts from 2 at time 0.
    const double plateau = 100.0 + 10.0 * static_cast<double>(c);
    for (int i = 0; i < kPointCount; ++i) {
        const double t = 5.0 * i;
        const double y = 2.0 + (plateau - 2.0) * (0.6 * (1.0 - std::exp(-0.05 * t)) +
                                                  0.4 * (1.0 - std::exp(-0.005 * t)));
        points.push_back({static_cast<float>(t), static_cast<float>(y + Noise(c, i, pattern))});
    }
    return points;
}

// Keeps curves and points in step, one element each per call. The flags stay zero, leaving shift
// and bulk free, and the points are not linked into the curve element here.
void AddCurve(HostInput &input, std::vector<CurvePoint> points, double concentration, double shift,
              double bulk, double rmax) {
    FittingCurveModel curve{};
    curve.Concentration = concentration;
    curve.Shift = shift;
    curve.Bulk = bulk;
    curve.Rmax = rmax;
    // The error fields hold something the host left there.
    curve.ShiftError = -1.0;
    curve.BulkError = -2.0;
    curve.RmaxError = -3.0;
    input.curves.push_back(curve);
    input.points.push_back(std::move(points));
}

// The pattern affects the noise alone; the starting values depend only on the export and the curve
// index.
HostInput Series(Export which, int pattern) {
    const Truth truth;
    HostInput input;
    input.which = which;
    input.tolerance = 0.0;
    input.maxIterations = 12;
    const bool twoComponents = which == Export::kHeterogeneous;
    for (std::size_t c = 0; c < 3; ++c) {
        if (which == Export::kBiExponential)
            AddCurve(input, BiExponentialCurve(c, pattern), 0.0, 0.0, 0.0, 0.0);
        else
            AddCurve(input, SeriesCurve(truth, c, twoComponents, pattern), truth.concentrations[c],
                     -0.2 * static_cast<double>(c), 0.0, 60.0);
    }

    switch (which) {
        case Export::kBiExponential: {
            // Value-initialised, so that any field not set below, including the fixed flags, is
            // zero. The same holds for the other two records.
            FittingBiExponentialModelParameters r{};
            r.AssociationStart = 0.0;
            r.DissociationStart = 250.0;
            r.StartResponse = 5.0;
            r.PlateauResponse = 80.0;
            r.FirstPercent = 50.0;
            r.K1 = 0.02;
            r.K2 = 0.002;
            r.StartResponseLimit = 50.0;
            r.ResidualError = -4.0;
            SetRecord(input, r);
            break;
        }
        case Export::kHeterogeneous: {
            HeterogenousFittingModelParameters r{};
            r.AssociationStart = kAssociationStart;
            r.DissociationStart = kDissociationStart;
            r.RmaxGlobal = 1;
            r.Ka1 = 2 * truth.ka;
            r.Kd1 = truth.kd / 2;
            r.Ka2 = truth.ka2 / 2;
            r.Kd2 = 2 * truth.kd2;
            r.Rmax = 60.0;
            // A negative value is recognisable as left over from before the call.
            r.Ka1Error = r.Kd1Error = r.Ka2Error = r.Kd2Error = r.RmaxError = -5.0;
            r.Kd1Min = 1e-7;
            r.Kd2Min = 1e-7;
            r.Fraction = truth.fraction;
            // Non-zero bytes that differ between the two arrays make a stray write visible. The
            // bound is the size of Reserved1, so Reserved2 must not be shorter.
            for (std::size_t i = 0; i < sizeof r.Reserved1; ++i) {
                r.Reserved1[i] = static_cast<uint8_t>(0x11 * (i + 1));
                r.Reserved2[i] = static_cast<uint8_t>(0xf0 - i);
            }
            SetRecord(input, r);
            break;
        }
        // All remaining exports share this record type.
        default: {
            FittingParametersModel r{};
            r.AssociationStart = kAssociationStart;
            r.DissociationStart = kDissociationStart;
            r.RmaxGlobal = 1;
            r.Ka = truth.ka / 3;
            r.Kd = truth.kd * 3;
            r.Rmax = 60.0;
            // Lies inside the range from KtMin to KtMax set below.
            r.Kt = 1e8;
            r.KaError = r.KdError = r.RmaxError = r.KtError = -5.0;
            r.KdMin = 1e-7;
            r.KtMin = 1e7;
            r.KtMax = 1e12;
            SetRecord(input, r);
            break;
        }
    }
    return input;
}

}  // namespace

HostInput SampleInput(Export which) { return Series(which, 0); }

HostInput AlternativeInput(Export which) {
    HostInput input = Series(which, 3);
    input.maxIterations = 17;
    input.snapshotCount = 2;
    switch (which) {
        case Export::kBiExponential: {
            // This is a copy; the changes reach the input only through SetRecord.
            auto r = RecordOf<FittingBiExponentialModelParameters>(input);
            r.StartResponseFixed = 1;
            r.FirstPercent = 90.0;
            SetRecord(input, r);
            break;
        }
        case Export::kHeterogeneous: {
            auto r = RecordOf<HeterogenousFittingModelParameters>(input);
            r.Kd2Fixed = 1;
            r.RmaxGlobal = 0;
            r.Rmax = 1.0;
            SetRecord(input, r);
            // Holds the bulk at its starting value of 0, although this curve was generated with 2.
            input.curves[1].BulkFixed = 1;
            break;
        }
        default: {
            auto r = RecordOf<FittingParametersModel>(input);
            r.KaFixed = which == Export::kDissociation ? 1 : 0;
            r.RmaxGlobal = 0;
            r.Rmax = 1.0;
            r.KtFixed = 1;
            SetRecord(input, r);
            // Fixing a different parameter on the first and last curve leaves the middle one
            // entirely free, so one call mixes all three situations.
            input.curves[0].ShiftFixed = 1;
            input.curves[2].BulkFixed = 1;
            break;
        }
    }
    return input;
}

HostInput AwkwardInput(Export which) {
    HostInput input = Series(which, 5);
    input.maxIterations = 8;
    // Times 0 to 5, well before the association start of 50 in the binding records.
    std::vector<CurvePoint> early;
    for (int i = 0; i < 6; ++i)
        early.push_back({static_cast<float>(i), 1.0f + 0.1f * static_cast<float>(i)});
    input.points[0].clear();
    input.points[1] = {{120.0f, 3.0f}};
    // Inserted at index 2, which moves the untouched third curve to index 3. The curve element is
    // inserted at the same index below, giving four of each.
    input.points.insert(input.points.begin() + 2, early);
    // Copied first, since the insertion shifts or reallocates the elements of the vector.
    FittingCurveModel extra = input.curves[2];
    extra.Concentration = 10e-9;
    input.curves.insert(input.curves.begin() + 2, extra);
    return input;
}

}  // namespace kinfit::robust
