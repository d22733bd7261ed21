// Whole fits of the one-site models on realistic concentration series:
// a twofold dilution series with small deterministic noise, fitted from
// starting values a factor of 3 from the truth (the rates and the capacity
// below it, the transport coefficient above).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/curve_lookup.h"
#include "kinfit.h"
#include "onesite/masstransport_fitting.h"
#include "onesite/standard_fitting.h"

namespace {

using kinfit::CommonFitting;

constexpr double kKa = 2e5;
constexpr double kKd = 2e-3;
constexpr double kRmax = 100.0;
constexpr double kKt = 5e7;
constexpr int kIterationLimit = 200;
constexpr double kTolerance = 1e-6;

// A series of `curveCount` curves of `pointCount` points each: a quarter
// of the points as baseline, the association up to the middle of the
// time axis, then the dissociation. With `kt` > 0 the binding is slowed by
// mass transport.
class Series {
public:
    Series(int curveCount, int pointCount, double kt)
        : points_(static_cast<std::size_t>(curveCount)) {
        const double step = 1.0;
        const double associationStart = 0.25 * pointCount * step + 0.5;
        const double dissociationStart = 0.6 * pointCount * step + 0.5;
        uint32_t state = 2463534242u;
        const auto noise = [&state] {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            return (static_cast<double>(state) / 4294967296.0 - 0.5) * 0.2;
        };
        for (int c = 0; c < curveCount; ++c) {
            // Twofold steps from 100 nM down, repeating after eight curves.
            const double C = 100e-9 / std::pow(2.0, c % 8);
            const double bulk = 0.05 * C * 1e9;
            const double t0 = associationStart - 0.5 - 0.05 * c;
            const double s = kKa * C + kKd;
            std::vector<CurvePoint> &points = points_[static_cast<std::size_t>(c)];
            double previous = 0.0;
            int i = 0;
            for (; i < pointCount && i * step <= dissociationStart; ++i) {
                const double t = i * step;
                const double factor = kt > 0.0 ? 1.0 + kKa * (kRmax - previous) / kt : 1.0;
                const double y = t <= t0 ? 0.0
                                         : (kRmax * C / (C + kKd / kKa)) *
                                                   (1.0 - std::exp((t0 - t) * s / factor)) +
                                               bulk;
                previous = y;
                points.push_back({static_cast<float>(t), static_cast<float>(y + noise())});
            }
            FittingCurveModel view{};
            view.PointCount = static_cast<int32_t>(points.size());
            view.Points = points.data();
            const double level =
                kinfit::EstimateDissociationLevel(view, associationStart, dissociationStart);
            for (; i < pointCount; ++i) {
                const double t = i * step;
                const double factor = kt > 0.0 ? 1.0 + kKa * (kRmax - previous) / kt : 1.0;
                const double y = (level - bulk) * std::exp((dissociationStart - t) * kKd / factor);
                previous = y;
                points.push_back({static_cast<float>(t), static_cast<float>(y + noise())});
            }
            FittingCurveModel curve{};
            curve.PointCount = static_cast<int32_t>(points.size());
            curve.Points = points.data();
            curve.Concentration = C;
            curve.Rmax = kRmax;
            start_curves_.push_back(curve);
        }
        start_ = FittingParametersModel{};
        start_.CurveCount = curveCount;
        start_.AssociationStart = associationStart;
        start_.DissociationStart = dissociationStart;
        start_.RmaxGlobal = 1;
        start_.Ka = kKa / 3.0;
        start_.Kd = kKd / 3.0;
        start_.Rmax = kRmax / 3.0;
        start_.Kt = kKt * 3.0;
        start_.KdMin = 1e-7;
        start_.KtMin = 1e7;
        start_.KtMax = 1e12;

        const std::size_t snapshots = (kIterationLimit + 4) / 5;
        global_.assign(snapshots, 0.f);
        local_.assign(snapshots * static_cast<std::size_t>(curveCount), 0.f);
        progress_ = FittingProcessVisualizationModel{};
        progress_.KaHistory = progress_.KdHistory = progress_.RmaxHistory = progress_.KtHistory =
            global_.data();
        progress_.CurveRmaxHistory = progress_.CurveShiftHistory = progress_.CurveBulkHistory =
            local_.data();
    }

    // The starting record over a fresh copy of the starting curves.
    FittingParametersModel &Reset() {
        curves_ = start_curves_;
        record_ = start_;
        record_.Curves = curves_.data();
        progress_.SnapshotCount = 0;
        return record_;
    }
    FittingProcessVisualizationModel &Progress() { return progress_; }
    int64_t PointCount() const {
        int64_t count = 0;
        for (const auto &points : points_) count += static_cast<int64_t>(points.size());
        return count;
    }

private:
    std::vector<std::vector<CurvePoint>> points_;
    std::vector<FittingCurveModel> start_curves_;
    std::vector<FittingCurveModel> curves_;
    FittingParametersModel start_{};
    FittingParametersModel record_{};
    std::vector<float> global_;
    std::vector<float> local_;
    FittingProcessVisualizationModel progress_{};
};

// A model that counts its sums of squares: one before the iteration, one per
// iteration and one for the standard errors.
template <class Model>
class Counted final : public CommonFitting {
public:
    int32_t GlobalParameterCount() override { return model_.GlobalParameterCount(); }
    int32_t LocalParameterCount() override { return model_.LocalParameterCount(); }
    void ReduceSystem(Params record, const kinfit::Matrix &alpha, const kinfit::Vector &beta,
                      kinfit::Matrix &A, kinfit::Vector &b) override {
        model_.ReduceSystem(record, alpha, beta, A, b);
    }
    void ApplyIncrement(Params &record, const double *increment) override {
        model_.ApplyIncrement(record, increment);
    }
    void BuildNormalEquations(const Params &record, const double *levels, kinfit::Matrix &alpha,
                              kinfit::Vector &beta) override {
        model_.BuildNormalEquations(record, levels, alpha, beta);
    }
    double SumOfSquares(const Params &record, const double *levels) override {
        ++sums;
        return model_.SumOfSquares(record, levels);
    }
    int sums = 0;

private:
    Model model_;
};

using Export = void (*)(FittingParametersModel *, double, int32_t,
                        FittingProcessVisualizationModel *);

template <class Model>
void FitSeries(benchmark::State &state, Export fit, double kt) {
    Series series(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), kt);
    Counted<Model> counted;
    counted.Fit(series.Reset(), kTolerance, kIterationLimit, series.Progress());
    const int iterations = counted.sums - 2;

    for (auto _ : state) {
        FittingParametersModel &record = series.Reset();
        fit(&record, kTolerance, kIterationLimit, &series.Progress());
        benchmark::DoNotOptimize(record.Ka);
    }
    state.counters["iterations"] = iterations;
    // Time per point and iteration of a whole fit.
    state.counters["per_point_iteration"] = benchmark::Counter(
        static_cast<double>(series.PointCount()) * iterations,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_StandardFit(benchmark::State &state) {
    FitSeries<kinfit::StandardFitting>(state, FittingOfStandardModel, 0.0);
}
void BM_MasstransportFit(benchmark::State &state) {
    FitSeries<kinfit::MasstransportFitting>(state, FittingOfMasstransportModel, kKt);
}

BENCHMARK(BM_StandardFit)->Args({6, 1200})->Args({48, 600})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MasstransportFit)->Args({6, 1200})->Unit(benchmark::kMillisecond);

}  // namespace
