// libFuzzer target for one export (KINFIT_FUZZ_EXPORT: 0 standard,
// 1 mass transport, 2 dissociation, 3 bi-exponential, 4 heterogeneous).
// The fuzz bytes become a record within the documented preconditions: up
// to four curves of up to 48 points with times in increasing order (repeats
// allowed) and any responses, any doubles in every other field (NaN,
// infinities, zeros, huge and tiny values among them), flags of 0 or 1, an
// iteration limit from −3 to 30, a snapshot offset from 0 to 3, and history
// arrays sized exactly for the snapshots the call may take. The call must
// end without a sanitizer report, and host memory must show only writes the
// export owns (see host_call.h); anything else aborts.
//
// Byte format, read front to back (missing bytes read as 0), mirrored by
// make_corpus.py: see Reader and Decode below.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "robustness/host_call.h"

#ifndef KINFIT_FUZZ_EXPORT
#define KINFIT_FUZZ_EXPORT 0
#endif

namespace kinfit::robust {
namespace {

constexpr int kMaxCurves = 4;
constexpr int kMaxPoints = 48;
constexpr int kMinLimit = -3;
constexpr int kMaxLimit = 30;

class Reader {
public:
    Reader(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}

    uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    uint8_t Flag() { return Byte() & 1u; }

    // One selector byte, then:
    //   0..31    a value from the table of special values;
    //   32..127  the next 8 bytes as the bits of a double (little-endian);
    //   128..255 a decimal m·10^e from a 16-bit mantissa m and an exponent
    //            byte e (taken modulo 41, minus 20).
    double Value() {
        const uint8_t selector = Byte();
        if (selector < 32) return Special(selector);
        if (selector < 128) {
            uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(Byte()) << (8 * i);
            double value;
            std::memcpy(&value, &bits, sizeof value);
            return value;
        }
        const uint16_t low = Byte();
        const uint16_t high = Byte();
        const int16_t mantissa = static_cast<int16_t>(low | (high << 8));
        const int exponent = Byte() % 41 - 20;
        return static_cast<double>(mantissa) * std::pow(10.0, exponent);
    }

private:
    static double Special(uint8_t i) {
        const double inf = std::numeric_limits<double>::infinity();
        const double table[32] = {0.0,
                                  -0.0,
                                  1.0,
                                  -1.0,
                                  std::numeric_limits<double>::quiet_NaN(),
                                  -std::numeric_limits<double>::quiet_NaN(),
                                  inf,
                                  -inf,
                                  std::numeric_limits<double>::max(),
                                  -std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::min(),
                                  std::numeric_limits<double>::denorm_min(),
                                  1e-7,
                                  0.1,
                                  10.0,
                                  100.0,
                                  1000.0,
                                  -1000.0,
                                  1e4,
                                  1e5,
                                  1e6,
                                  1.1e7,
                                  1e7,
                                  1e9,
                                  1e10,
                                  1e13,
                                  1e-9,
                                  5e-8,
                                  0.001,
                                  100000.0,
                                  -100000.0,
                                  1e300};
        return table[i];
    }

    const uint8_t *data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// Times: a start, then non-negative steps (0 repeats a time). A NaN start or
// step counts as 0; a sum that is not a number keeps the previous time.
std::vector<CurvePoint> Points(Reader &in) {
    const int count = in.Byte() % (kMaxPoints + 1);
    std::vector<CurvePoint> points(static_cast<std::size_t>(count));
    float t = static_cast<float>(in.Value());
    if (std::isnan(t)) t = 0.0f;
    for (CurvePoint &point : points) {
        point.Time = t;
        point.Response = static_cast<float>(in.Value());
        float step = std::fabs(static_cast<float>(in.Value()));
        if (std::isnan(step)) step = 0.0f;
        const float next = t + step;
        if (!std::isnan(next)) t = next;
    }
    return points;
}

FittingCurveModel Curve(Reader &in) {
    FittingCurveModel curve{};
    curve.Concentration = in.Value();
    curve.ShiftFixed = in.Flag();
    curve.BulkFixed = in.Flag();
    curve.Shift = in.Value();
    curve.Bulk = in.Value();
    curve.Rmax = in.Value();
    curve.ShiftError = in.Value();
    curve.BulkError = in.Value();
    curve.RmaxError = in.Value();
    return curve;
}

// The model-specific part of the record, after the common head.
void Fields(Reader &in, Export which, HostInput &input, double associationStart,
            double dissociationStart) {
    switch (which) {
        case Export::kBiExponential: {
            FittingBiExponentialModelParameters r{};
            r.AssociationStart = associationStart;
            r.DissociationStart = dissociationStart;
            r.StartResponse = in.Value();
            r.PlateauResponse = in.Value();
            r.FirstPercent = in.Value();
            r.K1 = in.Value();
            r.K2 = in.Value();
            r.StartResponseFixed = in.Flag();
            r.StartResponseLimit = in.Value();
            r.ResidualError = in.Value();
            SetRecord(input, r);
            break;
        }
        case Export::kHeterogeneous: {
            HeterogenousFittingModelParameters r{};
            r.AssociationStart = associationStart;
            r.DissociationStart = dissociationStart;
            r.Ka1Fixed = in.Flag();
            r.Kd1Fixed = in.Flag();
            r.Ka2Fixed = in.Flag();
            r.Kd2Fixed = in.Flag();
            r.RmaxGlobal = in.Flag();
            r.Ka1 = in.Value();
            r.Kd1 = in.Value();
            r.Ka2 = in.Value();
            r.Kd2 = in.Value();
            r.Rmax = in.Value();
            r.Ka1Error = in.Value();
            r.Kd1Error = in.Value();
            r.Ka2Error = in.Value();
            r.Kd2Error = in.Value();
            r.RmaxError = in.Value();
            r.Kd1Min = in.Value();
            r.Kd2Min = in.Value();
            r.Fraction = in.Value();
            for (uint8_t &b : r.Reserved1) b = in.Byte();
            for (uint8_t &b : r.Reserved2) b = in.Byte();
            SetRecord(input, r);
            break;
        }
        default: {
            FittingParametersModel r{};
            r.AssociationStart = associationStart;
            r.DissociationStart = dissociationStart;
            r.KaFixed = in.Flag();
            r.KdFixed = in.Flag();
            r.RmaxGlobal = in.Flag();
            r.KtFixed = in.Flag();
            r.Ka = in.Value();
            r.Kd = in.Value();
            r.Rmax = in.Value();
            r.Kt = in.Value();
            r.KaError = in.Value();
            r.KdError = in.Value();
            r.RmaxError = in.Value();
            r.KtError = in.Value();
            r.KdMin = in.Value();
            r.KtMin = in.Value();
            r.KtMax = in.Value();
            SetRecord(input, r);
            break;
        }
    }
}

// Layout of the bytes: shape byte (curve count, empty-array choices), the
// call (limit, snapshot offset, reserved fill, tolerance), the two times,
// the model's fields in record order, then each curve: its points, then its
// fields in element order.
HostInput Decode(const uint8_t *data, std::size_t size) {
    Reader in(data, size);
    HostInput input;
    input.which = static_cast<Export>(KINFIT_FUZZ_EXPORT);
    const uint8_t shape = in.Byte();
    const int curveCount = (shape & 0x0fu) % (kMaxCurves + 1);
    input.emptyCurveArray = (shape & 0x10u) != 0;
    input.emptyPointArrays = (shape & 0x20u) != 0;
    input.maxIterations = in.Byte() % (kMaxLimit - kMinLimit + 1) + kMinLimit;
    input.snapshotCount = in.Byte() % 4;
    input.reservedFill = in.Byte();
    input.tolerance = in.Value();
    const double associationStart = in.Value();
    const double dissociationStart = in.Value();
    Fields(in, input.which, input, associationStart, dissociationStart);
    for (int c = 0; c < curveCount; ++c) {
        input.points.push_back(Points(in));
        input.curves.push_back(Curve(in));
    }
    return input;
}

}  // namespace
}  // namespace kinfit::robust

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
    using namespace kinfit::robust;
    const HostInput input = Decode(data, size);
    HostCall call(input);
    const HostImage before = call.Image();
    call.Run();
    const HostImage after = call.Image();
    // KINFIT_FUZZ_DESCRIBE=1 tells what an input decodes to, for reading a
    // seed or a reproducer.
    static const bool describe = std::getenv("KINFIT_FUZZ_DESCRIBE") != nullptr;
    if (describe) {
        int32_t snapshots = 0;
        if (!after.progress.empty()) std::memcpy(&snapshots, after.progress.data(), 4);
        std::fprintf(stderr, "%s: %zu curves (points:", ExportName(input.which),
                     input.curves.size());
        for (const auto &points : input.points) std::fprintf(stderr, " %zu", points.size());
        std::fprintf(stderr, "), limit %d, snapshots %d -> %d, record %s\n", input.maxIterations,
                     input.snapshotCount, snapshots,
                     before.record == after.record ? "unchanged" : "changed");
    }
    const std::string problem = CheckHostDiscipline(input, before, after);
    if (!problem.empty()) {
        std::fprintf(stderr, "kinfit %s: %s\n", ExportName(input.which), problem.c_str());
        std::abort();
    }
    return 0;
}
