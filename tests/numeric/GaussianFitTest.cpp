#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <limits>
#include <vector>

#include "numeric/GaussianFit.hpp"

namespace quellix::numeric {
namespace {

Array1D<double> samplesOf(const std::vector<double> &values) {
  Array1D<double> a(static_cast<std::int32_t>(values.size()));
  for (std::int32_t i = 0; i < a.size(); ++i) a[i] = values[static_cast<std::size_t>(i)];
  return a;
}

Array1D<double> gaussianSamples(double A, double mu, double sigma, std::int32_t m) {
  Array1D<double> a(m);
  for (std::int32_t i = 0; i < m; ++i)
    a[i] = A * std::exp(-(i - mu) * (i - mu) / (2 * sigma * sigma));
  return a;
}

struct ExactPeak {
  const char *label;
  double A, mu, sigma;
  std::int32_t m;
};

// The log-parabola is exact for a Gaussian whatever the weights, so both the
// fixed-exponent fit and the search give the parameters back.
TEST(GaussianFit, ExactGaussiansComeBack) {
  const ExactPeak peaks[] = {
      {"scaled to 1, centred", 1.0, 4.3, 1.7, 9},
      {"raw counts, wide", 2500.0, 10.0, 3.2, 21},
      {"three samples", 0.8, 1.2, 0.9, 3},
      {"centre near the run's start", 1.0, 0.6, 2.0, 12},
  };
  constexpr double kRelative = 1e-9;
  for (const ExactPeak &peak : peaks) {
    SCOPED_TRACE(peak.label);
    const Array1D<double> y = gaussianSamples(peak.A, peak.mu, peak.sigma, peak.m);
    for (double p : {1.0, 3.7, 10.0}) {
      const GaussianFitResult fit = FitGaussianAtExponent(y, p);
      EXPECT_NEAR(fit.A, peak.A, kRelative * peak.A) << "p = " << p;
      EXPECT_NEAR(fit.mu, peak.mu, kRelative * peak.mu) << "p = " << p;
      EXPECT_NEAR(fit.sigma, peak.sigma, kRelative * peak.sigma) << "p = " << p;
    }
    const GaussianFitResult fit = FitGaussian(y);
    EXPECT_GE(fit.p, 1.0);
    EXPECT_LE(fit.p, 10.0);
    EXPECT_NEAR(fit.A, peak.A, kRelative * peak.A);
    EXPECT_NEAR(fit.mu, peak.mu, kRelative * peak.mu);
    EXPECT_NEAR(fit.sigma, peak.sigma, kRelative * peak.sigma);
    EXPECT_NEAR(fit.chiSquare, 0.0, 1e-12 * peak.A);
  }
}

struct SearchCase {
  const char *label;
  std::vector<double> samples;
  double p;
  std::int32_t passes;
  double sigma, mu, A, chiSquare;
};

std::vector<double> scaled(std::initializer_list<double> counts, double by) {
  std::vector<double> v;
  for (double c : counts) v.push_back(c / by);
  return v;
}

// Expected values from tools/gaussian_fit_reference.py, an independent
// transcription of the search's steps, run once. The chosen exponent and the
// number of passes follow the order of the steps and the NaN rules exactly.
TEST(GaussianFit, SearchMatchesIndependentReference) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const SearchCase cases[] = {
      {"noisy peak on a background",
       scaled({36, 80, 134, 273, 435, 737, 922, 991, 970, 884, 613, 353, 219, 122, 48}, 991.0),
       2.8861119212250372, 8, 2.681719120241431, 7.313111752343966, 1.033977101098495,
       0.02436230790492337},
      {"low counts, NaN chi-square at some exponents", scaled({7, 7, 7, 8, 6, 8}, 8.0),
       4.786424266766969, 14, nan, nan, nan, 0.06389800649750779},
      {"convex run, NaN everywhere", {1.0, 0.5, 1.0}, 5.5, 22, nan, nan, nan, nan},
  };
  for (const SearchCase &c : cases) {
    SCOPED_TRACE(c.label);
    const GaussianFitResult fit = FitGaussian(samplesOf(c.samples));
    EXPECT_NEAR(fit.p, c.p, 1e-12 * c.p);
    EXPECT_EQ(fit.passes, c.passes);
    // Parameters only where they are a stable function of p (the low-count
    // fit is a near-flat parabola whose A is exp(83)).
    if (!std::isnan(c.sigma)) {
      EXPECT_NEAR(fit.sigma, c.sigma, 1e-10 * c.sigma);
      EXPECT_NEAR(fit.mu, c.mu, 1e-10 * c.mu);
      EXPECT_NEAR(fit.A, c.A, 1e-10 * c.A);
    }
    if (std::isnan(c.chiSquare)) {
      EXPECT_TRUE(std::isnan(fit.chiSquare));
    } else {
      EXPECT_NEAR(fit.chiSquare, c.chiSquare, 1e-10 * c.chiSquare);
    }
  }
}

// Nothing is checked: these come back with non-finite values, never hang.
TEST(GaussianFit, DegenerateRunsReturnNonFinite) {
  const struct {
    const char *label;
    std::vector<double> samples;
  } runs[] = {
      {"a zero sample", {0.2, 0.7, 1.0, 0.0, 0.3}},
      {"a negative sample", {0.2, 0.7, 1.0, -0.1, 0.3}},
      {"all zero (an empty window scaled)", {0.0, 0.0, 0.0, 0.0}},
      {"two samples", {0.5, 1.0}},
      {"one sample", {1.0}},
      {"no sample", {}},
      {"a NaN sample", {0.5, std::numeric_limits<double>::quiet_NaN(), 0.5}},
  };
  for (const auto &run : runs) {
    SCOPED_TRACE(run.label);
    const GaussianFitResult fit = FitGaussian(samplesOf(run.samples));
    EXPECT_FALSE(std::isfinite(fit.sigma) && std::isfinite(fit.mu) && std::isfinite(fit.A));
  }
}

}  // namespace
}  // namespace quellix::numeric
