// Every allocation of a whole fit made to fail in turn, for each export: the
// standard allocation failure reaches the caller, nothing stays allocated,
// and the host's memory holds only values the fit had reached: inputs,
// points, counts, pointers and error fields as they were, every parameter at
// its starting value, its prepared starting value or its value after an
// accepted step, and only snapshots the complete fit also takes.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <iostream>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "biexponential/association_biexponential_fitting.h"
#include "heterogeneous/heterogenous_analyte_fitting.h"
#include "onesite/dissociation_fitting.h"
#include "onesite/masstransport_fitting.h"
#include "onesite/standard_fitting.h"
#include "robustness/counting_allocator.h"
#include "robustness/host_call.h"
#include "robustness/sample_inputs.h"

namespace kinfit::robust {
namespace {

constexpr std::size_t kCurveSize = sizeof(FittingCurveModel);

// A parameter record followed by its curve elements, as bytes.
Bytes RecordState(const Bytes &record, const Bytes &curves) {
    Bytes state = record;
    state.insert(state.end(), curves.begin(), curves.end());
    return state;
}

// A model that runs the same driver through the model's own hooks and
// records the host's record after PrepareInitialValues and after every
// accepted step (the EnforceConstraints the driver applies to it).
template <class Model>
class Observed final : public FittingBase<typename Model::Params, typename Model::Progress> {
public:
    using Params = typename Model::Params;
    using Progress = typename Model::Progress;

    std::vector<Bytes> states;
    // At every CopyModel (once per iteration, then once more for the
    // standard errors): the allocations counted so far, and whether the
    // previous iteration was accepted.
    struct Mark {
        int64_t allocations;
        bool afterAcceptedStep;
    };
    std::vector<Mark> marks;
    int64_t fullSize = 0;

    // Room enough that recording allocates nothing while the fit runs.
    Observed() {
        states.reserve(256);
        marks.reserve(256);
    }

    double InitialDamping() override { return model_.InitialDamping(); }
    int32_t GlobalParameterCount() override { return model_.GlobalParameterCount(); }
    int32_t LocalParameterCount() override { return model_.LocalParameterCount(); }
    Params CopyModel(Params source) override {
        marks.push_back({allocation::Count() - own_, accepted_});
        accepted_ = false;
        return model_.CopyModel(source);
    }
    void ReduceSystem(Params record, const Matrix &alpha, const Vector &beta, Matrix &A,
                      Vector &b) override {
        model_.ReduceSystem(record, alpha, beta, A, b);
    }
    void PrepareInitialValues(Params &record) override {
        model_.PrepareInitialValues(record);
        host_ = &record;
        fullSize = model_.GlobalParameterCount() +
                   int64_t{model_.LocalParameterCount()} * record.CurveCount;
        Capture(record);
    }
    void EnforceConstraints(Params &record) override {
        model_.EnforceConstraints(record);
        if (&record != host_) return;
        Capture(record);
        accepted_ = true;
    }
    void AdjustLocalParameters(Params &record) override { model_.AdjustLocalParameters(record); }
    void ReportProgress(Progress &progress, const Params &current, const Params &trial) override {
        model_.ReportProgress(progress, current, trial);
    }
    void ComputeStandardErrors(Params &record, const double *levels) override {
        model_.ComputeStandardErrors(record, levels);
    }
    void ApplyIncrement(Params &record, const double *increment) override {
        model_.ApplyIncrement(record, increment);
    }
    void BuildNormalEquations(const Params &record, const double *levels, Matrix &alpha,
                              Vector &beta) override {
        model_.BuildNormalEquations(record, levels, alpha, beta);
    }
    double SumOfSquares(const Params &record, const double *levels) override {
        return model_.SumOfSquares(record, levels);
    }

private:
    // Records the host's record; the allocations for it are not the fit's.
    void Capture(const Params &record) {
        const int64_t before = allocation::Count();
        const FittingCurveModel *curves = record.Curves;
        const std::size_t count = static_cast<std::size_t>(record.CurveCount);
        const unsigned char *bytes =
            static_cast<const unsigned char *>(static_cast<const void *>(&record));
        const unsigned char *curveBytes =
            static_cast<const unsigned char *>(static_cast<const void *>(curves));
        states.push_back(
            RecordState(Bytes(bytes, bytes + sizeof(Params)),
                        count == 0 ? Bytes() : Bytes(curveBytes, curveBytes + kCurveSize * count)));
        own_ += allocation::Count() - before;
    }

    Model model_;
    const Params *host_ = nullptr;
    bool accepted_ = false;
    int64_t own_ = 0;
};

// The uninterrupted fit of a call, observed.
struct Reference {
    HostImage before, after;
    // The host's record and curves after preparation and after each
    // accepted step.
    std::vector<Bytes> states;
    // Allocations from one iteration's CopyModel to the next one's, and
    // whether the iteration between them accepted its step.
    std::vector<std::pair<int64_t, bool>> iterations;
    // n, the length of the full parameter vector.
    int64_t fullSize = 0;
};

template <class Model>
Reference Observe(HostCall &call) {
    using Params = typename Model::Params;
    using Progress = typename Model::Progress;
    call.Reset();
    Reference reference;
    reference.before = call.Image();
    Observed<Model> model;
    // The bi-exponential export hands the driver a zeroed progress record.
    Progress own{};
    Progress *progress =
        call.progress() != nullptr ? static_cast<Progress *>(call.progress()) : &own;
    model.Fit(*static_cast<Params *>(call.record()), call.input().tolerance,
              call.input().maxIterations, *progress);
    reference.after = call.Image();
    reference.states = model.states;
    reference.fullSize = model.fullSize;
    // The last mark is the standard errors' copy and closes no iteration.
    for (std::size_t i = 1; i + 1 < model.marks.size(); ++i)
        reference.iterations.push_back({model.marks[i].allocations - model.marks[i - 1].allocations,
                                        model.marks[i].afterAcceptedStep});
    return reference;
}

Reference Observe(Export which, HostCall &call) {
    switch (which) {
        case Export::kStandard:
            return Observe<StandardFitting>(call);
        case Export::kMasstransport:
            return Observe<MasstransportFitting>(call);
        case Export::kDissociation:
            return Observe<DissociationFitting>(call);
        case Export::kBiExponential:
            return Observe<AssociationBiExponentialFitting>(call);
        case Export::kHeterogeneous:
            return Observe<HeterogenousAnalyteFitting>(call);
    }
    return {};
}

// Whether the double at byte `at` of `now` (a record followed by its
// curves) equals the one in `start` or in one of `states`.
bool ReachedValue(const std::vector<Bytes> &states, const Bytes &start, const Bytes &now,
                  std::size_t at) {
    const auto same = [&](const Bytes &state) {
        return std::memcmp(state.data() + at, now.data() + at, sizeof(double)) == 0;
    };
    if (same(start)) return true;
    for (const Bytes &state : states)
        if (same(state)) return true;
    return false;
}

// What a fit interrupted by an allocation failure may have left behind.
std::string CheckInterrupted(const HostInput &input, const Reference &reference,
                             const HostImage &after) {
    const HostImage &before = reference.before;
    const std::string discipline = CheckHostDiscipline(input, before, after);
    if (!discipline.empty()) return discipline;

    const Layout &layout = LayoutOf(input.which);
    const Bytes start = RecordState(before.record, before.curves);
    const Bytes now = RecordState(after.record, after.curves);
    std::ostringstream out;
    for (std::size_t i = 0; i < now.size(); ++i) {
        const bool inRecord = i < layout.recordSize;
        const std::size_t at = inRecord ? i : (i - layout.recordSize) % kCurveSize;
        if (InFields(inRecord ? layout.recordParameters : layout.curveParameters, at) ||
            now[i] == start[i])
            continue;
        out << (inRecord ? "record" : "curve") << " byte " << at;
        for (const Field &field : inRecord ? layout.recordErrors : layout.curveErrors)
            if (InFields({field}, at))
                out << ", " << field.name << ", was written before the failure";
        out << " changed";
        return out.str();
    }
    for (const Field &field : layout.recordParameters)
        if (!ReachedValue(reference.states, start, now, field.offset))
            return std::string("record ") + field.name + " holds a value the fit never accepted";
    for (std::size_t c = 0; c < input.curves.size(); ++c)
        for (const Field &field : layout.curveParameters)
            if (!ReachedValue(reference.states, start, now,
                              layout.recordSize + kCurveSize * c + field.offset))
                return "curve " + std::to_string(c) + " " + field.name +
                       " holds a value the fit never accepted";
    // Nothing between two accepted states allocates, so the record as a
    // whole is one of them.
    bool whole = now == start;
    for (const Bytes &state : reference.states) whole = whole || now == state;
    if (!whole) return "the record mixes values of different accepted steps";

    // Snapshots: a prefix of those of the complete fit.
    if (layout.progressSize == 0) return "";
    int32_t taken = 0, complete = 0;
    std::memcpy(&taken, after.progress.data(), sizeof taken);
    std::memcpy(&complete, reference.after.progress.data(), sizeof complete);
    if (taken > complete) return "more snapshots than the complete fit takes";
    const std::size_t first = static_cast<std::size_t>(input.snapshotCount);
    const std::size_t curveCount = input.curves.size();
    for (std::size_t h = 0; h < layout.historyCount; ++h) {
        const std::size_t width = layout.perCurve[h] ? curveCount : 1;
        const std::size_t from = first * width * sizeof(float);
        const std::size_t to = static_cast<std::size_t>(taken) * width * sizeof(float);
        for (std::size_t b = from; b < to; ++b)
            if (after.histories[h][b] != reference.after.histories[h][b])
                return "history array " + std::to_string(h) +
                       " holds a snapshot the complete fit does not take";
    }
    return "";
}

// A representative record, and one with parameters fixed, per-curve
// capacities and snapshots already in the history arrays.
struct FaultCase {
    Export which;
    bool alternative;
};

std::vector<FaultCase> FaultCases() {
    std::vector<FaultCase> cases;
    for (Export which : kAllExports) {
        cases.push_back({which, false});
        cases.push_back({which, true});
    }
    return cases;
}

class FaultInjectionTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultInjectionTest, EveryAllocationFailureReachesTheCallerAndLeavesOnlyAcceptedValues) {
    const Export which = GetParam().which;
    HostCall call(GetParam().alternative ? AlternativeInput(which) : SampleInput(which));
    const Reference reference = Observe(which, call);

    // The observing wrapper runs the very fit the export runs.
    call.Reset();
    allocation::Arm(0);
    call.Run();
    allocation::Disarm();
    const int64_t allocations = allocation::Count();
    ASSERT_EQ(0, allocation::Live()) << "a complete fit leaks";
    ASSERT_TRUE(reference.after == call.Image()) << "the observed fit differs from the export's";
    ASSERT_EQ("", CheckHostDiscipline(call.input(), reference.before, reference.after));
    // The fit is long enough to matter: steps accepted, every snapshot taken.
    ASSERT_GE(reference.states.size(), 4u) << "too few accepted steps";
    if (!reference.after.progress.empty()) {
        int32_t snapshots = 0;
        std::memcpy(&snapshots, reference.after.progress.data(), sizeof snapshots);
        ASSERT_EQ(SnapshotCapacity(call.input().snapshotCount, call.input().maxIterations),
                  static_cast<std::size_t>(snapshots));
    }

    int64_t failures = 0;
    for (int64_t k = 1;; ++k) {
        call.Reset();
        bool caught = false;
        bool other = false;
        allocation::Arm(k);
        try {
            call.Run();
        } catch (const std::bad_alloc &) {
            caught = true;
        } catch (...) {
            other = true;
        }
        allocation::Disarm();
        const bool injected = allocation::Failed();
        ASSERT_FALSE(other) << "allocation " << k << ": an exception other than bad_alloc";
        ASSERT_EQ(injected, caught)
            << "allocation " << k << ": the failure did not reach the caller";
        ASSERT_EQ(0, allocation::Live()) << "allocation " << k << ": blocks leaked";
        const HostImage after = call.Image();
        if (!injected) {
            EXPECT_EQ(allocations, k - 1);
            EXPECT_TRUE(reference.after == after);
            break;
        }
        ++failures;
        ASSERT_EQ("", CheckInterrupted(call.input(), reference, after))
            << "allocation " << k << " of " << allocations;
    }
    EXPECT_EQ(allocations, failures);
    EXPECT_EQ(0, allocation::Mismatches()) << "a block released by the wrong form";
    std::cout << "[ robust   ] " << ExportName(which)
              << (GetParam().alternative ? " (alternative)" : "") << ": " << failures
              << " allocation points, each failure reached the caller cleanly\n";
    RecordProperty("allocation_points", static_cast<int>(failures));
}

INSTANTIATE_TEST_SUITE_P(Exports, FaultInjectionTest, ::testing::ValuesIn(FaultCases()),
                         [](const ::testing::TestParamInfo<FaultCase> &p) {
                             return std::string(ExportName(p.param.which)) +
                                    (p.param.alternative ? "_alternative" : "");
                         });

// What one iteration allocates does not grow over a fit: every iteration
// after a rejected step allocates the same (the saved system is restored into
// the storage it had), every one after an accepted step too, and those that
// build the normal equations allocate at least the full matrix's n rows, its
// outer array and the vector more.
TEST_P(FaultInjectionTest, AllocationsPerIterationStayTheSame) {
    const Export which = GetParam().which;
    HostInput input = GetParam().alternative ? AlternativeInput(which) : SampleInput(which);
    input.maxIterations = 30;
    HostCall call(input);
    allocation::Arm(0);
    const Reference reference = Observe(which, call);
    allocation::Disarm();

    std::vector<int64_t> built, restored;
    for (const auto &iteration : reference.iterations)
        (iteration.second ? built : restored).push_back(iteration.first);
    ASSERT_GE(built.size(), 2u);
    ASSERT_GE(restored.size(), 2u);
    for (int64_t count : built) EXPECT_EQ(built.front(), count);
    for (int64_t count : restored) EXPECT_EQ(restored.front(), count);
    EXPECT_GE(built.front() - restored.front(), reference.fullSize + 2);
    std::cout << "[ robust   ] " << ExportName(which)
              << (GetParam().alternative ? " (alternative)" : "") << ": " << restored.front()
              << " allocations in an iteration after a rejected step, " << built.front()
              << " after an accepted one\n";
}

// Keeps the compiler from eliding an allocation the test makes.
int *Escape(int *pointer) {
    static int *volatile sink;
    sink = pointer;
    return sink;
}

// The counter itself: a nothrow allocation fails by returning null, a
// throwing one by bad_alloc, and an unreleased block counts as live.
TEST(CountingAllocatorTest, FailsTheChosenAllocationAndCountsLiveBlocks) {
    allocation::Arm(2);
    int *first = Escape(new int(1));
    int *second = Escape(new (std::nothrow) int(2));
    allocation::Disarm();
    EXPECT_EQ(nullptr, second);
    EXPECT_EQ(2, allocation::Count());
    bool threw = false;
    allocation::Arm(1);
    try {
        delete[] Escape(new int[4]);
    } catch (const std::bad_alloc &) {
        threw = true;
    }
    allocation::Disarm();
    EXPECT_TRUE(threw);
    allocation::Arm(0);
    int *kept = Escape(new int(3));
    allocation::Disarm();
    EXPECT_EQ(1, allocation::Live());
    delete kept;
    EXPECT_EQ(0, allocation::Live());
    delete first;
}

}  // namespace
}  // namespace kinfit::robust
