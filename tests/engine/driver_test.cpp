// The Levenberg–Marquardt driver against a probe model that records every
// hook call and lets each test script the sums of squares, and so the
// accept/reject decisions. Its normal equations are diagonal, so each
// increment component is rhs / (damped diagonal) and reveals the damping λ
// exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/fitting_base.h"
#include "support/test_support.h"

namespace kinfit {
namespace {

using test::Bytes;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

#pragma pack(push, 1)
// A parameter record with the common head, two global parameters and, as the
// one local parameter of each curve, the curve's Bulk.
struct ProbeRecord {
    int32_t CurveCount;
    FittingCurveModel *Curves;
    double AssociationStart;
    double DissociationStart;
    double Global[2];
    uint8_t GlobalFixed[2];
    double Error;
};
#pragma pack(pop)

struct ProbeProgress {
    int32_t SnapshotCount;
};

// What a test decides about the probe's behaviour.
struct Script {
    double initialDamping = 0.001;
    // Diagonal of alpha and the entries of beta, over the full positions.
    std::vector<double> diagonal = {0.0, 0.0};
    std::vector<double> rhs = {1.0, 1.0};
    // Results of SumOfSquares in call order (the first is the record's
    // starting sum); the last one repeats.
    std::vector<double> sums = {1.0};
};

class ProbeModel final : public FittingBase<ProbeRecord, ProbeProgress> {
public:
    using Params = ProbeRecord;

    Script script;
    // The caller's records, to tell them from the driver's copies.
    const ProbeRecord *host = nullptr;
    const ProbeProgress *hostProgress = nullptr;

    std::vector<std::string> calls;
    // Per trial (= iteration): the increment handed to ApplyIncrement.
    std::vector<std::vector<double>> increments;
    // Iterations that built the normal equations, and that reported.
    std::vector<int> built;
    std::vector<int> reported;
    // Levels as seen by every SumOfSquares call.
    std::vector<std::vector<double>> levelsSeen;
    // Trial and current value of Global[0] at each snapshot.
    std::vector<std::pair<double, double>> snapshots;

    double InitialDamping() override {
        calls.push_back("InitialDamping");
        return script.initialDamping;
    }
    int32_t GlobalParameterCount() override {
        calls.push_back("Global");
        return 2;
    }
    int32_t LocalParameterCount() override {
        calls.push_back("Local");
        return 1;
    }
    Params CopyModel(Params source) override {
        calls.push_back("Copy");
        ++trials_;
        return CopyRecordWithCurves(source);
    }
    void ReduceSystem(Params record, const Matrix &alpha, const Vector &beta, Matrix &A,
                      Vector &b) override {
        calls.push_back("Reduce");
        EXPECT_EQ(Bytes(*host), Bytes(record)) << "ReduceSystem gets a byte copy of the record";
        const std::vector<std::size_t> free = FreePositions(record);
        A.assign(free.size(), Vector(free.size()));
        b.assign(free.size(), 0.0);
        for (std::size_t i = 0; i < free.size(); ++i) {
            b[i] = beta[free[i]];
            for (std::size_t j = 0; j < free.size(); ++j) A[i][j] = alpha[free[i]][free[j]];
        }
    }
    void PrepareInitialValues(Params &record) override {
        calls.push_back("Prepare:" + Which(record));
    }
    void EnforceConstraints(Params &record) override {
        calls.push_back("Enforce:" + Which(record));
    }
    void AdjustLocalParameters(Params &) override { calls.push_back("Adjust"); }
    void ReportProgress(ProbeProgress &progress, const Params &current,
                        const Params &trial) override {
        calls.push_back("Report");
        EXPECT_EQ(hostProgress, &progress);
        EXPECT_EQ(host, &current);
        reported.push_back(trials_ - 1);
        snapshots.emplace_back(double{trial.Global[0]}, double{current.Global[0]});
        ++progress.SnapshotCount;
    }
    void ComputeStandardErrors(Params &record, const double *) override {
        calls.push_back("Errors:" + Which(record));
        record.Error = 1.0;
    }
    void ApplyIncrement(Params &record, const double *increment) override {
        calls.push_back("Apply:" + Which(record));
        const std::vector<std::size_t> free = FreePositions(record);
        if (&record != host) increments.emplace_back(increment, increment + free.size());
        for (std::size_t i = 0; i < free.size(); ++i) {
            if (free[i] < 2)
                record.Global[free[i]] += increment[i];
            else
                record.Curves[free[i] - 2].Bulk += increment[i];
        }
    }
    void BuildNormalEquations(const Params &record, const double *, Matrix &alpha,
                              Vector &beta) override {
        calls.push_back("Build");
        built.push_back(trials_);
        const std::size_t n = 2 + static_cast<std::size_t>(record.CurveCount);
        EXPECT_EQ(n, alpha.size());
        EXPECT_EQ(n, beta.size());
        for (std::size_t i = 0; i < alpha.size(); ++i) {
            EXPECT_EQ(n, alpha[i].size());
            for (double v : alpha[i]) EXPECT_EQ(0.0, v) << "alpha arrives zero";
            EXPECT_EQ(0.0, beta[i]) << "beta arrives zero";
            alpha[i][i] = script.diagonal.at(i);
            beta[i] = script.rhs.at(i);
        }
    }
    double SumOfSquares(const Params &record, const double *levels) override {
        calls.push_back("Sum:" + Which(record));
        levelsSeen.emplace_back(levels, levels + record.CurveCount);
        const std::size_t call = sumCalls_++;
        return call < script.sums.size() ? script.sums[call] : script.sums.back();
    }

    int Iterations() const { return trials_; }

private:
    std::string Which(const Params &record) const { return &record == host ? "record" : "trial"; }

    static std::vector<std::size_t> FreePositions(const Params &record) {
        std::vector<std::size_t> free;
        for (std::size_t k = 0; k < 2; ++k)
            if (record.GlobalFixed[k] == 0) free.push_back(k);
        for (int32_t c = 0; c < record.CurveCount; ++c)
            if (record.Curves[c].BulkFixed == 0) free.push_back(2 + static_cast<std::size_t>(c));
        return free;
    }

    int trials_ = 0;
    std::size_t sumCalls_ = 0;
};

class DriverTest : public ::testing::Test {
protected:
    DriverTest() {
        // Flat curves: their dissociation-start levels are their responses.
        curves_.Add(test::Times(0.0, 20.0, 21), [](double) { return 2.5; });
        curves_.Add(test::Times(0.0, 20.0, 21), [](double) { return 7.0; });
        curves_[0].Bulk = 0.5;
        curves_[1].Bulk = -0.5;
        record_.Global[0] = 1.0;
        record_.Global[1] = 2.0;
        UseCurves(0);
    }

    // Keeps the first `count` curves in the record.
    void UseCurves(int32_t count) {
        record_.CurveCount = count;
        record_.Curves = count == 0 ? nullptr : curves_.Curves();
        record_.AssociationStart = 0.0;
        record_.DissociationStart = 10.0;
    }
    // Sets the fixed flags of the two global parameters.
    void FixGlobals(uint8_t first, uint8_t second) {
        record_.GlobalFixed[0] = first;
        record_.GlobalFixed[1] = second;
    }

    // A fresh probe and progress record for the next case of a table.
    void Reset() {
        model_ = std::make_unique<ProbeModel>();
        progress_ = {};
    }

    void Fit(double tolerance, int32_t maxIterations) {
        model_->host = &record_;
        model_->hostProgress = &progress_;
        model_->Fit(record_, tolerance, maxIterations, progress_);
    }

    // The sums of a run whose steps are all accepted: the starting sum and
    // `count` ever smaller trial sums.
    static std::vector<double> FallingSums(int count) {
        std::vector<double> sums;
        for (int i = 0; i <= count; ++i) sums.push_back(1000.0 - i);
        return sums;
    }

    int Count(const std::string &call) const {
        int n = 0;
        for (const std::string &c : model_->calls) n += c == call;
        return n;
    }

    // The standard errors are computed exactly once, last.
    void ExpectErrorsOnceAtTheEnd() const {
        EXPECT_EQ(1, Count("Errors:record"));
        ASSERT_FALSE(model_->calls.empty());
        EXPECT_EQ("Errors:record", model_->calls.back());
        EXPECT_EQ(0, Count("Adjust"));
    }

    test::CurveSet curves_;
    ProbeRecord record_{};
    ProbeProgress progress_{};
    std::unique_ptr<ProbeModel> model_ = std::make_unique<ProbeModel>();
};

// ---------------------------------------------------------------------------
// Calling sequence

TEST_F(DriverTest, WithoutIterationsOnlyPreparesAndComputesErrors) {
    UseCurves(2);
    for (const int32_t limit : {0, -1, std::numeric_limits<int32_t>::min()}) {
        model_->calls.clear();
        const ProbeRecord before = record_;
        Fit(1e-6, limit);
        const std::vector<std::string> expected = {"Prepare:record", "InitialDamping", "Sum:record",
                                                   "Errors:record"};
        EXPECT_EQ(expected, model_->calls) << "limit " << limit;
        EXPECT_EQ(0, progress_.SnapshotCount);
        EXPECT_EQ(double{before.Global[0]}, double{record_.Global[0]});
        EXPECT_EQ(double{before.Global[1]}, double{record_.Global[1]});
    }
    // One level per curve, in curve order.
    ASSERT_EQ(3u, model_->levelsSeen.size());
    for (const std::vector<double> &levels : model_->levelsSeen)
        EXPECT_EQ((std::vector<double>{2.5, 7.0}), levels);
}

TEST_F(DriverTest, OneAcceptedIteration) {
    UseCurves(2);
    model_->script.diagonal = {0.0, 0.0, 0.0, 0.0};
    model_->script.rhs = {0.001, 0.002, 0.003, 0.004};
    model_->script.sums = {10.0, 9.0};
    Fit(0.0, 1);
    const std::vector<std::string> expected = {
        "Prepare:record", "InitialDamping", "Sum:record",   "Global",         "Local",
        "Build",          "Reduce",         "Copy",         "Apply:trial",    "Enforce:trial",
        "Sum:trial",      "Report",         "Apply:record", "Enforce:record", "Errors:record"};
    EXPECT_EQ(expected, model_->calls);

    // λ = 0.001 replaces the zero diagonal: δ = rhs / 0.001.
    const std::vector<double> delta = {0.001 / 0.001, 0.002 / 0.001, 0.003 / 0.001, 0.004 / 0.001};
    ASSERT_EQ(1u, model_->increments.size());
    EXPECT_EQ(delta, model_->increments[0]);
    // The same increment went into the record; the snapshot shows the trial
    // beside the record's value before the decision.
    EXPECT_EQ(1.0 + delta[0], double{record_.Global[0]});
    EXPECT_EQ(2.0 + delta[1], double{record_.Global[1]});
    EXPECT_EQ(0.5 + delta[2], double{curves_[0].Bulk});
    EXPECT_EQ(-0.5 + delta[3], double{curves_[1].Bulk});
    ASSERT_EQ(1u, model_->snapshots.size());
    EXPECT_EQ(1.0 + delta[0], model_->snapshots[0].first);
    EXPECT_EQ(1.0, model_->snapshots[0].second);
    EXPECT_EQ(1, progress_.SnapshotCount);
}

TEST_F(DriverTest, OneRejectedIterationLeavesTheRecord) {
    UseCurves(2);
    model_->script.diagonal = {1.0, 1.0, 1.0, 1.0};
    model_->script.rhs = {1.0, 1.0, 1.0, 1.0};
    model_->script.sums = {10.0, 11.0};
    ProbeRecord before = record_;
    const std::vector<unsigned char> curvesBefore = Bytes(curves_[0]);
    Fit(0.0, 1);
    const std::vector<std::string> expected = {
        "Prepare:record", "InitialDamping", "Sum:record",   "Global",      "Local",
        "Build",          "Reduce",         "Copy",         "Apply:trial", "Enforce:trial",
        "Sum:trial",      "Report",         "Errors:record"};
    EXPECT_EQ(expected, model_->calls);
    before.Error = 1.0;
    EXPECT_EQ(Bytes(before), Bytes(record_));
    // The trial moved a Bulk of its own copy of the curves only.
    EXPECT_EQ(curvesBefore, Bytes(curves_[0]));
    EXPECT_EQ(1, progress_.SnapshotCount);
}

// ---------------------------------------------------------------------------
// Normal equations, damping and λ

TEST_F(DriverTest, RebuildsOnlyAfterAcceptedStepsAndRedampsTheSavedSystem) {
    model_->script.diagonal = {2.0, 0.0};
    model_->script.rhs = {1.0, 1.0};
    // Accept, reject (equal), reject, accept, reject.
    model_->script.sums = {10.0, 9.0, 9.0, 9.5, 8.0, 8.0};
    Fit(0.0, 5);
    EXPECT_EQ((std::vector<int>{0, 1, 4}), model_->built);
    EXPECT_EQ(3, Count("Reduce"));
    EXPECT_EQ(3, Count("Global"));

    // λ of iterations 0 … 4; the damped diagonal is 2·λ + 2 and, for the
    // zero entry, λ itself, applied to the undamped system every time.
    const double lambda[] = {0.001, 0.0001, 0.001, 0.01, 0.001};
    ASSERT_EQ(5u, model_->increments.size());
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(1.0 / (2.0 * lambda[k] + 2.0), model_->increments[k][0]) << "iteration " << k;
        EXPECT_EQ(1.0 / lambda[k], model_->increments[k][1]) << "iteration " << k;
    }
    EXPECT_EQ(1.0 / 2.002, model_->increments[0][0]);
    ExpectErrorsOnceAtTheEnd();
}

TEST(DampDiagonal, ScalesTheDiagonalByOnePlusLambdaAndReplacesZeros) {
    Matrix A = {
        {2.0, 5.0, 6.0, 7.0}, {5.0, 0.0, 8.0, 9.0}, {6.0, 8.0, -0.0, 1.0}, {7.0, 9.0, 1.0, kNaN}};
    const Matrix before = A;
    DampDiagonal(A, 0.001);
    EXPECT_EQ(2.002, A[0][0]);
    EXPECT_EQ(2.0 * 0.001 + 2.0, A[0][0]);
    EXPECT_EQ(0.001, A[1][1]);
    EXPECT_EQ(0.001, A[2][2]) << "a negative zero is zero";
    EXPECT_TRUE(std::isnan(A[3][3])) << "a NaN is not zero";
    for (std::size_t i = 0; i < 4; ++i)
        for (std::size_t j = 0; j < 4; ++j)
            if (i != j) {
                EXPECT_EQ(before[i][j], A[i][j]);
            }
    // Product first, then the sum: d·λ + d, not d·(1 + λ).
    Matrix B = {{3.0}};
    DampDiagonal(B, 0.1);
    EXPECT_EQ(3.0 * 0.1 + 3.0, B[0][0]);
    EXPECT_NE(3.0 * (1.0 + 0.1), B[0][0]);
}

// One free parameter with a zero diagonal: δ = 1/λ in every iteration.
class DampingTest : public DriverTest {
protected:
    DampingTest() { FixGlobals(0, 1); }

    void ExpectDampingSequence(const std::vector<double> &lambdas) const {
        ASSERT_EQ(lambdas.size(), model_->increments.size());
        for (std::size_t k = 0; k < lambdas.size(); ++k) {
            ASSERT_EQ(1u, model_->increments[k].size());
            EXPECT_EQ(1.0 / lambdas[k], model_->increments[k][0])
                << "iteration " << k << ": expected λ " << lambdas[k] << ", got "
                << 1.0 / model_->increments[k][0];
        }
    }
};

TEST_F(DampingTest, AcceptedStepsLowerLambdaTenfoldDownToTheFloor) {
    model_->script.sums = FallingSums(9);
    Fit(0.0, 9);
    // Repeated division carries the rounding of 0.001 / 10 / 10 …
    ExpectDampingSequence({0.001, 1e-4, 1e-5, 1.0000000000000002e-06, 1.0000000000000002e-07,
                           1.0000000000000002e-08, 1e-8, 1e-8, 1e-8});
    ExpectErrorsOnceAtTheEnd();
}

TEST_F(DampingTest, TheFloorAndCeilingClampValuesBetweenPowersOfTen) {
    model_->script.initialDamping = 3e-8;
    model_->script.sums = FallingSums(3);
    Fit(0.0, 3);
    ExpectDampingSequence({3e-8, 1e-8, 1e-8});
}

TEST_F(DampingTest, RejectionsRaiseLambdaToTheCeilingAndTheNextOneEnds) {
    struct Case {
        double initial;
        std::vector<double> lambdas;
    };
    const Case cases[] = {
        // Ten rejections reach 1e7; the eleventh, at 1e7, ends the fit.
        {0.001, {0.001, 0.01, 0.1, 1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7}},
        // From the bi-exponential model's start the tenth ends it.
        {0.01, {0.01, 0.1, 1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7}},
        {5e6, {5e6, 1e7}},
        {1e7, {1e7}},
        {2e7, {2e7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.initial);
        Reset();
        model_->script.initialDamping = c.initial;
        model_->script.sums = {5.0};  // every trial equals the record
        Fit(1e300, 100);
        ExpectDampingSequence(c.lambdas);
        EXPECT_EQ(static_cast<int>(c.lambdas.size()), model_->Iterations());
        EXPECT_EQ(0, Count("Apply:record"));
        EXPECT_EQ(1, Count("Build")) << "rejections reuse the saved system";
        ExpectErrorsOnceAtTheEnd();
    }
}

// ---------------------------------------------------------------------------
// Acceptance and convergence

TEST_F(DampingTest, AStepIsAcceptedOnlyWhenTheSumFallsStrictly) {
    struct Case {
        double start;
        double trial;
        bool accepted;
    };
    const Case cases[] = {
        {10.0, 9.0, true},   {10.0, 10.0, false}, {10.0, 11.0, false},
        {10.0, kNaN, false}, {kNaN, 9.0, false},  {kNaN, kNaN, false},
        {kInf, 1e300, true}, {kInf, kInf, false}, {0.0, -0.0, false},
    };
    for (const Case &c : cases) {
        Reset();
        record_.Global[0] = 1.0;
        model_->script.sums = {c.start, c.trial};
        Fit(0.0, 1);
        EXPECT_EQ(c.accepted ? 1 : 0, Count("Apply:record"))
            << "record sum " << c.start << ", trial sum " << c.trial;
        EXPECT_EQ(c.accepted ? 1.0 + 1.0 / 0.001 : 1.0, double{record_.Global[0]});
    }
}

TEST_F(DampingTest, AnAcceptedNanIncrementNeverConverges) {
    // A NaN on the diagonal is not replaced by λ; the increment is NaN, and
    // so is its norm, which no tolerance exceeds.
    model_->script.diagonal = {kNaN, 0.0};
    model_->script.sums = FallingSums(3);
    Fit(1e300, 3);
    ASSERT_EQ(3u, model_->increments.size());
    for (const std::vector<double> &increment : model_->increments)
        EXPECT_TRUE(std::isnan(increment[0]));
    EXPECT_EQ(3, Count("Apply:record"));
}

TEST_F(DriverTest, ConvergesOnlyWhenTheToleranceExceedsTheIncrementNorm) {
    // Two free parameters, zero diagonal and λ = 1 at the start: δ = rhs.
    struct Case {
        std::vector<double> rhs;
        double tolerance;
        int iterations;
    };
    const double aboveFive = std::nextafter(5.0, kInf);
    const Case cases[] = {
        {{3.0, 4.0}, 5.0, 4},        // ‖δ‖ = 5 = tolerance: not converged
        {{3.0, 4.0}, aboveFive, 1},  // just above: converged after the first step
        {{0.0, 0.0}, 0.0, 4},        // a tolerance of 0 never converges, even for δ = 0
        {{0.0, 0.0}, -1.0, 4},      {{0.0, 0.0}, kNaN, 4}, {{0.0, 0.0}, 1e-300, 1},
    };
    for (const Case &c : cases) {
        Reset();
        model_->script.initialDamping = 1.0;
        model_->script.rhs = c.rhs;
        model_->script.sums = FallingSums(4);
        Fit(c.tolerance, 4);
        EXPECT_EQ(c.iterations, model_->Iterations())
            << "tolerance " << c.tolerance << ", rhs " << c.rhs[0] << ", " << c.rhs[1];
        EXPECT_EQ(c.iterations, Count("Apply:record"));
        ExpectErrorsOnceAtTheEnd();
    }
}

TEST_F(DriverTest, ARejectedStepNeverConverges) {
    model_->script.sums = {10.0};
    Fit(1e300, 3);
    EXPECT_EQ(3, model_->Iterations());
}

// ---------------------------------------------------------------------------
// Snapshots

TEST_F(DriverTest, SnapshotsInEveryFifthIterationFromTheFirst) {
    struct Case {
        int32_t limit;
        double tolerance;
        std::vector<double> sums;
        std::vector<int> reported;
    };
    const std::vector<double> rejectAll = {10.0};
    const Case cases[] = {
        {12, 0.0, rejectAll, {0, 5, 10}},
        {5, 0.0, rejectAll, {0}},
        {6, 0.0, rejectAll, {0, 5}},
        {11, 0.0, rejectAll, {0, 5, 10}},
        // Converged in iteration 3 (three rejections, then a step): one snapshot.
        {20, 1e300, {10.0, 10.0, 10.0, 10.0, 9.0}, {0}},
        // Converged in iteration 5: two.
        {20, 1e300, {10.0, 10.0, 10.0, 10.0, 10.0, 10.0, 9.0}, {0, 5}},
    };
    for (const Case &c : cases) {
        Reset();
        model_->script.initialDamping = 1e-8;  // no damping limit within 15 rejections
        model_->script.sums = c.sums;
        Fit(c.tolerance, c.limit);
        EXPECT_EQ(c.reported, model_->reported) << "limit " << c.limit;
        EXPECT_EQ(static_cast<int32_t>(c.reported.size()), progress_.SnapshotCount);
    }
}

// ---------------------------------------------------------------------------
// No free parameter

TEST_F(DriverTest, WithoutFreeParametersTrialsUseAnEmptyIncrement) {
    UseCurves(1);
    FixGlobals(1, 1);
    curves_[0].BulkFixed = 1;
    model_->script.diagonal = {1.0, 1.0, 1.0};
    model_->script.rhs = {1.0, 1.0, 1.0};
    model_->script.sums = {10.0};
    const ProbeRecord before = record_;
    Fit(1e-3, 100);
    // Every trial equals the record: rejected until the damping limit, the
    // eleventh rejection from 0.001.
    EXPECT_EQ(11, model_->Iterations());
    for (const std::vector<double> &increment : model_->increments) EXPECT_TRUE(increment.empty());
    EXPECT_EQ(11, Count("Apply:trial"));
    EXPECT_EQ(11, Count("Enforce:trial"));
    EXPECT_EQ(0, Count("Apply:record"));
    EXPECT_EQ((std::vector<int>{0, 5, 10}), model_->reported);
    EXPECT_EQ(double{before.Global[0]}, double{record_.Global[0]});
    ExpectErrorsOnceAtTheEnd();
}

TEST_F(DriverTest, WithoutFreeParametersAFallingSumIsStillAccepted) {
    FixGlobals(1, 1);
    for (const auto &[tolerance, iterations] : {std::pair{1e-12, 1}, std::pair{0.0, 7}}) {
        Reset();
        model_->script.sums = FallingSums(7);
        Fit(tolerance, 7);
        // The empty increment has norm 0, below any positive tolerance.
        EXPECT_EQ(iterations, model_->Iterations()) << "tolerance " << tolerance;
        EXPECT_EQ(iterations, Count("Apply:record"));
        ExpectErrorsOnceAtTheEnd();
    }
}

}  // namespace
}  // namespace kinfit
