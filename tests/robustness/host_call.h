// One call of an export as a host makes it, laid out in host memory that is
// fenced by guard bytes: the parameter record, its curve array, every point
// array, the progress record and every history array each sit in a buffer of
// their own with a patterned guard on either side. Records and points lie at
// odd addresses, as a packed host layout may place them. Images of all that
// memory before and after a call let the tests and the fuzzer check that the
// library wrote only the fields and history elements it owns.
//
// No GoogleTest here: the fuzz targets use this file too. Checks return a
// description of the first violation, empty when there is none.
#ifndef KINFIT_TESTS_ROBUSTNESS_HOST_CALL_H
#define KINFIT_TESTS_ROBUSTNESS_HOST_CALL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kinfit.h"

namespace kinfit::robust {

using Bytes = std::vector<unsigned char>;

enum class Export { kStandard, kMasstransport, kDissociation, kBiExponential, kHeterogeneous };

constexpr Export kAllExports[] = {Export::kStandard, Export::kMasstransport, Export::kDissociation,
                                  Export::kBiExponential, Export::kHeterogeneous};

const char *ExportName(Export which);

// A double field of a parameter record or of a curve element, and when the
// library may write it. `writable` gets the record's and the curve's bytes
// (the curve is null for record fields); null means always.
struct Field {
    std::size_t offset;
    const char *name;
    bool (*writable)(const unsigned char *record, const unsigned char *curve);
};

// What each export's records look like and which of their bytes it owns.
struct Layout {
    std::size_t recordSize;
    // Bytes of the progress record the host provides (0: the export takes
    // none) and the number of history pointers at offsets 12, 20, …
    std::size_t progressSize;
    std::size_t historyCount;
    // Per history pointer: true for the per-curve arrays.
    std::vector<bool> perCurve;
    // In/out parameters and out-only error fields.
    std::vector<Field> recordParameters, recordErrors, curveParameters, curveErrors;
};

const Layout &LayoutOf(Export which);

// The number of snapshots a host sizes its history arrays for: those in
// front (the SnapshotCount it passes) plus ⌈M/5⌉ for M ≥ 1.
std::size_t SnapshotCapacity(int32_t snapshotCount, int32_t maxIterations);

// Everything a host passes, before it is placed in memory. `record` holds the
// export's parameter record; its CurveCount and Curves, and each curve's
// PointCount and Points, are filled in when the call is placed.
struct HostInput {
    Export which = Export::kStandard;
    Bytes record;
    std::vector<FittingCurveModel> curves;
    std::vector<std::vector<CurvePoint>> points;
    // Curves is null when there are no curves, Points null for a curve
    // without points, unless these ask for a zero-length array instead.
    bool emptyCurveArray = false;
    bool emptyPointArrays = false;
    // The progress record's SnapshotCount and reserved bytes (one-site:
    // bytes 4..11 and 68; heterogeneous: 4..11 and what lies beyond 76).
    int32_t snapshotCount = 0;
    unsigned char reservedFill = 0x5c;
    double tolerance = 0.0;
    int32_t maxIterations = 0;
};

// Typed access to the record bytes of a HostInput.
template <class Params>
Params RecordOf(const HostInput &input) {
    Params record{};
    std::memcpy(&record, input.record.data(), sizeof record);
    return record;
}
template <class Params>
void SetRecord(HostInput &input, const Params &record) {
    input.record.resize(sizeof record);
    std::memcpy(input.record.data(), &record, sizeof record);
}

// A buffer whose payload lies between two guards of a fixed pattern.
class GuardedBuffer {
public:
    static constexpr std::size_t kGuard = 32;
    GuardedBuffer(std::size_t size, std::size_t misalignment);
    unsigned char *data() { return storage_.get() + kGuard + misalignment_; }
    const unsigned char *data() const { return storage_.get() + kGuard + misalignment_; }
    std::size_t size() const { return size_; }
    bool GuardsIntact() const;

private:
    std::size_t size_;
    std::size_t misalignment_;
    std::unique_ptr<unsigned char[]> storage_;
};

// The bytes of all host memory of a call.
struct HostImage {
    Bytes record, curves, progress;
    std::vector<Bytes> points, histories;
    // Empty when every guard is intact, else the first broken one.
    std::string brokenGuard;

    bool operator==(const HostImage &other) const;
    bool operator!=(const HostImage &other) const { return !(*this == other); }
};

// The float every history element holds before a call: a signalling NaN,
// which no conversion of a double ever yields.
constexpr uint32_t kHistorySentinel = 0x7fa5a5a5u;

class HostCall {
public:
    explicit HostCall(HostInput input);
    HostCall(const HostCall &) = delete;
    HostCall &operator=(const HostCall &) = delete;

    // Lays the input into the buffers again, as before the first call.
    void Reset();
    // Calls the export with the input's tolerance and iteration limit.
    void Run();
    HostImage Image() const;

    const HostInput &input() const { return input_; }
    void *record() { return record_.data(); }
    // Null for the bi-exponential export.
    void *progress() { return progress_ ? progress_->data() : nullptr; }

private:
    HostInput input_;
    GuardedBuffer record_;
    GuardedBuffer curves_;
    std::vector<GuardedBuffer> points_;
    std::unique_ptr<GuardedBuffer> progress_;
    std::vector<GuardedBuffer> histories_;
};

// Checks what a call did to host memory: every guard, point, input field,
// count, pointer and reserved byte is as before; the parameter and error
// fields that changed are ones the export may write; SnapshotCount grew by
// at most ⌈M/5⌉ (not at all for M ≤ 0); exactly the history elements of
// the new snapshots were written.
std::string CheckHostDiscipline(const HostInput &input, const HostImage &before,
                                const HostImage &after);

// The image with every address (Curves, Points, history pointers) zeroed,
// for comparing calls on different buffers.
HostImage WithoutAddresses(Export which, HostImage image);

// Whether byte i of the record / of a curve element belongs to one of the
// given fields.
bool InFields(const std::vector<Field> &fields, std::size_t offset);

}  // namespace kinfit::robust

#endif
