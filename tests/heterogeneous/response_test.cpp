// The two-component response, its derivatives, the sum of squares and the
// normal equations.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "heterogeneous/heterogenous_analyte_fitting.h"
#include "heterogeneous/synthetic.h"
#include "support/test_support.h"

namespace kinfit::test {
namespace {

using Model = HeterogenousAnalyteFitting;
using Params = HeterogenousFittingModelParameters;

constexpr double kAssociationStart = 100.0;
constexpr double kDissociationStart = 400.0;

// A record with two components of clearly different kinetics.
Params MakeRecord() {
    Params record{};
    record.AssociationStart = kAssociationStart;
    record.DissociationStart = kDissociationStart;
    record.Ka1 = 2.0e5;
    record.Kd1 = 4.0e-3;
    record.Ka2 = 3.0e4;
    record.Kd2 = 7.0e-4;
    record.Rmax = 120.0;
    record.RmaxGlobal = 1;
    record.Fraction = 0.35;
    return record;
}

FittingCurveModel MakeCurve(double concentration, double shift, double bulk) {
    FittingCurveModel curve{};
    curve.Concentration = concentration;
    curve.Shift = shift;
    curve.Bulk = bulk;
    curve.Rmax = 90.0;
    return curve;
}

double Response(const Params &record, const FittingCurveModel &curve, double t, double level,
                double rm) {
    double row[Model::kRowSize];
    return Model::ModelResponse(record, curve, t, level, rm, row);
}

// The response with row entry `entry` (a parameter, the capacity or the
// bulk) set to `value`.
double ResponseWith(Params record, FittingCurveModel curve, double t, double level, double rm,
                    std::size_t entry, double value) {
    switch (entry) {
        case Model::kKa1:
            record.Ka1 = value;
            break;
        case Model::kKd1:
            record.Kd1 = value;
            break;
        case Model::kKa2:
            record.Ka2 = value;
            break;
        case Model::kKd2:
            record.Kd2 = value;
            break;
        case Model::kRmax:
            rm = value;
            break;
        default:
            curve.Bulk = value;
            break;
    }
    return Response(record, curve, t, level, rm);
}

double EntryValue(const Params &record, const FittingCurveModel &curve, double rm,
                  std::size_t entry) {
    const double values[] = {record.Ka1, record.Kd1, record.Ka2, record.Kd2, rm, curve.Bulk};
    return values[entry];
}

struct Difference {
    double slope;     // central difference quotient
    double rounding;  // bound of its rounding error
};

// Central difference in one row entry, stepped by 1e-4 of its value.
Difference CentralDifference(const Params &record, const FittingCurveModel &curve, double t,
                             double level, double rm, std::size_t entry) {
    const double x = EntryValue(record, curve, rm, entry);
    const double h = 1e-4 * std::fabs(x);
    const double up = x + h;
    const double down = x - h;
    const double plus = ResponseWith(record, curve, t, level, rm, entry, up);
    const double minus = ResponseWith(record, curve, t, level, rm, entry, down);
    const double size = std::fmax(std::fabs(plus), std::fabs(minus));
    return {(plus - minus) / (up - down), 8.0 * 2.2e-16 * size / (up - down)};
}

struct PhaseCase {
    const char *name;
    double t;
};

// Inside both phases and on both sides of each boundary. The curve's
// association starts at 100 + 7.5.
const PhaseCase kPhaseCases[] = {
    {"at the association start", 107.5},
    {"just after the association start", 107.5 + 1e-3},
    {"early association", 140.0},
    {"late association", 390.0},
    {"at the dissociation start", kDissociationStart},
    {"just after the dissociation start", kDissociationStart + 1e-3},
    {"late dissociation", 900.0},
};

TEST(HeterogeneousResponse, DerivativesMatchCentralDifferences) {
    const Params record = MakeRecord();
    const FittingCurveModel curve = MakeCurve(5.0e-8, 7.5, 3.0);
    const double level = 62.0;
    const double rm = 120.0;
    const char *names[] = {"Ka1", "Kd1", "Ka2", "Kd2", "Rmax", "Bulk"};
    for (const PhaseCase &phase : kPhaseCases) {
        double row[Model::kRowSize];
        Model::ModelResponse(record, curve, phase.t, level, rm, row);
        for (std::size_t j = 0; j < Model::kRowSize; ++j) {
            SCOPED_TRACE(std::string(phase.name) + ", d/d" + names[j]);
            // Truncation is of order (1e-4)² relative; the cancellation in
            // the difference adds the rounding bound.
            const Difference numeric = CentralDifference(record, curve, phase.t, level, rm, j);
            EXPECT_LE(std::fabs(row[j] - numeric.slope),
                      1e-6 * std::fabs(row[j]) + numeric.rounding)
                << "analytic: " << row[j] << " numeric: " << numeric.slope;
        }
    }
}

TEST(HeterogeneousResponse, PhasesFollowTheClosedForms) {
    const Params record = MakeRecord();
    const FittingCurveModel curve = MakeCurve(5.0e-8, 7.5, 3.0);
    const double level = 62.0;
    const TwoComponentTruth truth{record.Ka1,      record.Kd1,        record.Ka2,        record.Kd2,
                                  record.Fraction, kAssociationStart, kDissociationStart};
    const TwoComponentCurve shape{curve.Concentration, record.Rmax, curve.Bulk, curve.Shift};
    for (const PhaseCase &phase : kPhaseCases) {
        SCOPED_TRACE(phase.name);
        // The dissociation start itself still belongs to the association;
        // afterwards the decay runs from level − Bulk towards 0.
        const double expected = phase.t <= kDissociationStart
                                    ? AssociationResponse(truth, shape, phase.t)
                                    : DissociationResponse(truth, shape, level, phase.t);
        EXPECT_TRUE(IsClose(expected, Response(record, curve, phase.t, level, record.Rmax), 1e-12));
    }
    // At the curve's association start only the bulk offset is left.
    double row[Model::kRowSize];
    EXPECT_EQ(Model::ModelResponse(record, curve, 107.5, level, record.Rmax, row), 3.0);
    for (std::size_t j = 0; j < Model::kBulk; ++j) EXPECT_EQ(row[j], 0.0) << "entry " << j;
    EXPECT_EQ(row[Model::kBulk], 1.0);
    // The dissociation does not depend on Ka1, Ka2 or Rmax.
    Model::ModelResponse(record, curve, 500.0, level, record.Rmax, row);
    EXPECT_EQ(row[Model::kKa1], 0.0);
    EXPECT_EQ(row[Model::kKa2], 0.0);
    EXPECT_EQ(row[Model::kRmax], 0.0);
}

// Three curves with their own shifts, bulks, capacities and levels, sampled
// on both sides of each association start and across the dissociation start.
class HeterogeneousNormalEquations : public ::testing::Test {
protected:
    void SetUp() override {
        record_ = MakeRecord();
        const double shifts[] = {0.0, 12.0, -4.0};
        const double concentrations[] = {1.0e-8, 4.0e-8, 1.6e-7};
        for (int i = 0; i < 3; ++i) {
            FittingCurveModel &curve = curves_.Add(
                Times(60.0, 800.0, 75 + 10 * i), [](double t) { return 0.05 * t - 2.0; },
                concentrations[i]);
            curve.Shift = shifts[i];
            curve.Bulk = 1.5 * i - 1.0;
            curve.Rmax = 70.0 + 15.0 * i;
            levels_.push_back(40.0 + 5.0 * i);
        }
        curves_.Attach(record_, kAssociationStart, kDissociationStart);
    }

    std::size_t Size() const { return 5 + static_cast<std::size_t>(record_.CurveCount); }

    // The general contract: full Jacobian rows over all n positions, every
    // product added into every entry.
    void Reference(Matrix &alpha, Vector &beta) const {
        const std::size_t n = Size();
        alpha.assign(n, Vector(n, 0.0));
        beta.assign(n, 0.0);
        for (int32_t i = 0; i < record_.CurveCount; ++i) {
            const FittingCurveModel &curve = record_.Curves[i];
            const double t0 = record_.AssociationStart + curve.Shift;
            const double rm = record_.RmaxGlobal != 0 ? record_.Rmax : curve.Rmax;
            const double level = levels_[static_cast<std::size_t>(i)];
            for (int32_t p = 0; p < curve.PointCount; ++p) {
                const double t = static_cast<double>(curve.Points[p].Time);
                if (t < t0) continue;
                double row[Model::kRowSize];
                const double r = static_cast<double>(curve.Points[p].Response) -
                                 Model::ModelResponse(record_, curve, t, level, rm, row);
                Vector d(n, 0.0);
                for (std::size_t a = 0; a < 5; ++a) d[a] = row[a];
                d[5 + static_cast<std::size_t>(i)] = row[Model::kBulk];
                for (std::size_t j = 0; j < n; ++j) {
                    beta[j] += r * d[j];
                    for (std::size_t k = 0; k < n; ++k) alpha[j][k] += d[j] * d[k];
                }
            }
        }
    }

    Params record_{};
    CurveSet curves_;
    std::vector<double> levels_;
    Model model_;
};

TEST_F(HeterogeneousNormalEquations, EqualTheFullAccumulationBitForBit) {
    // Every entry receives the same products in the same order as in the
    // full accumulation (the others only add exact zeros), so the two agree
    // exactly, with shared and with per-curve capacities.
    for (uint8_t global : {uint8_t{1}, uint8_t{0}}) {
        SCOPED_TRACE(global ? "shared Rmax" : "per-curve Rmax");
        record_.RmaxGlobal = global;
        Matrix expectedAlpha;
        Vector expectedBeta;
        Reference(expectedAlpha, expectedBeta);
        const std::size_t n = Size();
        Matrix alpha(n, Vector(n, 0.0));
        Vector beta(n, 0.0);
        model_.BuildNormalEquations(record_, levels_.data(), alpha, beta);
        for (std::size_t j = 0; j < n; ++j) {
            EXPECT_TRUE(SameBits(expectedBeta[j], beta[j])) << "beta " << j;
            for (std::size_t k = 0; k < n; ++k)
                EXPECT_TRUE(SameBits(expectedAlpha[j][k], alpha[j][k]))
                    << "alpha " << j << "," << k << " expected: " << expectedAlpha[j][k]
                    << " actual: " << alpha[j][k];
        }
        // Bulk values of different curves are uncoupled.
        EXPECT_EQ(alpha[5][6], 0.0);
        EXPECT_EQ(alpha[7][5], 0.0);
    }
}

TEST_F(HeterogeneousNormalEquations, CapacityFollowsTheFlag) {
    const double sum = model_.SumOfSquares(record_, levels_.data());
    Params changed = record_;
    changed.Rmax = 200.0;
    EXPECT_NE(model_.SumOfSquares(changed, levels_.data()), sum);

    // With per-curve capacities the shared value plays no part.
    record_.RmaxGlobal = 0;
    const double perCurve = model_.SumOfSquares(record_, levels_.data());
    changed = record_;
    changed.Rmax = 200.0;
    EXPECT_EQ(model_.SumOfSquares(changed, levels_.data()), perCurve);
    curves_[1].Rmax = 10.0;
    EXPECT_NE(model_.SumOfSquares(record_, levels_.data()), perCurve);
}

TEST_F(HeterogeneousNormalEquations, FractionOneLeavesOnlyTheFirstComponent) {
    record_.Fraction = 1.0;
    const std::size_t n = Size();
    Matrix alpha(n, Vector(n, 0.0));
    Vector beta(n, 0.0);
    model_.BuildNormalEquations(record_, levels_.data(), alpha, beta);
    for (std::size_t j : {std::size_t{Model::kKa2}, std::size_t{Model::kKd2}}) {
        EXPECT_EQ(beta[j], 0.0) << "beta " << j;
        for (std::size_t k = 0; k < n; ++k) {
            EXPECT_EQ(alpha[j][k], 0.0) << "alpha " << j << "," << k;
            EXPECT_EQ(alpha[k][j], 0.0) << "alpha " << k << "," << j;
        }
    }
    EXPECT_NE(alpha[Model::kKa1][Model::kKa1], 0.0);
    EXPECT_NE(alpha[Model::kKd1][Model::kKd1], 0.0);

    // The second component's constants have no influence on the sum.
    const double sum = model_.SumOfSquares(record_, levels_.data());
    Params other = record_;
    other.Ka2 = 9.0e6;
    other.Kd2 = 0.05;
    EXPECT_TRUE(SameBits(sum, model_.SumOfSquares(other, levels_.data())));

    // And the response is the single-component closed form.
    const FittingCurveModel &curve = record_.Curves[0];
    const TwoComponentTruth single{record_.Ka1,       record_.Kd1,       1.0, 1.0, 1.0,
                                   kAssociationStart, kDissociationStart};
    const TwoComponentCurve shape{curve.Concentration, record_.Rmax, curve.Bulk, 0.0};
    EXPECT_TRUE(IsClose(AssociationResponse(single, shape, 250.0),
                        Response(record_, curve, 250.0, levels_[0], record_.Rmax), 1e-12));
    EXPECT_TRUE(IsClose(DissociationResponse(single, shape, levels_[0], 600.0),
                        Response(record_, curve, 600.0, levels_[0], record_.Rmax), 1e-12));
}

TEST(HeterogeneousPoints, AssociationStartCountsDifferentlyInSumAndEquations) {
    // Up to and including the association start the sum counts the whole
    // response as residual; the normal equations skip the points before it
    // and take the one at it at the bulk level with the row (0, …, 0, 1).
    CurveSet curves;
    curves.AddPoints({{90.0f, 2.0f}, {100.0f, 3.0f}}, 1e-8);
    curves[0].Bulk = 0.5;
    Params record = MakeRecord();
    curves.Attach(record, kAssociationStart, kDissociationStart);
    const double level = 10.0;
    Model model;

    EXPECT_EQ(model.SumOfSquares(record, &level), 2.0 * 2.0 + 3.0 * 3.0);

    Matrix alpha(6, Vector(6, 0.0));
    Vector beta(6, 0.0);
    model.BuildNormalEquations(record, &level, alpha, beta);
    for (std::size_t j = 0; j < 6; ++j) {
        EXPECT_EQ(beta[j], j == 5 ? 3.0 - 0.5 : 0.0) << "beta " << j;
        for (std::size_t k = 0; k < 6; ++k)
            EXPECT_EQ(alpha[j][k], j == 5 && k == 5 ? 1.0 : 0.0) << "alpha " << j << "," << k;
    }
}

TEST(HeterogeneousPoints, SumOfSquaresAddsCurveByCurve) {
    CurveSet curves;
    curves.AddPoints({{50.0f, 1.0f}, {150.0f, 4.0f}, {450.0f, 2.0f}}, 2e-8);
    curves.AddPoints({{120.0f, 5.0f}, {401.0f, 1.0f}}, 6e-8);
    Params record = MakeRecord();
    curves.Attach(record, kAssociationStart, kDissociationStart);
    const double levels[] = {20.0, 30.0};
    double first = 0.0;
    for (const CurvePoint &p : curves.Points(0)) {
        const double t = static_cast<double>(p.Time);
        const double model =
            t <= kAssociationStart ? 0.0 : Response(record, curves[0], t, 20.0, 120.0);
        first +=
            (static_cast<double>(p.Response) - model) * (static_cast<double>(p.Response) - model);
    }
    double second = 0.0;
    for (const CurvePoint &p : curves.Points(1)) {
        const double r = static_cast<double>(p.Response) -
                         Response(record, curves[1], static_cast<double>(p.Time), 30.0, 120.0);
        second += r * r;
    }
    Model model;
    EXPECT_TRUE(SameBits(first + second, model.SumOfSquares(record, levels)));

    record.CurveCount = 0;
    EXPECT_EQ(model.SumOfSquares(record, levels), 0.0);
}

}  // namespace
}  // namespace kinfit::test
