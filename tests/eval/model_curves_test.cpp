// The model-curve library against the models' own code: its curve terms and
// residuals reproduce each model's sum of squares bit for bit, its
// derivative rows rebuild the model's normal equations, and its responses
// follow the window rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "biexponential/association_biexponential_fitting.h"
#include "engine/curve_lookup.h"
#include "heterogeneous/heterogenous_analyte_fitting.h"
#include "kinfit_eval.h"
#include "onesite/dissociation_fitting.h"
#include "onesite/masstransport_fitting.h"
#include "onesite/standard_fitting.h"
#include "support/test_support.h"

namespace kinfit {
namespace {

using test::CurveSet;
using test::SameBits;
using test::Times;

// One model under test: how to make a fitted-looking record, and the model
// class and eval function that belong to it.
struct BiExponentialCase {
    using Model = AssociationBiExponentialFitting;
    using Params = FittingBiExponentialModelParameters;
    // Passed to the parameter count functions, from which the fixture works out how long a
    // derivative row is.
    static constexpr int32_t kId = KINFIT_EVAL_BIEXPONENTIAL;

    // Three curves whose points reach before and after the window, values
    // slightly off the data so that the residuals are not zero.
    static Params Make(CurveSet &curves) {
        // The data follow 65 % at rate 0.05 and 35 % at 0.005, rising from 4 towards 120 times the
        // scale. The record below holds 60 %, 0.045, 0.0055, 3.5 and 118, which is what keeps the
        // residuals away from zero.
        auto shape = [](double scale) {
            return [scale](double t) {
                return scale * (4.0 + 116.0 * (0.65 * (1.0 - std::exp(-0.05 * t)) +
                                               0.35 * (1.0 - std::exp(-0.005 * t))));
            };
        };
        // Points every 5 from -20 to 400, so both window edges, 0 and 300, fall exactly on a point
        // and test the closed bounds.
        curves.Add(Times(-20.0, 400.0, 85), shape(1.0));
        // Ends at 250, before the window does; its points outside are those with negative times.
        curves.Add(Times(-10.0, 250.0, 40), shape(0.97));
        // Starts on the window's first edge and overruns the end by two points, 305 and 310. Each
        // curve needs at least one point outside, because the window test expects fewer points
        // inside than there are in all.
        curves.Add(Times(0.0, 310.0, 63), shape(1.02));
        Params record{};
        curves.Attach(record, 0.0, 300.0);
        record.StartResponse = 3.5;
        record.PlateauResponse = 118.0;
        record.FirstPercent = 60.0;
        record.K1 = 0.045;
        record.K2 = 0.0055;
        record.StartResponseLimit = 1e9;
        return record;
    }

    // Gives the typed tests one signature for every model. The return value is the curve's term of
    // the sum of squares; the three arrays are outputs.
    static double Eval(const Params &record, int32_t curve, double *response, double *residual,
                       double *derivatives) {
        return KinfitEvalBiExponentialCurve(&record, curve, response, residual, derivatives);
    }

    // Both ends belong to the window, and no curve shift enters: a point at exactly 0 or 300 is
    // modelled.
    static bool InWindow(const Params &record, int32_t c, int32_t i) {
        const double t = static_cast<double>(record.Curves[c].Points[i].Time);
        return record.AssociationStart <= t && t <= record.DissociationStart;
    }
    // The flag says whether the point has a modelled response. It makes no difference here, since
    // each residual is squared in double precision.
    static double Square(double r, bool) { return r * r; }
    // Relative to the largest entry of alpha or beta; this leaves room for rounding and nothing
    // more.
    static constexpr double kNormalTolerance = 1e-12;
};

// Shapes of a one-site curve (association from t0 to td, then decay), a
// little off any parameter set so that residuals are not zero.
std::function<double(double)> OneSiteShape(double t0, double td, double plateau, double rate,
                                           double bulk) {
    // Captures by value, because the returned function outlives the arguments of this call.
    return [=](double t) {
        if (t <= t0) return 0.05 * std::sin(t);
        // The level reached at td without the bulk part. The decay starts from here, so the data
        // drop by the bulk just after td, for instance by about 3 on the third curve.
        const double top = plateau * (1.0 - std::exp(-rate * (td - t0)));
        if (t <= td) return plateau * (1.0 - std::exp(-rate * (t - t0))) + bulk;
        // The small cosine here and the sine before t0 keep the data from matching a model curve
        // exactly in these phases.
        return top * std::exp(-0.002 * (t - td)) + 0.1 * std::cos(t);
    };
}

// Three curves with their own shifts, bulks and capacities; association from
// 10 (shifted by −2, −4, 0), dissociation from 200. Times are whole numbers,
// so the first curve has a point exactly at its t0 = 8.
template <class Params>
Params MakeOneSite(CurveSet &curves, bool shared) {
    // The shifts are whole numbers like the times, so that each shifted start, 8, 6 and 10,
    // coincides with a point. That is the edge case the window rule has to decide.
    const double shifts[3] = {-2.0, -4.0, 0.0};
    const double concentrations[3] = {1e-8, 4e-8, 1.6e-7};
    for (int c = 0; c < 3; ++c) {
        const double t0 = 10.0 + shifts[c];
        const double rate = 2e5 * concentrations[c] + 2e-3;
        // The plateau is the capacity 80 times the share of association in the rate. First curve:
        // 2e5 * 1e-8 = 0.002, the rate is 0.004, the plateau 80 * 0.002 / 0.004 = 40. The second
        // curve gives a rate of 0.01 and a plateau of 64.
        const double plateau = 80.0 * 2e5 * concentrations[c] / rate;
        FittingCurveModel &curve =
            curves.Add(Times(0.0, 400.0, 401), OneSiteShape(t0, 200.0, plateau, rate, 1.5 * c),
                       concentrations[c]);
        curve.Shift = shifts[c];
        // Bulks of 0.1, 1.5 and 2.9 against 0, 1.5 and 3 in the data, and below capacities of 78,
        // 80 and 82 against 80. The middle curve agrees in both, so its residuals come from the
        // record's rate constants and the ripple.
        curve.Bulk = 1.4 * c + 0.1;
        curve.Rmax = 78.0 + 2.0 * c;
    }
    Params record{};
    curves.Attach(record, 10.0, 200.0);
    // Slightly off the 2e5 and 2e-3 that generated the data.
    record.Ka = 1.9e5;
    record.Kd = 2.1e-3;
    record.Rmax = 81.0;
    record.Kt = 3e8;
    // Both the record's capacity (81) and those of the curves are filled in either way, so this
    // flag is the only difference between the two variants of the record.
    record.RmaxGlobal = shared ? 1 : 0;
    return record;
}

// Strictly later than the shifted start: with a start of 10 and a shift of -2, the point at 8 is
// still outside and the one at 9 is the first inside. There is no upper bound, so the dissociation
// belongs to the window too.
bool AfterAssociationStart(const FittingParametersModel &record, int32_t c, int32_t i) {
    const FittingCurveModel &curve = record.Curves[c];
    return static_cast<double>(curve.Points[i].Time) > record.AssociationStart + curve.Shift;
}

// The one-site case with capacities per curve. Points before the association have no modelled
// response but still count in the sum of squares, which is why Square needs its flag here.
struct StandardCase {
    using Model = StandardFitting;
    using Params = FittingParametersModel;
    static constexpr int32_t kId = KINFIT_EVAL_STANDARD;
    static Params Make(CurveSet &curves) { return MakeOneSite<Params>(curves, false); }
    static double Eval(const Params &record, int32_t curve, double *response, double *residual,
                       double *derivatives) {
        return KinfitEvalStandardCurve(&record, curve, response, residual, derivatives);
    }
    static bool InWindow(const Params &record, int32_t c, int32_t i) {
        return AfterAssociationStart(record, c, i);
    }
    // Before the association the model squares the single-precision response.
    static double Square(double r, bool modelled) {
        if (modelled) return r * r;
        // The product has to be formed in single precision and widened afterwards. Widening first
        // would keep digits that the model rounds away, and the sums would no longer agree in
        // their bits.
        const float y = static_cast<float>(r);
        return static_cast<double>(y * y);
    }
    // The normal equations take the point at exactly t0 (f = B), which the
    // sum of squares, and so the model curve, counts before the association.
    static constexpr double kNormalTolerance = 1e-3;
};

// The same curves as the standard case, but with the capacity flag set to shared.
struct MasstransportCase {
    using Model = MasstransportFitting;
    using Params = FittingParametersModel;
    static constexpr int32_t kId = KINFIT_EVAL_MASSTRANSPORT;
    static Params Make(CurveSet &curves) { return MakeOneSite<Params>(curves, true); }
    static double Eval(const Params &record, int32_t curve, double *response, double *residual,
                       double *derivatives) {
        return KinfitEvalMasstransportCurve(&record, curve, response, residual, derivatives);
    }
    static bool InWindow(const Params &record, int32_t c, int32_t i) {
        return AfterAssociationStart(record, c, i);
    }
    static double Square(double r, bool) { return r * r; }
    // The normal equations carry P over from the measured responses, the
    // curve from the model values; with data near the model they differ
    // little.
    static constexpr double kNormalTolerance = 1e-2;
};

// Models the decay alone, so its window is found by index from the dissociation start and the
// curve shifts play no part in it.
struct DissociationCase {
    using Model = DissociationFitting;
    using Params = FittingParametersModel;
    static constexpr int32_t kId = KINFIT_EVAL_DISSOCIATION;
    static Params Make(CurveSet &curves) {
        Params record = MakeOneSite<Params>(curves, true);
        // Dissociation starts between two points: the model takes the one
        // before it.
        record.DissociationStart = 200.5;
        return record;
    }
    static double Eval(const Params &record, int32_t curve, double *response, double *residual,
                       double *derivatives) {
        return KinfitEvalDissociationCurve(&record, curve, response, residual, derivatives);
    }
    static bool InWindow(const Params &record, int32_t c, int32_t i) {
        // Compares indices, not times: for a start of 200.5 the window opens at index 200, the
        // point at time 200. A test of t >= 200.5 would wrongly leave that point out.
        return i >= FindTimeIndex(record.Curves[c], record.DissociationStart);
    }
    static double Square(double r, bool) { return r * r; }
    static constexpr double kNormalTolerance = 1e-12;
};

struct HeterogeneousCase {
    using Model = HeterogenousAnalyteFitting;
    using Params = HeterogenousFittingModelParameters;
    static constexpr int32_t kId = KINFIT_EVAL_HETEROGENEOUS;
    static Params Make(CurveSet &curves) {
        // Called mainly for its side effect of adding the three curves to the set. Of the one-site
        // record itself just the two start times are used.
        const FittingParametersModel oneSite = MakeOneSite<FittingParametersModel>(curves, true);
        Params record{};
        // The same curves are attached a second time, now to the record type of this model.
        curves.Attach(record, oneSite.AssociationStart, oneSite.DissociationStart);
        record.Ka1 = 2e5;
        record.Kd1 = 2e-3;
        record.Ka2 = 5e4;
        record.Kd2 = 1e-2;
        record.Rmax = 90.0;
        record.RmaxGlobal = 1;
        record.Fraction = 0.7;
        return record;
    }
    static double Eval(const Params &record, int32_t curve, double *response, double *residual,
                       double *derivatives) {
        return KinfitEvalHeterogeneousCurve(&record, curve, response, residual, derivatives);
    }
    // The same rule as AfterAssociationStart, written out because that function takes the one-site
    // record type.
    static bool InWindow(const Params &record, int32_t c, int32_t i) {
        const FittingCurveModel &curve = record.Curves[c];
        return static_cast<double>(curve.Points[i].Time) > record.AssociationStart + curve.Shift;
    }
    static double Square(double r, bool) { return r * r; }
    // As in the standard model, the point at exactly t0 enters only the
    // normal equations.
    static constexpr double kNormalTolerance = 1e-3;
};

// Holds one model's record, curves and levels, and runs the library's curve function on them. The
// tests then compare its output with what model_ computes from the same record_ and levels_.
template <class Case>
class ModelCurveTest : public ::testing::Test {
protected:
    using Params = typename Case::Params;

    // The order matters: Make fills the curves and the record, and both the levels and the row
    // length are derived from that record.
    void SetUp() override {
        record_ = Case::Make(curves_);
        // One level per curve, in curve order. The model's methods take them as an argument, while
        // the library's curve functions are not given any, so agreement also covers the level they
        // use.
        for (int32_t c = 0; c < record_.CurveCount; ++c)
            levels_.push_back(EstimateDissociationLevel(record_.Curves[c], record_.AssociationStart,
                                                        record_.DissociationStart));
        // A row has the globals first and then the locals of all curves, not just those of the
        // curve evaluated. The standard model with 3 globals, 3 locals and 3 curves gives 3 + 3 *
        // 3 = 12.
        n_ =
            static_cast<std::size_t>(KinfitEvalGlobalParameterCount(Case::kId) +
                                     KinfitEvalLocalParameterCount(Case::kId) * record_.CurveCount);
    }

    // Results of one curve. The derivatives lie row by row: parameter j of point i is at i * n_ +
    // j.
    struct Curve {
        std::vector<double> response, residual, derivatives;
        double term;
    };
    // Sizes the outputs from the curve's own point count, as the curves of a set can differ in
    // length (85, 40 and 63 points in the biexponential case).
    Curve Evaluate(int32_t c) {
        const std::size_t count = static_cast<std::size_t>(record_.Curves[c].PointCount);
        Curve out{std::vector<double>(count), std::vector<double>(count),
                  std::vector<double>(count * n_), 0.0};
        out.term = Case::Eval(record_, c, out.response.data(), out.residual.data(),
                              out.derivatives.data());
        return out;
    }

    CurveSet curves_;
    Params record_{};
    std::vector<double> levels_;
    std::size_t n_ = 0;
    typename Case::Model model_;
};

using Cases = ::testing::Types<StandardCase, MasstransportCase, DissociationCase, BiExponentialCase,
                               HeterogeneousCase>;
// Each TYPED_TEST below runs once per case, with the case as TypeParam. Fixture members need
// this-> there, since the base class depends on the template argument.
TYPED_TEST_SUITE(ModelCurveTest, Cases);

// The row length of all later tests rests on these two counts, so a failure here explains failures
// there.
TYPED_TEST(ModelCurveTest, CountsComeFromTheModel) {
    EXPECT_EQ(KinfitEvalGlobalParameterCount(TypeParam::kId), this->model_.GlobalParameterCount());
    EXPECT_EQ(KinfitEvalLocalParameterCount(TypeParam::kId), this->model_.LocalParameterCount());
}

TYPED_TEST(ModelCurveTest, CurveTermsAddUpToTheModelsSumOfSquaresBitForBit) {
    double total = 0.0;
    // Added one curve after another in curve order. Floating-point sums depend on grouping, so
    // another order could change the last bits and fail the comparison.
    for (int32_t c = 0; c < this->record_.CurveCount; ++c) total += this->Evaluate(c).term;
    const double expected = this->model_.SumOfSquares(this->record_, this->levels_.data());
    EXPECT_TRUE(SameBits(expected, total)) << "expected: " << expected << " actual: " << total;
    // Rules out agreement between two sums that are both zero.
    EXPECT_GT(total, 0.0);
}

TYPED_TEST(ModelCurveTest, ResidualsSquareToTheCurveTermBitForBit) {
    for (int32_t c = 0; c < this->record_.CurveCount; ++c) {
        const auto curve = this->Evaluate(c);
        double sum = 0.0;
        // A residual of NaN marks a point that does not count at all. A finite residual with a NaN
        // response does count, as before the association in the standard model; the second
        // argument passes that distinction to Square.
        for (std::size_t i = 0; i < curve.residual.size(); ++i)
            if (!std::isnan(curve.residual[i]))
                sum += TypeParam::Square(curve.residual[i], !std::isnan(curve.response[i]));
        EXPECT_TRUE(SameBits(curve.term, sum))
            << "curve " << c << " expected: " << curve.term << " actual: " << sum;
    }
}

TYPED_TEST(ModelCurveTest, ResponseIsNaNExactlyOutsideTheWindow) {
    for (int32_t c = 0; c < this->record_.CurveCount; ++c) {
        const auto curve = this->Evaluate(c);
        const std::vector<CurvePoint> &points = this->curves_.Points(static_cast<std::size_t>(c));
        int inside = 0;
        for (std::size_t i = 0; i < points.size(); ++i) {
            const bool in = TypeParam::InWindow(this->record_, c, static_cast<int32_t>(i));
            // Adds 1 for a point inside and 0 for one outside.
            inside += in;
            EXPECT_EQ(in, !std::isnan(curve.response[i])) << "curve " << c << " point " << i;
            if (in) {
                // Fixes the sign: the residual is measured minus response. Adding them back
                // rounds, hence a tolerance instead of equal bits.
                EXPECT_TRUE(test::IsClose(static_cast<double>(points[i].Response),
                                          curve.response[i] + curve.residual[i], 1e-12));
            } else {
                for (std::size_t j = 0; j < this->n_; ++j)
                    EXPECT_EQ(0.0, curve.derivatives[i * this->n_ + j]);
            }
        }
        // Together with the next check this ensures that both branches above were taken for the
        // curve.
        EXPECT_GT(inside, 0);
        EXPECT_LT(inside, static_cast<int>(points.size()));
    }
}

// With the residuals that the normal equations use (measured − response),
// the rows give back the model's own alpha and beta.
TYPED_TEST(ModelCurveTest, RowsRebuildTheModelsNormalEquations) {
    const std::size_t n = this->n_;
    Matrix alpha(n, Vector(n, 0.0));
    Vector beta(n, 0.0);
    // Takes the same record and levels as the curve functions, so a difference can only come from
    // how the rows and residuals are formed.
    this->model_.BuildNormalEquations(this->record_, this->levels_.data(), alpha, beta);

    Matrix rebuilt(n, Vector(n, 0.0));
    Vector rebuiltBeta(n, 0.0);
    for (int32_t c = 0; c < this->record_.CurveCount; ++c) {
        const auto curve = this->Evaluate(c);
        const std::vector<CurvePoint> &points = this->curves_.Points(static_cast<std::size_t>(c));
        for (std::size_t i = 0; i < points.size(); ++i) {
            // Such points have no modelled response, and a NaN would spread through every sum.
            if (std::isnan(curve.response[i])) continue;
            const double r = static_cast<double>(points[i].Response) - curve.response[i];
            // Start of this point's row; the columns of the other curves' locals are part of it.
            const double *d = &curve.derivatives[i * n];
            for (std::size_t j = 0; j < n; ++j) {
                rebuiltBeta[j] += r * d[j];
                // Fills the full square, not one triangle, because alpha is compared entry by
                // entry in both halves.
                for (std::size_t k = 0; k < n; ++k) rebuilt[j][k] += d[k] * d[j];
            }
        }
    }
    // Relative to the largest entry of each: entries that cancel to nearly 0
    // carry no information about agreement.
    double alphaScale = 0.0, betaScale = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
        betaScale = std::fmax(betaScale, std::fabs(beta[j]));
        for (std::size_t k = 0; k < n; ++k)
            alphaScale = std::fmax(alphaScale, std::fabs(alpha[j][k]));
    }
    // With a tolerance of 1e-3 and a largest beta of 500, for example, each beta may be off by
    // 0.5, small entries included.
    const double tolerance = TypeParam::kNormalTolerance;
    for (std::size_t j = 0; j < n; ++j) {
        EXPECT_NEAR(beta[j], rebuiltBeta[j], tolerance * betaScale) << "beta " << j;
        for (std::size_t k = 0; k < n; ++k)
            EXPECT_NEAR(alpha[j][k], rebuilt[j][k], tolerance * alphaScale) << j << "," << k;
    }
}

TYPED_TEST(ModelCurveTest, NullResidualAndDerivativesAreAllowed) {
    const std::size_t count = static_cast<std::size_t>(this->record_.Curves[0].PointCount);
    std::vector<double> response(count);
    // Only the two optional outputs are null; the response is still written and the term returned.
    const double term = TypeParam::Eval(this->record_, 0, response.data(), nullptr, nullptr);
    const auto full = this->Evaluate(0);
    // Leaving out outputs must not change the arithmetic of the others. Comparing bits also works
    // for the responses that are NaN, which == would report as different.
    EXPECT_TRUE(SameBits(full.term, term));
    for (std::size_t i = 0; i < count; ++i)
        EXPECT_TRUE(SameBits(full.response[i], response[i])) << i;
}

// The standard curve forms its rows itself, from the exponential it also
// takes for the response: they must be ModelResponse's, bit for bit.
TEST(StandardCurve, RowsAreTheModelsOwnBitForBit) {
    CurveSet curves;
    const FittingParametersModel record = StandardCase::Make(curves);
    // Three globals and three locals for each curve, 12 columns with the three curves here.
    const std::size_t n = static_cast<std::size_t>(3 + 3 * record.CurveCount);
    // Points checked in the association and in the dissociation, so that the test cannot pass with
    // one of the phases missing.
    int phases[2] = {0, 0};
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        const FittingCurveModel &element = record.Curves[c];
        const std::size_t count = static_cast<std::size_t>(element.PointCount);
        std::vector<double> response(count), residual(count), rows(count * n);
        KinfitEvalStandardCurve(&record, c, response.data(), residual.data(), rows.data());
        // ModelResponse takes level and capacity ready made; they are computed once per curve
        // since neither depends on the point.
        const double level =
            EstimateDissociationLevel(element, record.AssociationStart, record.DissociationStart);
        const double capacity = CurveCapacity(record, element);
        for (std::size_t i = 0; i < count; ++i) {
            if (std::isnan(response[i])) continue;
            const double t = static_cast<double>(element.Points[i].Time);
            // The point at exactly the dissociation start, 200, still counts as association.
            ++phases[t > record.DissociationStart ? 1 : 0];
            double row[StandardFitting::kRowSize];
            StandardFitting::ModelResponse(record, element, t, level, capacity, row);
            const double *full = &rows[i * n];
            // The model's short row holds three globals and then this curve's three locals. In the
            // full row those locals start further on: curve 2 has columns 9 to 11.
            const std::size_t local = 3 + 3 * static_cast<std::size_t>(c);
            for (std::size_t j = 0; j < 3; ++j) {
                EXPECT_TRUE(SameBits(row[j], full[j])) << c << " " << i << " " << j;
                EXPECT_TRUE(SameBits(row[3 + j], full[local + j])) << c << " " << i << " " << j;
            }
        }
    }
    EXPECT_GT(phases[0], 0);
    EXPECT_GT(phases[1], 0);
}

// All curves in one call against each curve evaluated on a one-curve copy
// of the record and its terms formed from those rows; curve 1's Shift held,
// so that its columns differ from the others'.
TEST(FittedTerms, EqualsTheCurvesEvaluatedOneByOne) {
    CurveSet curves;
    const FittingParametersModel record = MakeOneSite<FittingParametersModel>(curves, false);
    // Column numbers of the fitted parameters. Global 2 is left out as well as column 6, curve 1's
    // first local, which gives 0, 1, 3, 4, 5, 7, 8, 9, 10, 11 and p = 10.
    std::vector<int32_t> free{0, 1};
    for (int32_t c = 0; c < record.CurveCount; ++c)
        for (int32_t k = 0; k < 3; ++k)
            if (c != 1 || k != 0) free.push_back(3 + 3 * c + k);
    const std::size_t p = free.size();
    std::size_t total = 0, blocks = 0;
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        total += static_cast<std::size_t>(record.Curves[c].PointCount);
        // Two free globals plus the curve's free locals: 5, 4 and 5. The blocks are stored one
        // after the other, 25 + 16 + 25 = 66 values.
        const std::size_t k = c == 1 ? 4 : 5;
        blocks += k * k;
    }
    std::vector<double> response(total), residual(total), product(blocks), globals(4), gradient(p),
        dense(p * p), figures(3);
    // One entry more than there are curves: the last holds the total number of points, so curve c
    // spans offsets[c] to offsets[c + 1].
    std::vector<int64_t> offsets(static_cast<std::size_t>(record.CurveCount) + 1);
    ASSERT_EQ(
        KINFIT_EVAL_OK,
        KinfitEvalFittedTerms(KINFIT_EVAL_STANDARD, &record, free.data(), static_cast<int32_t>(p),
                              response.data(), residual.data(), offsets.data(), product.data(),
                              globals.data(), gradient.data(), dense.data(), figures.data()));

    double chi2 = 0.0, sum = 0.0, points = 0.0;
    std::vector<double> globalSum(4, 0.0), globalStep(2, 0.0);
    // Running positions across the curves: block in the packed products, row in the gradient and
    // the dense matrix, where the first two rows are the globals.
    std::size_t block = 0, row = 2;
    for (int32_t c = 0; c < record.CurveCount; ++c) {
        // A shallow copy whose only curve is curve c, still in the original storage. Its locals
        // therefore land in columns 3 to 5 whatever c is, and a row is 6 wide.
        FittingParametersModel view = record;
        view.CurveCount = 1;
        view.Curves = record.Curves + c;
        const std::size_t n = static_cast<std::size_t>(record.Curves[c].PointCount);
        std::vector<double> f(n), r(n), rows(n * 6);
        sum += KinfitEvalStandardCurve(&view, 0, f.data(), r.data(), rows.data());
        // Column 3 of the one-curve row is the local held for curve 1.
        const std::vector<int32_t> columns =
            c == 1 ? std::vector<int32_t>{0, 1, 4, 5} : std::vector<int32_t>{0, 1, 3, 4, 5};
        const std::size_t k = columns.size();
        std::vector<double> terms(k * k), step(k);
        KinfitEvalNormalTerms(rows.data(), f.data(), r.data(), static_cast<int32_t>(n), 6,
                              columns.data(), static_cast<int32_t>(k), terms.data(), step.data());
        const std::size_t first = static_cast<std::size_t>(offsets[static_cast<std::size_t>(c)]);
        // Summed per curve first and then added to the total. Adding all points straight into chi2
        // would group the sum differently and could change its last bits.
        double curveChi2 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_TRUE(SameBits(f[i], response[first + i])) << c << " " << i;
            // Outside the window the joint call gives NaN residuals, whereas the one-curve call
            // can give finite ones there. So r[i] is not compared at these points, and they enter
            // neither chi2 nor the point count.
            if (std::isnan(f[i])) {
                EXPECT_TRUE(std::isnan(residual[first + i])) << c << " " << i;
                continue;
            }
            EXPECT_TRUE(SameBits(r[i], residual[first + i])) << c << " " << i;
            curveChi2 += r[i] * r[i];
            points += 1.0;
        }
        chi2 += curveChi2;
        for (std::size_t i = 0; i < k * k; ++i) EXPECT_TRUE(SameBits(terms[i], product[block + i]));
        // The globals are shared, so their 2 by 2 corner of each block and their gradient entries
        // add up over the curves.
        for (std::size_t i = 0; i < 2; ++i) {
            globalStep[i] += step[i];
            for (std::size_t j = 0; j < 2; ++j) globalSum[i * 2 + j] += terms[i * k + j];
        }
        // Locals belong to one curve and are compared without summing. The rows run on from curve
        // to curve: 2 to 4, then 5 and 6, then 7 to 9.
        for (std::size_t i = 2; i < k; ++i) {
            EXPECT_TRUE(SameBits(step[i], gradient[row])) << row;
            for (std::size_t j = 0; j < 2; ++j)
                EXPECT_TRUE(SameBits(terms[i * k + j], dense[row * p + j])) << row << "," << j;
            ++row;
        }
        block += k * k;
    }
    EXPECT_EQ(static_cast<int64_t>(total), offsets.back());
    for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(SameBits(globalSum[i], globals[i]));
    for (std::size_t i = 0; i < 2; ++i) EXPECT_TRUE(SameBits(globalStep[i], gradient[i]));
    EXPECT_TRUE(SameBits(chi2, figures[0]));
    // Differs from chi2 in that the curve terms also include the points before the association.
    EXPECT_TRUE(SameBits(sum, figures[1]));
    EXPECT_EQ(points, figures[2]);
    // Locals of different curves are not coupled.
    EXPECT_EQ(0.0, dense[2 * p + 6]);
}

// A count of -1 stands for an unknown id, so it cannot be mistaken for a model with no locals.
TEST(ModelCatalogue, UnknownModelsHaveNoCounts) {
    EXPECT_EQ(-1, KinfitEvalGlobalParameterCount(-1));
    EXPECT_EQ(-1, KinfitEvalLocalParameterCount(99));
}

TEST(ModelCatalogue, LevelIsTheFitsEstimate) {
    CurveSet curves;
    // A rise to just under 60, then a slow fall from 59.4. The dissociation start passed below,
    // 70, lies on the falling part.
    curves.Add(Times(0.0, 100.0, 101), [](double t) { return t < 60.0 ? t : 60.0 - t * 0.01; });
    const double expected = EstimateDissociationLevel(curves[0], 5.0, 70.0);
    EXPECT_TRUE(SameBits(expected, KinfitEvalDissociationLevel(&curves[0], 5.0, 70.0)));

    // All curves' levels in one call, each the one-curve estimate.
    curves.Add(Times(0.0, 80.0, 41), [](double t) { return t < 50.0 ? 2.0 * t : 100.0 - t; });
    double levels[2] = {0.0, 0.0};
    // The return value is the number of curves handled.
    EXPECT_EQ(2, KinfitEvalDissociationLevels(curves.Curves(), 2, 5.0, 70.0, levels));
    for (std::size_t c = 0; c < 2; ++c)
        EXPECT_TRUE(SameBits(EstimateDissociationLevel(curves[c], 5.0, 70.0), levels[c])) << c;
}

// The analytic rows against central differences of the responses.
TEST(BiExponentialCurve, DerivativesMatchCentralDifferences) {
    CurveSet curves;
    FittingBiExponentialModelParameters record = BiExponentialCase::Make(curves);
    const int32_t count = record.Curves[0].PointCount;
    std::vector<double> response(static_cast<std::size_t>(count));
    // Five columns although the record has three curves: all parameters of this model are global.
    std::vector<double> rows(static_cast<std::size_t>(count) * 5);
    KinfitEvalBiExponentialCurve(&record, 0, response.data(), nullptr, rows.data());
    // Fields of a packed record are read and written by value, never
    // through a member pointer.
    auto set = [](FittingBiExponentialModelParameters &r, int j, double v) {
        // The cases are the column numbers of the derivative row, so j selects the same parameter
        // here and in rows.
        switch (j) {
            case kK1:
                r.K1 = v;
                break;
            case kK2:
                r.K2 = v;
                break;
            case kFirstPercent:
                r.FirstPercent = v;
                break;
            case kPlateauResponse:
                r.PlateauResponse = v;
                break;
            default:
                r.StartResponse = v;
                break;
        }
    };
    // Must be listed in the order of the column numbers that set switches on, as j indexes both.
    const double values[5] = {record.K1, record.K2, record.FirstPercent, record.PlateauResponse,
                              record.StartResponse};
    for (int j = 0; j < 5; ++j) {
        const double value = values[j];
        // The step scales with the parameter, 1.18e-4 for a plateau of 118 and 5.5e-9 for a K2 of
        // 0.0055. A parameter of 0 would give a step of 0 and a division by zero below, so the
        // values in Make must be non-zero.
        const double h = 1e-6 * std::fabs(value);
        std::vector<double> up(response.size()), down(response.size());
        // A fresh copy for each parameter keeps the others at their original values. The second
        // set overwrites the raised value with the lowered one.
        FittingBiExponentialModelParameters shifted = record;
        set(shifted, j, value + h);
        KinfitEvalBiExponentialCurve(&shifted, 0, up.data(), nullptr, nullptr);
        set(shifted, j, value - h);
        KinfitEvalBiExponentialCurve(&shifted, 0, down.data(), nullptr, nullptr);
        for (std::size_t i = 0; i < response.size(); ++i) {
            // The window depends on the times alone, so up and down are NaN at the same points as
            // the response.
            if (std::isnan(response[i])) continue;
            const double numeric = (up[i] - down[i]) / (2.0 * h);
            EXPECT_TRUE(test::IsClose(numeric, rows[i * 5 + static_cast<std::size_t>(j)], 1e-5))
                << "parameter " << j << " point " << i;
        }
    }
}

}  // namespace
}  // namespace kinfit
