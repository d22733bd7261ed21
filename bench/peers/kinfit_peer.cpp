// kinfit's side of the comparison with other solvers.
//   kinfit_peer write FILE [curves points]   the standard problem of the
//                                            benchmarks, exported for all
//   kinfit_peer fit FILE [runs]              fits it with the standard export
// `fit` prints one line of key=value pairs: the median time per fit, the
// iterations (all, and accepted ones), the final sum of squares as kinfit
// counts it and the fitted parameters x (Ka, Kd, then Shift, Bulk, Rmax of
// each curve).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "../fit_benchmark.h"
#include "../series.h"
#include "kinfit.h"
#include "onesite/standard_fitting.h"
#include "problem.h"

namespace {

// Exports the starting values, not fitted ones, so that every solver begins at the same point.
int WriteProblem(const std::string &path, int curves, int points) {
    kinfit::bench::OneSiteSeries series(curves, points);
    const std::vector<double> levels = series.Levels();
    const FittingParametersModel &start = series.Start();
    peers::Problem p;
    p.associationStart = start.AssociationStart;
    p.dissociationStart = start.DissociationStart;
    p.ka = start.Ka;
    p.kd = start.Kd;
    for (std::size_t c = 0; c < series.StartCurves().size(); ++c) {
        const FittingCurveModel &curve = series.StartCurves()[c];
        peers::Curve out;
        out.concentration = curve.Concentration;
        // The level is stored with the curve because the dissociation phase starts from it; the
        // solvers read it instead of each estimating their own.
        out.level = levels[c];
        out.rmax = curve.Rmax;
        out.shift = curve.Shift;
        out.bulk = curve.Bulk;
        for (int32_t i = 0; i < curve.PointCount; ++i) {
            out.times.push_back(curve.Points[i].Time);
            out.responses.push_back(curve.Points[i].Response);
        }
        p.curves.push_back(out);
    }
    peers::Write(p, path);
    return 0;
}

// The problem as kinfit's host records.
struct Records {
    // The curve records point into points, and the progress record into global and local. These
    // vectors must keep their size afterwards, and a copied Records would still point into the
    // original.
    explicit Records(const peers::Problem &p) {
        for (const peers::Curve &c : p.curves) {
            std::vector<CurvePoint> pts;
            for (std::size_t i = 0; i < c.times.size(); ++i)
                pts.push_back({c.times[i], c.responses[i]});
            points.push_back(pts);
        }
        for (std::size_t k = 0; k < p.curves.size(); ++k) {
            FittingCurveModel curve{};
            curve.PointCount = static_cast<int32_t>(points[k].size());
            curve.Points = points[k].data();
            curve.Concentration = p.curves[k].concentration;
            curve.Rmax = p.curves[k].rmax;
            curve.Shift = p.curves[k].shift;
            curve.Bulk = p.curves[k].bulk;
            startCurves.push_back(curve);
        }
        start.CurveCount = static_cast<int32_t>(p.curves.size());
        start.AssociationStart = p.associationStart;
        start.DissociationStart = p.dissociationStart;
        start.Ka = p.ka;
        start.Kd = p.kd;
        // This value and the four after it are set here and do not come from the problem file.
        start.Rmax = 100.0;
        start.Kt = 1e8;
        start.KdMin = 1e-7;
        start.KtMin = 1e7;
        start.KtMax = 1e12;
        // One snapshot per five iterations, rounded up: a limit of 12 gives 16 / 5 = 3.
        const std::size_t snapshots = (kinfit::bench::kIterationLimit + 4) / 5;
        // One block holds four histories of equal length, each starting a multiple of snapshots
        // further on.
        global.assign(4 * snapshots, 0.f);
        // Three histories with one value per snapshot and curve. With 100 snapshots and 6 curves
        // each takes 600 floats, so shift starts at 600 and bulk at 1200.
        local.assign(3 * snapshots * p.curves.size(), 0.f);
        progress.KaHistory = global.data();
        progress.KdHistory = global.data() + snapshots;
        progress.RmaxHistory = global.data() + 2 * snapshots;
        progress.KtHistory = global.data() + 3 * snapshots;
        progress.CurveRmaxHistory = local.data();
        progress.CurveShiftHistory = local.data() + snapshots * p.curves.size();
        progress.CurveBulkHistory = local.data() + 2 * snapshots * p.curves.size();
    }
    // A fit writes its results into the record and its curves, so both are restored from the
    // untouched start copies. Curves must be set after the record is assigned, because start
    // carries no curve pointer.
    FittingParametersModel &Reset() {
        curves = startCurves;
        record = start;
        record.Curves = curves.data();
        progress.SnapshotCount = 0;
        return record;
    }
    // Together with Reset this is the interface CountFit needs, which lets Records stand in for a
    // benchmark series.
    FittingProcessVisualizationModel &ProgressRecord() { return progress; }

    std::vector<std::vector<CurvePoint>> points;
    std::vector<FittingCurveModel> startCurves, curves;
    FittingParametersModel start{}, record{};
    std::vector<float> global, local;
    FittingProcessVisualizationModel progress{};
};

int FitProblem(const std::string &path, int runs) {
    const peers::Problem p = peers::Read(path);
    Records records(p);
    // Counting takes a separate fit through the wrapper, so its extra calls do not enter the times
    // below.
    const kinfit::bench::FitCounts counts =
        kinfit::bench::CountFit<kinfit::StandardFitting>(records);

    std::vector<double> seconds;
    for (int run = 0; run < runs; ++run) {
        // Resetting happens before the clock starts; only the export itself is timed.
        FittingParametersModel &record = records.Reset();
        const auto begin = std::chrono::steady_clock::now();
        FittingOfStandardModel(&record, kinfit::bench::kTolerance, kinfit::bench::kIterationLimit,
                               &records.ProgressRecord());
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
        seconds.push_back(elapsed.count());
    }
    std::sort(seconds.begin(), seconds.end());

    // No Reset follows the last run, so the record and records.curves still hold its fitted
    // values.
    FittingParametersModel &record = records.record;
    std::vector<double> levels;
    // The levels must be in curve order, as the sum of squares is computed with the same levels
    // the file gives to the other solvers.
    for (const peers::Curve &c : p.curves) levels.push_back(c.level);
    kinfit::StandardFitting model;
    const double sum = model.SumOfSquares(record, levels.data());
    // The normal equations are built once at the start and again after each accepted step, so 9
    // builds mean 8 accepted steps. The counts come from the counting fit, the sum and parameters
    // from the last timed run.
    std::printf("solver=kinfit seconds=%.9g iterations=%d accepted=%d sum=%.17g x=%.17g,%.17g",
                seconds[seconds.size() / 2], counts.iterations, counts.normalEquations - 1, sum,
                record.Ka, record.Kd);
    // Shift, bulk, Rmax is also the order of each curve's block in ceres_fit, so the x lists can
    // be compared entry by entry.
    for (const FittingCurveModel &curve : records.curves)
        std::printf(",%.17g,%.17g,%.17g", curve.Shift, curve.Bulk, curve.Rmax);
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    // Without arguments the command is empty, matches neither branch and ends at the usage text
    // with status 2.
    const std::string command = argc > 1 ? argv[1] : "";
    // A command without a file name also falls through to the usage text. The sizes are optional
    // one by one: write FILE 10 makes 10 curves of 1200 points.
    if (command == "write" && argc >= 3)
        return WriteProblem(argv[2], argc > 3 ? std::atoi(argv[3]) : 6,
                            argc > 4 ? std::atoi(argv[4]) : 1200);
    if (command == "fit" && argc >= 3)
        return FitProblem(argv[2], argc > 3 ? std::atoi(argv[3]) : 21);
    std::fprintf(stderr, "usage: kinfit_peer write FILE [curves points] | fit FILE [runs]\n");
    return 2;
}
