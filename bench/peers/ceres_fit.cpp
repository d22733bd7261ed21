// Ceres Solver's side of the comparison: the standard problem (see
// problem.h) with one analytic cost function per curve over the shared block
// (Ka, Kd) and the curve's block (Shift, Bulk, Rmax), solved by
// Levenberg-Marquardt on one thread.
//   ceres_fit FILE [runs]
// Prints one line of key=value pairs like kinfit_peer. The linear solver of
// the step is dense_schur (the default: it eliminates the per-curve blocks,
// the fastest here), dense_normal or dense_qr.
#include <ceres/ceres.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "problem.h"

namespace {

constexpr double kTolerance = 1e-10;

// Residuals and derivatives of one curve. Each point falls in one of three phases: up to the
// shifted start the model is zero, then it rises until the dissociation start, then it decays from
// the curve's fixed level.
class CurveCost final : public ceres::CostFunction {
public:
    CurveCost(const peers::Curve &curve, double associationStart, double dissociationStart)
        : curve_(curve), ta_(associationStart), td_(dissociationStart) {
        // One residual per point. The block sizes below must follow the order of the pointers in
        // AddResidualBlock: first the two shared rates, then the curve's three values.
        set_num_residuals(static_cast<int>(curve.times.size()));
        mutable_parameter_block_sizes()->push_back(2);
        mutable_parameter_block_sizes()->push_back(3);
    }

    // Ceres passes null for jacobians when it needs residuals only, and null for a single block
    // whose derivatives it does not need; both cases are checked before writing.
    bool Evaluate(double const *const *parameters, double *residuals,
                  double **jacobians) const override {
        const double ka = parameters[0][0], kd = parameters[0][1];
        const double shift = parameters[1][0], bulk = parameters[1][1], rmax = parameters[1][2];
        const double C = curve_.concentration, L = curve_.level;
        // The shift moves only the start of the association; its end td_ stays fixed.
        const double t0 = ta_ + shift;
        // s is the rate of approach to the plateau rmax * a / s. With a = 0.001 and kd = 0.001, s
        // is 0.002 and the plateau is half of rmax.
        const double a = ka * C, s = a + kd;
        const std::size_t n = curve_.times.size();
        for (std::size_t i = 0; i < n; ++i) {
            const double t = curve_.times[i];
            const double y = curve_.responses[i];
            // Starting from zero covers points at or before t0 and every derivative a branch
            // leaves out.
            double f = 0.0, d[5] = {0.0, 0.0, 0.0, 0.0, 0.0};
            // A point exactly at td_ still counts as association.
            if (t > t0 && t <= td_) {
                // x is negative here, so E falls from 1 towards 0 as time passes.
                const double x = t0 - t;
                const double E = std::exp(s * x);
                f = rmax * C * ka / s * (1.0 - E) + bulk;
                d[0] = -rmax * C * (((a * x + 1.0) * E - 1.0) * kd + a * a * x * E) / (s * s);
                d[1] = -a * rmax * ((s * x - 1.0) * E + 1.0) / (s * s);
                // The factor s from differentiating E cancels the division by s.
                d[2] = -a * rmax * E;
                d[3] = 1.0;
                d[4] = a / s * (1.0 - E);
            } else if (t > t0) {
                // The decay starts from the given level less bulk, so only kd and bulk have
                // derivatives here. With kd = 0.01, L = 52, bulk = 2 and 100 time units after td_,
                // f is 50 * exp(-1), about 18.4.
                const double D = std::exp(kd * (td_ - t));
                f = D * (L - bulk);
                d[1] = (td_ - t) * (L - bulk) * D;
                d[3] = -D;
            }
            residuals[i] = f - y;
            if (jacobians != nullptr) {
                if (jacobians[0] != nullptr) {
                    // Ceres expects row-major Jacobians: one row per residual, one column per
                    // parameter of the block.
                    jacobians[0][2 * i] = d[0];
                    jacobians[0][2 * i + 1] = d[1];
                }
                if (jacobians[1] != nullptr) {
                    jacobians[1][3 * i] = d[2];
                    jacobians[1][3 * i + 1] = d[3];
                    jacobians[1][3 * i + 2] = d[4];
                }
            }
        }
        return true;
    }

private:
    // Held by reference, so the problem read in main must outlive every cost function.
    const peers::Curve &curve_;
    double ta_, td_;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: ceres_fit FILE [runs] [linear solver]\n");
        return 2;
    }
    const peers::Problem p = peers::Read(argv[1]);
    // With the default of 21 runs, the sorted element 10 is the exact median.
    const int runs = argc > 2 ? std::atoi(argv[2]) : 21;
    const std::string linear = argc > 3 ? argv[3] : "dense_schur";

    std::vector<double> seconds;
    ceres::Solver::Summary summary;
    double global[2];
    std::vector<double> local;
    for (int run = 0; run < runs; ++run) {
        const auto begin = std::chrono::steady_clock::now();
        // Solve overwrites the parameter blocks in place, so each run has to restore the starting
        // values. This and the building of the problem are part of the measured time.
        global[0] = p.ka;
        global[1] = p.kd;
        local.clear();
        for (const peers::Curve &c : p.curves) {
            local.push_back(c.shift);
            local.push_back(c.bulk);
            local.push_back(c.rmax);
        }
        ceres::Problem problem;
        // The problem keeps raw pointers into local, so the vector must be complete before this
        // loop and must not grow until the solve ends. Curve c starts at 3 * c, curve 2 for
        // instance at element 6. The null loss function means plain least squares.
        for (std::size_t c = 0; c < p.curves.size(); ++c)
            problem.AddResidualBlock(
                new CurveCost(p.curves[c], p.associationStart, p.dissociationStart), nullptr,
                global, local.data() + 3 * c);
        ceres::Solver::Options options;
        options.minimizer_type = ceres::TRUST_REGION;
        options.trust_region_strategy_type = ceres::LEVENBERG_MARQUARDT;
        options.linear_solver_type = linear == "dense_qr"       ? ceres::DENSE_QR
                                     : linear == "dense_normal" ? ceres::DENSE_NORMAL_CHOLESKY
                                                                : ceres::DENSE_SCHUR;
        options.num_threads = 1;
        options.max_num_iterations = 500;
        options.function_tolerance = kTolerance;
        options.parameter_tolerance = kTolerance;
        options.gradient_tolerance = kTolerance;
        options.logging_type = ceres::SILENT;
        ceres::Solve(options, &problem, &summary);
        // Taken before the problem leaves scope, so freeing it and its cost functions is not
        // timed.
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
        seconds.push_back(elapsed.count());
    }
    std::sort(seconds.begin(), seconds.end());
    // Ceres defines its cost as half the sum of squares, hence the factor 2. The summary and
    // parameters are those of the last run.
    std::printf(
        "solver=ceres seconds=%.9g iterations=%d accepted=%d sum=%.17g status=%s linear=%s "
        "x=%.17g,%.17g",
        seconds[seconds.size() / 2], summary.num_successful_steps + summary.num_unsuccessful_steps,
        summary.num_successful_steps, 2.0 * summary.final_cost,
        ceres::TerminationTypeToString(summary.termination_type), linear.c_str(), global[0],
        global[1]);
    for (const double v : local) std::printf(",%.17g", v);
    std::printf("\n");
    return 0;
}
