/* Synthetic sensorgrams for the host programs, usable from C and C++.
 *
 * Every curve is sampled from a model's own response formula at float times
 * and rounded to float, with optional noise from a fixed linear congruential
 * generator, so that the same call yields the same points wherever it runs
 * (the noise needs no math library; the model values round to the same
 * float unless two math libraries straddle a rounding boundary, which the
 * agreement program detects through a checksum of the points). */
#ifndef KINFIT_TESTS_SUPPORT_SENSORGRAMS_H
#define KINFIT_TESTS_SUPPORT_SENSORGRAMS_H

#include <math.h>
#include <stdint.h>

#include "kinfit.h"

#ifdef __cplusplus
#define KINFIT_SG_FLOAT(x) static_cast<float>(x)
#define KINFIT_SG_DOUBLE(x) static_cast<double>(x)
#else
#define KINFIT_SG_FLOAT(x) ((float)(x))
#define KINFIT_SG_DOUBLE(x) ((double)(x))
#endif

/* Noise source: uniform in [-1, 1) from a 32-bit linear congruential
 * generator. */
static inline double KinfitSgNoise(uint32_t *state) {
    *state = *state * 1664525u + 1013904223u;
    return KINFIT_SG_DOUBLE(*state >> 8) / 8388608.0 - 1.0;
}

/* Sampling of one curve: `count` points from `first`, `step` apart, with
 * uniform noise of the given amplitude added to every response. */
typedef struct KinfitSgSampling {
    int count;
    double first;
    double step;
    double noise;
    uint32_t seed;
} KinfitSgSampling;

static inline double KinfitSgTime(const KinfitSgSampling *s, int i) {
    return KINFIT_SG_DOUBLE(KINFIT_SG_FLOAT(s->first + s->step * i));
}

static inline void KinfitSgStore(CurvePoint *point, double t, double y, const KinfitSgSampling *s,
                                 uint32_t *state) {
    point->Time = KINFIT_SG_FLOAT(t);
    point->Response = KINFIT_SG_FLOAT(y + s->noise * KinfitSgNoise(state));
}

/* One-site binding with mass transport; kt = HUGE_VAL gives the standard
 * one-site model. The association of the curve starts at tA + shift and rises
 * towards Rmax·C/(C + Kd/Ka) plus the bulk offset; after tD the response
 * decays from the level reached at tD less the bulk offset. The slowing
 * factor 1 + Ka·(Rmax − P)/Kt uses the previous point's model value P. */
static inline void KinfitSgOneSite(CurvePoint *points, const KinfitSgSampling *s, double tA,
                                   double tD, double concentration, double ka, double kd,
                                   double rmax, double kt, double shift, double bulk) {
    uint32_t state = s->seed;
    const double t0 = tA + shift;
    const double rate = ka * concentration + kd;
    const double plateau = rmax * concentration / (concentration + kd / ka);
    double previous = 0.0, level = 0.0;
    int i;
    for (i = 0; i < s->count; ++i) {
        const double t = KinfitSgTime(s, i);
        const double slowing = 1.0 + ka * (rmax - previous) / kt;
        double model = 0.0;
        if (t > tD)
            model = (level - bulk) * exp((tD - t) * kd / slowing);
        else if (t > t0)
            model = plateau * (1.0 - exp((t0 - t) * rate / slowing)) + bulk;
        if (t <= tD) level = model;
        previous = model;
        KinfitSgStore(&points[i], t, model, s, &state);
    }
}

/* Two exponential approaches from r0 (at t = 0) to rInf, the first with
 * share percent/100. */
static inline void KinfitSgBiExponential(CurvePoint *points, const KinfitSgSampling *s, double r0,
                                         double rInf, double percent, double k1, double k2) {
    uint32_t state = s->seed;
    int i;
    for (i = 0; i < s->count; ++i) {
        const double t = KinfitSgTime(s, i);
        const double p = percent / 100.0;
        const double y =
            r0 + (rInf - r0) * (p * (1.0 - exp(-k1 * t)) + (1.0 - p) * (1.0 - exp(-k2 * t)));
        KinfitSgStore(&points[i], t, y, s, &state);
    }
}

/* Two independently binding components with shares fraction and
 * 1 − fraction; after tD both decay, each with its own Kd, from the level
 * reached at tD less the bulk offset. */
static inline void KinfitSgHeterogenous(CurvePoint *points, const KinfitSgSampling *s, double tA,
                                        double tD, double concentration, double ka1, double kd1,
                                        double ka2, double kd2, double rmax, double fraction,
                                        double shift, double bulk) {
    uint32_t state = s->seed;
    const double t0 = tA + shift;
    const double h1 = kd1 / ka1 + concentration, h2 = kd2 / ka2 + concentration;
    const double a1 = fraction * rmax * concentration;
    const double a2 = (1.0 - fraction) * rmax * concentration;
    double level = 0.0;
    int i;
    for (i = 0; i < s->count; ++i) {
        const double t = KinfitSgTime(s, i);
        double model = 0.0;
        if (t > tD) {
            const double u = t - tD;
            model = (level - bulk) * (fraction * exp(-kd1 * u) + (1.0 - fraction) * exp(-kd2 * u));
        } else if (t > t0) {
            const double tau = t - t0;
            model = a1 * (1.0 - exp(-(ka1 * concentration + kd1) * tau)) / h1 +
                    a2 * (1.0 - exp(-(ka2 * concentration + kd2) * tau)) / h2 + bulk;
        }
        if (t <= tD) level = model;
        KinfitSgStore(&points[i], t, model, s, &state);
    }
}

#endif
