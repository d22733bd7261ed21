// The single-cycle model through its entries in the model-curve library:
// derivative rows against central differences of the response, fits that
// recover the values a curve was made with, and records that leave the
// fields the model does not use as they were.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kinfit_single_cycle.h"
#include "singlecycle/single_cycle_fitting.h"
#include "support/test_support.h"

namespace kinfit {
namespace {

using test::CurveSet;
using test::IsClose;
using test::Times;

// Two curves with different schedules: the second has back-to-back
// injections and points that fall exactly on phase boundaries.
struct Series {
    CurveSet curves;
    // Neither list may grow after the constructor has run: the schedules keep raw pointers into
    // these inner vectors, so a reallocation would leave the record reading freed memory. The
    // first value is the start, the third the concentration and the fourth the bulk.
    std::vector<std::vector<SingleCycleInjection>> injections{
        {{60, 180, 1e-9, 0.4, 0}, {240, 360, 3e-9, 1.1, 0}, {420, 540, 9e-9, 2.5, 0}},
        {{50, 150, 2e-9, -0.3, 0}, {150, 250, 6e-9, 0.8, 0}, {300, 400, 18e-9, 1.9, 0}}};
    // The record points at this vector's storage and at the curves, so a copied Series would still
    // read and change the original's data. The tests build each one in place.
    std::vector<SingleCycleSchedule> schedules;
    SingleCycleParameters record{};

    Series(bool rmaxGlobal, bool perInjection, bool twoState = false) {
        // The two time grids differ in step, 1200/600 = 2 s here and 1000/400 = 2.5 s for the
        // second curve. The responses start as zeros, which is enough for evaluating the model; a
        // fit needs FillFromModel first.
        curves.Add(Times(0, 1200, 601), [](double) { return 0.0; });
        curves.Add(Times(0, 1000, 401), [](double) { return 0.0; });
        for (auto &list : injections)
            schedules.push_back({static_cast<int32_t>(list.size()), list.data()});
        record.CurveCount = curves.Count();
        record.Curves = curves.Curves();
        // Taken after the loop, because push_back may move the vector's storage while it grows.
        record.Schedules = schedules.data();
        record.RmaxGlobal = rmaxGlobal ? 1 : 0;
        record.BulkPerInjection = perInjection ? 1 : 0;
        record.Ka = 3e5;
        record.Kd = 4e-3;
        record.Rmax = 90.0;
        // The two-state case replaces the Kd set above as well as adding the second pair of rates,
        // so both cases share Ka and Rmax alone.
        if (twoState) {
            record.Mechanism = KINFIT_SINGLE_CYCLE_TWO_STATE;
            record.Kd = 2e-2;
            record.Ka2 = 8e-3;
            record.Kd2 = 2e-3;
        }
        // These differ from the record's Rmax of 90 and from each other, so a model that takes the
        // capacity from the wrong place gives a visibly different curve. They are set in both
        // capacity modes.
        curves[0].Rmax = 70.0;
        curves[1].Rmax = 110.0;
        curves[0].Bulk = 0.6;
        curves[1].Bulk = -0.2;
    }

    // Five positions are Ka, Kd, Ka2, Kd2, Rmax; three are Ka, Kd, Rmax. Rmax is last in both
    // orders, which Add and Get rely on.
    int32_t Globals() const { return record.Mechanism == KINFIT_SINGLE_CYCLE_TWO_STATE ? 5 : 3; }
    int32_t Width() const { return Globals() + KinfitEvalSingleCycleLocalCount(&record); }

    // Evaluates at whatever the record, curves and schedules hold now, so a change made by Add
    // shows in the next call. The null arguments leave out residuals and derivatives.
    std::vector<double> Response(int32_t c) {
        std::vector<double> out(static_cast<std::size_t>(curves[c].PointCount));
        KinfitEvalSingleCycleCurve(&record, c, out.data(), nullptr, nullptr);
        return out;
    }

    // Adds `delta` to the record field at full position j (packed fields are
    // named, never bound to references).
    void Add(int32_t j, double delta) {
        const int32_t locals = KinfitEvalSingleCycleLocalCount(&record);
        const int32_t globals = Globals();
        if (j == 0) {
            record.Ka += delta;
        } else if (j == 1) {
            record.Kd += delta;
        } else if (j == globals - 1) {
            // This test has to come before the one for j == 2. With three globals, position 2 is
            // Rmax; with five it is Ka2, and Rmax sits at 4.
            record.Rmax += delta;
        } else if (j == 2) {
            record.Ka2 += delta;
        } else if (j == 3 && globals == 5) {
            // The check on the number of globals matters: with three of them, position 3 is
            // already the first curve's own Rmax and must fall through to the last branch.
            record.Kd2 += delta;
        } else {
            // Local positions follow the globals in blocks, one per curve. With 5 globals and 4
            // locals, j = 11 gives c = 6 / 4 = 1 and k = 6 % 4 = 2, the bulk of the second curve's
            // second injection.
            const int32_t c = (j - globals) / locals;
            const int32_t k = (j - globals) % locals;
            if (k == 0)
                curves[static_cast<std::size_t>(c)].Rmax += delta;
            else if (record.BulkPerInjection == 0)
                curves[static_cast<std::size_t>(c)].Bulk += delta;
            else
                injections[static_cast<std::size_t>(c)][static_cast<std::size_t>(k - 1)].Bulk +=
                    delta;
        }
    }

    // The record field at full position j.
    double Get(int32_t j) {
        // The order of tests must stay the same as in Add. The derivative test sizes its step from
        // the value read here and then applies it through Add, so a mismatch would scale the step
        // by another parameter.
        const int32_t locals = KinfitEvalSingleCycleLocalCount(&record);
        const int32_t globals = Globals();
        if (j == 0) return record.Ka;
        if (j == 1) return record.Kd;
        if (j == globals - 1) return record.Rmax;
        if (j == 2) return record.Ka2;
        if (j == 3 && globals == 5) return record.Kd2;
        const std::size_t c = static_cast<std::size_t>((j - globals) / locals);
        const int32_t k = (j - globals) % locals;
        if (k == 0) return curves[c].Rmax;
        if (record.BulkPerInjection == 0) return curves[c].Bulk;
        return injections[c][static_cast<std::size_t>(k - 1)].Bulk;
    }

    // Writes every curve from the model at the record's values.
    void FillFromModel() {
        // Call this before moving the record to its starting values, since the data come from
        // whatever it holds now. Points store floats, so the data carry rounding of roughly one
        // part in 1e7 and a fit cannot return the values exactly.
        for (int32_t c = 0; c < curves.Count(); ++c) {
            const std::vector<double> values = Response(c);
            CurvePoint *points = curves[c].Points;
            for (std::size_t i = 0; i < values.size(); ++i)
                points[i].Response = static_cast<float>(values[i]);
        }
    }
};

TEST(SingleCycle, DerivativesMatchCentralDifferences) {
    for (bool twoState : {false, true}) {
        for (bool rmaxGlobal : {true, false}) {
            for (bool perInjection : {true, false}) {
                SCOPED_TRACE(::testing::Message()
                             << "two-state " << twoState << ", RmaxGlobal " << rmaxGlobal
                             << ", BulkPerInjection " << perInjection);
                Series s(rmaxGlobal, perInjection, twoState);
                // A derivative row covers the globals and the locals of both curves, not just
                // those of the curve evaluated. With 3 globals and 4 locals per curve that is 3 +
                // 4·2 = 11 columns, and point i, position j is at i * n + j.
                const int32_t n = s.Globals() + (s.Width() - s.Globals()) * s.curves.Count();
                for (int32_t c = 0; c < s.curves.Count(); ++c) {
                    const std::size_t count = static_cast<std::size_t>(s.curves[c].PointCount);
                    std::vector<double> response(count), derivatives(count * n);
                    // The exact rows are taken once at the undisturbed values, before the loop
                    // below starts moving parameters.
                    KinfitEvalSingleCycleCurve(&s.record, c, response.data(), nullptr,
                                               derivatives.data());
                    for (int32_t j = 0; j < n; ++j) {
                        // Positions of other curves and of bulks beyond a curve's
                        // injections change nothing: the central difference is 0.
                        const double h = 1e-6 * std::fmax(std::fabs(s.Get(j)), 1e-3);
                        // The step is a millionth of the value but at least 1e-9, so a parameter
                        // at zero would still move. Ka = 3e5 is shifted by 0.3 and Kd = 4e-3 by
                        // 4e-9.
                        s.Add(j, h);
                        const std::vector<double> up = s.Response(c);
                        // Goes from one step above the value to one step below; the later Add of h
                        // brings it back, up to rounding, so the next position is tested around
                        // the same point.
                        s.Add(j, -2.0 * h);
                        const std::vector<double> down = s.Response(c);
                        s.Add(j, h);
                        // The tolerance follows the largest entry of the column, because columns
                        // differ by many orders of magnitude between Ka and Kd. A column peaking
                        // at 5000 is allowed 5e-3, while one that stays below 1 is allowed 1e-6.
                        double scale = 0.0;
                        for (std::size_t i = 0; i < count; ++i)
                            scale = std::fmax(scale, std::fabs(derivatives[i * n + j]));
                        for (std::size_t i = 0; i < count; ++i) {
                            const double numeric = (up[i] - down[i]) / (2.0 * h);
                            ASSERT_NEAR(derivatives[i * n + j], numeric,
                                        1e-6 * std::fmax(scale, 1.0))
                                << "position " << j << ", point " << i;
                        }
                    }
                }
            }
        }
    }
}

TEST(SingleCycle, TwoStateFitRecoversModelValues) {
    Series s(true, true, true);
    s.FillFromModel();
    // The five globals are moved off the values behind the data; the bulks stay at theirs, though
    // the fit still has to hold them there.
    s.record.Ka = 1e5;
    s.record.Kd = 3e-2;
    s.record.Ka2 = 4e-3;
    s.record.Kd2 = 4e-3;
    s.record.Rmax = 60.0;
    KinfitEvalFitOutcome outcome{};
    // An assertion rather than an expectation, so that a failed call ends the test before the
    // unfitted values are compared.
    ASSERT_EQ(KinfitEvalFitSingleCycle(&s.record, 1e-12, 500, nullptr, &outcome), KINFIT_EVAL_OK);
    EXPECT_TRUE(IsClose(3e5, s.record.Ka, 1e-3));
    EXPECT_TRUE(IsClose(2e-2, s.record.Kd, 1e-3));
    EXPECT_TRUE(IsClose(8e-3, s.record.Ka2, 1e-3));
    EXPECT_TRUE(IsClose(2e-3, s.record.Kd2, 1e-3));
    EXPECT_TRUE(IsClose(90.0, s.record.Rmax, 1e-3));
    EXPECT_TRUE(std::isfinite(s.record.Kd2Error));
}

TEST(SingleCycle, ResponseCarriesOverAndStartsAtZero) {
    Series s(true, true);
    const std::vector<double> r = s.Response(1);
    const CurvePoint *points = s.curves[1].Points;
    // Points 0 … 20 lie at or before the first start (t = 50): no signal.
    for (int i = 0; i <= 20; ++i) EXPECT_EQ(r[static_cast<std::size_t>(i)], 0.0) << i;
    // At t = 150 the first injection ends and the second begins: the point
    // belongs to the first (with its bulk); the next, 2.5 s later, carries on
    // from the bound level at the slope the rate equation gives there
    // (Ka·C·(Rmax − R) − Kd·R at C = 6 nM), to second order in the step.
    ASSERT_EQ(points[60].Time, 150.0f);
    // The bulk is an offset on the signal and not bound material, so the first injection's -0.3 is
    // taken off before the rate equation is applied.
    const double bound = r[60] - (-0.3);
    const double slope = 3e5 * 6e-9 * (90.0 - bound) - 4e-3 * bound;
    // The bound level is about 4.33 and the slope about 0.137, so the expected rise is 0.34. The
    // neglected second-order term is about 2.5e-3, inside the 5e-3 allowed; going on at the first
    // injection's 2 nM would miss by about 0.26.
    EXPECT_NEAR(r[61] - 0.8, bound + 2.5 * slope, 5e-3);
}

TEST(SingleCycle, FitRecoversModelValuesAndLeavesOtherFields) {
    for (bool rmaxGlobal : {true, false}) {
        for (bool perInjection : {true, false}) {
            SCOPED_TRACE(::testing::Message()
                         << "RmaxGlobal " << rmaxGlobal << ", BulkPerInjection " << perInjection);
            Series s(rmaxGlobal, perInjection);
            s.FillFromModel();
            // This copies the record's own numbers, but its pointers still lead to the same curves
            // and injections, which the fit overwrites. The true capacities and the bulk therefore
            // need separate copies.
            const SingleCycleParameters truth = s.record;
            const double truthRmax[2] = {s.curves[0].Rmax, s.curves[1].Rmax};
            const double truthBulk = s.injections[1][2].Bulk;
            // Marker values in two curve fields, set after the data are made. They are checked
            // after the fit to show that writing results back leaves them alone.
            s.curves[0].Concentration = 123.0;
            s.curves[1].Shift = -7.0;
            s.record.Ka = 1e5;
            s.record.Kd = 1e-2;
            s.record.Rmax = 50.0;
            s.curves[0].Rmax = 50.0;
            s.curves[1].Rmax = 50.0;
            std::vector<float> history(4 * 40);
            // The count starts at 0 and the four arrays share one buffer of 160 floats, 40 for
            // each, at offsets 0, 40, 80 and 120.
            SingleCycleProgress progress{0, history.data(), history.data() + 40,
                                         history.data() + 80, history.data() + 120};
            KinfitEvalFitOutcome outcome{};
            ASSERT_EQ(KinfitEvalFitSingleCycle(&s.record, 1e-9, 200, &progress, &outcome),
                      KINFIT_EVAL_OK);
            EXPECT_EQ(outcome.Termination, KINFIT_EVAL_CONVERGED);

            EXPECT_TRUE(IsClose(truth.Ka, s.record.Ka, 1e-4));
            EXPECT_TRUE(IsClose(truth.Kd, s.record.Kd, 1e-4));
            // The capacity checked is the one the mode fits: the record's when shared, otherwise
            // each curve's own.
            if (rmaxGlobal) {
                EXPECT_TRUE(IsClose(truth.Rmax, s.record.Rmax, 1e-4));
            } else {
                EXPECT_TRUE(IsClose(truthRmax[0], s.curves[0].Rmax, 1e-4));
                EXPECT_TRUE(IsClose(truthRmax[1], s.curves[1].Rmax, 1e-4));
            }
            if (perInjection) {
                EXPECT_NEAR(truthBulk, s.injections[1][2].Bulk, 1e-3);
            }
            EXPECT_TRUE(std::isfinite(s.record.KaError));
            EXPECT_GT(progress.SnapshotCount, 0);
            EXPECT_EQ(static_cast<double>(s.curves[0].Concentration), 123.0);
            EXPECT_EQ(static_cast<double>(s.curves[1].Shift), -7.0);
            // Start and concentration sit in the same entry as the fitted bulk, so this catches a
            // write-back that disturbs its neighbours. The casts pass plain doubles, not
            // references to packed fields.
            EXPECT_EQ(static_cast<double>(s.injections[1][1].Start), 150.0);
            EXPECT_EQ(static_cast<double>(s.injections[1][1].Concentration), 6e-9);
        }
    }
}

TEST(SingleCycle, ReusedExponentialsChangeNoBit) {
    // The normal equations take the exponentials of the sum of squares at
    // the same rate constants; switched off, every one is recomputed.
    std::vector<SingleCycleRecord> fitted;
    std::vector<std::vector<double>> capacities;
    for (bool reuse : {true, false}) {
        // Capacities are per curve here, so they are compared through the curves rather than
        // through the record.
        Series s(false, true);
        s.FillFromModel();
        s.record.Ka = 1e5;
        s.record.Kd = 1e-2;
        SingleCycleRecord record = FromParameters(s.record);
        SingleCycleFitting model(record);
        // Has to be set before Fit, which is where the exponentials are used.
        model.reuseExponentials = reuse;
        SingleCycleProgress progress{};
        // Requiring more than three accepted steps makes sure the rates really moved, so the
        // comparison covers several rounds of reuse and not just the starting point.
        EXPECT_GT(model.Fit(record, 1e-9, 200, progress).acceptedSteps, 3);
        // Copied out now because the Series ends with this pass of the loop.
        capacities.push_back({s.curves[0].Rmax, s.curves[1].Rmax, s.curves[0].RmaxError});
        fitted.push_back(record);
    }
    const SingleCycleRecord &a = fitted[0];
    const SingleCycleRecord &b = fitted[1];
    // Compared bit for bit: a reused exponential should be the very number a recomputation gives,
    // so no tolerance is needed.
    EXPECT_TRUE(test::SameBits(a.Ka, b.Ka));
    EXPECT_TRUE(test::SameBits(a.Kd, b.Kd));
    EXPECT_TRUE(test::SameBits(a.KaError, b.KaError));
    // The index serves two lists that both have three entries: the saved capacity values and the
    // injections of each curve.
    for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(test::SameBits(capacities[0][k], capacities[1][k]));
        for (std::size_t c = 0; c < 2; ++c) {
            EXPECT_TRUE(test::SameBits(a.schedules[c][k].Bulk, b.schedules[c][k].Bulk));
            EXPECT_TRUE(test::SameBits(a.schedules[c][k].BulkError, b.schedules[c][k].BulkError));
        }
    }
}

TEST(SingleCycle, NormalEquationsTakeNoExponentialsOfOtherRates) {
    // A sum of squares at one Kd, then normal equations at another: they
    // must equal those of a model that summed nothing before.
    Series s(true, true);
    SingleCycleRecord summed = FromParameters(s.record);
    SingleCycleRecord other = summed;
    // Kd goes from 4e-3 to 6e-3 while Ka stays the same, so a reuse check that looked at Ka alone
    // would be caught.
    other.Kd = summed.Kd * 1.5;
    const int32_t locals = SingleCycleLocalCount(summed);
    const std::size_t n = static_cast<std::size_t>(3 + 2 * locals);
    SingleCycleFitting reused(summed), fresh(summed);
    // Run on one of the two models, so that it alone has earlier exponentials at hand when the
    // normal equations are built.
    reused.SumOfSquares(summed, nullptr);
    Matrix alphaReused(n, Vector(n, 0.0)), alphaFresh(n, Vector(n, 0.0));
    Vector betaReused(n, 0.0), betaFresh(n, 0.0);
    reused.BuildNormalEquations(other, nullptr, alphaReused, betaReused);
    fresh.BuildNormalEquations(other, nullptr, alphaFresh, betaFresh);
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_TRUE(test::SameBits(betaReused[i], betaFresh[i])) << i;
        for (std::size_t j = 0; j < n; ++j)
            EXPECT_TRUE(test::SameBits(alphaReused[i][j], alphaFresh[i][j])) << i << ", " << j;
    }
}

TEST(SingleCycle, SchedulesTheCallerShouldNotGiveDoNotFault) {
    // The library validates nothing, but an unordered, overlapping or
    // non-finite schedule must still leave it without a fault (the
    // sanitizer build runs this) and without touching other memory.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<std::vector<SingleCycleInjection>> cases = {
        {{400, 500, 1e-9, 0, 0}, {100, 200, 2e-9, 0, 0}},  // unordered
        {{100, 300, 1e-9, 0, 0}, {200, 400, 2e-9, 0, 0}},  // overlapping
        {{300, 100, 1e-9, 0, 0}},                          // ends before it starts
        {{nan, 200, 1e-9, 0, 0}, {300, nan, nan, 0, 0}},   // not a number
        {{-inf, inf, 1e-9, 0, 0}},                         // infinite
        {{100, 200, -1e-9, 0, 0}},                         // negative concentration
    };
    for (bool twoState : {false, true}) {
        for (const auto &injections : cases) {
            CurveSet curves;
            curves.Add(Times(0, 600, 61), [](double t) { return t > 100 ? 5.0 : 0.0; });
            // The fit writes bulks into the schedule it is given, so it works on a copy and both
            // mechanisms start from the same case.
            std::vector<SingleCycleInjection> copy = injections;
            SingleCycleSchedule schedule{static_cast<int32_t>(copy.size()), copy.data()};
            SingleCycleParameters record{};
            record.CurveCount = 1;
            record.Curves = curves.Curves();
            record.Schedules = &schedule;
            record.RmaxGlobal = 1;
            record.BulkPerInjection = 1;
            record.Ka = 1e5;
            record.Kd = 1e-3;
            record.Rmax = 10.0;
            if (twoState) {
                record.Mechanism = KINFIT_SINGLE_CYCLE_TWO_STATE;
                record.Ka2 = 1e-3;
                record.Kd2 = 1e-3;
            }
            // Nothing is asked of the fitted numbers, which may be meaningless for such input; the
            // call just has to return normally.
            EXPECT_EQ(KinfitEvalFitSingleCycle(&record, 1e-6, 20, nullptr, nullptr),
                      KINFIT_EVAL_OK);
            const int32_t n = 5 + 2 * KinfitEvalSingleCycleLocalCount(&record);
            std::vector<double> response(61), residual(61), derivatives(61 * 20);
            // Must stand before the evaluation: the derivative buffer has room for 20 columns at
            // 61 points. The bound counts five globals and two curves' locals, more than this
            // single curve needs.
            ASSERT_LE(n, 20);
            KinfitEvalSingleCycleCurve(&record, 0, response.data(), residual.data(),
                                       derivatives.data());
            // Compared as bits because one case starts at NaN, which is unequal to itself under
            // ==.
            EXPECT_TRUE(test::SameBits(copy[0].Start, injections[0].Start))
                << "the schedule's times are only read";
        }
    }
}

TEST(SingleCycle, DegenerateRecordsDoNotFault) {
    // No curves, a curve without injections, and no progress record.
    SingleCycleParameters empty{};
    empty.Ka = 1e5;
    empty.Kd = 1e-3;
    KinfitEvalFitSingleCycle(&empty, 1e-6, 10, nullptr, nullptr);
    // With no curves there are no observations to estimate an error from, and NaN marks that.
    EXPECT_TRUE(std::isnan(empty.KaError));

    CurveSet curves;
    curves.Add(Times(0, 10, 11), [](double t) { return t; });
    // A count of zero goes with a null list, so the pointer must not be read.
    SingleCycleSchedule none{0, nullptr};
    SingleCycleParameters record{};
    record.CurveCount = 1;
    record.Curves = curves.Curves();
    record.Schedules = &none;
    record.RmaxGlobal = 1;
    record.BulkPerInjection = 1;
    record.Ka = 1e5;
    record.Kd = 1e-3;
    record.Rmax = 10.0;
    KinfitEvalFitSingleCycle(&record, 1e-6, 10, nullptr, nullptr);
    std::vector<double> response(11), residual(11);
    KinfitEvalSingleCycleCurve(&record, 0, response.data(), residual.data(), nullptr);
    // Without an injection nothing binds and no bulk applies, so the model stays at exactly 0
    // whatever the fit did to the rates.
    EXPECT_EQ(response[10], 0.0);
    // Fixes the sign of the residual as data minus model: the last point holds 10, and 10 - 0 =
    // 10.
    EXPECT_EQ(residual[10], 10.0);
}

}  // namespace
}  // namespace kinfit
