// The models fitted by the second library, through its C interface: exact
// derivatives against central differences over a table of parameter sets in
// both phases and both capacity modes; the two-state and heterogeneous-
// ligand models reduce to the one-to-one model with their second step or
// site switched off; fits recover the values that made the data and keep
// held positions; the propagator's series and closed form meet.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include "kinfit_eval.h"
#include "support/test_support.h"
#include "twostate/two_state_model.h"

namespace kinfit {
namespace {

using test::CurveSet;
using test::Times;

// Three curves of 3 to 40 nM with points before, during and after the
// injection (0 to 200 s).
struct Series {
    CurveSet curves;
    KinfitEvalVectorFit fit{};
    std::vector<double> values;
    std::vector<int32_t> fixed;

    Series(int32_t model, const std::vector<double> &globals, const std::vector<double> &locals,
           bool shared, double (*shape)(double, double) = nullptr) {
        const double concentrations[] = {3e-9, 12e-9, 40e-9};
        for (double c : concentrations)
            curves.Add(
                Times(-20.0, 500.0, 131),
                [&](double t) { return shape != nullptr ? shape(t, c) : 0.1 * t; }, c);
        fit.CurveCount = curves.Count();
        fit.Curves = curves.Curves();
        fit.AssociationStart = 0.0;
        fit.DissociationStart = 200.0;
        fit.RmaxGlobal = shared ? 1 : 0;
        values = globals;
        for (int32_t c = 0; c < fit.CurveCount; ++c)
            for (double v : locals) values.push_back(v * (1.0 + 0.05 * c));
        fixed.assign(values.size(), 0);
        fit.Values = values.data();
        fit.Fixed = fixed.data();
        EXPECT_EQ(values.size(),
                  static_cast<std::size_t>(KinfitEvalGlobalParameterCount(model) +
                                           KinfitEvalLocalParameterCount(model) * fit.CurveCount));
    }

    std::vector<double> Response(int32_t model, int32_t curve,
                                 std::vector<double> *rows = nullptr) {
        const std::size_t count = static_cast<std::size_t>(fit.Curves[curve].PointCount);
        std::vector<double> response(count), residual(count);
        if (rows != nullptr) rows->assign(count * values.size(), 0.0);
        KinfitEvalVectorCurve(model, &fit, curve, response.data(), residual.data(),
                              rows != nullptr ? rows->data() : nullptr);
        return response;
    }
};

struct DerivativeCase {
    const char *name;
    int32_t model;
    std::vector<double> globals, locals;
};

// Shift −3 puts t0 before 0; a non-zero Bulk; rates from slow to fast and a
// switched-off second step.
const DerivativeCase kDerivativeCases[] = {
    {"one-to-one", KINFIT_EVAL_ONE_TO_ONE, {2e5, 2e-3, 80.0}, {-3.0, 1.5, 70.0}},
    {"one-to-one fast", KINFIT_EVAL_ONE_TO_ONE, {3e6, 5e-2, 40.0}, {-0.5, -2.0, 35.0}},
    {"two-state", KINFIT_EVAL_TWO_STATE, {2e5, 1e-2, 5e-3, 1e-3, 90.0}, {-3.0, 1.5, 85.0}},
    {"two-state fast change",
     KINFIT_EVAL_TWO_STATE,
     {1e6, 3e-2, 0.2, 0.05, 60.0},
     {-1.0, 0.5, 55.0}},
    {"two-state no change", KINFIT_EVAL_TWO_STATE, {2e5, 1e-2, 0.0, 1e-3, 90.0}, {-2.0, 0.3, 80.0}},
    {"bivalent-analyte",
     KINFIT_EVAL_BIVALENT_ANALYTE,
     {2e5, 3e-2, 5e-3, 5e-3, 80.0},
     {-1.0, -0.5, 75.0}},
    {"heterogeneous-ligand",
     KINFIT_EVAL_HETEROGENEOUS_LIGAND,
     {2e5, 2e-3, 3e4, 2e-2, 50.0, 30.0},
     {-2.0, 1.0, 45.0, 25.0}},
};

TEST(VectorModels, DerivativesAgreeWithCentralDifferences) {
    for (const DerivativeCase &c : kDerivativeCases) {
        for (bool shared : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (shared ? ", shared Rmax" : ", Rmax per curve"));
            Series s(c.model, c.globals, c.locals, shared);
            for (int32_t curve = 0; curve < s.fit.CurveCount; ++curve) {
                std::vector<double> rows;
                s.Response(c.model, curve, &rows);
                const std::size_t n = s.values.size();
                for (std::size_t j = 0; j < n; ++j) {
                    const double v = s.values[j];
                    // Held at 0 (a switched-off step) the difference is one-sided.
                    const double h = v != 0.0 ? 1e-6 * std::fabs(v) : 1e-9;
                    s.values[j] = v + h;
                    const std::vector<double> up = s.Response(c.model, curve);
                    s.values[j] = v != 0.0 ? v - h : v;
                    const std::vector<double> down = s.Response(c.model, curve);
                    s.values[j] = v;
                    const double width = v != 0.0 ? 2.0 * h : h;
                    for (std::size_t i = 0; i < up.size(); ++i) {
                        if (std::isnan(up[i]) || std::isnan(down[i])) continue;
                        const double numeric = (up[i] - down[i]) / width;
                        const double exact = rows[i * n + j];
                        const double scale =
                            std::fmax(std::fabs(exact), 1e-6 * std::fabs(up[i]) / std::fabs(width));
                        ASSERT_NEAR(exact, numeric, 1e-5 * scale + 1e-9)
                            << "position " << j << ", curve " << curve << ", point " << i;
                    }
                }
            }
        }
    }
}

double MaxRelativeDifference(const std::vector<double> &a, const std::vector<double> &b) {
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::isnan(a[i]) != std::isnan(b[i])) return INFINITY;
        if (std::isnan(a[i])) continue;
        worst = std::fmax(worst, std::fabs(a[i] - b[i]) / std::fmax(std::fabs(a[i]), 1e-300));
    }
    return worst;
}

TEST(VectorModels, SwitchedOffSecondStepOrSiteIsTheOneToOneModel) {
    const std::vector<double> one = {2e5, 1e-2, 80.0};
    const std::vector<double> locals = {-3.0, 1.5, 70.0};
    Series reference(KINFIT_EVAL_ONE_TO_ONE, one, locals, true);
    // Ka2 = 0: AL* never forms, whatever Kd2.
    Series twoState(KINFIT_EVAL_TWO_STATE, {2e5, 1e-2, 0.0, 3e-3, 80.0}, locals, true);
    // Rmax2 = 0: the second site holds nothing.
    Series ligand(KINFIT_EVAL_HETEROGENEOUS_LIGAND, {2e5, 1e-2, 7e4, 4e-2, 80.0, 0.0},
                  {-3.0, 1.5, 70.0, 0.0}, true);
    for (int32_t curve = 0; curve < 3; ++curve) {
        const std::vector<double> expected = reference.Response(KINFIT_EVAL_ONE_TO_ONE, curve);
        EXPECT_LT(MaxRelativeDifference(expected, twoState.Response(KINFIT_EVAL_TWO_STATE, curve)),
                  1e-12);
        EXPECT_LT(MaxRelativeDifference(expected,
                                        ligand.Response(KINFIT_EVAL_HETEROGENEOUS_LIGAND, curve)),
                  1e-12);
    }
}

double TwoStateShape(double t, double c) {
    // A one-to-one rise and fall (Ka 2e5, Kd 1e-2, Rmax 80), exact enough
    // for the fit of the one-to-one model to recover it.
    if (t <= 0.0) return 0.0;
    const double s = 2e5 * c + 1e-2;
    const double req = 2e5 * c * 80.0 / s;
    if (t <= 200.0) return req * (1.0 - std::exp(-s * t));
    return req * (1.0 - std::exp(-s * 200.0)) * std::exp(-1e-2 * (t - 200.0));
}

TEST(VectorModels, FitRecoversTheValuesAndKeepsHeldPositions) {
    Series s(KINFIT_EVAL_ONE_TO_ONE, {1e5, 3e-3, 60.0}, {0.0, 0.0, 60.0}, true, TwoStateShape);
    // Shift and Bulk held, the per-curve capacities unused.
    for (std::size_t j = 3; j < s.values.size(); ++j) s.fixed[j] = 1;
    for (int32_t c = 0; c < 3; ++c) s.values[3 + 3 * static_cast<std::size_t>(c) + 1] = 0.0;
    std::vector<double> errors(s.values.size(), -1.0), history(40 * s.values.size(), 0.0);
    s.fit.Errors = errors.data();
    s.fit.History = history.data();
    s.fit.HistoryCapacity = 40;
    const std::vector<double> before = s.values;
    KinfitEvalFitOutcome outcome{};
    ASSERT_EQ(KinfitEvalFit(KINFIT_EVAL_ONE_TO_ONE, &s.fit, 1e-10, 200, nullptr, &outcome),
              KINFIT_EVAL_OK);
    EXPECT_EQ(outcome.Termination, KINFIT_EVAL_CONVERGED);
    EXPECT_NEAR(s.values[0], 2e5, 2e5 * 1e-5);
    EXPECT_NEAR(s.values[1], 1e-2, 1e-2 * 1e-5);
    EXPECT_NEAR(s.values[2], 80.0, 80.0 * 1e-5);
    for (std::size_t j = 3; j < s.values.size(); ++j) {
        EXPECT_EQ(s.values[j], before[j]);
        EXPECT_EQ(errors[j], 0.0);
    }
    EXPECT_GT(errors[0], 0.0);
    EXPECT_EQ(s.fit.ObservationCount, 3 * 131);
    EXPECT_GT(s.fit.SnapshotCount, 0);
    // Snapshots of the trial vectors: held positions as they were.
    EXPECT_NE(history[0], 0.0);
    EXPECT_EQ(history[4], before[4]);
    EXPECT_EQ(KinfitEvalFit(-3, &s.fit, 1e-10, 200, nullptr, nullptr), KINFIT_EVAL_UNKNOWN_MODEL);
    EXPECT_EQ(KinfitEvalObservationCount(KINFIT_EVAL_STANDARD, &s.fit, 0), -1);
}

// The models keep no state between calls: fits of every vector model in
// threads at once give the bits of the same fits one after the other.
TEST(VectorModels, FitsInThreadsEqualFitsInTurn) {
    const DerivativeCase cases[] = {kDerivativeCases[0], kDerivativeCases[2], kDerivativeCases[5]};
    auto fit = [](const DerivativeCase &c) {
        Series s(c.model, c.globals, c.locals, true, TwoStateShape);
        for (std::size_t j = 0; j < s.values.size(); ++j)
            s.fixed[j] = j >= c.globals.size() ? 1 : 0;
        KinfitEvalFit(c.model, &s.fit, 1e-10, 60, nullptr, nullptr);
        return s.values;
    };
    std::vector<std::vector<double>> serial;
    for (const DerivativeCase &c : cases) serial.push_back(fit(c));
    std::vector<std::vector<double>> parallel(3 * 4);
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < parallel.size(); ++k)
        threads.emplace_back([&, k] { parallel[k] = fit(cases[k % 3]); });
    for (std::thread &t : threads) t.join();
    for (std::size_t k = 0; k < parallel.size(); ++k)
        EXPECT_TRUE(parallel[k] == serial[k % 3]) << cases[k % 3].name;
}

TEST(VectorModels, PropagatorSeriesMeetsTheClosedForm) {
    // Either side of the switch at p·τ² = 1e-4, and p = 0 exactly.
    const double m = -0.02, tau = 50.0;
    for (double z : {0.99e-4, 1.01e-4}) {
        const double p = z / (tau * tau);
        const vec::Propagator a = vec::Propagate(m, p, tau);
        const vec::Propagator b = vec::Propagate(m, p * (1.0 + 1e-9), tau);
        EXPECT_NEAR(a.alpha, b.alpha, 1e-12 * std::fabs(a.alpha));
        EXPECT_NEAR(a.beta, b.beta, 1e-12 * std::fabs(a.beta));
        EXPECT_NEAR(a.betaP, b.betaP, 1e-6 * std::fabs(a.betaP));
    }
    const vec::Propagator zero = vec::Propagate(m, 0.0, tau);
    EXPECT_DOUBLE_EQ(zero.beta, tau * std::exp(m * tau));
    EXPECT_DOUBLE_EQ(zero.alpha, std::exp(m * tau) * (1.0 - m * tau));
}

}  // namespace
}  // namespace kinfit
