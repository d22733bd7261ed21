// Noiseless concentration series made with the models' own closed forms, so
// that a fit started elsewhere can be asked to return the generating values.
#ifndef KINFIT_TESTS_ONESITE_SYNTHETIC_SERIES_H
#define KINFIT_TESTS_ONESITE_SYNTHETIC_SERIES_H

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/curve_lookup.h"
#include "kinfit.h"
#include "support/test_support.h"

namespace kinfit::test {

// The generating values of a series. Kt = 0 means no mass transport.
struct SeriesTruth {
    double ka = 2e5;
    double kd = 2e-3;
    double kt = 0.0;
    std::vector<double> concentrations;
    std::vector<double> capacities;  // one per curve
    std::vector<double> shifts;      // one per curve, not increasing
    std::vector<double> bulks;       // one per curve
    double associationStart = 60.5;
    double dissociationStart = 360.5;
    double first = 0.0;
    double last = 900.0;
    double step = 1.0;
};

// Points of one curve of the one-site model (with mass transport when
// kt > 0): 0 up to t0, the association with its bulk up to td, then the
// decay from the level the library estimates from the points before td.
inline std::vector<CurvePoint> OneSiteCurve(const SeriesTruth &truth, std::size_t c) {
    const double C = truth.concentrations[c];
    const double R = truth.capacities[c];
    const double B = truth.bulks[c];
    const double t0 = truth.associationStart + truth.shifts[c];
    const double td = truth.dissociationStart;
    const double ka = truth.ka;
    const double kd = truth.kd;
    const double kt = truth.kt;
    const double s = ka * C + kd;

    std::vector<CurvePoint> points;
    double previous = 0.0;
    const int count = static_cast<int>(std::lround((truth.last - truth.first) / truth.step)) + 1;
    std::size_t firstDecay = 0;
    for (int i = 0; i < count; ++i) {
        const double t = static_cast<double>(static_cast<float>(truth.first + truth.step * i));
        if (t > td) break;
        double model = 0.0;
        if (t > t0) {
            const double factor = kt > 0.0 ? 1.0 + ka * (R - previous) / kt : 1.0;
            model = (R * C / (C + kd / ka)) * (1.0 - std::exp((t0 - t) * s / factor)) + B;
        }
        points.push_back({static_cast<float>(t), static_cast<float>(model)});
        previous = model;
        firstDecay = points.size();
    }

    FittingCurveModel curve{};
    curve.PointCount = static_cast<int32_t>(points.size());
    curve.Points = points.data();
    const double level = EstimateDissociationLevel(curve, truth.associationStart, td);

    for (int i = static_cast<int>(firstDecay); i < count; ++i) {
        const double t = static_cast<double>(static_cast<float>(truth.first + truth.step * i));
        const double factor = kt > 0.0 ? 1.0 + ka * (R - previous) / kt : 1.0;
        const double model = (level - B) * std::exp((td - t) * kd / factor);
        points.push_back({static_cast<float>(t), static_cast<float>(model)});
        previous = model;
    }
    return points;
}

// A whole series as host records: the curves, their starting values and a
// record with the given flags whose starting values the caller sets.
struct Series {
    CurveSet curves;
    FittingParametersModel record{};
};

inline void MakeOneSiteSeries(const SeriesTruth &truth, Series &series) {
    for (std::size_t c = 0; c < truth.concentrations.size(); ++c)
        series.curves.AddPoints(OneSiteCurve(truth, c), truth.concentrations[c]);
    series.curves.Attach(series.record, truth.associationStart, truth.dissociationStart);
}

}  // namespace kinfit::test

#endif
