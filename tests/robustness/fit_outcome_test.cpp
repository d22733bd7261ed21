// The model-curve library's fit entry against the fitting functions: over a
// table of fits of every model it writes every byte of host memory the
// fitting function writes, and nothing else; and its account of the fit
// agrees with what can be seen from outside (snapshots taken, the sum of
// squares of the final record).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "kinfit_eval.h"
#include "robustness/host_call.h"
#include "robustness/sample_inputs.h"

namespace kinfit::robust {
namespace {

// The termination check is skipped for a case carrying this value, while its other checks still
// run.
constexpr int32_t kAny = -1;  // a termination the test does not pin

// One row of the table: the input is held by value, so changing it for one case cannot disturb
// another, and termination is the expected code or kAny.
struct Case {
    std::string label;
    HostInput input;
    int32_t termination;
};

// Translates the test's enumeration into the library's model id. The fallback of -1 is an id that
// KinfitEvalFit refuses, so an unmapped export fails the test instead of fitting another model.
int32_t ModelId(Export which) {
    switch (which) {
        case Export::kStandard:
            return KINFIT_EVAL_STANDARD;
        case Export::kMasstransport:
            return KINFIT_EVAL_MASSTRANSPORT;
        case Export::kDissociation:
            return KINFIT_EVAL_DISSOCIATION;
        case Export::kBiExponential:
            return KINFIT_EVAL_BIEXPONENTIAL;
        case Export::kHeterogeneous:
            return KINFIT_EVAL_HETEROGENEOUS;
    }
    return -1;
}

// Every parameter of the record fixed; false for a model that has
// parameters without a flag.
bool FixEverything(HostInput &input) {
    // These flags are set before the model is looked at, so the input is changed even when the
    // result is false. The caller must then drop it, as Table does.
    for (FittingCurveModel &curve : input.curves) curve.ShiftFixed = curve.BulkFixed = 1;
    switch (input.which) {
        case Export::kBiExponential:
            return false;
        case Export::kHeterogeneous: {
            // The variable is a copy of the record, so the flags reach the input only through
            // SetRecord.
            auto r = RecordOf<HeterogenousFittingModelParameters>(input);
            r.Ka1Fixed = r.Kd1Fixed = r.Ka2Fixed = r.Kd2Fixed = 1;
            SetRecord(input, r);
            return false;  // Rmax and Fraction have no flag
        }
        // The one model that returns true: with shift and bulk fixed on each curve, Kd is the last
        // parameter left to fix.
        case Export::kDissociation: {
            auto r = RecordOf<FittingParametersModel>(input);
            r.KdFixed = 1;
            SetRecord(input, r);
            return true;
        }
        default:
            return false;  // Rmax has no flag
    }
}

// Builds the cases for one model, each from a fresh input, so no setting carries over from one
// case to the next.
std::vector<Case> Table(Export which) {
    std::vector<Case> cases;
    const auto add = [&cases](std::string label, HostInput input, int32_t termination) {
        cases.push_back({std::move(label), std::move(input), termination});
    };
    add("sample, tolerance 0", SampleInput(which), kAny);
    HostInput converging = SampleInput(which);
    converging.tolerance = 1e-3;
    converging.maxIterations = 400;
    if (which == Export::kMasstransport) {
        // With Kt fixed this series stalls: its last steps are all rejected.
        auto r = RecordOf<FittingParametersModel>(converging);
        r.KtFixed = 1;
        SetRecord(converging, r);
        add("sample, Kt fixed, tolerance 1e-3", converging, KINFIT_EVAL_DAMPING_LIMIT);
    } else {
        add("sample, tolerance 1e-3", converging, KINFIT_EVAL_CONVERGED);
    }
    HostInput limited = SampleInput(which);
    limited.maxIterations = 3;
    add("sample, 3 iterations", limited, KINFIT_EVAL_ITERATION_LIMIT);
    // A negative limit has to behave like zero: no iteration runs, yet the reported reason is
    // still the iteration limit.
    for (int32_t limit : {0, -2}) {
        HostInput none = SampleInput(which);
        none.maxIterations = limit;
        add("no iteration, limit " + std::to_string(limit), none, KINFIT_EVAL_ITERATION_LIMIT);
    }
    add("alternative", AlternativeInput(which), kAny);
    add("awkward curves", AwkwardInput(which), kAny);
    HostInput empty = SampleInput(which);
    // Points and curves are parallel lists, so both are emptied together. The sum over no curves
    // is exactly 0.0, no step can lower it, and the fit is expected to end at the damping limit.
    empty.curves.clear();
    empty.points.clear();
    add("no curves", empty, KINFIT_EVAL_DAMPING_LIMIT);
    // Only the second curve gets NaN responses, which is enough to make the total NaN. The sample
    // therefore needs at least two curves.
    HostInput nan = SampleInput(which);
    nan.maxIterations = 40;
    for (CurvePoint &point : nan.points[1])
        point.Response = std::numeric_limits<float>::quiet_NaN();
    add("NaN responses", nan, KINFIT_EVAL_NOT_A_NUMBER);
    HostInput fixed = SampleInput(which);
    fixed.maxIterations = 30;
    // The case is added only where nothing is left free; for the other models the partly fixed
    // input is discarded.
    if (FixEverything(fixed)) add("all fixed", fixed, KINFIT_EVAL_NO_FREE_PARAMETERS);
    return cases;
}

// The model's sum of squares at the record's values, from the curve terms.
double SumOfCurveTerms(Export which, const void *record) {
    // The count is read through one record type whatever the model is, which relies on CurveCount
    // lying at the same place in all three record types.
    const int32_t count = static_cast<const FittingParametersModel *>(record)->CurveCount;
    // Terms are added in curve order because the result is compared bit for bit with the fit's own
    // sum, and rounding depends on order: 0.1 + 0.2 + 0.3 gives 0.6000000000000001, but 0.3 + 0.2
    // + 0.1 gives 0.6.
    double sum = 0.0;
    for (int32_t c = 0; c < count; ++c) {
        switch (which) {
            case Export::kStandard:
            case Export::kMasstransport:
            case Export::kDissociation: {
                const auto *r = static_cast<const FittingParametersModel *>(record);
                // The buffer needs one element per point of this curve; its contents are dropped
                // and only the returned sum is used.
                std::vector<double> response(static_cast<std::size_t>(r->Curves[c].PointCount));
                sum += which == Export::kStandard
                           ? KinfitEvalStandardCurve(r, c, response.data(), nullptr, nullptr)
                       : which == Export::kMasstransport
                           ? KinfitEvalMasstransportCurve(r, c, response.data(), nullptr, nullptr)
                           : KinfitEvalDissociationCurve(r, c, response.data(), nullptr, nullptr);
                break;
            }
            case Export::kBiExponential: {
                const auto *r = static_cast<const FittingBiExponentialModelParameters *>(record);
                std::vector<double> response(static_cast<std::size_t>(r->Curves[c].PointCount));
                sum += KinfitEvalBiExponentialCurve(r, c, response.data(), nullptr, nullptr);
                break;
            }
            case Export::kHeterogeneous: {
                const auto *r = static_cast<const HeterogenousFittingModelParameters *>(record);
                std::vector<double> response(static_cast<std::size_t>(r->Curves[c].PointCount));
                sum += KinfitEvalHeterogeneousCurve(r, c, response.data(), nullptr, nullptr);
                break;
            }
        }
    }
    return sum;
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

class FitOutcomeTest : public ::testing::TestWithParam<Export> {};

TEST_P(FitOutcomeTest, WritesWhatTheFittingFunctionWritesAndAccountsForTheFit) {
    const Export which = GetParam();
    for (const Case &c : Table(which)) {
        SCOPED_TRACE(c.label);
        // A fit writes into its host's record, so each side gets its own host built from the same
        // input.
        HostCall byExport(c.input);
        byExport.Run();
        HostCall byEval(c.input);
        KinfitEvalFitOutcome outcome{};
        ASSERT_EQ(KINFIT_EVAL_OK,
                  KinfitEvalFit(ModelId(which), byEval.record(), c.input.tolerance,
                                c.input.maxIterations, byEval.progress(), &outcome));
        // The two hosts occupy different memory, so pointers stored in their records differ even
        // when the fits agree; they are taken out before comparing.
        const HostImage expected = WithoutAddresses(which, byExport.Image());
        const HostImage actual = WithoutAddresses(which, byEval.Image());
        ASSERT_EQ("", actual.brokenGuard);
        ASSERT_TRUE(expected == actual) << "the records differ from the fitting function's";

        // Plain copies: the packed fields cannot be bound to references.
        const int32_t termination = outcome.Termination, iterations = outcome.Iterations;
        const int32_t accepted = outcome.AcceptedSteps, rejected = outcome.RejectedSteps;
        const double initialSum = outcome.InitialSumOfSquares, finalSum = outcome.SumOfSquares;
        const double damping = outcome.Damping, norm = outcome.LastIncrementNorm;
        if (c.termination != kAny) {
            EXPECT_EQ(c.termination, termination);
        }
        // Each iteration ends in exactly one accepted or rejected step.
        EXPECT_EQ(iterations, accepted + rejected);
        EXPECT_LE(iterations, std::max(c.input.maxIterations, 0));
        // One snapshot in iterations 0, 5, 10, …
        if (byEval.progress() != nullptr) {
            // The progress record begins with its snapshot count, which starts at the input's
            // snapshotCount. The division rounds up: 0 iterations add 0 snapshots, 1 to 5 add one,
            // and 6 add two.
            int32_t after = 0;
            std::memcpy(&after, byEval.progress(), sizeof after);
            EXPECT_EQ((iterations + 4) / 5, after - c.input.snapshotCount);
        }
        // Recomputing from the record left in host memory shows that the reported sum belongs to
        // those final values and not to a rejected trial.
        EXPECT_TRUE(SameBits(SumOfCurveTerms(which, byEval.record()), finalSum)) << finalSum;
        if (accepted > 0) {
            // The comparison is strict and false for NaN, so a fit whose sum is NaN passes only if
            // it accepted no step.
            EXPECT_LT(finalSum, initialSum);
        } else {
            EXPECT_TRUE(SameBits(initialSum, finalSum));
        }
        if (termination == KINFIT_EVAL_CONVERGED) {
            EXPECT_LT(norm, c.input.tolerance);
        }
        if (termination == KINFIT_EVAL_DAMPING_LIMIT) {
            // The value 1e7 is exact in a double, so plain equality works.
            EXPECT_EQ(1e7, damping);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllModels, FitOutcomeTest, ::testing::ValuesIn(kAllExports),
                         [](const ::testing::TestParamInfo<Export> &param) {
                             // The result becomes part of the test name, so ExportName must yield
                             // only letters, digits and underscores.
                             return std::string(ExportName(param.param));
                         });

TEST(FitOutcomeEntryTest, RefusesAnUnknownModelAndNamesItsVersion) {
    HostCall call(SampleInput(Export::kStandard));
    const HostImage before = call.Image();
    KinfitEvalFitOutcome outcome{};
    // A nonzero marker, because a zero left in place could not be told from a zero written by the
    // refused call.
    outcome.Iterations = 77;
    // Returns a copy, since a packed field cannot be bound to the reference EXPECT_EQ takes, and
    // reads the field anew at each call.
    const auto iterations = [&outcome] { return static_cast<int32_t>(outcome.Iterations); };
    for (int32_t id : {-1, 999, 1000})
        EXPECT_EQ(KINFIT_EVAL_UNKNOWN_MODEL,
                  KinfitEvalFit(id, call.record(), 0.0, 12, call.progress(), &outcome));
    // The same host is compared with itself, so addresses can stay in. This has to come before the
    // valid call below, which runs a fit on the same record.
    EXPECT_TRUE(before == call.Image());
    EXPECT_EQ(77, iterations());
    // A null outcome is allowed.
    EXPECT_EQ(KINFIT_EVAL_OK, KinfitEvalFit(KINFIT_EVAL_STANDARD, call.record(), 0.0, 12,
                                            call.progress(), nullptr));
    const std::string version = KinfitEvalVersion();
    // Only a dot is required, so a new version number does not break the test.
    EXPECT_NE(std::string::npos, version.find('.')) << version;
}

}  // namespace
}  // namespace kinfit::robust
