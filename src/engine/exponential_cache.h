// The exponentials of one evaluation of the sum of squares, kept point by
// point so that the normal equations at the same parameter values take them
// instead of calling exp again.
//
// The driver evaluates the trial's sum of squares, and after an accepted step
// builds the normal equations of the record at the values of that trial: the
// same exponents, so the same exponentials, bit for bit. Each curve's values
// are filed under the keys that decide which of its points have an
// exponential and what their exponents are (for the standard model: t0, the
// observed rate, Kd and td), together with the curve's point array. A reader
// gets them back only for the same points and keys equal bit for bit; any
// other record, a rejected trial, a value changed by EnforceConstraints,
// simply misses and computes afresh. Results are the same bits either way.
//
// The store is active only while Fit runs (see Session) and is released when
// it returns: nothing outlives the call, and hooks called outside a fit
// compute everything themselves.
#ifndef KINFIT_ENGINE_EXPONENTIAL_CACHE_H
#define KINFIT_ENGINE_EXPONENTIAL_CACHE_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kinfit.h"

namespace kinfit {

class ExponentialCache {
public:
    // The values that fix a curve's exponents; unused entries stay 0.
    static constexpr std::size_t kKeyCount = 6;
    using Keys = std::array<double, kKeyCount>;

    // Activates the store for the lifetime of the session (when `enabled`)
    // and releases its memory at the end, also when an exception leaves.
    class Session {
    public:
        Session(ExponentialCache &cache, bool enabled) : cache_(cache) { cache_.active_ = enabled; }
        ~Session() { cache_.Release(); }
        Session(const Session &) = delete;
        Session &operator=(const Session &) = delete;

    private:
        ExponentialCache &cache_;
    };

    // Lays out room for `width` values per point of every curve. The layout
    // (and every filed curve) survives as long as the curve count, point
    // arrays and point counts stay the same, as they do for the records of
    // one fit. Returns false when the store is not active.
    bool Prepare(const FittingCurveModel *curves, int32_t curveCount, std::size_t width) {
        if (!active_) return false;
        const std::size_t count = curveCount > 0 ? static_cast<std::size_t>(curveCount) : 0;
        bool same = width == width_ && count == entries_.size();
        for (std::size_t c = 0; same && c < count; ++c)
            same =
                entries_[c].points == curves[c].Points && entries_[c].count == curves[c].PointCount;
        if (same) return true;

        width_ = width;
        entries_.resize(count);
        std::size_t offset = 0;
        for (std::size_t c = 0; c < count; ++c) {
            Entry &entry = entries_[c];
            entry.points = curves[c].Points;
            entry.count = curves[c].PointCount;
            entry.offset = offset;
            entry.filed = false;
            offset += (entry.count > 0 ? static_cast<std::size_t>(entry.count) : 0) * width;
        }
        if (values_.size() < offset) values_.resize(offset);
        return true;
    }

    // Where the values of curve c made with `keys` are to be written,
    // `width` per point in point order; the curve counts as filed under
    // these keys from now on. Only after Prepare returned true.
    double *File(int32_t c, const Keys &keys) {
        Entry &entry = entries_[static_cast<std::size_t>(c)];
        entry.keys = keys;
        entry.filed = true;
        return values_.data() + entry.offset;
    }

    // The values of curve c when they were filed for the same point array
    // and under keys equal bit for bit; otherwise null.
    const double *Find(int32_t c, const FittingCurveModel &curve, const Keys &keys) const {
        if (!active_ || c < 0 || static_cast<std::size_t>(c) >= entries_.size()) return nullptr;
        const Entry &entry = entries_[static_cast<std::size_t>(c)];
        if (!entry.filed || entry.points != curve.Points || entry.count != curve.PointCount ||
            std::memcmp(entry.keys.data(), keys.data(), sizeof(Keys)) != 0)
            return nullptr;
        return values_.data() + entry.offset;
    }

private:
    struct Entry {
        const CurvePoint *points = nullptr;  // the curve's point array
        int32_t count = 0;                   // its point count
        std::size_t offset = 0;              // first value in values_
        Keys keys{};                         // what the values were made with
        bool filed = false;                  // whether they were made at all
    };

    void Release() {
        active_ = false;
        width_ = 0;
        std::vector<Entry>().swap(entries_);
        std::vector<double>().swap(values_);
    }

    bool active_ = false;
    std::size_t width_ = 0;
    std::vector<Entry> entries_;
    std::vector<double> values_;
};

// Whether two point times are the same bits. Exponents that depend on the
// time alone (a dissociation decay, the bi-exponential rise) then have the
// same exponentials on both curves.
inline bool SameTime(float a, float b) {
    uint32_t x, y;
    std::memcpy(&x, &a, sizeof x);
    std::memcpy(&y, &b, sizeof y);
    return x == y;
}

// The kept exponentials of the curve before the one being evaluated, for the
// points where the two curves share a time and an exponent that depends on
// the time alone: curves sampled at the same times (the usual case) then
// need one such exponential per time, not one per curve.
struct EarlierCurve {
    const CurvePoint *points = nullptr;
    int32_t count = 0;
    const double *values = nullptr;  // null: nothing to share
    double start = 0.0;              // its association start t0
    int32_t first = 0;               // its first point evaluated
};

}  // namespace kinfit

#endif
