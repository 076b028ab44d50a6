#include "numeric/GaussianFit.hpp"

#include <cmath>

namespace quellix {

namespace {

// Weighted moments of the log-parabola fit: S_k = sum w i^k, T_k = sum w L i^k.
struct Moments {
  double S0 = 0.0, S1 = 0.0, S2 = 0.0, S3 = 0.0, S4 = 0.0;
  double T0 = 0.0, T1 = 0.0, T2 = 0.0;
};

// ln y ~ a + b i + c i^2.
struct Parabola {
  double a, b, c;
};

// Steps 1 and 2: weights w = y^p, logarithms L = ln y, and their moments.
Moments accumulateMoments(const double *samples, std::int32_t count, double p) {
  Moments m;
  for (std::int32_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(i);
    const double w = std::pow(samples[i], p);
    const double L = std::log(samples[i]);
    m.S0 += w;
    m.S1 += w * x;
    m.S2 += w * x * x;
    m.S3 += w * x * x * x;
    m.S4 += w * x * x * x * x;
    m.T0 += w * L;
    m.T1 += w * L * x;
    m.T2 += w * L * x * x;
  }
  return m;
}

// Step 3: the 3 x 3 normal equations by Cramer's rule.
Parabola solveNormalEquations(const Moments &m) {
  const double S0 = m.S0, S1 = m.S1, S2 = m.S2, S3 = m.S3, S4 = m.S4;
  const double T0 = m.T0, T1 = m.T1, T2 = m.T2;
  const double D = S0 * (S2 * S4 - S3 * S3) - S1 * (S1 * S4 - S2 * S3) + S2 * (S1 * S3 - S2 * S2);
  const double a =
      (T0 * (S2 * S4 - S3 * S3) + T1 * (S2 * S3 - S1 * S4) + T2 * (S1 * S3 - S2 * S2)) / D;
  const double b =
      (T0 * (S2 * S3 - S1 * S4) + T1 * (S0 * S4 - S2 * S2) + T2 * (S1 * S2 - S0 * S3)) / D;
  const double c =
      (T0 * (S1 * S3 - S2 * S2) + T1 * (S1 * S2 - S0 * S3) + T2 * (S0 * S2 - S1 * S1)) / D;
  return {a, b, c};
}

// Step 4: the Gaussian whose logarithm is the parabola.
void gaussianFromParabola(const Parabola &q, GaussianFitResult &fit) {
  fit.sigma = std::sqrt(-1.0 / (2.0 * q.c));
  fit.mu = q.b * fit.sigma * fit.sigma;
  fit.A = std::exp(q.a + fit.mu * fit.mu / (2.0 * fit.sigma * fit.sigma));
}

// Step 5: each sample taken as its own variance.
double chiSquare(const double *samples, std::int32_t count, const GaussianFitResult &fit) {
  double sum = 0.0;
  for (std::int32_t i = 0; i < count; ++i) {
    const double x = static_cast<double>(i);
    const double model =
        fit.A * std::exp(-(x - fit.mu) * (x - fit.mu) / (2.0 * fit.sigma * fit.sigma));
    const double r = samples[i] - model;
    sum += r * r / samples[i];
  }
  return sum;
}

// --------------------------------------------------------- exponent search

constexpr double kLowerExponent = 1.0;
constexpr double kUpperExponent = 10.0;
constexpr double kStartExponent = 5.5;  // midpoint of the bracket
// Relative tolerance on the exponent and an absolute floor for it.
constexpr double kRelativeTolerance = 0.001;
constexpr double kToleranceFloor = 2.220446049250313e-19;  // 1e-3 x DBL_EPSILON
// Golden-section fraction (3 - sqrt 5) / 2, to six places.
constexpr double kGoldenFraction = 0.381966;

// Brent's search state, in the usual names: [a, b] the bracket, x the best
// point so far, w the second best, v the previous w; e the step before last
// and d the last step.
struct BrentState {
  double a, b;
  double x, w, v;
  double fx, fw, fv;
  double e, d;
  double tol1, tol2;
};

void updateTolerances(BrentState &s) {
  s.tol1 = kRelativeTolerance * std::fabs(s.x) + kToleranceFloor;
  s.tol2 = 2.0 * s.tol1;
}

template <typename F>
BrentState brentStart(F &f) {
  BrentState s;
  s.a = kLowerExponent;
  s.b = kUpperExponent;
  s.x = s.w = s.v = kStartExponent;
  s.fx = s.fw = s.fv = f(s.x);
  s.e = 0.0;
  s.d = 0.0;
  updateTolerances(s);
  return s;
}

// Step 3.1.
bool brentConverged(const BrentState &s, double xm) {
  return std::fabs(s.x - xm) <= s.tol2 - (s.b - s.a) / 2.0;
}

// Step 3.2: a parabola through x, w and v. Returns false when rejected. A p'
// that is not a number fails every rejection test and so is taken.
bool parabolicStep(BrentState &s, double xm) {
  const double r = (s.x - s.w) * (s.fx - s.fv);
  double q = (s.x - s.v) * (s.fx - s.fw);
  double p = (s.x - s.v) * q - (s.x - s.w) * r;
  q = 2.0 * (q - r);
  if (q > 0.0) p = -p;
  q = std::fabs(q);
  const double etemp = s.e;
  s.e = s.d;
  if (std::fabs(p) >= std::fabs(0.5 * q * etemp) || p <= q * (s.a - s.x) || p >= q * (s.b - s.x)) {
    return false;
  }
  s.d = p / q;
  const double u = s.x + s.d;
  if (u - s.a < s.tol2 || s.b - u < s.tol2) s.d = (xm - s.x >= 0.0) ? s.tol1 : -s.tol1;
  return true;
}

// Step 3.3: into the larger of the two parts of the bracket.
void goldenSectionStep(BrentState &s, double xm) {
  s.e = (s.x >= xm) ? s.a - s.x : s.b - s.x;
  s.d = kGoldenFraction * s.e;
}

// Step 3.4: never closer to x than tol1; a d that is not a number goes down.
double trialPoint(const BrentState &s) {
  if (std::fabs(s.d) >= s.tol1) return s.x + s.d;
  return (s.d >= 0.0) ? s.x + s.tol1 : s.x - s.tol1;
}

// Step 3.6: u is the new best point.
void acceptTrial(BrentState &s, double u, double fu) {
  if (u >= s.x) {
    s.a = s.x;
  } else {
    s.b = s.x;
  }
  s.v = s.w;
  s.fv = s.fw;
  s.w = s.x;
  s.fw = s.fx;
  s.x = u;
  s.fx = fu;
  updateTolerances(s);
}

// Step 3.7: u is no better (or not a number); it narrows the bracket.
void rejectTrial(BrentState &s, double u, double fu) {
  if (u < s.x) {
    s.a = u;
  } else {
    s.b = u;
  }
  if (fu <= s.fw || s.w == s.x) {
    s.v = s.w;
    s.fv = s.fw;
    s.w = u;
    s.fw = fu;
  } else if (fu <= s.fv || s.v == s.x || s.v == s.w) {
    s.v = u;
    s.fv = fu;
  }
}

}  // namespace

GaussianFitResult FitGaussianAtExponent(const Array1D<double> &samples, double p) {
  return FitGaussianAtExponent(samples.begin(), samples.size(), p);
}

GaussianFitResult FitGaussianAtExponent(const double *samples, std::int32_t m, double p) {
  GaussianFitResult fit;
  fit.p = p;
  gaussianFromParabola(solveNormalEquations(accumulateMoments(samples, m, p)), fit);
  fit.chiSquare = chiSquare(samples, m, fit);
  return fit;
}

GaussianFitResult FitGaussian(const Array1D<double> &samples) {
  return FitGaussian(samples.begin(), samples.size());
}

GaussianFitResult FitGaussian(const double *samples, std::int32_t m) {
  auto f = [samples, m](double p) { return FitGaussianAtExponent(samples, m, p).chiSquare; };
  BrentState s = brentStart(f);
  std::int32_t passes = 0;
  for (;;) {
    const double xm = (s.a + s.b) / 2.0;
    if (brentConverged(s, xm)) break;
    ++passes;
    // e not a number fails this test and takes the golden section.
    if (!(std::fabs(s.e) > s.tol1) || !parabolicStep(s, xm)) goldenSectionStep(s, xm);
    const double u = trialPoint(s);
    const double fu = f(u);
    if (fu <= s.fx) {
      acceptTrial(s, u, fu);
    } else {
      rejectTrial(s, u, fu);
    }
  }
  GaussianFitResult fit = FitGaussianAtExponent(samples, m, s.x);
  fit.passes = passes;
  return fit;
}

}  // namespace quellix
