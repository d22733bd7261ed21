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

// The concentration series most fits use: five curves, a twofold dilution
// series around KD = Kd/Ka = 10 nM, each curve a little later than the one
// before it and with its own bulk offset.
inline SeriesTruth FiveCurveTruth() {
    SeriesTruth truth;
    truth.concentrations = {6.25e-9, 12.5e-9, 25e-9, 50e-9, 100e-9};
    truth.capacities = {100, 100, 100, 100, 100};
    truth.shifts = {-0.1, -0.3, -0.5, -0.7, -0.9};
    truth.bulks = {1, 2, 3, 4, 5};
    return truth;
}

// History arrays of a progress record for `snapshots` snapshots of
// `curveCount` curves, filled with a sentinel.
struct ProgressBuffers {
    static constexpr float kSentinel = -12345.f;
    ProgressBuffers(std::size_t snapshots, std::size_t curveCount)
        : ka(snapshots, kSentinel),
          kd(snapshots, kSentinel),
          rmax(snapshots, kSentinel),
          kt(snapshots, kSentinel),
          curveRmax(snapshots * curveCount + 1, kSentinel),
          shift(snapshots * curveCount + 1, kSentinel),
          bulk(snapshots * curveCount + 1, kSentinel) {
        progress.KaHistory = ka.data();
        progress.KdHistory = kd.data();
        progress.RmaxHistory = rmax.data();
        progress.KtHistory = kt.data();
        progress.CurveRmaxHistory = curveRmax.data();
        progress.CurveShiftHistory = shift.data();
        progress.CurveBulkHistory = bulk.data();
    }
    ProgressBuffers(const ProgressBuffers &) = delete;
    ProgressBuffers &operator=(const ProgressBuffers &) = delete;

    std::vector<float> ka, kd, rmax, kt, curveRmax, shift, bulk;
    FittingProcessVisualizationModel progress{};
};

}  // namespace kinfit::test

#endif
