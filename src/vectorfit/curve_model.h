// Models given by their response over a parameter vector: the record the
// engine iterates on for them, and what a model supplies — the response of
// one curve at its observations and the derivative rows.
#ifndef KINFIT_VECTORFIT_CURVE_MODEL_H
#define KINFIT_VECTORFIT_CURVE_MODEL_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kinfit.h"

namespace kinfit::vec {

// The engine's record of a fit. The driver copies it for every trial, the
// parameter vector with it; Curves of a copy is a fresh array of the
// caller's curve elements (whose points are shared).
struct VectorRecord {
    int32_t CurveCount = 0;
    FittingCurveModel *Curves = nullptr;
    double AssociationStart = 0.0;
    double DissociationStart = 0.0;
    double plateauWindow = 0.0;
    bool rmaxGlobal = true;
    std::vector<double> values;        // n = G + L·N
    std::vector<unsigned char> fixed;  // n
};

// Snapshots of the trial vector: `capacity` rows of n doubles.
struct VectorProgress {
    double *history = nullptr;
    int32_t capacity = 0;
    int32_t count = 0;
};

// The values a model keeps per point of a curve (its exponentials) from one
// evaluation to the next, in a store the driver lends it for the fit.
struct KeptTerms {
    double *values = nullptr;  // KeptWidth() per point
    // Whether `values` were written by an evaluation at the same parameter
    // vector (the accepted trial whose normal equations follow).
    bool valid = false;
    // The first point the model evaluated (and kept values for); written
    // by the model, the point count when it writes none.
    int32_t first = 0;
    // The curve evaluated before this one at the same parameters (null:
    // none), for the values that depend on the time alone.
    const CurvePoint *earlierPoints = nullptr;
    int32_t earlierCount = 0;
    int32_t earlierFirst = 0;
    const double *earlier = nullptr;
};

// One curve as a model sees it.
struct CurveInput {
    const FittingCurveModel &curve;
    const double *globals;  // G
    const double *locals;   // the L of this curve
    double associationStart;
    double dissociationStart;
    double plateauWindow;
    bool rmaxGlobal;
    KeptTerms *kept;  // null: nothing is kept
};

class CurveModel {
public:
    // The observations of a curve: its points, unless the model says
    // otherwise.
    virtual int32_t Observations(const CurveInput &in) const { return in.curve.PointCount; }
    // Writes for every observation i the model value model[i] (NaN for an
    // observation that counts with the model 0), the measured value
    // measured[i] and, when `rows` is not null, the G + L derivatives of the
    // model value at rows + i·(G + L) (zeros where the model is NaN).
    virtual void Evaluate(const CurveInput &in, double *model, double *measured,
                          double *rows) const = 0;
    // How many values per point the model keeps in CurveInput::kept.
    virtual std::size_t KeptWidth() const { return 0; }

protected:
    CurveModel() = default;
    ~CurveModel() = default;
};

// The response before the association: the points up to and including
// t0 = AssociationStart + Shift count with the model 0. Writes them and
// returns the index of the first point after t0.
int32_t WriteBeforeAssociation(const FittingCurveModel &curve, double t0, int32_t width,
                               double *model, double *measured, double *rows);

}  // namespace kinfit::vec

#endif
