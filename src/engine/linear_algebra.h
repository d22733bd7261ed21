// Dense linear algebra of the fit: the solve of the damped normal equations
// in every iteration and the inversion of the undamped ones for the standard
// errors. Both run without pivoting, as the fitted numbers depend on it.
#ifndef KINFIT_ENGINE_LINEAR_ALGEBRA_H
#define KINFIT_ENGINE_LINEAR_ALGEBRA_H

#include <memory>
#include <vector>

namespace kinfit {

// A vector of doubles and a matrix held as rows of such vectors.
using Vector = std::vector<double>;
using Matrix = std::vector<Vector>;

// Solves A·x = b by Gaussian elimination without pivoting and back
// substitution; n is the row count of A (n >= 1), extra entries of rows and
// of b are ignored. The elimination runs on a copy: A and b stay unchanged.
// Zero pivots are not detected: they give infinities or NaN in x.
std::unique_ptr<double[]> SolveLinearSystem(const Matrix &A, const Vector &b);

// Replaces the first n entries of each of the n rows of A by the inverse,
// by Gauss–Jordan elimination without pivoting. Zero pivots are not
// detected. The working storage is allocated before A is touched.
void InvertMatrix(Matrix &A);

}  // namespace kinfit

#endif
