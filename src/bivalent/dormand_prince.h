// An explicit Runge–Kutta pair of orders 5 and 4 (Dormand and Prince) with
// adaptive steps, the step-size controller of Hairer, Nørsett and Wanner
// (proportional–integral, β = 0.04) and the continuous extension of order 4,
// which gives the solution at sample times between steps without shortening
// them.
//
// The steps are chosen from the error of the first `Controlled` components
// alone: a system that carries more components behind them (forward
// sensitivities) takes exactly the same steps, so its leading components are
// the same, bit for bit, as those of the smaller system integrated alone.
#ifndef KINFIT_BIVALENT_DORMAND_PRINCE_H
#define KINFIT_BIVALENT_DORMAND_PRINCE_H

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace kinfit::ode {

template <std::size_t N>
using State = std::array<double, N>;

struct Control {
    double relative;  // of each controlled component
    double absolute;  // of each controlled component
    int32_t maxSteps;
};

struct Outcome {
    bool ok = true;  // false: too many steps, a step too short, or not finite
    int32_t accepted = 0;
    int32_t rejected = 0;
};

namespace dp {
// The tableau.
constexpr double c2 = 1.0 / 5.0, c3 = 3.0 / 10.0, c4 = 4.0 / 5.0, c5 = 8.0 / 9.0;
constexpr double a21 = 1.0 / 5.0;
constexpr double a31 = 3.0 / 40.0, a32 = 9.0 / 40.0;
constexpr double a41 = 44.0 / 45.0, a42 = -56.0 / 15.0, a43 = 32.0 / 9.0;
constexpr double a51 = 19372.0 / 6561.0, a52 = -25360.0 / 2187.0, a53 = 64448.0 / 6561.0,
                 a54 = -212.0 / 729.0;
constexpr double a61 = 9017.0 / 3168.0, a62 = -355.0 / 33.0, a63 = 46732.0 / 5247.0,
                 a64 = 49.0 / 176.0, a65 = -5103.0 / 18656.0;
constexpr double a71 = 35.0 / 384.0, a73 = 500.0 / 1113.0, a74 = 125.0 / 192.0,
                 a75 = -2187.0 / 6784.0, a76 = 11.0 / 84.0;
// Fifth-order solution minus the embedded fourth-order one.
constexpr double e1 = 71.0 / 57600.0, e3 = -71.0 / 16695.0, e4 = 71.0 / 1920.0,
                 e5 = -17253.0 / 339200.0, e6 = 22.0 / 525.0, e7 = -1.0 / 40.0;
// The continuous extension.
constexpr double d1 = -12715105075.0 / 11282082432.0, d3 = 87487479700.0 / 32700410799.0,
                 d4 = -10690763975.0 / 1880347072.0, d5 = 701980252875.0 / 199316789632.0,
                 d6 = -1453857185.0 / 822651844.0, d7 = 69997945.0 / 29380423.0;
// The controller.
constexpr double kSafety = 0.9, kBeta = 0.04, kExponent = 0.2 - kBeta * 0.75;
constexpr double kMaxGrowth = 10.0, kMaxShrink = 5.0;
}  // namespace dp

template <std::size_t Controlled, std::size_t N>
double ErrorNorm(const State<N> &x, const State<N> &next, const State<N> &error,
                 const Control &control) {
    double sum = 0.0;
    for (std::size_t i = 0; i < Controlled; ++i) {
        const double scale =
            control.absolute + control.relative * std::max(std::fabs(x[i]), std::fabs(next[i]));
        const double e = error[i] / scale;
        sum += e * e;
    }
    return std::sqrt(sum / static_cast<double>(Controlled));
}

// The first step from the start (Hairer, Nørsett and Wanner, II.4): small
// enough for an Euler step to change the solution by about the tolerance.
template <std::size_t Controlled, std::size_t N, class Rhs>
double InitialStep(const Rhs &f, const State<N> &x, const State<N> &k1, double span,
                   const Control &control) {
    double d0 = 0.0, d1 = 0.0;
    for (std::size_t i = 0; i < Controlled; ++i) {
        const double scale = control.absolute + control.relative * std::fabs(x[i]);
        d0 += (x[i] / scale) * (x[i] / scale);
        d1 += (k1[i] / scale) * (k1[i] / scale);
    }
    d0 = std::sqrt(d0 / Controlled);
    d1 = std::sqrt(d1 / Controlled);
    double h = d0 < 1e-5 || d1 < 1e-5 ? 1e-6 : 0.01 * d0 / d1;
    h = std::min(h, span);
    State<N> y, k2;
    for (std::size_t i = 0; i < N; ++i) y[i] = x[i] + h * k1[i];
    f(y, k2);
    double d2 = 0.0;
    for (std::size_t i = 0; i < Controlled; ++i) {
        const double scale = control.absolute + control.relative * std::fabs(x[i]);
        const double d = (k2[i] - k1[i]) / scale;
        d2 += d * d;
    }
    d2 = std::sqrt(d2 / Controlled) / h;
    const double largest = std::max(d1, d2);
    const double h1 =
        largest <= 1e-15 ? std::max(1e-6, h * 1e-3) : std::pow(0.01 / largest, 1.0 / 5.0);
    return std::min({100.0 * h, h1, span});
}

// Integrates x' = f(x), f(x, dx) writing dx, from `start` to `end` >= start,
// x holding the state at `start` on entry and at `end` on return. For every
// sample k in [first, last), whose times time(k) must increase and lie in
// (start, end], sample(k, y) receives the solution y there.
template <std::size_t Controlled, std::size_t N, class Rhs, class Time, class Sample>
Outcome Integrate(const Rhs &f, State<N> &x, double start, double end, int32_t first, int32_t last,
                  const Time &time, const Sample &sample, const Control &control) {
    static_assert(Controlled >= 1 && Controlled <= N, "the controlled components lead the state");
    using namespace dp;
    Outcome out;
    const double span = end - start;
    if (!(span > 0.0)) return out;
    State<N> k1, k2, k3, k4, k5, k6, k7, y, next, error;
    f(x, k1);
    double h = InitialStep<Controlled>(f, x, k1, span, control);
    double t = start, previousError = 1e-4;
    bool rejectedLast = false;
    int32_t k = first;
    while (t < end) {
        if (out.accepted + out.rejected >= control.maxSteps || !(h > 0.0) ||
            h < 1e-14 * std::max(std::fabs(t), span)) {
            out.ok = false;
            return out;
        }
        const bool lastStep = t + 1.01 * h >= end;
        if (lastStep) h = end - t;
        for (std::size_t i = 0; i < N; ++i) y[i] = x[i] + h * a21 * k1[i];
        f(y, k2);
        for (std::size_t i = 0; i < N; ++i) y[i] = x[i] + h * (a31 * k1[i] + a32 * k2[i]);
        f(y, k3);
        for (std::size_t i = 0; i < N; ++i)
            y[i] = x[i] + h * (a41 * k1[i] + a42 * k2[i] + a43 * k3[i]);
        f(y, k4);
        for (std::size_t i = 0; i < N; ++i)
            y[i] = x[i] + h * (a51 * k1[i] + a52 * k2[i] + a53 * k3[i] + a54 * k4[i]);
        f(y, k5);
        for (std::size_t i = 0; i < N; ++i)
            y[i] = x[i] + h * (a61 * k1[i] + a62 * k2[i] + a63 * k3[i] + a64 * k4[i] + a65 * k5[i]);
        f(y, k6);
        for (std::size_t i = 0; i < N; ++i)
            next[i] =
                x[i] + h * (a71 * k1[i] + a73 * k3[i] + a74 * k4[i] + a75 * k5[i] + a76 * k6[i]);
        f(next, k7);
        for (std::size_t i = 0; i < Controlled; ++i)
            error[i] =
                h * (e1 * k1[i] + e3 * k3[i] + e4 * k4[i] + e5 * k5[i] + e6 * k6[i] + e7 * k7[i]);
        const double err = ErrorNorm<Controlled>(x, next, error, control);
        if (!std::isfinite(err)) {
            out.ok = false;
            return out;
        }
        const double grow = std::pow(err, kExponent);
        if (err <= 1.0) {
            const double tNext = lastStep ? end : t + h;
            if (k < last && time(k) <= tNext) {
                // y(t + θh) = r1 + θ(r2 + (1 − θ)(r3 + θ(r4 + (1 − θ)r5))).
                State<N> r2, r3, r4, r5;
                for (std::size_t i = 0; i < N; ++i) {
                    r2[i] = next[i] - x[i];
                    r3[i] = h * k1[i] - r2[i];
                    r4[i] = r2[i] - h * k7[i] - r3[i];
                    r5[i] = h * (d1 * k1[i] + d3 * k3[i] + d4 * k4[i] + d5 * k5[i] + d6 * k6[i] +
                                 d7 * k7[i]);
                }
                for (; k < last && time(k) <= tNext; ++k) {
                    const double theta = (time(k) - t) / h;
                    const double rest = 1.0 - theta;
                    for (std::size_t i = 0; i < N; ++i)
                        y[i] = x[i] +
                               theta * (r2[i] + rest * (r3[i] + theta * (r4[i] + rest * r5[i])));
                    sample(k, y);
                }
            }
            ++out.accepted;
            x = next;
            k1 = k7;
            t = tNext;
            double factor = grow / std::pow(previousError, kBeta) / kSafety;
            factor = std::clamp(factor, 1.0 / kMaxGrowth, kMaxShrink);
            if (rejectedLast) factor = std::max(factor, 1.0);
            h /= factor;
            previousError = std::max(err, 1e-4);
            rejectedLast = false;
        } else {
            ++out.rejected;
            h /= std::min(kMaxShrink, grow / kSafety);
            rejectedLast = true;
        }
    }
    return out;
}

}  // namespace kinfit::ode

#endif
