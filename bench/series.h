// Realistic concentration series for the benchmarks and the comparison with
// other solvers: a twofold dilution series sampled evenly over 1,200 s, the
// analyte injected at 300 s and washed out at 720 s, with deterministic
// noise of about 0.5 % of the capacity, and starting values a factor of 3
// from the generating ones. The time span stays the same whatever the number
// of points, so that denser sampling gives the same fit problem with more
// points.
#ifndef KINFIT_BENCH_SERIES_H
#define KINFIT_BENCH_SERIES_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/curve_lookup.h"
#include "kinfit.h"

namespace kinfit::bench {

constexpr double kSpan = 1200.0;
constexpr double kInjection = 300.0;
constexpr double kWashout = 720.0;
constexpr int32_t kIterationLimit = 500;
constexpr double kTolerance = 1e-6;

// Generating values of the one-site series.
constexpr double kKa = 2e5;
constexpr double kKd = 2e-3;
constexpr double kRmax = 100.0;
constexpr double kKt = 5e7;

// Pseudo-random noise with a standard deviation of `sd`: the sum of four
// xorshift draws, centred, roughly normal and the same on every run.
class Noise {
public:
    explicit Noise(double sd, uint32_t seed = 2463534242u) : sd_(sd), state_(seed) {}
    double operator()() {
        double sum = 0.0;
        for (int k = 0; k < 4; ++k) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 17;
            state_ ^= state_ << 5;
            sum += static_cast<double>(state_) / 4294967296.0;
        }
        // Four uniforms have variance 4/12; scale it to sd².
        return (sum - 2.0) * sd_ * std::sqrt(3.0);
    }

private:
    double sd_;
    uint32_t state_;
};

// The time marks of a series of `pointCount` points per curve: half a step
// past a sample, so that no point lies exactly on them.
struct TimeAxis {
    explicit TimeAxis(int pointCount)
        : step(kSpan / pointCount),
          associationStart(kInjection + 0.5 * step),
          dissociationStart(kWashout + 0.5 * step) {}
    double Time(int i) const { return static_cast<double>(static_cast<float>(i * step)); }
    double step;
    double associationStart;
    double dissociationStart;
};

// Point arrays and curve elements of a series, and the working copies a fit
// writes into, restored before every fit.
template <class Params, class Progress>
class SeriesBase {
public:
    int64_t PointCount() const {
        int64_t count = 0;
        for (const auto &points : points_) count += static_cast<int64_t>(points.size());
        return count;
    }
    int32_t CurveCount() const { return static_cast<int32_t>(points_.size()); }
    // The starting record over a fresh copy of the starting curves.
    Params &Reset() {
        curves_ = startCurves_;
        record_ = start_;
        record_.Curves = curves_.data();
        progress_.SnapshotCount = 0;
        return record_;
    }
    Progress &ProgressRecord() { return progress_; }
    const Params &Start() const { return start_; }
    const std::vector<FittingCurveModel> &StartCurves() const { return startCurves_; }
    // The dissociation-start level of every curve, as the driver estimates it.
    std::vector<double> Levels() const {
        std::vector<double> levels;
        for (const FittingCurveModel &curve : startCurves_)
            levels.push_back(EstimateDissociationLevel(curve, start_.AssociationStart,
                                                       start_.DissociationStart));
        return levels;
    }

protected:
    explicit SeriesBase(int curveCount) : points_(static_cast<std::size_t>(curveCount)) {}
    // History arrays for the iteration limit, `globals` of them per snapshot.
    void AllocateHistory(std::size_t globals) {
        const std::size_t snapshots = (kIterationLimit + 4) / 5;
        global_.assign(globals * snapshots, 0.f);
        local_.assign(3 * snapshots * points_.size(), 0.f);
    }
    float *Global(std::size_t k) {
        return global_.data() + k * static_cast<std::size_t>((kIterationLimit + 4) / 5);
    }
    float *Local(std::size_t k) {
        return local_.data() +
               k * static_cast<std::size_t>((kIterationLimit + 4) / 5) * points_.size();
    }

    std::vector<std::vector<CurvePoint>> points_;
    std::vector<FittingCurveModel> startCurves_;
    std::vector<FittingCurveModel> curves_;
    Params start_{};
    Params record_{};
    Progress progress_{};

private:
    std::vector<float> global_;
    std::vector<float> local_;
};

// Curve c of a one-site series: concentration 100 nM / 2^(c mod 8), a
// capacity a little below 100 that falls with c, a bulk offset proportional
// to the concentration and an association that starts a fraction of a
// second before the injection mark.
struct OneSiteCurveTruth {
    explicit OneSiteCurveTruth(int c)
        : concentration(100e-9 / std::pow(2.0, c % 8)),
          capacity(kRmax * (1.0 - 0.02 * (c % 8))),
          bulk(0.05 * concentration * 1e9),
          shift(-0.2 - 0.05 * (c % 8)) {}
    double concentration;
    double capacity;
    double bulk;
    double shift;
};

// The one-site model, with mass transport when kt > 0, per-curve or shared
// capacity. Noise: sd 0.5 (0.5 % of the capacity).
class OneSiteSeries : public SeriesBase<FittingParametersModel, FittingProcessVisualizationModel> {
public:
    OneSiteSeries(int curveCount, int pointCount, double kt = 0.0, bool sharedRmax = false)
        : SeriesBase(curveCount) {
        const TimeAxis axis(pointCount);
        Noise noise(0.005 * kRmax);
        for (int c = 0; c < curveCount; ++c) {
            const OneSiteCurveTruth truth(c);
            const double C = truth.concentration;
            const double R = truth.capacity;
            const double t0 = axis.associationStart + truth.shift;
            const double s = kKa * C + kKd;
            std::vector<CurvePoint> &points = points_[static_cast<std::size_t>(c)];
            points.reserve(static_cast<std::size_t>(pointCount));
            double previous = 0.0;
            int i = 0;
            for (; i < pointCount && axis.Time(i) <= axis.dissociationStart; ++i) {
                const double t = axis.Time(i);
                const double factor = kt > 0.0 ? 1.0 + kKa * (R - previous) / kt : 1.0;
                const double y =
                    t <= t0 ? 0.0
                            : (R * C / (C + kKd / kKa)) * (1.0 - std::exp((t0 - t) * s / factor)) +
                                  truth.bulk;
                previous = y;
                points.push_back({static_cast<float>(t), static_cast<float>(y + noise())});
            }
            // The decay starts from the level the library will estimate.
            FittingCurveModel view{};
            view.PointCount = static_cast<int32_t>(points.size());
            view.Points = points.data();
            const double level =
                EstimateDissociationLevel(view, axis.associationStart, axis.dissociationStart);
            for (; i < pointCount; ++i) {
                const double t = axis.Time(i);
                const double factor = kt > 0.0 ? 1.0 + kKa * (R - previous) / kt : 1.0;
                const double y =
                    (level - truth.bulk) * std::exp((axis.dissociationStart - t) * kKd / factor);
                previous = y;
                points.push_back({static_cast<float>(t), static_cast<float>(y + noise())});
            }
            FittingCurveModel curve{};
            curve.PointCount = static_cast<int32_t>(points.size());
            curve.Points = points.data();
            curve.Concentration = C;
            curve.Rmax = R / 3.0;
            startCurves_.push_back(curve);
        }
        start_.CurveCount = curveCount;
        start_.AssociationStart = axis.associationStart;
        start_.DissociationStart = axis.dissociationStart;
        start_.RmaxGlobal = sharedRmax ? 1 : 0;
        start_.Ka = kKa / 3.0;
        start_.Kd = kKd / 3.0;
        start_.Rmax = kRmax / 3.0;
        start_.Kt = kKt * 3.0;
        start_.KdMin = 1e-7;
        start_.KtMin = 1e7;
        start_.KtMax = 1e12;

        AllocateHistory(4);
        progress_.KaHistory = Global(0);
        progress_.KdHistory = Global(1);
        progress_.RmaxHistory = Global(2);
        progress_.KtHistory = Global(3);
        progress_.CurveRmaxHistory = Local(0);
        progress_.CurveShiftHistory = Local(1);
        progress_.CurveBulkHistory = Local(2);
    }

    // The exponents of one evaluation of the model at the generating values,
    // one per point after the association start (with `dissociationOnly`,
    // one per point from the dissociation start on, as the dissociation model
    // takes them).
    std::vector<double> Exponents() const {
        std::vector<double> exponents;
        const double td = start_.DissociationStart;
        for (std::size_t c = 0; c < points_.size(); ++c) {
            const OneSiteCurveTruth truth(static_cast<int>(c));
            const double t0 = start_.AssociationStart + truth.shift;
            const double s = kKa * truth.concentration + kKd;
            for (const CurvePoint &p : points_[c]) {
                const double t = static_cast<double>(p.Time);
                if (t > td)
                    exponents.push_back((td - t) * kKd);
                else if (t > t0 && !dissociationOnly)
                    exponents.push_back((t0 - t) * s);
            }
        }
        return exponents;
    }

    bool dissociationOnly = false;
};

// Two components of their own rates, 70 % and 30 %, sharing one capacity of
// 120; concentrations 3.125 nM · 2^(c mod 8); noise sd 0.6 (0.5 % of 120).
class HeterogeneousSeries : public SeriesBase<HeterogenousFittingModelParameters,
                                              HeterogenousFittingProcessVizualizationModel> {
public:
    static constexpr double kKa1 = 5.0e5, kKd1 = 8.0e-3, kKa2 = 4.0e4, kKd2 = 6.0e-4;
    static constexpr double kCapacity = 120.0, kFraction = 0.7;

    HeterogeneousSeries(int curveCount, int pointCount) : SeriesBase(curveCount) {
        const TimeAxis axis(pointCount);
        Noise noise(0.005 * kCapacity, 2024u);
        for (int c = 0; c < curveCount; ++c) {
            const double C = 3.125e-9 * std::pow(2.0, c % 8);
            const double bulk = 0.2 * (c % 8 + 1);
            const double t0 = axis.associationStart;
            const double k1 = kKa1 * C + kKd1;
            const double k2 = kKa2 * C + kKd2;
            std::vector<CurvePoint> &points = points_[static_cast<std::size_t>(c)];
            for (int i = 0; i < pointCount; ++i) {
                const double t = axis.Time(i);
                double y = 0.0;
                if (t > t0) {
                    const double tau = t - t0;
                    y = kCapacity *
                            (kFraction * kKa1 * C / k1 * (1.0 - std::exp(-k1 * tau)) +
                             (1.0 - kFraction) * kKa2 * C / k2 * (1.0 - std::exp(-k2 * tau))) +
                        bulk;
                }
                points.push_back({static_cast<float>(t), static_cast<float>(y + noise())});
            }
            FittingCurveModel curve{};
            curve.PointCount = pointCount;
            curve.Points = points.data();
            curve.Concentration = C;
            const double level =
                EstimateDissociationLevel(curve, axis.associationStart, axis.dissociationStart);
            for (CurvePoint &p : points) {
                const double t = static_cast<double>(p.Time);
                if (t <= axis.dissociationStart) continue;
                const double sigma = t - axis.dissociationStart;
                p.Response = static_cast<float>((level - bulk) *
                                                    (kFraction * std::exp(-kKd1 * sigma) +
                                                     (1.0 - kFraction) * std::exp(-kKd2 * sigma)) +
                                                noise());
            }
            startCurves_.push_back(curve);
        }
        start_.CurveCount = curveCount;
        start_.AssociationStart = axis.associationStart;
        start_.DissociationStart = axis.dissociationStart;
        start_.RmaxGlobal = 1;
        start_.Ka1 = 3.0 * kKa1;
        start_.Kd1 = kKd1 / 3.0;
        start_.Ka2 = kKa2 / 3.0;
        start_.Kd2 = 3.0 * kKd2;
        start_.Rmax = kCapacity / 3.0;
        start_.Fraction = kFraction;

        AllocateHistory(5);
        progress_.Ka1History = Global(0);
        progress_.Kd1History = Global(1);
        progress_.Ka2History = Global(2);
        progress_.Kd2History = Global(3);
        progress_.RmaxHistory = Global(4);
        progress_.CurveRmaxHistory = Local(0);
        progress_.CurveBulkHistory = Local(1);
        progress_.CurveShiftHistory = Local(2);
    }

    // The exponents of one evaluation at the generating values: two per
    // point after the association start.
    std::vector<double> Exponents() const {
        std::vector<double> exponents;
        const double t0 = start_.AssociationStart;
        const double td = start_.DissociationStart;
        for (const FittingCurveModel &curve : startCurves_) {
            const double C = curve.Concentration;
            for (int32_t i = 0; i < curve.PointCount; ++i) {
                const double t = static_cast<double>(curve.Points[i].Time);
                if (t <= t0) continue;
                if (t <= td) {
                    exponents.push_back(-(kKa1 * C + kKd1) * (t - t0));
                    exponents.push_back(-(kKa2 * C + kKd2) * (t - t0));
                } else {
                    exponents.push_back(-kKd1 * (t - td));
                    exponents.push_back(-kKd2 * (t - td));
                }
            }
        }
        return exponents;
    }
};

// Replicate curves of two exponential approaches, 60 % at 0.02 /s and 40 %
// at 0.002 /s, from a start level of 2 to a plateau of 80 on a time axis that
// begins with the injection; the window covers the association up to the
// washout mark.
// Noise sd 0.4 (0.5 % of the plateau).
class BiExponentialSeries
    : public SeriesBase<FittingBiExponentialModelParameters, FittingProcessVisualizationModel> {
public:
    static constexpr double kK1 = 0.02, kK2 = 0.002, kPercent = 60.0, kStart = 2.0;

    BiExponentialSeries(int curveCount, int pointCount) : SeriesBase(curveCount) {
        const TimeAxis axis(pointCount);
        Noise noise(0.4, 77u);
        for (int c = 0; c < curveCount; ++c) {
            const double plateau = 80.0;
            std::vector<CurvePoint> &points = points_[static_cast<std::size_t>(c)];
            for (int i = 0; i < pointCount; ++i) {
                const double t = axis.Time(i);
                const double y =
                    t <= kWashout
                        ? kStart + (plateau - kStart) *
                                       (kPercent / 100.0 * (1.0 - std::exp(-kK1 * t)) +
                                        (1.0 - kPercent / 100.0) * (1.0 - std::exp(-kK2 * t)))
                        : 0.0;
                points.push_back({static_cast<float>(t), static_cast<float>(y + noise())});
            }
            FittingCurveModel curve{};
            curve.PointCount = pointCount;
            curve.Points = points.data();
            startCurves_.push_back(curve);
        }
        start_.CurveCount = curveCount;
        start_.AssociationStart = 0.0;
        start_.DissociationStart = axis.dissociationStart;
        start_.StartResponse = kStart * 3.0;
        start_.PlateauResponse = 80.0 / 3.0 * 2.0;
        start_.FirstPercent = 30.0;
        start_.K1 = kK1 / 3.0;
        start_.K2 = kK2 * 3.0;
        start_.StartResponseLimit = 1000.0;
    }

    // The exponents of one evaluation at the generating values: two per
    // point of the window.
    std::vector<double> Exponents() const {
        std::vector<double> exponents;
        for (const auto &points : points_)
            for (const CurvePoint &p : points) {
                const double t = static_cast<double>(p.Time);
                if (!(start_.AssociationStart <= t && t <= start_.DissociationStart)) continue;
                exponents.push_back(-kK1 * t);
                exponents.push_back(-kK2 * t);
            }
        return exponents;
    }
};

}  // namespace kinfit::bench

#endif
