// The bivalent-analyte model and its integrator: the integrator against
// closed-form solutions; the model's derivatives against central
// differences in both phases and both capacity modes; the error control
// against a ten times tighter one over the corners of realistic rates; the
// sum-of-squares and derivative evaluations giving the same model; Ka2 = 0
// as the one-to-one model with Ka = 2·Ka1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "bivalent/bivalent_analyte_model.h"
#include "bivalent/dormand_prince.h"
#include "kinfit_eval.h"
#include "support/test_support.h"

namespace kinfit {
namespace {

using test::CurveSet;
using test::Times;

TEST(DormandPrince, MeetsClosedFormSolutionsAtTheSamples) {
    // The logistic equation y' = r·y·(1 − y/K), whose solution is known, and
    // a damped rotation, sampled between steps and at the end.
    const std::vector<double> times = Times(0.05, 40.0, 97);
    const ode::Control control{1e-10, 1e-12, 100000};
    auto time = [&](int32_t k) { return times[static_cast<std::size_t>(k)]; };
    const int32_t n = static_cast<int32_t>(times.size());

    const double r = 0.7, K = 3.0, y0 = 0.01;
    auto logistic = [&](const ode::State<1> &y, ode::State<1> &dy) {
        dy[0] = r * y[0] * (1.0 - y[0] / K);
    };
    ode::State<1> y{y0};
    double worst = 0.0;
    const ode::Outcome a = ode::Integrate<1>(
        logistic, y, 0.0, 40.0, 0, n, time,
        [&](int32_t k, const ode::State<1> &v) {
            const double t = time(k);
            const double exact = K / (1.0 + (K / y0 - 1.0) * std::exp(-r * t));
            worst = std::fmax(worst, std::fabs(v[0] - exact) / K);
        },
        control);
    EXPECT_TRUE(a.ok);
    EXPECT_LT(worst, 1e-9);
    EXPECT_NEAR(y[0], K / (1.0 + (K / y0 - 1.0) * std::exp(-r * 40.0)), 1e-9 * K);

    // x' = −a·x − w·z, z' = w·x − a·z from (1, 0).
    const double d = 0.05, w = 1.3;
    auto rotation = [&](const ode::State<2> &x, ode::State<2> &dx) {
        dx[0] = -d * x[0] - w * x[1];
        dx[1] = w * x[0] - d * x[1];
    };
    ode::State<2> x{1.0, 0.0};
    worst = 0.0;
    const ode::Outcome b = ode::Integrate<2>(
        rotation, x, 0.0, 40.0, 0, n, time,
        [&](int32_t k, const ode::State<2> &v) {
            const double t = time(k), e = std::exp(-d * t);
            worst = std::fmax(worst,
                              std::hypot(v[0] - e * std::cos(w * t), v[1] - e * std::sin(w * t)));
        },
        control);
    EXPECT_TRUE(b.ok);
    EXPECT_LT(worst, 1e-8);
    // A sample list that ends before the end of the interval is allowed.
    EXPECT_GT(b.accepted, 10);
}

TEST(DormandPrince, GivesUpInsteadOfRunningOn) {
    // A very stiff decay with a tiny step budget: no result, a clear failure.
    auto stiff = [](const ode::State<1> &y, ode::State<1> &dy) { dy[0] = -1e6 * (y[0] - 1.0); };
    ode::State<1> y{0.0};
    const ode::Outcome out = ode::Integrate<1>(
        stiff, y, 0.0, 100.0, 0, 0, [](int32_t) { return 0.0; },
        [](int32_t, const ode::State<1> &) {}, ode::Control{1e-9, 1e-9, 1000});
    EXPECT_FALSE(out.ok);
    // NaN rates fail at once.
    auto broken = [](const ode::State<1> &, ode::State<1> &dy) { dy[0] = std::nan(""); };
    y = {0.0};
    EXPECT_FALSE(ode::Integrate<1>(
                     broken, y, 0.0, 1.0, 0, 0, [](int32_t) { return 0.0; },
                     [](int32_t, const ode::State<1> &) {}, ode::Control{1e-9, 1e-9, 1000})
                     .ok);
}

// Ka1, Kd1, Ka2, Kd2, Rmax; Shift, Bulk, Rmax per curve.
constexpr int32_t kModel = KINFIT_EVAL_BIVALENT_ANALYTE;
constexpr std::size_t kGlobals = 5, kLocals = 3;

struct Series {
    CurveSet curves;
    KinfitEvalVectorFit fit{};
    std::vector<double> values;
    std::vector<int32_t> fixed;

    Series(const std::vector<double> &globals, const std::vector<double> &locals, bool shared,
           const std::vector<double> &concentrations = {3e-9, 30e-9, 300e-9}) {
        for (double c : concentrations)
            curves.Add(
                Times(-20.0, 500.0, 131), [](double t) { return 0.1 * t; }, c);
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
    }

    std::vector<double> Response(int32_t curve, std::vector<double> *rows = nullptr,
                                 int32_t model = kModel) {
        const std::size_t count = static_cast<std::size_t>(fit.Curves[curve].PointCount);
        std::vector<double> response(count), residual(count);
        if (rows != nullptr) rows->assign(count * values.size(), 0.0);
        EXPECT_FALSE(
            std::isnan(KinfitEvalVectorCurve(model, &fit, curve, response.data(), residual.data(),
                                             rows != nullptr ? rows->data() : nullptr)));
        return response;
    }
};

struct Case {
    const char *name;
    std::vector<double> globals, locals;
};

// Weak to strong avidity, slow to fast arms; Shift puts t0 before 0.
const Case kCases[] = {
    {"weak second arm", {1e5, 1e-2, 1e-5, 1e-2, 100.0}, {-3.0, 1.5, 90.0}},
    {"strong avidity", {2e5, 3e-2, 5e-3, 5e-3, 80.0}, {-1.0, -0.5, 75.0}},
    {"fast arms", {1e6, 5e-2, 1e-2, 5e-2, 50.0}, {-0.5, 0.3, 45.0}},
};

TEST(BivalentAnalyte, DerivativesAgreeWithCentralDifferences) {
    for (const Case &c : kCases) {
        for (bool shared : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (shared ? ", shared Rmax" : ", Rmax per curve"));
            Series s(c.globals, c.locals, shared);
            const std::size_t n = s.values.size();
            for (int32_t curve = 0; curve < s.fit.CurveCount; ++curve) {
                std::vector<double> rows;
                const std::vector<double> base = s.Response(curve, &rows);
                for (std::size_t j = 0; j < n; ++j) {
                    const double v = s.values[j];
                    const double h = 1e-4 * std::fabs(v);
                    s.values[j] = v + h;
                    const std::vector<double> up = s.Response(curve);
                    s.values[j] = v - h;
                    const std::vector<double> down = s.Response(curve);
                    s.values[j] = v;
                    // The response's size per unit of the position, for a
                    // floor under the relative comparison.
                    double size = 0.0;
                    for (double y : base)
                        if (!std::isnan(y)) size = std::fmax(size, std::fabs(y));
                    size /= std::fabs(v);
                    for (std::size_t i = 0; i < up.size(); ++i) {
                        if (std::isnan(up[i]) || std::isnan(down[i]) || std::isnan(base[i]))
                            continue;
                        const double numeric = (up[i] - down[i]) / (2.0 * h);
                        const double exact = rows[i * n + j];
                        ASSERT_NEAR(exact, numeric, 1e-5 * std::fabs(exact) + 1e-6 * size)
                            << "position " << j << ", curve " << curve << ", point " << i;
                    }
                }
            }
        }
    }
}

TEST(BivalentAnalyte, ErrorControlIsBelowWhatAFitSees) {
    // Corners of realistic rates: Ka1 1e3–1e7, C 1e-10–1e-6, Kd 1e-5–1e-1,
    // weak and strong second arms. Every one integrates, and a ten times
    // tighter tolerance moves the response by far less than any noise.
    const std::vector<double> times = Times(-5.0, 1200.0, 1200);
    std::vector<CurvePoint> points;
    for (double t : times) points.push_back({static_cast<float>(t), 0.0f});
    const int32_t count = static_cast<int32_t>(points.size());
    int32_t first = 0;
    while (static_cast<double>(points[static_cast<std::size_t>(first)].Time) <= 0.0) ++first;
    const std::size_t slots[] = {0, 1, 2, 3, 4, 5};
    for (double ka1 : {1e3, 1e7})
        for (double C : {1e-10, 1e-6})
            for (double kd : {1e-5, 1e-1})
                for (double ka2 : {1e-5, 1e-2}) {
                    const vec::bivalent::Rates p{ka1, kd, ka2, kd, 100.0};
                    SCOPED_TRACE(::testing::Message() << "Ka1 " << ka1 << ", C " << C << ", Kd "
                                                      << kd << ", Ka2 " << ka2);
                    std::vector<double> usual(points.size()), tight(points.size());
                    std::vector<double> rows(points.size() * 6);
                    ASSERT_TRUE(vec::bivalent::Respond(p, C, 0.0, 600.0, points.data(), first,
                                                       count, vec::bivalent::kTolerance,
                                                       usual.data(), rows.data(), 6, slots));
                    ASSERT_TRUE(vec::bivalent::Respond(p, C, 0.0, 600.0, points.data(), first,
                                                       count, vec::bivalent::kTolerance / 10.0,
                                                       tight.data(), nullptr, 6, slots));
                    for (int32_t i = first; i < count; ++i) {
                        const std::size_t k = static_cast<std::size_t>(i);
                        ASSERT_TRUE(std::isfinite(usual[k]) && std::isfinite(rows[k * 6]));
                        ASSERT_NEAR(usual[k], tight[k], 1e-8 * p.rmax) << "point " << i;
                    }
                }
}

TEST(BivalentAnalyte, SumOfSquaresAndDerivativesSeeTheSameModel) {
    // The step sizes follow the state alone, so the model is the same to the
    // last bit with or without the sensitivities.
    Series s(kCases[1].globals, kCases[1].locals, false);
    for (int32_t curve = 0; curve < s.fit.CurveCount; ++curve) {
        std::vector<double> rows;
        const std::vector<double> with = s.Response(curve, &rows);
        const std::vector<double> without = s.Response(curve);
        for (std::size_t i = 0; i < with.size(); ++i)
            if (!std::isnan(with[i]) || !std::isnan(without[i])) {
                ASSERT_EQ(with[i], without[i]);
            }
    }
}

TEST(BivalentAnalyte, WithoutTheSecondArmIsTheOneToOneModelAtTwiceKa1) {
    // Ka2 = 0: AL2 never forms, and dAL/dt = 2·Ka1·C·(Rmax − AL) − Kd1·AL.
    const std::vector<double> locals = {-3.0, 1.5, 70.0};
    Series bivalent({1e5, 1e-2, 0.0, 3e-3, 80.0}, locals, true);
    Series one({2e5, 1e-2, 80.0}, locals, true);
    for (int32_t curve = 0; curve < 3; ++curve) {
        const std::vector<double> expected = one.Response(curve, nullptr, KINFIT_EVAL_ONE_TO_ONE);
        const std::vector<double> got = bivalent.Response(curve);
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(std::isnan(got[i]), std::isnan(expected[i]));
            if (!std::isnan(got[i])) {
                ASSERT_NEAR(got[i], expected[i], 1e-8 * 80.0);
            }
        }
    }
    EXPECT_EQ(KinfitEvalGlobalParameterCount(kModel), static_cast<int32_t>(kGlobals));
    EXPECT_EQ(KinfitEvalLocalParameterCount(kModel), static_cast<int32_t>(kLocals));
}

}  // namespace
}  // namespace kinfit
