/*
 * Places the arguments of one library call in guarded buffers, makes the call and compares byte
 * images of that memory from before and after it. A Layout for the chosen export drives both
 * halves: HostCall sizes its buffers from it, and CheckHostDiscipline takes from it which changed
 * bytes are allowed. The constructor allocates the buffers and ends in Reset, which writes the
 * input and links the buffers by pointers. A check then takes Image, Run and Image in that order,
 * with both images from the same HostCall, because sizes from the first are used to index the
 * second.
 */
#include "robustness/host_call.h"

#include <cstddef>
#include <cstring>
#include <sstream>
#include <utility>

namespace kinfit::robust {

namespace {

constexpr std::size_t kCurveSize = sizeof(FittingCurveModel);
// History pointers follow each other at this stride, so with 8-byte pointers the seven of a
// one-site record fill bytes 12 to 67.
constexpr std::size_t kPointerSize = sizeof(void *);
// The first history pointer of both progress records.
constexpr std::size_t kFirstHistory = 12;
// Bytes a heterogeneous host keeps after the 76 the library uses.
constexpr std::size_t kHeterogeneousHostTail = 12;

// Record and curve flags that hold a field.
template <std::size_t kFlag>
bool CurveFlagClear(const unsigned char *, const unsigned char *curve) {
    // The flag offset is a template argument so that each instance is a plain function that fits
    // Field::writable, which can carry no state. The offset counts from the start of the curve
    // element, not of the array.
    return curve[kFlag] == 0;
}
template <std::size_t kFlag>
bool RecordFlagClear(const unsigned char *record, const unsigned char *) {
    // Ignores the curve argument, so it also works for record fields, where the curve pointer is
    // null.
    return record[kFlag] == 0;
}

// Expands to the first two members of a Field, offset and name, in declaration order. Each use has
// to add the third, the predicate or nullptr.
#define KINFIT_FIELD(type, field) offsetof(type, field), #field

// Shared by the standard, masstransport and dissociation exports through LayoutOf.
Layout OneSiteLayout() {
    using P = FittingParametersModel;
    using C = FittingCurveModel;
    // The three size members have no default initializer, so each of these builders has to set
    // them all, zeros included.
    Layout layout;
    layout.recordSize = sizeof(P);
    layout.progressSize = sizeof(FittingProcessVisualizationModel);
    layout.historyCount = 7;
    // Kd, Ka, Rmax, Kt, then the curves' Rmax, Shift and Bulk.
    layout.perCurve = {false, false, false, false, true, true, true};
    // The range rules move the global values whatever their flags.
    layout.recordParameters = {{KINFIT_FIELD(P, Ka), nullptr},
                               {KINFIT_FIELD(P, Kd), nullptr},
                               {KINFIT_FIELD(P, Rmax), nullptr},
                               {KINFIT_FIELD(P, Kt), nullptr}};
    layout.recordErrors = {{KINFIT_FIELD(P, KaError), nullptr},
                           {KINFIT_FIELD(P, KdError), nullptr},
                           {KINFIT_FIELD(P, RmaxError), nullptr},
                           {KINFIT_FIELD(P, KtError), nullptr}};
    // Shift and Bulk may change only while their own flag byte is zero. Rmax and the error fields
    // carry no predicate, so a change to them is accepted whatever the flags say.
    layout.curveParameters = {{KINFIT_FIELD(C, Shift), CurveFlagClear<offsetof(C, ShiftFixed)>},
                              {KINFIT_FIELD(C, Bulk), CurveFlagClear<offsetof(C, BulkFixed)>},
                              {KINFIT_FIELD(C, Rmax), nullptr}};
    layout.curveErrors = {{KINFIT_FIELD(C, ShiftError), nullptr},
                          {KINFIT_FIELD(C, BulkError), nullptr},
                          {KINFIT_FIELD(C, RmaxError), nullptr}};
    return layout;
}

// Leaves both curve field lists empty, which makes any changed byte in the curve array a
// violation.
Layout BiExponentialLayout() {
    using P = FittingBiExponentialModelParameters;
    Layout layout;
    layout.recordSize = sizeof(P);
    layout.progressSize = 0;
    // An explicit zero matters here: WithoutAddresses loops up to this count without looking at
    // progressSize first.
    layout.historyCount = 0;
    layout.recordParameters = {
        {KINFIT_FIELD(P, StartResponse), RecordFlagClear<offsetof(P, StartResponseFixed)>},
        {KINFIT_FIELD(P, PlateauResponse), nullptr},
        {KINFIT_FIELD(P, FirstPercent), nullptr},
        {KINFIT_FIELD(P, K1), nullptr},
        {KINFIT_FIELD(P, K2), nullptr}};
    layout.recordErrors = {{KINFIT_FIELD(P, ResidualError), nullptr}};
    // Only PointCount and Points of a curve are read; nothing is written.
    return layout;
}

Layout HeterogeneousLayout() {
    using P = HeterogenousFittingModelParameters;
    using C = FittingCurveModel;
    Layout layout;
    layout.recordSize = sizeof(P);
    // The tail is part of the buffer's payload, not of its guard. Reset fills it with the reserved
    // pattern and CheckHostDiscipline reports any change to it by byte offset.
    layout.progressSize =
        sizeof(HeterogenousFittingProcessVizualizationModel) + kHeterogeneousHostTail;
    // Must equal the number of perCurve entries, since both the allocation and the check index
    // that vector by history number.
    layout.historyCount = 8;
    // Kd1, Ka1, Kd2, Ka2, Rmax, then the curves' Rmax, Bulk and Shift.
    layout.perCurve = {false, false, false, false, false, true, true, true};
    // Fixed rate constants are never moved; the shared Rmax may be zeroed
    // by a reset whatever RmaxGlobal says.
    layout.recordParameters = {{KINFIT_FIELD(P, Ka1), RecordFlagClear<offsetof(P, Ka1Fixed)>},
                               {KINFIT_FIELD(P, Kd1), RecordFlagClear<offsetof(P, Kd1Fixed)>},
                               {KINFIT_FIELD(P, Ka2), RecordFlagClear<offsetof(P, Ka2Fixed)>},
                               {KINFIT_FIELD(P, Kd2), RecordFlagClear<offsetof(P, Kd2Fixed)>},
                               {KINFIT_FIELD(P, Rmax), nullptr}};
    layout.recordErrors = {{KINFIT_FIELD(P, Ka1Error), nullptr},
                           {KINFIT_FIELD(P, Kd1Error), nullptr},
                           {KINFIT_FIELD(P, Ka2Error), nullptr},
                           {KINFIT_FIELD(P, Kd2Error), nullptr},
                           {KINFIT_FIELD(P, RmaxError), nullptr}};
    // A curve's Rmax is the model's only while the shared one is not used.
    layout.curveParameters = {{KINFIT_FIELD(C, Bulk), CurveFlagClear<offsetof(C, BulkFixed)>},
                              {KINFIT_FIELD(C, Rmax), RecordFlagClear<offsetof(P, RmaxGlobal)>}};
    // Shift and ShiftError appear in neither curve list, so a change to them is reported, although
    // one of the histories is for Shift.
    layout.curveErrors = {{KINFIT_FIELD(C, BulkError), nullptr}};
    return layout;
}

#undef KINFIT_FIELD

// The guard byte at position i of a buffer.
unsigned char GuardByte(std::size_t i) { return static_cast<unsigned char>(0xa5u ^ (i * 29u)); }

// Copies the pointer bytewise because the target may lie at an odd address, where a direct pointer
// store would be undefined.
void PutPointer(unsigned char *at, const void *pointer) { std::memcpy(at, &pointer, kPointerSize); }

int32_t ReadInt32(const Bytes &bytes, std::size_t offset) {
    int32_t value = 0;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

// Whether `offset` lies in one of the fields whose predicate allows a write.
bool Writable(const std::vector<Field> &fields, std::size_t offset, const unsigned char *record,
              const unsigned char *curve) {
    // A double covers eight bytes, so a field at offset 16 claims offsets 16 to 23. The first
    // field that contains the offset decides the answer.
    for (const Field &field : fields)
        if (offset >= field.offset && offset < field.offset + sizeof(double))
            return field.writable == nullptr || field.writable(record, curve);
    // Bytes outside the listed fields, such as counts, flags, pointers and padding, may not
    // change.
    return false;
}

// Serves the messages only and ignores the predicates, so a held parameter is still reported by
// its name.
const char *FieldName(const std::vector<Field> &a, const std::vector<Field> &b,
                      std::size_t offset) {
    for (const std::vector<Field> *fields : {&a, &b})
        for (const Field &field : *fields)
            if (offset >= field.offset && offset < field.offset + sizeof(double)) return field.name;
    return "an input or reserved byte";
}

}  // namespace

const char *ExportName(Export which) {
    switch (which) {
        case Export::kStandard:
            return "standard";
        case Export::kMasstransport:
            return "masstransport";
        case Export::kDissociation:
            return "dissociation";
        case Export::kBiExponential:
            return "biexponential";
        case Export::kHeterogeneous:
            return "heterogeneous";
    }
    // Reached only for a value that is not an enumerator. Without a default case, compilers can
    // warn when a new enumerator has no name.
    return "?";
}

const Layout &LayoutOf(Export which) {
    // Built once on the first call and kept until the program ends, so callers may hold the
    // returned reference.
    static const Layout oneSite = OneSiteLayout();
    static const Layout biExponential = BiExponentialLayout();
    static const Layout heterogeneous = HeterogeneousLayout();
    switch (which) {
        case Export::kBiExponential:
            return biExponential;
        case Export::kHeterogeneous:
            return heterogeneous;
        // A new enumerator without its own case would get the one-site layout without any warning.
        default:
            return oneSite;
    }
}

std::size_t SnapshotCapacity(int32_t snapshotCount, int32_t maxIterations) {
    // The count must not be negative, as the cast would turn it into a huge size.
    const std::size_t front = static_cast<std::size_t>(snapshotCount);
    if (maxIterations < 1) return front;
    // Adding 4 before the division rounds up: limits 1 to 5 give one snapshot and 6 gives two.
    // With 2 snapshots in front and a limit of 12 the result is 2 + 16 / 5 = 5.
    return front + (static_cast<std::size_t>(maxIterations) + 4) / 5;
}

// Unlike Writable it skips the predicates, so the bytes of a fixed parameter count as well.
bool InFields(const std::vector<Field> &fields, std::size_t offset) {
    for (const Field &field : fields)
        if (offset >= field.offset && offset < field.offset + sizeof(double)) return true;
    return false;
}

GuardedBuffer::GuardedBuffer(std::size_t size, std::size_t misalignment)
    : size_(size),
      misalignment_(misalignment),
      storage_(new unsigned char[2 * kGuard + misalignment + size]) {
    const std::size_t total = 2 * kGuard + misalignment + size;
    // The payload gets the pattern too, until its owner overwrites it. The pattern depends on the
    // position, so a guard overwritten with one repeated value does not pass as intact.
    for (std::size_t i = 0; i < total; ++i) storage_[i] = GuardByte(i);
}

bool GuardedBuffer::GuardsIntact() const {
    const std::size_t front = kGuard + misalignment_;
    const std::size_t total = 2 * kGuard + misalignment_ + size_;
    for (std::size_t i = 0; i < total; ++i) {
        // Jumps over the payload, whose content is free to change. With size 10 and misalignment
        // 1, i goes from 33 to 43 and byte 43 is tested in the same pass. The misalignment bytes
        // count as part of the front guard.
        if (i == front) i += size_;
        if (i < total && storage_[i] != GuardByte(i)) return false;
    }
    return true;
}

// Record, curve and progress bytes contain addresses, so images from two HostCall objects need
// WithoutAddresses before they can compare equal.
bool HostImage::operator==(const HostImage &other) const {
    return record == other.record && curves == other.curves && progress == other.progress &&
           points == other.points && histories == other.histories &&
           brokenGuard == other.brokenGuard;
}

// input_ is declared before the buffers and so is initialized first; the sizes are read from it
// because the parameter has been moved from by then. The input needs one points entry for each
// curve.
HostCall::HostCall(HostInput input)
    : input_(std::move(input)),
      record_(LayoutOf(input_.which).recordSize, 1),
      curves_(kCurveSize * input_.curves.size(), 3) {
    for (const std::vector<CurvePoint> &points : input_.points)
        points_.emplace_back(sizeof(CurvePoint) * points.size(), 5);
    const Layout &layout = LayoutOf(input_.which);
    if (layout.progressSize > 0) {
        progress_.reset(new GuardedBuffer(layout.progressSize, 3));
        const std::size_t snapshots = SnapshotCapacity(input_.snapshotCount, input_.maxIterations);
        for (std::size_t h = 0; h < layout.historyCount; ++h) {
            // Sized exactly, so that one element too many lands in the guard. With 5 snapshots and
            // 3 curves a per-curve array has 15 floats, or 60 bytes. Misalignment 0 keeps these
            // arrays aligned for float.
            const std::size_t elements =
                layout.perCurve[h] ? snapshots * input_.curves.size() : snapshots;
            histories_.emplace_back(sizeof(float) * elements, 0);
        }
    }
    Reset();
}

// Rewrites the payloads but not the guards, so a guard broken by an earlier Run still shows in
// later images.
void HostCall::Reset() {
    const Layout &layout = LayoutOf(input_.which);
    const std::size_t curveCount = input_.curves.size();

    unsigned char *record = record_.data();
    std::memcpy(record, input_.record.data(), layout.recordSize);
    const int32_t count = static_cast<int32_t>(curveCount);
    // Overrides whatever count the input record holds. This and the Curves offset below are
    // applied to all record types, so each must keep its count at offset 0 and Curves where
    // FittingParametersModel has it.
    std::memcpy(record, &count, sizeof count);
    const bool curveArray = curveCount > 0 || input_.emptyCurveArray;
    PutPointer(record + offsetof(FittingParametersModel, Curves),
               curveArray ? curves_.data() : nullptr);

    for (std::size_t c = 0; c < curveCount; ++c) {
        // Works on a copy, so input_ never holds buffer addresses and can be laid out again.
        FittingCurveModel curve = input_.curves[c];
        const std::vector<CurvePoint> &points = input_.points[c];
        curve.PointCount = static_cast<int32_t>(points.size());
        const bool pointArray = !points.empty() || input_.emptyPointArrays;
        curve.Points = pointArray
                           ? static_cast<CurvePoint *>(static_cast<void *>(points_[c].data()))
                           : nullptr;
        std::memcpy(curves_.data() + kCurveSize * c, &curve, kCurveSize);
        // An empty vector may return a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!points.empty())
            std::memcpy(points_[c].data(), points.data(), sizeof(CurvePoint) * points.size());
    }

    if (progress_) {
        unsigned char *progress = progress_->data();
        // Has to come before the count and the pointers, which overwrite their parts of this
        // pattern. What remains visible is the reserved bytes.
        for (std::size_t i = 0; i < progress_->size(); ++i)
            progress[i] = static_cast<unsigned char>(input_.reservedFill ^ (i * 7u));
        std::memcpy(progress, &input_.snapshotCount, sizeof input_.snapshotCount);
        for (std::size_t h = 0; h < histories_.size(); ++h) {
            PutPointer(progress + kFirstHistory + kPointerSize * h, histories_[h].data());
            // The sentinel is copied as raw bits, since passing a signalling NaN through a float
            // could quiet it and change the pattern.
            unsigned char *elements = histories_[h].data();
            for (std::size_t i = 0; i < histories_[h].size(); i += sizeof(float))
                std::memcpy(elements + i, &kHistorySentinel, sizeof(float));
        }
    }
}

// Does not lay out the input first: a second Run without Reset starts from the parameters and
// SnapshotCount the previous one left.
void HostCall::Run() {
    void *record = record_.data();
    void *progress = progress_ ? progress_->data() : nullptr;
    const double tolerance = input_.tolerance;
    const int32_t limit = input_.maxIterations;
    switch (input_.which) {
        case Export::kStandard:
            FittingOfStandardModel(static_cast<FittingParametersModel *>(record), tolerance, limit,
                                   static_cast<FittingProcessVisualizationModel *>(progress));
            break;
        case Export::kMasstransport:
            FittingOfMasstransportModel(static_cast<FittingParametersModel *>(record), tolerance,
                                        limit,
                                        static_cast<FittingProcessVisualizationModel *>(progress));
            break;
        case Export::kDissociation:
            FittingOfDissociationModel(static_cast<FittingParametersModel *>(record), tolerance,
                                       limit,
                                       static_cast<FittingProcessVisualizationModel *>(progress));
            break;
        case Export::kBiExponential:
            FittingOfBiExponentialModel(static_cast<FittingBiExponentialModelParameters *>(record),
                                        tolerance, limit);
            break;
        case Export::kHeterogeneous:
            FittingOfHeterogenousAnalyteModel(
                static_cast<HeterogenousFittingModelParameters *>(record), tolerance, limit,
                static_cast<HeterogenousFittingProcessVizualizationModel *>(progress));
            break;
    }
}

HostImage HostCall::Image() const {
    HostImage image;
    const auto copy = [](const GuardedBuffer &buffer) {
        return Bytes(buffer.data(), buffer.data() + buffer.size());
    };
    // Keeps the first broken guard in the order record, curves, points, progress, histories; later
    // ones do not replace it.
    const auto guard = [&image](const GuardedBuffer &buffer, const std::string &name) {
        if (image.brokenGuard.empty() && !buffer.GuardsIntact()) image.brokenGuard = name;
    };
    image.record = copy(record_);
    guard(record_, "parameter record");
    image.curves = copy(curves_);
    guard(curves_, "curve array");
    for (std::size_t c = 0; c < points_.size(); ++c) {
        image.points.push_back(copy(points_[c]));
        guard(points_[c], "points of curve " + std::to_string(c));
    }
    if (progress_) {
        image.progress = copy(*progress_);
        guard(*progress_, "progress record");
    }
    for (std::size_t h = 0; h < histories_.size(); ++h) {
        image.histories.push_back(copy(histories_[h]));
        guard(histories_[h], "history array " + std::to_string(h));
    }
    return image;
}

std::string CheckHostDiscipline(const HostInput &input, const HostImage &before,
                                const HostImage &after) {
    const Layout &layout = LayoutOf(input.which);
    std::ostringstream out;
    if (!after.brokenGuard.empty())
        return "guard bytes around the " + after.brokenGuard + " changed";
    for (std::size_t c = 0; c < before.points.size(); ++c)
        if (before.points[c] != after.points[c])
            return "the points of curve " + std::to_string(c) + " changed";

    // Permissions are judged by the flags from before the call, so an export cannot widen them by
    // clearing a flag.
    const unsigned char *record = before.record.data();
    for (std::size_t i = 0; i < layout.recordSize; ++i) {
        if (before.record[i] == after.record[i]) continue;
        // Passes a null curve, so predicates in the record lists must not read it.
        if (Writable(layout.recordParameters, i, record, nullptr) ||
            Writable(layout.recordErrors, i, record, nullptr))
            continue;
        out << "record byte " << i << " ("
            << FieldName(layout.recordParameters, layout.recordErrors, i)
            << ") changed where the export may not write";
        return out.str();
    }
    for (std::size_t i = 0; i < before.curves.size(); ++i) {
        if (before.curves[i] == after.curves[i]) continue;
        // Splits the array offset into element and offset within it: byte kCurveSize + 4 is byte 4
        // of curve 1.
        const std::size_t c = i / kCurveSize;
        const std::size_t at = i % kCurveSize;
        const unsigned char *curve = before.curves.data() + c * kCurveSize;
        if (Writable(layout.curveParameters, at, record, curve) ||
            Writable(layout.curveErrors, at, record, curve))
            continue;
        out << "curve " << c << " byte " << at << " ("
            << FieldName(layout.curveParameters, layout.curveErrors, at)
            << ") changed where the export may not write";
        return out.str();
    }

    if (layout.progressSize == 0) return "";
    // Starts after SnapshotCount, the one part of this record that may change. History pointers
    // and reserved bytes are both covered.
    for (std::size_t i = sizeof(int32_t); i < before.progress.size(); ++i)
        if (before.progress[i] != after.progress[i]) {
            out << "progress record byte " << i << " changed";
            return out.str();
        }
    const int32_t first = ReadInt32(before.progress, 0);
    const int32_t last = ReadInt32(after.progress, 0);
    // Starting at 2 with a limit of 12, the count may end anywhere from 2 to 5; with a limit of 0
    // it must stay 2.
    const int32_t most = static_cast<int32_t>(SnapshotCapacity(first, input.maxIterations));
    if (last < first || last > most) {
        out << "SnapshotCount went from " << first << " to " << last << " with a limit of "
            << input.maxIterations;
        return out.str();
    }
    const std::size_t curveCount = input.curves.size();
    for (std::size_t h = 0; h < layout.historyCount; ++h) {
        const Bytes &was = before.histories[h];
        const Bytes &is = after.histories[h];
        for (std::size_t e = 0; e * sizeof(float) < is.size(); ++e) {
            // Per-curve arrays store all curves of one snapshot side by side: with 3 curves,
            // element 7 belongs to snapshot 2. Without curves these arrays are empty, so the loop
            // body never divides by zero.
            const std::size_t snapshot = layout.perCurve[h] ? e / curveCount : e;
            const bool owned = snapshot >= static_cast<std::size_t>(first) &&
                               snapshot < static_cast<std::size_t>(last);
            const unsigned char *a = was.data() + e * sizeof(float);
            const unsigned char *b = is.data() + e * sizeof(float);
            const bool unchanged = std::memcmp(a, b, sizeof(float)) == 0;
            // An element that still has its old bits counts as not written, which relies on the
            // sentinel that Reset put there.
            if (owned && unchanged) {
                out << "history array " << h << " element " << e << " of snapshot " << snapshot
                    << " was not written";
                return out.str();
            }
            if (!owned && !unchanged) {
                out << "history array " << h << " element " << e << " (snapshot " << snapshot
                    << ", snapshots taken " << first << ".." << last << ") was written";
                return out.str();
            }
        }
    }
    return "";
}

HostImage WithoutAddresses(Export which, HostImage image) {
    const Layout &layout = LayoutOf(which);
    const auto clear = [](Bytes &bytes, std::size_t offset) {
        // Does nothing when the bytes are too short to hold the pointer, for example in an empty
        // progress image.
        if (bytes.size() >= offset + kPointerSize)
            std::memset(bytes.data() + offset, 0, kPointerSize);
    };
    // Uses the one-site offset for all exports, matching where Reset stored the pointer.
    clear(image.record, offsetof(FittingParametersModel, Curves));
    for (std::size_t at = 0; at + kCurveSize <= image.curves.size(); at += kCurveSize)
        clear(image.curves, at + offsetof(FittingCurveModel, Points));
    for (std::size_t h = 0; h < layout.historyCount; ++h)
        clear(image.progress, kFirstHistory + kPointerSize * h);
    return image;
}

}  // namespace kinfit::robust
