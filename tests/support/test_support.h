// Helpers shared by the tests: owned curve sets that hand out host-style
// records, and one closeness check.
#ifndef KINFIT_TESTS_SUPPORT_TEST_SUPPORT_H
#define KINFIT_TESTS_SUPPORT_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <vector>

#include "kinfit.h"

namespace kinfit::test {

// Points and curve elements kept alive for the length of a test, laid out as
// a host would: one contiguous point array per curve, one curve array.
class CurveSet {
public:
    // Adds a curve sampled from `response` at the given times.
    FittingCurveModel &Add(const std::vector<double> &times,
                           const std::function<double(double)> &response,
                           double concentration = 0.0) {
        std::vector<CurvePoint> points;
        points.reserve(times.size());
        for (double t : times)
            points.push_back({static_cast<float>(t), static_cast<float>(response(t))});
        return AddPoints(std::move(points), concentration);
    }

    FittingCurveModel &AddPoints(std::vector<CurvePoint> points, double concentration = 0.0) {
        points_.push_back(std::move(points));
        FittingCurveModel curve{};
        curve.Concentration = concentration;
        curves_.push_back(curve);
        Relink();
        return curves_.back();
    }

    int32_t Count() const { return static_cast<int32_t>(curves_.size()); }
    FittingCurveModel *Curves() { return curves_.empty() ? nullptr : curves_.data(); }
    FittingCurveModel &operator[](std::size_t i) { return curves_[i]; }
    const std::vector<CurvePoint> &Points(std::size_t i) const { return points_[i]; }

    // Fills the common head of any parameter record.
    template <class Params>
    void Attach(Params &record, double associationStart, double dissociationStart) {
        record.CurveCount = Count();
        record.Curves = Curves();
        record.AssociationStart = associationStart;
        record.DissociationStart = dissociationStart;
    }

private:
    void Relink() {
        for (std::size_t i = 0; i < curves_.size(); ++i) {
            curves_[i].PointCount = static_cast<int32_t>(points_[i].size());
            curves_[i].Points = points_[i].empty() ? nullptr : points_[i].data();
        }
    }

    std::vector<std::vector<CurvePoint>> points_;
    std::vector<FittingCurveModel> curves_;
};

// Evenly spaced times from `first` to `last`, both included.
inline std::vector<double> Times(double first, double last, int count) {
    std::vector<double> times;
    for (int i = 0; i < count; ++i)
        times.push_back(count == 1 ? first : first + (last - first) * i / (count - 1));
    return times;
}

// Relative closeness, absolute near zero; NaN equals NaN.
inline ::testing::AssertionResult IsClose(double expected, double actual, double relative) {
    if (std::isnan(expected) && std::isnan(actual)) return ::testing::AssertionSuccess();
    const double scale = std::fmax(1.0, std::fmax(std::fabs(expected), std::fabs(actual)));
    if (std::fabs(expected - actual) <= relative * scale) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << "expected: " << expected << " actual: " << actual << " (relative " << relative << ")";
}

// Byte image of a value, for checks that a record or field is untouched.
template <class T>
std::vector<unsigned char> Bytes(const T &value) {
    std::vector<unsigned char> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}

// Bitwise equality of doubles (distinguishes −0 and compares NaN payloads).
inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

}  // namespace kinfit::test

#endif
