// Gaussian peak fit: a weighted least-squares parabola through ln y, whose
// weight exponent is chosen by Brent's minimisation of the chi-square.
#pragma once

#include <cstdint>

#include "numeric/Array.hpp"

namespace quellix::numeric {

// A Gaussian's full width at half maximum per standard deviation.
inline constexpr double kFwhmPerSigma = 2.3548200450309493;  // 2 sqrt(2 ln 2)

// One fit. Abscissae are the sample indices 0 ... m - 1, so mu and sigma are
// in sample steps. Nothing is checked: a zero or negative sample, a flat run
// or fewer than three samples give non-finite or meaningless values.
struct GaussianFitResult {
  double p = 0.0;           // weight exponent of the fit
  double sigma = 0.0;       // standard deviation
  double mu = 0.0;          // centre, as a fractional index
  double A = 0.0;           // amplitude
  double chiSquare = 0.0;   // sum of (y - fit)^2 / y over the samples
  std::int32_t passes = 0;  // search passes, one chi-square each (0 for a fixed exponent)
};

// The weighted log-parabola fit with weights y^p.
GaussianFitResult FitGaussianAtExponent(const Array1D<double> &samples, double p);
// The same on m samples in a caller's buffer.
GaussianFitResult FitGaussianAtExponent(const double *samples, std::int32_t m, double p);

// Searches p in [1, 10] for the least chi-square, then fits once more at it.
GaussianFitResult FitGaussian(const Array1D<double> &samples);
GaussianFitResult FitGaussian(const double *samples, std::int32_t m);

}  // namespace quellix::numeric
