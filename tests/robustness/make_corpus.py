#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets, tests/robustness/corpus/<export>/.

The byte format is the one fuzz_export.cpp decodes: a shape byte, the
iteration limit, the snapshot offset, the reserved fill, the tolerance and
the two times, the model's fields in record order, then every curve (its
points, then its fields). Each export gets a realistic series, the same with
parameters fixed and a snapshot offset, a record without curves, awkward
curves (no point, one point, an empty array) and one full of non-finite
values. Run it from anywhere; it replaces the files it writes.
"""
import math
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

NAN, INF = 4, 6  # indices into the decoder's table of special values


def byte(b):
    return bytes([b & 0xFF])


def special(index):
    return byte(index)


def decimal(x, digits=4):
    """A value as mantissa·10^e with a 16-bit mantissa, when that is close."""
    if x == 0:
        return special(0)
    e = math.floor(math.log10(abs(x))) - digits + 1
    e = max(-20, min(20, e))
    m = round(x / 10**e)
    while abs(m) > 32767:
        m = round(m / 10)
        e += 1
    return byte(128) + struct.pack("<h", m) + byte(e + 20)


def value(x):
    if math.isnan(x):
        return special(NAN)
    if math.isinf(x):
        return special(INF if x > 0 else 7)
    return decimal(x)


def header(curves, limit, offset, tolerance, t_a, t_d, empty_curves=False, empty_points=False):
    shape = curves | (0x10 if empty_curves else 0) | (0x20 if empty_points else 0)
    return byte(shape) + byte(limit + 3) + byte(offset) + byte(0x5C) + value(tolerance) + \
        value(t_a) + value(t_d)


def points(times, responses):
    out = byte(len(times))
    out += value(times[0] if times else 0.0)
    for i, y in enumerate(responses):
        step = times[i + 1] - times[i] if i + 1 < len(times) else 0.0
        out += value(y) + value(step)
    return out


def curve_fields(conc, shift_fixed, bulk_fixed, shift, bulk, rmax):
    return value(conc) + byte(shift_fixed) + byte(bulk_fixed) + value(shift) + value(bulk) + \
        value(rmax) + value(-1.0) + value(-2.0) + value(-3.0)


def one_site_series(kt=0.0, count=40):
    """Three curves of the one-site model from t = 0 to 195 every 5."""
    ka, kd, rmax = 1e5, 1e-2, 100.0
    t_a, t_d = 40.0, 120.0
    out = []
    for c, conc in enumerate((25e-9, 50e-9, 100e-9)):
        times = [5.0 * i for i in range(count)]
        s = ka * conc + kd
        eq = rmax * ka * conc / s
        end = eq * (1 - math.exp(-s * (t_d - t_a)))
        ys = []
        for i, t in enumerate(times):
            noise = 0.3 * math.sin(1.7 * i + c)
            if t > t_d:
                y = end * math.exp(-kd * (t - t_d))
            elif t > t_a:
                y = eq * (1 - math.exp(-s * (t - t_a))) + 1.0 + c
            else:
                y = 0.0
            ys.append(y + noise)
        out.append((times, ys, conc))
    return out, t_a, t_d


def one_site_record(ka_fixed=0, kd_fixed=0, rmax_global=1, kt_fixed=0):
    return (byte(ka_fixed) + byte(kd_fixed) + byte(rmax_global) + byte(kt_fixed) +
            value(3e4) + value(3e-2) + value(60.0) + value(1e8) +
            value(-5.0) * 4 + value(1e-7) + value(1e7) + value(1e12))


def heterogeneous_record(flags=(0, 0, 0, 0, 1)):
    return (b"".join(byte(f) for f in flags) + value(2e5) + value(5e-3) + value(1.5e4) +
            value(2e-3) + value(60.0) + value(-5.0) * 5 + value(1e-7) + value(1e-7) +
            value(0.6) + bytes(range(1, 17)))


def biexponential_record(fixed=0):
    return (value(5.0) + value(80.0) + value(50.0) + value(0.02) + value(0.002) + byte(fixed) +
            value(50.0) + value(-4.0))


def series_seed(record, limit, offset, flags=None):
    curves, t_a, t_d = one_site_series()
    out = header(len(curves), limit, offset, 0.0, t_a, t_d) + record
    for c, (times, ys, conc) in enumerate(curves):
        shift_fixed, bulk_fixed = flags[c] if flags else (0, 0)
        out += points(times, ys) + curve_fields(conc, shift_fixed, bulk_fixed, -0.2 * c, 0.0,
                                                60.0)
    return out


def biexponential_seed(limit, offset, fixed):
    out = header(2, limit, offset, 0.0, 0.0, 180.0) + biexponential_record(fixed)
    for c in range(2):
        times = [5.0 * i for i in range(40)]
        top = 100.0 + 10 * c
        ys = [2 + (top - 2) * (0.6 * (1 - math.exp(-0.05 * t)) + 0.4 * (1 - math.exp(-0.005 * t)))
              + 0.3 * math.sin(1.7 * i + c) for i, t in enumerate(times)]
        out += points(times, ys) + curve_fields(0.0, 0, 0, 0.0, 0.0, 0.0)
    return out


def record_for(name, variant):
    if name == "biexponential":
        return biexponential_record(variant)
    if name == "heterogeneous":
        return heterogeneous_record((0, 0, 0, 0, 1) if variant == 0 else (1, 0, 0, 1, 0))
    return one_site_record() if variant == 0 else one_site_record(1, 0, 0, 1)


def seeds(name):
    if name == "biexponential":
        yield "series", biexponential_seed(12, 0, 0)
        yield "fixed-start", biexponential_seed(30, 2, 1)
    else:
        yield "series", series_seed(record_for(name, 0), 12, 0)
        yield "fixed", series_seed(record_for(name, 1), 30, 2, [(1, 0), (0, 1), (1, 1)])
    yield "no-curves", header(0, 7, 0, 1e-6, 40.0, 120.0, empty_curves=True) + \
        record_for(name, 0)
    awkward = header(3, -1 if name != "dissociation" else 6, 1, 0.0, 40.0, 120.0,
                     empty_points=True) + record_for(name, 0)
    awkward += points([], []) + curve_fields(1e-8, 0, 0, 0.0, 0.0, 50.0)
    awkward += points([80.0], [3.0]) + curve_fields(2e-8, 0, 0, -1.0, 2.0, 50.0)
    times = [5.0 * i for i in range(30)]
    awkward += points(times, [0.1 * i for i in range(30)]) + curve_fields(5e-8, 0, 0, -2.0, 1.0,
                                                                         50.0)
    yield "awkward", awkward
    wild = header(2, 11, 0, float("nan"), float("-inf"), float("inf")) + \
        record_for(name, 0).replace(value(3e4), special(INF)).replace(value(60.0), special(NAN))
    wild += points([0.0, 0.0, 1.0, 1.0, 2.0], [float("nan"), 1e30, -1e30, 0.0, float("inf")])
    wild += curve_fields(float("inf"), 0, 0, float("nan"), 1e300, -0.0)
    wild += points([-1.0, 5.0], [1.0, 2.0]) + curve_fields(0.0, 1, 1, 0.0, 0.0, 0.0)
    yield "non-finite", wild


def main():
    for name in ("standard", "masstransport", "dissociation", "biexponential", "heterogeneous"):
        folder = os.path.join(HERE, "corpus", name)
        os.makedirs(folder, exist_ok=True)
        for label, data in seeds(name):
            with open(os.path.join(folder, label), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
