// Curves laid out as a host lays them out, each in a heap array of exactly
// its size: a sanitizer build then reports any read or write beyond a curve
// array or a point array.
#ifndef KINFIT_TESTS_SUPPORT_HOST_CURVES_H
#define KINFIT_TESTS_SUPPORT_HOST_CURVES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "kinfit.h"

namespace kinfit::test {

class HostCurves {
public:
    // Adds a curve of these points; the new element is zero but for
    // PointCount and Points. Pointers to earlier elements become invalid.
    FittingCurveModel &Add(const std::vector<CurvePoint> &points) {
        std::unique_ptr<CurvePoint[]> array(new CurvePoint[points.size()]);
        for (std::size_t i = 0; i < points.size(); ++i) array[i] = points[i];
        const std::size_t count = points_.size() + 1;
        std::unique_ptr<FittingCurveModel[]> curves(new FittingCurveModel[count]);
        for (std::size_t c = 0; c + 1 < count; ++c) curves[c] = curves_[c];
        curves[count - 1] = FittingCurveModel{};
        curves[count - 1].PointCount = static_cast<int32_t>(points.size());
        curves[count - 1].Points = array.get();
        points_.push_back(std::move(array));
        curves_ = std::move(curves);
        return curves_[count - 1];
    }

    // Adds a curve sampled from `response` at the given times.
    FittingCurveModel &Add(const std::vector<double> &times,
                           const std::function<double(double)> &response) {
        std::vector<CurvePoint> points;
        for (double t : times)
            points.push_back({static_cast<float>(t), static_cast<float>(response(t))});
        return Add(points);
    }

    int32_t Count() const { return static_cast<int32_t>(points_.size()); }
    FittingCurveModel *Curves() const { return curves_.get(); }
    FittingCurveModel &operator[](std::size_t c) const { return curves_[c]; }

    // Fills the common head of any parameter record.
    template <class Params>
    void Attach(Params &record, double associationStart, double dissociationStart) const {
        record.CurveCount = Count();
        record.Curves = Curves();
        record.AssociationStart = associationStart;
        record.DissociationStart = dissociationStart;
    }

private:
    std::vector<std::unique_ptr<CurvePoint[]>> points_;
    std::unique_ptr<FittingCurveModel[]> curves_;
};

}  // namespace kinfit::test

#endif
