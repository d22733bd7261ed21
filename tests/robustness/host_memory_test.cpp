// What a call writes into host memory, over a table of flag combinations,
// curve shapes, iteration limits and snapshot offsets for every export:
// nothing outside the records and arrays (guard bytes on both sides of each,
// every array sized exactly as a host must size it), no point, input field,
// count, pointer or reserved byte, and in the history arrays exactly the
// elements of the snapshots the call took.
#include <gtest/gtest.h>

#include <cstdint>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kinfit_eval.h"
#include "registry/registry.h"
#include "robustness/host_call.h"
#include "robustness/sample_inputs.h"

namespace kinfit::robust {
namespace {

constexpr int32_t kLimits[] = {-1, 0, 1, 4, 5, 6, 11, 23};
constexpr int32_t kSnapshotOffsets[] = {0, 2};

struct Case {
    std::string label;
    HostInput input;
};

// Per-curve flags: none fixed, all fixed, or some of each.
void SetCurveFlags(HostInput &input, int pattern) {
    for (std::size_t c = 0; c < input.curves.size(); ++c) {
        FittingCurveModel &curve = input.curves[c];
        curve.ShiftFixed = pattern == 1 || (pattern == 2 && c == 0) ? 1 : 0;
        curve.BulkFixed = pattern == 1 || (pattern == 2 && c == 1) ? 1 : 0;
    }
}

// The record-level flags of an export from the bits of `bits`.
void SetRecordFlags(HostInput &input, unsigned bits) {
    const auto bit = [bits](unsigned i) { return static_cast<uint8_t>((bits >> i) & 1u); };
    switch (input.which) {
        case Export::kBiExponential: {
            auto r = RecordOf<FittingBiExponentialModelParameters>(input);
            r.StartResponseFixed = bit(0);
            SetRecord(input, r);
            break;
        }
        case Export::kHeterogeneous: {
            auto r = RecordOf<HeterogenousFittingModelParameters>(input);
            r.Ka1Fixed = bit(0);
            r.Kd1Fixed = bit(1);
            r.Ka2Fixed = bit(2);
            r.Kd2Fixed = bit(3);
            r.RmaxGlobal = bit(4);
            SetRecord(input, r);
            break;
        }
        default: {
            auto r = RecordOf<FittingParametersModel>(input);
            r.KaFixed = bit(0);
            r.KdFixed = bit(1);
            r.RmaxGlobal = bit(2);
            r.KtFixed = bit(3);
            SetRecord(input, r);
            break;
        }
    }
}

unsigned FlagCount(Export which) {
    switch (which) {
        case Export::kBiExponential:
            return 1;
        case Export::kHeterogeneous:
            return 5;
        default:
            return 4;
    }
}

void AddLimits(std::vector<Case> &cases, const std::string &label, const HostInput &input) {
    for (int32_t limit : kLimits)
        for (int32_t offset : kSnapshotOffsets) {
            Case c{label + " limit " + std::to_string(limit) + " offset " + std::to_string(offset),
                   input};
            c.input.maxIterations = limit;
            c.input.snapshotCount = offset;
            cases.push_back(std::move(c));
        }
}

std::vector<Case> Table(Export which) {
    std::vector<Case> cases;
    const unsigned combinations = 1u << FlagCount(which);
    // The bi-exponential model reads no curve flags.
    const int patterns = which == Export::kBiExponential ? 1 : 3;
    for (unsigned bits = 0; bits < combinations; ++bits)
        for (int pattern = 0; pattern < patterns; ++pattern) {
            HostInput input = SampleInput(which);
            SetRecordFlags(input, bits);
            SetCurveFlags(input, pattern);
            AddLimits(cases,
                      "flags " + std::to_string(bits) + " curve flags " + std::to_string(pattern),
                      input);
        }
    for (bool emptyArrays : {false, true}) {
        HostInput awkward = AwkwardInput(which);
        awkward.emptyPointArrays = emptyArrays;
        AddLimits(cases, std::string("awkward curves") + (emptyArrays ? ", empty arrays" : ""),
                  awkward);
        HostInput none = SampleInput(which);
        none.curves.clear();
        none.points.clear();
        none.emptyCurveArray = emptyArrays;
        AddLimits(cases, std::string("no curves") + (emptyArrays ? ", empty array" : ""), none);
    }
    HostInput alternative = AlternativeInput(which);
    AddLimits(cases, "alternative", alternative);
    return cases;
}

class HostMemoryTest : public ::testing::TestWithParam<Export> {};

TEST_P(HostMemoryTest, WritesOnlyTheOutputFieldsAndTheSnapshotsItTakes) {
    const std::vector<Case> cases = Table(GetParam());
    for (const Case &c : cases) {
        HostCall call(c.input);
        const HostImage before = call.Image();
        call.Run();
        const HostImage after = call.Image();
        ASSERT_EQ("", CheckHostDiscipline(c.input, before, after)) << c.label;
    }
    std::cout << "[ robust   ] " << ExportName(GetParam()) << ": " << cases.size()
              << " guarded calls\n";
    RecordProperty("calls", static_cast<int>(cases.size()));
}

// The checker catches what it is there to catch: a write one element past
// a history array, into a snapshot that was there before the call, into an
// input field of a curve or of the record, into a reserved byte.
TEST(HostDisciplineCheckTest, ReportsStrayWrites) {
    HostInput input = SampleInput(Export::kStandard);
    input.maxIterations = 6;  // two snapshots after one already there
    input.snapshotCount = 1;
    using Record = FittingParametersModel;
    using Progress = FittingProcessVisualizationModel;
    const auto check = [&input](void (*stray)(Record &, Progress &)) {
        HostCall call(input);
        const HostImage before = call.Image();
        call.Run();
        stray(*static_cast<Record *>(call.record()), *static_cast<Progress *>(call.progress()));
        return CheckHostDiscipline(input, before, call.Image());
    };
    EXPECT_EQ("", check([](Record &, Progress &) {}));
    EXPECT_NE("", check([](Record &, Progress &p) { p.KdHistory[3] = 0.0f; }));
    EXPECT_NE("", check([](Record &, Progress &p) { p.CurveBulkHistory[2] = 0.0f; }));
    EXPECT_NE("", check([](Record &r, Progress &) { r.Curves[1].Concentration = 1.0; }));
    EXPECT_NE("", check([](Record &r, Progress &) { r.KdMin = 1.0; }));
    EXPECT_NE("", check([](Record &, Progress &p) { p.Reserved2 = 0; }));
}

// The hosts here, the fault injection, the threads and the fuzz targets cover
// every model of the registry that the fitting library exports.
TEST(HostCoverage, EveryExportedModelOfTheRegistryHasAHost) {
    std::vector<std::string> hosts, exported;
    for (Export which : kAllExports) hosts.push_back(ExportName(which));
    for (int32_t i = 0; i < registry::ModelCount(); ++i) {
        const KinfitEvalModelInfo &m = registry::EntryAt(i)->info;
        if (m.RecordKind < KINFIT_EVAL_RECORD_VECTOR) exported.push_back(m.Name);
    }
    EXPECT_EQ(hosts, exported);
}

INSTANTIATE_TEST_SUITE_P(Exports, HostMemoryTest, ::testing::ValuesIn(kAllExports),
                         [](const ::testing::TestParamInfo<Export> &p) {
                             return std::string(ExportName(p.param));
                         });

}  // namespace
}  // namespace kinfit::robust
