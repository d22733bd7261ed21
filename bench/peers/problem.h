// The standard-model problem shared by kinfit and the solvers it is compared
// with, as a plain text file: the two time marks, the start values of Ka and
// Kd, and per curve its concentration, its dissociation-start level L (the
// library's estimate, a constant of the model), the start values of Rmax,
// Shift and Bulk and its points (single-precision time and response,
// written so that they read back to the same floats).
//
// The model every solver fits, curve by curve, with t0 = AssociationStart +
// Shift, td = DissociationStart and s = Ka·C + Kd:
//   t <= t0:        0
//   t0 < t <= td:   (Rmax·C·Ka / s)·(1 − exp((t0 − t)·s)) + Bulk
//   t > td:         (L − Bulk)·exp((td − t)·Kd)
#ifndef KINFIT_BENCH_PEERS_PROBLEM_H
#define KINFIT_BENCH_PEERS_PROBLEM_H

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace peers {

struct Curve {
    double concentration = 0.0;
    double level = 0.0;
    double rmax = 0.0;
    double shift = 0.0;
    double bulk = 0.0;
    std::vector<float> times;
    std::vector<float> responses;
};

struct Problem {
    double associationStart = 0.0;
    double dissociationStart = 0.0;
    double ka = 0.0;
    double kd = 0.0;
    std::vector<Curve> curves;
};

inline void Write(const Problem &p, const std::string &path) {
    FILE *out = std::fopen(path.c_str(), "w");
    if (out == nullptr) throw std::runtime_error("cannot write " + path);
    std::fprintf(out, "kinfit-standard-problem 1\n");
    std::fprintf(out, "marks %.17g %.17g\n", p.associationStart, p.dissociationStart);
    std::fprintf(out, "start %.17g %.17g\n", p.ka, p.kd);
    std::fprintf(out, "curves %zu\n", p.curves.size());
    for (const Curve &c : p.curves) {
        std::fprintf(out, "curve %.17g %.17g %.17g %.17g %.17g %zu\n", c.concentration, c.level,
                     c.rmax, c.shift, c.bulk, c.times.size());
        for (std::size_t i = 0; i < c.times.size(); ++i)
            std::fprintf(out, "%.9g %.9g\n", static_cast<double>(c.times[i]),
                         static_cast<double>(c.responses[i]));
    }
    std::fclose(out);
}

inline Problem Read(const std::string &path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::string word;
    int version = 0;
    Problem p;
    std::size_t count = 0;
    in >> word >> version >> word >> p.associationStart >> p.dissociationStart >> word >> p.ka >>
        p.kd >> word >> count;
    p.curves.resize(count);
    for (Curve &c : p.curves) {
        std::size_t points = 0;
        in >> word >> c.concentration >> c.level >> c.rmax >> c.shift >> c.bulk >> points;
        c.times.resize(points);
        c.responses.resize(points);
        for (std::size_t i = 0; i < points; ++i) in >> c.times[i] >> c.responses[i];
    }
    if (!in) throw std::runtime_error("malformed problem " + path);
    return p;
}

}  // namespace peers

#endif
