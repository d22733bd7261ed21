// The three outputs of a model-curve call and how a point is written into
// them: the response, the residual and the row of partial derivatives over
// the model's full parameter vector.
#ifndef KINFIT_EVAL_CURVE_OUTPUT_H
#define KINFIT_EVAL_CURVE_OUTPUT_H

#include <cstddef>
#include <cstdint>
#include <limits>

namespace kinfit::eval {

constexpr double kNotEvaluated = std::numeric_limits<double>::quiet_NaN();

// Where a model's compact derivative row (G globals, then the L locals of
// one curve, as the model's ModelResponse writes it) goes in the full vector.
struct RowLayout {
    int32_t globals;     // G
    int32_t locals;      // L
    int32_t curve;       // index of the curve being evaluated
    int32_t curveCount;  // N; the full vector has G + L·N positions

    std::size_t FullCount() const {
        return static_cast<std::size_t>(globals) +
               static_cast<std::size_t>(locals) * static_cast<std::size_t>(curveCount);
    }
    std::size_t LocalStart() const {
        return static_cast<std::size_t>(globals) +
               static_cast<std::size_t>(locals) * static_cast<std::size_t>(curve);
    }
};

class CurveOutput {
public:
    // `residual` and `derivatives` may be null.
    CurveOutput(double *response, double *residual, double *derivatives, RowLayout layout)
        : response_(response), residual_(residual), derivatives_(derivatives), layout_(layout) {}

    // A point the sum of squares does not count and the window excludes.
    void Skip(int32_t point) { Write(point, kNotEvaluated, kNotEvaluated, nullptr); }
    // A point the sum of squares counts with its whole response as residual
    // (model 0) but that lies outside the fitted window.
    void Unmodelled(int32_t point, double residual) {
        Write(point, kNotEvaluated, residual, nullptr);
    }
    // A point of the window: its response, residual and compact derivative
    // row (G + L entries).
    void Modelled(int32_t point, double response, double residual, const double *row) {
        Write(point, response, residual, row);
    }

    // Where the entries of a point's compact row go in its full row: G for
    // the globals and L for the curve's locals.
    struct RowPlaces {
        double *globals;
        double *locals;
    };
    // A point of the window whose row the caller writes in place: its
    // response and residual, the rest of its full row 0, and the places of
    // the compact row's entries (those of `scratch`, G + L doubles, when no
    // derivatives are written).
    RowPlaces ModelledInPlace(int32_t point, double response, double residual, double *scratch) {
        const std::size_t i = static_cast<std::size_t>(point);
        response_[i] = response;
        if (residual_ != nullptr) residual_[i] = residual;
        const std::size_t globals = static_cast<std::size_t>(layout_.globals);
        if (derivatives_ == nullptr) return {scratch, scratch + globals};
        const std::size_t n = layout_.FullCount();
        double *full = derivatives_ + i * n;
        const std::size_t start = layout_.LocalStart();
        const std::size_t locals = static_cast<std::size_t>(layout_.locals);
        for (std::size_t j = globals; j < start; ++j) full[j] = 0.0;
        for (std::size_t j = start + locals; j < n; ++j) full[j] = 0.0;
        return {full, full + start};
    }

private:
    void Write(int32_t point, double response, double residual, const double *row) {
        const std::size_t i = static_cast<std::size_t>(point);
        response_[i] = response;
        if (residual_ != nullptr) residual_[i] = residual;
        if (derivatives_ == nullptr) return;
        const std::size_t n = layout_.FullCount();
        double *full = derivatives_ + i * n;
        if (row == nullptr) {
            for (std::size_t j = 0; j < n; ++j) full[j] = 0.0;
            return;
        }
        // The globals, 0 up to the curve's locals, its locals, 0 after them.
        const std::size_t globals = static_cast<std::size_t>(layout_.globals);
        const std::size_t locals = static_cast<std::size_t>(layout_.locals);
        const std::size_t start = layout_.LocalStart();
        for (std::size_t j = 0; j < globals; ++j) full[j] = row[j];
        for (std::size_t j = globals; j < start; ++j) full[j] = 0.0;
        for (std::size_t k = 0; k < locals; ++k) full[start + k] = row[globals + k];
        for (std::size_t j = start + locals; j < n; ++j) full[j] = 0.0;
    }

    double *response_;
    double *residual_;
    double *derivatives_;
    RowLayout layout_;
};

}  // namespace kinfit::eval

#endif
